#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/base/system_error.h"

namespace quorvel::agent {

base::Result<void> create_state_folder(const std::filesystem::path& folder) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    return with_creating_context<void>(base::error_from_code(code), folder);
  }
  return base::ok();
}

} // namespace quorvel::agent
