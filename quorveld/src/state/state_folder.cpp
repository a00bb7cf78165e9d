#include "quorvel/agent/state/state_folder.h"

#include "quorvel/sys/folder_guard.h"
#include "quorvel/sys/same_folder.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

namespace quorvel::agent {
namespace {

base::Result<std::vector<std::string>> guard(const std::filesystem::path& folder,
                                             sys::FolderGuardMode mode) {
  auto guarded = sys::guard_folders({folder}, mode);
  if (!guarded) {
    return base::Error(guarded.error().message() + std::string(MACHINE_AGENT_NEEDS_ROOT),
                       guarded.error().kind());
  }
  return guarded;
}

} // namespace

base::Result<std::filesystem::path> local_state_folder(std::string_view name) {
  auto data = sys::user_data_folder();
  if (!data) {
    return base::Error(std::string(NO_LOCAL_DATA_FOLDER), base::ErrorKind::NotFound);
  }
  return *data / "Quorvel" / name;
}

std::filesystem::path machine_state_folder() {
  return sys::service_folder(sys::Program::Agent).value();
}

bool is_machine_state_folder(const std::filesystem::path& folder) {
  return sys::is_same_folder(folder, machine_state_folder());
}

base::Result<void> check_state_folder_access(const std::filesystem::path& folder) {
  auto checked = guard(folder, sys::FolderGuardMode::Check);
  if (!checked) {
    return checked.error();
  }
  return base::ok();
}

base::Result<std::vector<std::string>> prepare_state_folder(const std::filesystem::path& folder) {
  return guard(folder, is_machine_state_folder(folder) ? sys::FolderGuardMode::Replace
                                                       : sys::FolderGuardMode::Create);
}

base::Result<void> write_file_and_flush(const std::filesystem::path& path, base::ByteView content) {
  return sys::write_new_file(path, content, sys::FileSecrecy::Plain);
}

} // namespace quorvel::agent
