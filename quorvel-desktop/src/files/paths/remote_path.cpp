#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop::files {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool starts_as_share(std::string_view path) {
  return path.starts_with("\\\\");
}
bool starts_as_drive(std::string_view path) {
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// Windows takes both slashes between names; Unix only "/".
enum class Separators { SlashOnly, BothSlashes };

bool is_separator(char c, Separators separators) {
  return c == '/' || (separators == Separators::BothSlashes && c == '\\');
}

// The next run of `text` from `at` that holds no separator, after the separators before it.
std::string_view next_run(std::string_view text, std::size_t& at, Separators separators) {
  while (at < text.size() && is_separator(text[at], separators)) {
    ++at;
  }
  const std::size_t start = at;
  while (at < text.size() && !is_separator(text[at], separators)) {
    ++at;
  }
  return text.substr(start, at - start);
}

void collect_names(std::string_view rest, Separators separators,
                   std::vector<std::string_view>& parts) {
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::string_view piece = next_run(rest, at, separators);
    if (piece.empty() || piece == ".") {
      continue;
    }
    if (piece == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(piece);
  }
}

bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool windows_refuses(char32_t c) {
  switch (c) {
  case U'\\':
  case U':':
  case U'*':
  case U'?':
  case U'"':
  case U'<':
  case U'>':
  case U'|':
    return true;
  default:
    return false;
  }
}

bool is_device_name(std::string_view stem) {
  const std::string upper = base::to_upper_case(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         is_ascii_digit(upper[3]);
}

// The run of ASCII digits of `text` from `at`.
std::string_view digit_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_ascii_digit(text[end])) {
    ++end;
  }
  return text.substr(at, end - at);
}

std::strong_ordering compare_digit_runs(std::string_view a, std::string_view b) {
  const std::string_view value_a = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view value_b = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto by_length = value_a.size() <=> value_b.size(); by_length != 0) {
    return by_length;
  }
  if (auto by_digits = value_a.compare(value_b); by_digits != 0) {
    return by_digits < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::uint64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

// The proleptic Gregorian date `days` after 1970-01-01, in 64-bit arithmetic so that every
// time a machine can report has a date.
CivilDate civil_from_days(std::uint64_t days) {
  // Counted from 0000-03-01, so that the leap day ends a year; 719468 days lie before 1970.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t day_of_era = z - era * 146'097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

} // namespace

bool is_windows_path(std::string_view path) {
  return path.size() >= 2 && (starts_as_share(path) || starts_as_drive(path));
}

RemotePath parse_remote_path(std::string_view path) {
  RemotePath parsed;
  if (starts_as_share(path)) {
    std::size_t at = 2;
    const std::string_view server = next_run(path, at, Separators::BothSlashes);
    const std::string_view share = next_run(path, at, Separators::BothSlashes);
    parsed.root = fmt::format("\\\\{}\\{}\\", server, share);
    parsed.separator = '\\';
    collect_names(path.substr(at), Separators::BothSlashes, parsed.parts);
  } else if (starts_as_drive(path)) {
    parsed.root = std::string{ascii_upper(path[0]), ':', '\\'};
    parsed.separator = '\\';
    collect_names(path.substr(2), Separators::BothSlashes, parsed.parts);
  } else {
    parsed.root = path.starts_with('/') ? "/" : "";
    parsed.separator = '/';
    collect_names(path, Separators::SlashOnly, parsed.parts);
  }
  return parsed;
}

std::string path_prefix(const RemotePath& path, std::size_t names) {
  std::string out = path.root;
  names = std::min(names, path.parts.size());
  for (std::size_t i = 0; i < names; ++i) {
    if (i > 0) {
      out += path.separator;
    }
    out += path.parts[i];
  }
  return out;
}

std::string normalize_remote_path(std::string_view path) {
  const RemotePath parsed = parse_remote_path(path);
  return path_prefix(parsed, parsed.parts.size());
}

std::optional<std::string> parent_remote_path(std::string_view path) {
  const RemotePath parsed = parse_remote_path(path);
  if (parsed.parts.empty()) {
    return std::nullopt;
  }
  std::string parent = path_prefix(parsed, parsed.parts.size() - 1);
  if (parent.empty()) {
    return std::nullopt;
  }
  return parent;
}

std::optional<std::string> remote_file_name(std::string_view path) {
  const RemotePath parsed = parse_remote_path(path);
  if (parsed.parts.empty()) {
    return std::nullopt;
  }
  return std::string(parsed.parts.back());
}

std::optional<std::string> child_toward(std::string_view ancestor, std::string_view descendant) {
  const RemotePath above = parse_remote_path(ancestor);
  const RemotePath below = parse_remote_path(descendant);
  if (above.root != below.root || below.parts.size() <= above.parts.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < above.parts.size(); ++i) {
    if (above.parts[i] != below.parts[i]) {
      return std::nullopt;
    }
  }
  return std::string(below.parts[above.parts.size()]);
}

std::vector<Crumb> breadcrumb_trail(std::string_view path) {
  const RemotePath parsed = parse_remote_path(path);
  std::vector<Crumb> trail;
  trail.reserve(parsed.parts.size() + 1);
  if (!parsed.root.empty()) {
    std::string label = parsed.root;
    if (parsed.separator == '\\') {
      label.erase(label.find_last_not_of('\\') + 1);
    }
    trail.push_back({std::move(label), parsed.root});
  }
  for (std::size_t i = 0; i < parsed.parts.size(); ++i) {
    trail.push_back({std::string(parsed.parts[i]), path_prefix(parsed, i + 1)});
  }
  return trail;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  const char separator = is_windows_path(folder) ? '\\' : '/';
  std::string out(folder);
  if (!folder.empty() && folder.back() != '/' && folder.back() != separator) {
    out += separator;
  }
  out += name;
  return out;
}

std::string resolve_typed_path(std::string_view current, std::string_view typed) {
  std::string_view text = base::trim_white_space(typed);
  while (text.starts_with('"')) {
    text.remove_prefix(1);
  }
  while (text.ends_with('"')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::string(current);
  }
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    return std::string(text);
  }
  if (is_windows_path(text)) {
    return normalize_remote_path(text);
  }
  const bool windows_machine = is_windows_path(current);
  if (text.starts_with('/') && !windows_machine) {
    return normalize_remote_path(text);
  }
  if (windows_machine && (text.starts_with('/') || text.starts_with('\\'))) {
    return normalize_remote_path(parse_remote_path(current).root + std::string(text));
  }
  return normalize_remote_path(join_remote_path(current, text));
}

NameRules name_rules_of(std::string_view folder) {
  return is_windows_path(folder) ? NameRules::Windows : NameRules::Unix;
}

std::optional<std::string_view> check_file_name(std::string_view name, NameRules rules) {
  if (base::trim_white_space(name).empty()) {
    return TYPE_A_NAME;
  }
  if (name == "." || name == "..") {
    return NAME_HAS_A_MEANING;
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return NAME_HAS_A_SEPARATOR;
  }
  bool refused_by_windows = false;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = base::next_code_point(name, at);
    if (is_invisible(c)) {
      return NAME_HAS_INVISIBLE_CHARACTERS;
    }
    refused_by_windows = refused_by_windows || windows_refuses(c);
  }
  if (rules == NameRules::Unix) {
    return std::nullopt;
  }
  if (refused_by_windows) {
    return WINDOWS_FORBIDS_CHARACTERS;
  }
  if (safe_file_name(name, NameRules::Windows) != name) {
    return WINDOWS_FORBIDS_NAME;
  }
  return std::nullopt;
}

std::string safe_file_name(std::string_view name, NameRules rules) {
  const bool windows_rules = rules == NameRules::Windows;
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(name, at);
    if (is_invisible(c) || c == U'/' || (windows_rules && windows_refuses(c))) {
      out += '_';
    } else {
      // The bytes as they came, so that a byte outside UTF-8 is kept, not replaced.
      out += name.substr(start, at - start);
    }
  }
  if (windows_rules) {
    const std::size_t last_kept = out.find_last_not_of(". ");
    out.erase(last_kept == std::string::npos ? 0 : last_kept + 1);
    const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
    if (is_device_name(stem)) {
      out.insert(out.begin(), '_');
    }
  }
  if (out.empty() || out == "." || out == "..") {
    return "_";
  }
  return out;
}

std::strong_ordering natural_name_order(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      const std::string_view run_a = digit_run(a, i);
      const std::string_view run_b = digit_run(b, j);
      if (auto by_value = compare_digit_runs(run_a, run_b); by_value != 0) {
        return by_value;
      }
      i += run_a.size();
      j += run_b.size();
      continue;
    }
    const auto byte_a = static_cast<unsigned char>(a[i]);
    const auto byte_b = static_cast<unsigned char>(b[j]);
    if (byte_a != byte_b) {
      return byte_a <=> byte_b;
    }
    ++i;
    ++j;
  }
  return (a.size() - i) <=> (b.size() - j);
}

std::string format_file_date(std::uint64_t ms_since_1970, DateStyle style) {
  const CivilDate date = civil_from_days(ms_since_1970 / 86'400'000);
  std::string text = fmt::format("{} {} {}", date.day, MONTH_NAMES[date.month - 1], date.year);
  if (style == DateStyle::DayAndTime) {
    text += fmt::format(", {:02}:{:02} UTC", ms_since_1970 / 3'600'000 % 24,
                        ms_since_1970 / 60'000 % 60);
  }
  return text;
}

} // namespace quorvel::desktop::files
