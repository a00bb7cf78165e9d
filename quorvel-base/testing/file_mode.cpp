#include "quorvel/base/testing/file_mode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvel::base::testing {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot read the mode of " << path;
    return 0;
  }
  return info.st_mode & 0777;
}

} // namespace quorvel::base::testing
