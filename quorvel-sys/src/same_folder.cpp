#include "quorvel/sys/same_folder.h"

namespace quorvel::sys {

bool is_same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) {
    return true;
  }
  auto normal = [](const std::filesystem::path& path) {
    std::filesystem::path made = path.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!made.has_filename() && made.has_parent_path() && made != made.root_path()) {
      made = made.parent_path();
    }
    return made;
  };
  return normal(a) == normal(b);
}

} // namespace quorvel::sys
