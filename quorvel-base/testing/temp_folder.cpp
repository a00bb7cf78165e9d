#include "quorvel/base/testing/temp_folder.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::base::testing {

TempFolder::TempFolder() {
  const auto parent = std::filesystem::temp_directory_path();
  std::random_device random;
  // create_directory answers false for a name that is taken, so a clash only means another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = parent / ("quorvel-test-" + std::to_string(random()));
    std::error_code code;
    if (std::filesystem::create_directory(candidate, code)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, code);
      if (code) {
        std::filesystem::remove(candidate, code);
        break;
      }
      path_ = std::move(candidate);
      return;
    }
    if (code) {
      break;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace quorvel::base::testing
