#pragma once
// The texts and measures of the Activity page that do not need the toolkit: day headings, the
// exact time on hover, the lines' heights, the whole-log check's title and summary, the
// retention choices, and the counts of the loading and load-older lines. English day and month
// names come from our own tables, whatever the computer's locale.

#include "quorvel/desktop/activity/activity_item.h"
#include "quorvel/desktop/activity/activity_model.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/page_parts/activity_log_parts.h"

#include "quorvel/mesh/audit/reads/whole_log_read.h"
#include "quorvel/mesh/audit/whole_log_check.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr float ACTIVITY_LINE_HEIGHT = 38.0f;
// What an open detail counts until it was measured.
inline constexpr float UNMEASURED_DETAIL_HEIGHT = 230.0f;

// "Today", "Yesterday", "Tuesday, 3 March", or with the year when it is not `today`'s.
std::string day_heading_text(const LocalTime& date, const LocalTime& today);
// "1 record", "N records".
std::string records_text(std::uint64_t count);
// "2026-03-04 05:06:07.089 UTC".
std::string exact_utc_time(std::uint64_t time_ms);
// "%-d %b %H:%M:%S" and "%-d %b at %H:%M" of a local time.
std::string short_local_time(const LocalTime& time);
std::string cleared_time_text(const LocalTime& time);
// "7 Mar 14:05".
std::string day_month_time(const LocalTime& time);
// The first `budget` characters and "…" when the text has more; else the text.
std::string cut_to_characters(std::string_view text, std::size_t budget);
// Line feeds, carriage returns and tabs as one space each.
std::string flatten_line_breaks(std::string_view text);
// The first line of a note, a carriage return before its line feed dropped.
std::string_view first_line(std::string_view text);
// How many characters of a code object fit a sentence `avail` points wide.
std::size_t object_budget(float avail);

float activity_line_height(const ActivityLine& line, const ActivityModel& model);

// The whole-log check as the page keeps it.
struct LogCheckChecking {
  std::shared_ptr<mesh::LogCheckProgress> progress;
};
struct LogCheckDone {
  mesh::WholeLogResult result;
  LocalTime checked_at;
};
struct LogCheckFailed {
  std::string text;
};
using LogCheck = std::variant<LogCheckChecking, LogCheckDone, LogCheckFailed>;

struct LogCheckTitle {
  kit::IconKind icon;
  std::string text;
  friend bool operator==(const LogCheckTitle&, const LogCheckTitle&) = default;
};
LogCheckTitle log_check_title(const LogCheck& check);
// The bar's filled share: the last id read of the newest held, within 0.02 and 1.
float log_check_fraction(std::uint64_t last_id_read, std::uint64_t newest_id);
// "N records from M sources, checked on this computer at HH:MM." and, without problems, the
// sentence that says all is well.
std::string log_check_summary(const LogCheckDone& done);
// One line per source: "name: count", the control plane's records as "Network changes".
std::vector<std::string>
list_check_sources(std::span<const std::pair<std::string, std::uint64_t>> sources);
// "nas, record 5, 3 Mar 14:05:09: the signature does not verify".
std::string check_problem_text(const mesh::AuditProblem& problem);
// Each problem's text by its entry, for the records list ("Failed the check: …").
CheckFailures check_failures_of(const mesh::WholeLogResult& result);

// "Searching. 1 record checked so far." / "Searching. N records checked so far."
std::string search_progress_text(std::uint64_t checked);
// What the line under the list shows of the reads: while an older read runs, how many records
// are held; with nothing older (a cursor below 2), how many match; else the cursor of the page
// that "Load older activity" asks for.
OlderActivityList older_activity_list(bool older_running, std::uint64_t cursor, std::uint64_t held,
                                      std::uint64_t matching);
// The notice's buttons follow the check: running, done with its problems, or failed.
LogCheckNotice log_check_notice(const LogCheck& check);

} // namespace quorvel::desktop
