#pragma once
// Two pieces of the Activity page: the buttons of the notice that reports the check of the whole
// log for damage, and the line under the list that loads older activity or says how much has
// been read. Both only write what the person asked for; the page carries it out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view STOP_CHECKING = "Stop checking";
inline constexpr std::string_view DISMISS = "Dismiss";
inline constexpr std::string_view SHOW_THESE_RECORDS = "Show these records";
inline constexpr std::string_view LOAD_OLDER_ACTIVITY = "Load older activity";
// "{}" is the count of records, such as "2 records".
inline constexpr std::string_view LOOKING_FURTHER_BACK = "Looking further back. {} read so far.";
inline constexpr std::string_view THAT_IS_ALL_OF_IT = "{}. That is all of it.";
// Older records are fetched this many at a time.
inline constexpr std::uint32_t OLDER_ACTIVITY_PAGE = 200;

// The check of the log as its notice shows it: still running, finished with the number of
// records found wrong, or ended without a finding.
struct LogCheckRunning {};
struct LogCheckFinished {
  std::uint64_t bad_records = 0;
};
struct LogCheckUnfinished {};
using LogCheckNotice = std::variant<LogCheckRunning, LogCheckFinished, LogCheckUnfinished>;

// Written every frame by the notice's buttons.
struct LogCheckAsked {
  // The cross: stop the running check, or hide the notice of one that ended.
  bool close = false;
  // Filter the list to the records the check found wrong.
  bool show = false;
};

// Once a frame, on the check notice's line, ending at `right` (a screen x): the cross ("Stop
// checking" while the check runs, else "Dismiss") there, and "Show these records" to its left
// after a check that found any.
void draw_log_check_buttons(const LogCheckNotice& check, float right, LogCheckAsked& asked);

// Which older page the person asked for: the `limit` records before `before`.
struct OlderActivityRequest {
  std::uint64_t before = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const OlderActivityRequest&, const OlderActivityRequest&) = default;
};

// What the footer sees of the page's list.
struct OlderActivityList {
  // A fetch of older records runs.
  bool loading_older = false;
  // The cursor of the next older page; none when no older page is known.
  std::optional<std::uint64_t> next;
  // Records read in all, and by the running fetch of older records so far.
  std::uint64_t read_count = 0;
  std::uint64_t fetch_count = 0;
  // Raised by "Load older activity"; the page fetches it with its filters and clears it.
  std::optional<OlderActivityRequest> asked;
  friend bool operator==(const OlderActivityList&, const OlderActivityList&) = default;
};

// "1 record", "{n} records".
std::string activity_record_count(std::uint64_t count);

// Once a frame under the list, in the middle of the line: while older records are fetched, a
// spinner and how many it read so far; with no older page, how many were read (nothing before
// any); else "Load older activity", which asks for the next OLDER_ACTIVITY_PAGE records.
void draw_older_activity_footer(OlderActivityList& list);

} // namespace quorvel::desktop
