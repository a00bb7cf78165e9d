#pragma once
// A fresh folder per test, removed with everything in it at the end.

#include <filesystem>

namespace quorvel::base::testing {

class TempFolder {
public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace quorvel::base::testing
