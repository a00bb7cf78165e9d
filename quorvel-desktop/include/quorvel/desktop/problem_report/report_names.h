#pragma once
// The names the app has seen in the person's network (devices, host names, people's names and
// e-mail addresses), kept so that a problem report written after a failure can be scrubbed of
// names seen before it. The list grows while the app runs and is kept in
// `<state>/reports/names.toml`:
//
//     names = [["laptop", "device"], ["laptop.lan", "host"], ["ann@example.com", "email"]]
//
// The window thread owns it.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NAMES_FILE = "names.toml";
inline constexpr std::size_t REPORT_NAMES_LIMIT = 5000;

// The kinds of names.
inline constexpr std::string_view DEVICE_NAME_KIND = "device";
inline constexpr std::string_view PERSON_NAME_KIND = "name";
inline constexpr std::string_view HOST_NAME_KIND = "host";
inline constexpr std::string_view EMAIL_KIND = "email";

struct ReportName {
  std::string word;
  std::string kind;
  friend auto operator<=>(const ReportName&, const ReportName&) = default;
};

// What the last collection saw, so that an unchanged frame costs a few comparisons.
struct CollectedMarks {
  std::uint64_t devices_version = 0;
  std::optional<std::string> network_name;
  std::optional<std::string> device_name;
  std::optional<proto::Device> this_device;
  std::size_t saved_machines = 0;
  friend bool operator==(const CollectedMarks&, const CollectedMarks&) = default;
};

struct ReportNames {
  std::filesystem::path path;
  // Sorted, without duplicates, at most REPORT_NAMES_LIMIT.
  std::set<ReportName> entries;
  std::optional<CollectedMarks> collected;
};

// Adds (word, kind) unless the word is only white space, is not UTF-8 (the file could not be read
// back) or the list is full; the word is kept as given, spaces and all. Whether the list grew.
bool add_report_name(ReportNames& names, std::string_view word, std::string_view kind);

// The names of a names.toml text, in file order. Fails (kind InvalidData) on TOML that does not
// parse, a `names` that is no array, or an entry that is not two strings.
base::Result<std::vector<ReportName>> parse_names_file(std::string_view text);
// The file's text for `entries`.
std::string names_file_text(const std::set<ReportName>& entries);

// The list of `<state>/reports/names.toml`: empty when the file is missing or does not read, the
// first REPORT_NAMES_LIMIT entries that can be added otherwise.
ReportNames read_report_names(const std::filesystem::path& state_folder);

// Once a frame: when the snapshot or the number of saved machines changed since the last time,
// adds the saved machines' names, the two names beside the device list, then each device's name,
// host name and owner's e-mail, this device last; rewrites the file when the list grew (a
// failure is ignored: the next growth writes again).
void collect_report_names(ReportNames& names, const SessionState& snapshot,
                          std::span<const std::string> saved_machine_names);

} // namespace quorvel::desktop
