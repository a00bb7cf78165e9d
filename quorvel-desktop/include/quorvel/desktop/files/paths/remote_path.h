#pragma once
// Paths and names of another machine, which may run Windows or a Unix-like system, handled as
// text only: the local file system never sees them. Every function is pure and cheap enough to
// run for each row of each frame.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

inline constexpr std::string_view TYPE_A_NAME = "Type a name";
inline constexpr std::string_view NAME_HAS_A_MEANING = "This name has a meaning of its own";
inline constexpr std::string_view NAME_HAS_A_SEPARATOR = "A name cannot contain / or \\";
inline constexpr std::string_view NAME_HAS_INVISIBLE_CHARACTERS =
    "This name contains characters that cannot be seen";
inline constexpr std::string_view WINDOWS_FORBIDS_CHARACTERS =
    "Windows does not allow : * ? \" < > | in names";
inline constexpr std::string_view WINDOWS_FORBIDS_NAME = "Windows does not allow this name";

// A path split into where it starts and the names after that. The names borrow from the text
// that was parsed, which must outlive this.
struct RemotePath {
  // "\\server\share\", a drive such as "C:\", "/", or empty for a relative Unix path.
  std::string root;
  // None is empty, "." or "..", and none holds a separator of its form (a Unix name may hold a
  // backslash).
  std::vector<std::string_view> parts;
  // '\' for shares and drives, '/' for Unix paths.
  char separator = '/';
};

// At least two bytes, and two backslashes or an ASCII letter and ':' at the start.
bool is_windows_path(std::string_view path);

// Splits `path`; ".." climbs, but never above the root.
RemotePath parse_remote_path(std::string_view path);
// The root and the first `names` names (at most all of them), with the separator between.
std::string path_prefix(const RemotePath& path, std::size_t names);
std::string normalize_remote_path(std::string_view path);
// None for a path without names, and for a relative path of one name.
std::optional<std::string> parent_remote_path(std::string_view path);
std::optional<std::string> remote_file_name(std::string_view path);
// The name of `descendant` right after the names of `ancestor`, when both have the same root
// and `descendant` lies below `ancestor` (names compared byte for byte).
std::optional<std::string> child_toward(std::string_view ancestor, std::string_view descendant);

struct Crumb {
  std::string label;
  std::string path;
  friend bool operator==(const Crumb&, const Crumb&) = default;
};
// The root (labelled without its trailing backslashes, "/" on Unix) and then each name with
// the path up to it; a relative path has no root crumb.
std::vector<Crumb> breadcrumb_trail(std::string_view path);

// `name` inside `folder`, with the folder's own separator unless it already ends in one.
std::string join_remote_path(std::string_view folder, std::string_view name);

// The folder to show for what a person typed while `current` is shown: trimmed of white space
// and of the double quotes around it; "~" and what starts with "~/" or "~\" go as typed, for
// the machine to resolve; "/" or "\" on a Windows machine starts at the current drive or share;
// anything else without a root of its own is relative to `current`.
std::string resolve_typed_path(std::string_view current, std::string_view typed);

// Which system's rules decide what a name may be.
enum class NameRules { Unix, Windows };
// The rules of the machine that reports `folder`.
NameRules name_rules_of(std::string_view folder);

// Why `name` cannot name a new or renamed entry, or none when it can. Under Windows rules, the
// names that Windows refuses are refused too.
std::optional<std::string_view> check_file_name(std::string_view name, NameRules rules);

// `name` made usable as a file name: characters that cannot be seen and separators become "_";
// under Windows rules also the characters Windows refuses, the dots and spaces it drops at the
// end go, and a device name gets "_" in front. Never empty, "." or "..".
std::string safe_file_name(std::string_view name, NameRules rules);

// Byte order, except that runs of digits compare by their value ("file2" before "file10"),
// and of equal values the run with fewer leading zeros first. No case folding.
std::strong_ordering natural_name_order(std::string_view a, std::string_view b);

enum class DateStyle { Day, DayAndTime };
// "5 Mar 2024", or with the time "5 Mar 2024, 09:07 UTC"; always in UTC.
std::string format_file_date(std::uint64_t ms_since_1970, DateStyle style);

} // namespace quorvel::desktop::files
