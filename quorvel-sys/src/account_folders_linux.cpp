#include "quorvel/sys/account_folders.h"

#include "quorvel/base/ascii_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::sys {
namespace {

bool belongs_to_no_person(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  constexpr std::array<std::string_view, 6> SKIPPED{"public",    "shared",       "default",
                                                    "all users", "default user", "lost+found"};
  return std::find(SKIPPED.begin(), SKIPPED.end(), lower) != SKIPPED.end();
}

} // namespace

std::vector<std::string> user_folder_names(const std::filesystem::path& users) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(users.c_str());
  if (folder == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || belongs_to_no_person(name)) {
      continue;
    }
    struct stat facts{};
    if (::fstatat(::dirfd(folder), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(facts.st_mode)) {
      continue;
    }
    names.emplace_back(name);
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace quorvel::sys
