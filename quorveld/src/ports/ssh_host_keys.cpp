/*
 * Collects the public SSH host keys found in a folder. The matching files are listed and sorted by
 * path, then read one by one; a file that is unsuitable, unreadable or does not parse is passed
 * over, so the result may be empty but is never an error.
 */
#include "quorvel/agent/ports/ssh_host_keys.h"

#include "quorvel/agent/commands/public_key_line.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEY_FILE_PREFIX = "ssh_host_";
constexpr std::string_view KEY_FILE_SUFFIX = "_key.pub";

bool is_host_key_file_name(const std::string& name) {
  // "ssh_host_ed25519_key.pub" passes; the private "ssh_host_ed25519_key" lacks the suffix and is
  // never opened.
  return name.starts_with(KEY_FILE_PREFIX) && name.ends_with(KEY_FILE_SUFFIX) &&
         base::is_valid_utf8(name);
}

std::vector<fs::path> host_key_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that cannot be opened gives no files, and an error midway keeps those already found.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_host_key_file_name(it->path().filename().string())) {
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the choice under the key limit repeatable.
  std::ranges::sort(files);
  return files;
}

} // namespace

std::vector<std::string> read_ssh_host_keys(const fs::path& folder) {
  std::vector<std::string> keys;
  for (const fs::path& file : host_key_files(folder)) {
    // Counts parsed keys, so skipped files do not use up the limit.
    if (keys.size() == SSH_HOST_KEYS_LIMIT) {
      break;
    }
    std::error_code error;
    // Does not follow links, so a symbolic link is skipped even if it leads to a regular file.
    const fs::file_status status = fs::symlink_status(file, error);
    if (error || !fs::is_regular_file(status)) {
      continue;
    }
    // The size is checked before reading, so an oversized file is not loaded.
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > SSH_HOST_KEY_FILE_LIMIT) {
      continue;
    }
    base::Result<base::Bytes> content = sys::read_file(file);
    if (!content) {
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (base::Result<std::string> key = parse_public_key_line(text)) {
      keys.push_back(std::move(*key));
    }
  }
  return keys;
}

} // namespace quorvel::agent
