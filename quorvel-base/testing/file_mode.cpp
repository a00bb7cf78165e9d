#include "quorvel/base/testing/file_mode.h"

#include <gtest/gtest.h>

#include <system_error>

namespace quorvel::base::testing {

unsigned mode_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    ADD_FAILURE() << "cannot read the mode of " << path;
    return 0;
  }
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
}

} // namespace quorvel::base::testing
