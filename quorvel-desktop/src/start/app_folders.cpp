#include "quorvel/desktop/start/app_folders.h"

#include "quorvel/sys/service_unit.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/system_error.h"

#include <string>
#include <system_error>

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PRODUCT_FOLDER = "Quorvel";
constexpr std::string_view APP_FOLDER = "desktop";

base::Error no_local_data_directory() {
  return base::Error(std::string(NO_LOCAL_DATA_DIRECTORY), base::ErrorKind::NotFound);
}

} // namespace

base::Result<fs::path> local_data_dir(std::string_view sub) {
  std::optional<fs::path> data = sys::user_data_folder();
  if (!data) {
    return no_local_data_directory();
  }
  return *data / PRODUCT_FOLDER / sub;
}

base::Result<AppFolders> find_app_folders(const std::optional<fs::path>& state_dir) {
  if (state_dir) {
    return AppFolders{*state_dir, *state_dir};
  }
  base::Result<fs::path> state = local_data_dir(APP_FOLDER);
  if (!state) {
    return std::move(state.error());
  }
  std::optional<fs::path> config = sys::user_config_folder();
  if (!config) {
    return no_local_data_directory();
  }
  return AppFolders{std::move(*state), *config / PRODUCT_FOLDER / APP_FOLDER};
}

base::Result<AppLocation> locate_app(const std::optional<fs::path>& state_dir) {
  base::Result<fs::path> program = sys::own_program_path();
  if (!program) {
    return std::move(program).context("{}", LOCATING_THE_APP).error();
  }
  AppLocation location{std::move(*program), std::nullopt};
  if (!state_dir) {
    return location;
  }
  if (state_dir->empty()) {
    return base::Error(std::string(EMPTY_PATH_NOT_ABSOLUTE), base::ErrorKind::InvalidInput);
  }
  std::error_code code;
  fs::path absolute = fs::absolute(*state_dir, code);
  if (code) {
    return base::error_from_code(code);
  }
  location.state_dir = std::move(absolute);
  return location;
}

} // namespace quorvel::desktop
