#include "quorvel/sys/autostart.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/ascii_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace quorvel::sys {
namespace {

constexpr std::string_view GROUP = "[Desktop Entry]";

std::optional<std::filesystem::path> variable_path(const char* name) {
  if (const char* value = std::getenv(name); value && *value) {
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> account_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path entry_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + ".desktop");
}

// Entry lines are split at line feeds, so a carriage return of a "\r\n" line is trimmed too.
std::string_view trimmed(std::string_view text) {
  return base::trim_ascii_white_space(text, " \t\r");
}

// The value of `key` in the entry's main group, as written (no unescaping), when it is there.
std::optional<std::string_view> entry_value(std::string_view file, std::string_view key) {
  bool in_group = false;
  std::optional<std::string_view> found;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    const std::string_view line = trimmed(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.starts_with('[')) {
      in_group = line == GROUP;
      continue;
    }
    if (!in_group || line.starts_with('#')) {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key) {
      found = trimmed(line.substr(equals + 1));
    }
  }
  return found;
}

std::string entry_text(const AutostartEntry& entry) {
  return std::string(GROUP) + "\nType=Application\nName=" + entry.name +
         "\nExec=" + autostart_exec_value(entry.command) + "\n";
}

} // namespace

std::string autostart_exec_value(std::span<const std::string> words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) {
      line += ' ';
    }
    line += '"';
    for (const char c : word) {
      switch (c) {
      case '"':
      case '`':
      case '$':
        line += "\\\\";
        line += c;
        break;
      case '\\':
        line += "\\\\\\\\";
        break;
      case '%':
        line += "%%";
        break;
      default:
        line += c;
      }
    }
    line += '"';
  }
  return line;
}

base::Result<std::filesystem::path> autostart_folder() {
  if (auto config = variable_path("XDG_CONFIG_HOME")) {
    return *config / "autostart";
  }
  if (auto home = variable_path("HOME")) {
    return *home / ".config" / "autostart";
  }
  if (auto home = account_home()) {
    return *home / ".config" / "autostart";
  }
  return base::Error("neither XDG_CONFIG_HOME nor HOME is set", base::ErrorKind::NotFound);
}

bool autostart_entry_enabled(const AutostartEntry& entry) {
  const auto folder = autostart_folder();
  if (!folder) {
    return false;
  }
  const auto bytes = read_file(entry_path(*folder, entry.file_name));
  if (!bytes) {
    return false;
  }
  const std::string_view file = base::as_text(*bytes);
  return entry_value(file, "Exec") == autostart_exec_value(entry.command) &&
         entry_value(file, "Hidden") != "true" &&
         entry_value(file, "X-GNOME-Autostart-enabled") != "false";
}

base::Result<void> enable_autostart_entry(const AutostartEntry& entry) {
  auto folder = autostart_folder();
  if (!folder) {
    return std::move(folder.error());
  }
  std::error_code failed;
  std::filesystem::create_directories(*folder, failed);
  if (failed) {
    return base::Error(failed.message(), base::ErrorKind::Io)
        .context("creating {}", folder->string());
  }
  return write_state_file(entry_path(*folder, entry.file_name), base::as_bytes(entry_text(entry)),
                          FileSecrecy::Plain);
}

base::Result<void> disable_autostart_entry(std::string_view file_name) {
  const auto folder = autostart_folder();
  if (!folder) {
    return base::ok();
  }
  const std::filesystem::path path = entry_path(*folder, file_name);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (read_file(path)) {
    return base::Error(std::string(AUTOSTART_NOT_REMOVED));
  }
  return base::ok();
}

} // namespace quorvel::sys
