/*
 * Turns dates, activity records and the state of a log check into the short texts and sizes that
 * an activity list needs. Dates are compared as day numbers, and the small formatters for counts
 * and times are reused by the longer sentences. A `LogCheck` is read in three states: running,
 * done with a result, or ended without one. Nothing is kept between calls, so the functions need
 * no particular order.
 */
#include "quorvel/desktop/activity/activity_texts.h"

#include "quorvel/desktop/activity/activity_words.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/proto/audit_text.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvel::desktop {
namespace {

constexpr std::array<std::string_view, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day comes last, where it cannot shift the other months.
  y -= m <= 2 ? 1 : 0;
  // Rounds towards minus infinity, as plain division would put years before 0 into the wrong era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string_view month_abbreviation(unsigned month) {
  // Clamping keeps a month of 0 or 13 from making `at` throw; they read as January and December.
  return MONTH_NAMES.at(std::clamp(month, 1u, 12u) - 1).substr(0, 3);
}

} // namespace

std::string day_heading_text(const LocalTime& date, const LocalTime& today) {
  const std::int64_t day = days_from_civil(date.year, date.month, date.day);
  const std::int64_t now = days_from_civil(today.year, today.month, today.day);
  if (day == now) {
    return "Today";
  }
  if (day + 1 == now) {
    return "Yesterday";
  }
  // The remainder of a negative day lies between -6 and 0, so adding 11, which is 4 + 7, keeps the
  // index positive: day 0 gives 4 and day -1 gives 3, Wednesday.
  const auto weekday = static_cast<std::size_t>(((day % 7) + 11) % 7); // 1970-01-01: Thursday
  const std::string_view month = MONTH_NAMES.at(std::clamp(date.month, 1u, 12u) - 1);
  if (date.year == today.year) {
    return fmt::format("{}, {} {}", WEEKDAYS.at(weekday), date.day, month);
  }
  return fmt::format("{}, {} {} {}", WEEKDAYS.at(weekday), date.day, month, date.year);
}

std::string records_text(std::uint64_t count) {
  return kit::count_with_noun(count, "record", "records");
}

std::string exact_utc_time(std::uint64_t time_ms) {
  return fmt::format("{}.{:03} UTC", proto::format_time_utc(time_ms), time_ms % 1000);
}

std::string short_local_time(const LocalTime& time) {
  return fmt::format("{} {} {:02}:{:02}:{:02}", time.day, month_abbreviation(time.month), time.hour,
                     time.minute, time.second);
}

std::string cleared_time_text(const LocalTime& time) {
  return fmt::format("{} {} at {:02}:{:02}", time.day, month_abbreviation(time.month), time.hour,
                     time.minute);
}

std::string day_month_time(const LocalTime& time) {
  return fmt::format("{} {} {:02}:{:02}", time.day, month_abbreviation(time.month), time.hour,
                     time.minute);
}

std::string cut_to_characters(std::string_view text, std::size_t budget) {
  std::size_t at = 0;
  std::size_t count = 0;
  // Counts code points and not bytes, so a multi-byte character is not split. A text exactly as
  // long as the budget comes back whole, without the ellipsis.
  while (at < text.size() && count < budget) {
    (void)base::next_code_point(text, at);
    ++count;
  }
  if (at >= text.size()) {
    return std::string(text);
  }
  return std::string(text.substr(0, at)) + std::string(kit::ELLIPSIS);
}

std::string flatten_line_breaks(std::string_view text) {
  std::string flat(text);
  std::replace_if(
      flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return flat;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A '\r' goes only when a '\n' followed it; at the end of a text without a line break it stays.
  if (line.size() < text.size() && line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::size_t object_budget(float avail) {
  // An `avail` of 730 gives 400 / 7.9, cut to 50; at 450 and below the floor of 120 holds and the
  // budget stays at 15.
  return static_cast<std::size_t>(std::max(avail - 330.0f, 120.0f) / 7.9f);
}

float activity_line_height(const ActivityLine& line, const ActivityModel& model) {
  const auto* record = std::get_if<RecordLine>(&line);
  // The index may point past the current items, so it is checked before use and such a line gets
  // the plain height.
  if (record == nullptr || record->index >= model.items.size()) {
    return ACTIVITY_LINE_HEIGHT;
  }
  const std::uint64_t id = model.items[record->index].entry.id;
  if (!model.open_ids.contains(id)) {
    return ACTIVITY_LINE_HEIGHT;
  }
  // An open record whose details have no measured height yet is given a fixed estimate.
  const auto measured = model.detail_heights.find(id);
  return ACTIVITY_LINE_HEIGHT +
         (measured == model.detail_heights.end() ? UNMEASURED_DETAIL_HEIGHT : measured->second);
}

LogCheckTitle log_check_title(const LogCheck& check) {
  if (std::holds_alternative<LogCheckChecking>(check)) {
    return {kit::IconKind::Shield, "Checking the whole log"};
  }
  if (const auto* done = std::get_if<LogCheckDone>(&check)) {
    const std::size_t problems = done->result.problems.size();
    if (problems == 0) {
      return {kit::IconKind::Shield, "The log is intact"};
    }
    return {kit::IconKind::Warning,
            "The log failed the check: " + kit::count_with_noun(problems, "problem", "problems")};
  }
  return {kit::IconKind::Warning, "The check did not finish"};
}

float log_check_fraction(std::uint64_t last_id_read, std::uint64_t newest_id) {
  // The floor of 1 avoids dividing by zero in an empty log. The result stays within 0.02 and 1, so
  // 5 of 1000 gives 0.02 and not 0.005.
  const double fraction = static_cast<double>(last_id_read) /
                          static_cast<double>(std::max<std::uint64_t>(newest_id, 1));
  return static_cast<float>(std::clamp(fraction, 0.02, 1.0));
}

std::string log_check_summary(const LogCheckDone& done) {
  std::string summary = fmt::format(
      "{} from {}, checked on this computer at {:02}:{:02}.", records_text(done.result.records),
      kit::count_with_noun(done.result.sources.size(), "source", "sources"), done.checked_at.hour,
      done.checked_at.minute);
  // This sentence is added only when the check found no problem at all.
  if (done.result.problems.empty()) {
    summary += " Every record is signed by the machine that wrote it, and none are missing.";
  }
  return summary;
}

std::vector<std::string>
list_check_sources(std::span<const std::pair<std::string, std::uint64_t>> sources) {
  std::vector<std::string> lines;
  for (const auto& [source, count] : sources) {
    lines.push_back(fmt::format(
        "{}: {}", source == proto::CONTROL_CHAIN_SOURCE ? "Network changes" : source, count));
  }
  return lines;
}

std::string check_problem_text(const mesh::AuditProblem& problem) {
  return fmt::format(
      "{}, record {}, {}: {}",
      problem.source == proto::CONTROL_CHAIN_SOURCE ? "Network changes" : problem.source,
      problem.seq, short_local_time(local_time_of(problem.time_ms)), reword_gap_note(problem.text));
}

CheckFailures check_failures_of(const mesh::WholeLogResult& result) {
  CheckFailures failures;
  for (const mesh::AuditProblem& problem : result.problems) {
    // Problems with entry 0 are skipped, so the result can be smaller than the list of problems.
    if (problem.entry != 0) {
      failures.emplace(problem.entry, reword_gap_note(problem.text));
    }
  }
  return failures;
}

std::string search_progress_text(std::uint64_t checked) {
  return fmt::format("Searching. {} checked so far.", records_text(checked));
}

OlderActivityList older_activity_list(bool older_running, std::uint64_t cursor, std::uint64_t held,
                                      std::uint64_t matching) {
  // A cursor of 0 or 1 gives an empty `next`, which ends the paging.
  return {.loading_older = older_running,
          .next = cursor < 2 ? std::nullopt : std::optional<std::uint64_t>(cursor),
          .read_count = matching,
          .fetch_count = held};
}

LogCheckNotice log_check_notice(const LogCheck& check) {
  if (std::holds_alternative<LogCheckChecking>(check)) {
    return LogCheckRunning{};
  }
  if (const auto* done = std::get_if<LogCheckDone>(&check)) {
    return LogCheckFinished{done->result.problems.size()};
  }
  return LogCheckUnfinished{};
}

} // namespace quorvel::desktop
