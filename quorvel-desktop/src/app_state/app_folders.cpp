#include "quorvel/desktop/app_state/app_folders.h"

#include "quorvel/sys/service_unit.h"

#include <system_error>

namespace quorvel::desktop {

namespace fs = std::filesystem;

base::Result<fs::path> app_program_path() {
  base::Result<fs::path> program = sys::own_program_path();
  if (!program) {
    return std::move(program).context("{}", LOCATING_THE_APP);
  }
  return program;
}

std::optional<fs::path> sibling_program_of(const fs::path& program, std::string_view name) {
  if (name == COMMAND_LINE_TOOL_NAME) {
    return std::nullopt;
  }
  fs::path sibling = program.parent_path() / name;
  std::error_code code;
  if (!fs::is_regular_file(sibling, code)) {
    return std::nullopt;
  }
  return sibling;
}

std::optional<fs::path> sibling_program_path(std::string_view name) {
  base::Result<fs::path> program = sys::own_program_path();
  if (!program) {
    return std::nullopt;
  }
  return sibling_program_of(*program, name);
}

} // namespace quorvel::desktop
