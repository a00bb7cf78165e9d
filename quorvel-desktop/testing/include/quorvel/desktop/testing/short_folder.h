#pragma once
// A fresh folder with a short path under /tmp, whatever TMPDIR says, so that a pipe's name fits
// a socket's address under it.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvel::desktop::testing {

class ShortFolder {
public:
  ShortFolder() {
    char name[] = "/tmp/qvXXXXXX";
    path_ = ::mkdtemp(name);
  }
  ShortFolder(const ShortFolder&) = delete;
  ShortFolder& operator=(const ShortFolder&) = delete;
  ~ShortFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace quorvel::desktop::testing
