/*
 * Builds the whole CSV in memory and then hands it, as bytes, to the part-file writer. The text is
 * a UTF-8 byte order mark, the header, and one line per row in the order given, each ended by
 * CRLF. Names come from the list of people, and times are worked out by integer arithmetic in UTC.
 * The fields of a row are placed by position, so their order has to stay that of the header.
 */
#include "quorvel/mesh/activity_export/activity_csv.h"

#include "quorvel/mesh/activity_export/csv_field.h"

#include "quorvel/sys/part_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::mesh {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::uint64_t MS_PER_DAY = 86'400'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The calendar date `days` after 1970-01-01, for any day a 64-bit count of milliseconds
// reaches: the standard library's `year` stops at 32767.
CivilDate civil_from_days(std::int64_t days) {
  // Counts from 0000-03-01, so that a leap day is the last day of a counted year and 400 years are
  // one era of 146097 days. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306,
  // which is 1970-01-01.
  days += 719'468;
  // This division rounds toward zero, so it needs a count that is not negative; the caller divides
  // an unsigned time.
  const std::int64_t era = days / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string person_of(const ActivityExportRow& row, std::span<const Entry> people) {
  if (!row.email) {
    return {};
  }
  // The address must match exactly, and the first match counts; an unknown person or a blank name
  // leaves the address.
  const auto person = std::find_if(people.begin(), people.end(),
                                   [&](const Entry& entry) { return entry.email == *row.email; });
  if (person == people.end()) {
    return *row.email;
  }
  const std::string_view name = base::trim_white_space(person->name);
  return name.empty() ? *row.email : std::string(name);
}

void append_line(std::string& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    // Quoted before joining, so a comma inside a field does not split it; =1+1 becomes "'=1+1".
    out += quote_csv_field(fields[i]);
  }
  out += LINE_END;
}

} // namespace

std::string format_csv_time(std::uint64_t time_ms) {
  const std::uint64_t ms_of_day = time_ms % MS_PER_DAY;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(time_ms / MS_PER_DAY));
  const std::uint64_t seconds = ms_of_day / 1000;
  // 90061001 ms gives 1970-01-02T01:01:01.001Z. Years past 9999 take more than four digits.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     seconds / 3600, seconds / 60 % 60, seconds % 60, time_ms % 1000);
}

std::string activity_csv_text(std::span<const ActivityExportRow> rows,
                              std::span<const Entry> people,
                              const std::unordered_set<std::uint64_t>& broken) {
  std::string out(BYTE_ORDER_MARK);
  out += ACTIVITY_CSV_HEADER;
  out += LINE_END;
  for (const ActivityExportRow& row : rows) {
    // The chain column is true only when the row's own flag holds and its id is not in the broken
    // set.
    const std::array<std::string, 13> fields = {
        format_csv_time(row.time_ms),
        person_of(row, people),
        row.email.value_or(""),
        row.device.value_or(""),
        row.machine ? *row.machine : std::string(CONTROL_MACHINE),
        row.kind,
        row.event,
        row.signature_ok ? "true" : "false",
        row.chain_ok && !broken.contains(row.id) ? "true" : "false",
        fmt::format("{:016x}", row.log),
        fmt::format("{}", row.sequence),
        row.device_id ? base::to_hex(row.device_id->bytes()) : std::string(),
        base::to_hex(proto::hash_audit_record(row.record)),
    };
    append_line(out, fields);
  }
  return out;
}

base::Result<void> export_activity_csv(const std::filesystem::path& path,
                                       std::span<const ActivityExportRow> rows,
                                       std::span<const Entry> people,
                                       const std::unordered_set<std::uint64_t>& broken) {
  const std::string text = activity_csv_text(rows, people, broken);
  return sys::write_file_through_part(path, base::as_bytes(text));
}

} // namespace quorvel::mesh
