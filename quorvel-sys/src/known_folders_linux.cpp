#include "quorvel/sys/known_folders.h"

#include "quorvel/sys/state_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

std::optional<std::filesystem::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Reads XDG_DOWNLOAD_DIR="$HOME/Downloads" style lines; only "$HOME/" and absolute paths are
// valid values in that file.
std::optional<std::filesystem::path> downloads_folder() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else if (auto home = profile_folder()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  const base::Result<base::Bytes> bytes = read_file(config / "user-dirs.dirs");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::string line;
  constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(file, line)) {
    if (!line.starts_with(KEY) || !line.ends_with('"')) {
      continue;
    }
    std::string value = line.substr(KEY.size(), line.size() - KEY.size() - 1);
    if (value.starts_with("$HOME/")) {
      auto home = profile_folder();
      if (!home) {
        return std::nullopt;
      }
      return *home / value.substr(6);
    }
    if (value.starts_with('/')) {
      return std::filesystem::path(value);
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
  case KnownFolder::Downloads:
    return downloads_folder();
  case KnownFolder::Profile:
    return profile_folder();
  }
  return std::nullopt;
}

std::filesystem::path users_folder() {
  return "/home";
}

} // namespace quorvel::sys
