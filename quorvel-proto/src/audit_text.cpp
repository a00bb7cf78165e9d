/*
 * Turns audit data into readable text and reads two of those texts back: chain heads and notes
 * about removed records. A chain head goes out through to_string and comes back through
 * parse_chain_head, which the note parser also uses for the heads in its bracket. The note parser
 * rebuilds the sentence with removed_records_text and compares, so the wording there and the
 * search constants must change together. The functions keep no state between calls.
 */
#include "quorvel/proto/audit_text.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace quorvel::proto {
namespace {

constexpr std::uint64_t MS_PER_SECOND = 1000;
constexpr std::uint64_t SECONDS_PER_DAY = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The date of a day counted from 1970-01-01, in the proleptic Gregorian calendar (after
// Howard Hinnant's civil_from_days, on 400-year eras).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day at the end of
  // the year. Day 0 becomes 719468: era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // shifted_month 10, which gives 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; this keeps
  // day_of_era within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February belong to the March-based year that began before them, hence the added 1:
  // 369 + 4 * 400 + 1 = 1970.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_plain_arg_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

// Exactly 64 hexadecimal digits, two per byte.
std::optional<std::array<std::uint8_t, 32>> read_32_bytes(std::string_view text) {
  if (text.size() != 64) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A negative digit value marks a character that is not hexadecimal. The high digit comes
    // first: "1f" gives 1 * 16 + 15 = 31.
    const int high = base::hex_digit_value(text[2 * i]);
    const int low = base::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

// Takes digits only, so signs, spaces and empty text are refused.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a number above 18446744073709551615 as out of range, so it is refused
  // rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::string format_outcome(const Outcome& outcome) {
  if (const auto* ok = std::get_if<Outcome::Ok>(&outcome.value)) {
    return ok->detail.empty() ? std::string("ok") : ok->detail;
  }
  if (const auto* refused = std::get_if<Outcome::Refused>(&outcome.value)) {
    return fmt::format("refused: {}", refused->reason);
  }
  // Failed is taken to be the one alternative left; std::get would throw for another one added to
  // Outcome without a branch here.
  return fmt::format("failed: {}", std::get<Outcome::Failed>(outcome.value).error);
}

// Drops the milliseconds rather than rounding: 90061999 is 90061 seconds, that is day 1 and 3661
// seconds, printed as "1970-01-02 01:01:01".
std::string format_time_utc(std::uint64_t ms) {
  const std::uint64_t seconds = ms / MS_PER_SECOND;
  const std::uint64_t of_day = seconds % SECONDS_PER_DAY;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / SECONDS_PER_DAY));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                     of_day / 3600, of_day / 60 % 60, of_day % 60);
}

// Returns one text per argument, in the same order. An argument made only of plain bytes stays as
// it is; others go into single quotes, where a POSIX shell expands nothing.
std::vector<std::string> shell_quote_args_app(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const std::string& arg : args) {
    // all_of is true for an empty range, so the empty argument is tested separately; it must
    // become '' or it would vanish from the command line.
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), is_plain_arg_byte)) {
      quoted.push_back(arg);
      continue;
    }
    std::string out = "'";
    for (char c : arg) {
      if (c == '\'') {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
    quoted.push_back(std::move(out));
  }
  return quoted;
}

// Four parts separated by single spaces: source, log, seq and hash. A head without a machine is
// written with CONTROL_CHAIN_SOURCE, and parse_chain_head leaves machine unset for that word.
std::string to_string(const ChainHead& head) {
  const std::string source =
      head.machine ? head.machine->to_string() : std::string(CONTROL_CHAIN_SOURCE);
  return fmt::format("{} {} {} {}", source, head.log, head.seq, base::to_hex(head.hash));
}

base::Result<ChainHead> parse_chain_head(std::string_view text) {
  // Copies the view before the loop below shortens text, so the error quotes the whole input.
  const auto refused = [whole = text] {
    return base::Error(fmt::format("{}{}", NOT_A_CHAIN_HEAD, whole), base::ErrorKind::InvalidData);
  };
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  while (true) {
    const std::size_t space = text.find(' ');
    // Checked before the write, so a fifth part is refused instead of being stored past the end of
    // the array.
    if (count == parts.size()) {
      return refused();
    }
    // At the last part space is npos, and substr then takes all that remains.
    parts[count++] = text.substr(0, space);
    if (space == std::string_view::npos) {
      break;
    }
    text.remove_prefix(space + 1);
  }
  if (count != parts.size()) {
    return refused();
  }
  ChainHead head;
  if (parts[0] != CONTROL_CHAIN_SOURCE) {
    auto id = read_32_bytes(parts[0]);
    if (!id) {
      return refused();
    }
    head.machine = EndpointId{*id};
  }
  auto log = read_decimal(parts[1]);
  auto seq = read_decimal(parts[2]);
  auto hash = read_32_bytes(parts[3]);
  if (!log || !seq || !hash) {
    return refused();
  }
  head.log = *log;
  head.seq = *seq;
  head.hash = *hash;
  return head;
}

} // namespace quorvel::proto

namespace quorvel::proto {
namespace {

constexpr std::string_view REMOVED_BEFORE = " [removed before ";
constexpr std::string_view REMOVED_WORD = "removed ";
constexpr std::string_view KEPT_FOR = "kept for ";
constexpr std::string_view DAYS_WORD = " days";

// A decimal number with one optional leading "+".
std::optional<std::uint64_t> read_signed_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return read_decimal(text);
}

} // namespace

std::string join_shell_quoted_args(const std::vector<std::string>& args) {
  std::string line;
  const std::vector<std::string> quoted = shell_quote_args_app(args);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (i > 0) {
      line.push_back(' ');
    }
    line += quoted[i];
  }
  return line;
}

std::string removed_records_text(std::uint64_t removed, std::uint64_t cut_ms, std::uint64_t days) {
  return fmt::format("removed {} activity record(s) stored before {} UTC: activity is kept for {} "
                     "days",
                     removed, format_time_utc(cut_ms), days);
}

// Searches from the end, so the last "kept for " counts: "activity is kept for 30 days" gives "30
// days". The result is a view into the caller's text and must not outlive it.
std::optional<std::string_view> text_after_kept_for(std::string_view text) {
  const std::size_t at = text.rfind(KEPT_FOR);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(at + KEPT_FOR.size());
}

// Expects the sentence, then " [removed before ", the cut time in milliseconds, any number of ";
// "-separated chain heads, and "]". One unreadable piece rejects the whole note.
std::optional<RemovedNote> parse_removed_before_note(std::string_view text) {
  const std::size_t marker = text.find(REMOVED_BEFORE);
  if (marker == std::string_view::npos || marker + REMOVED_BEFORE.size() >= text.size() ||
      !text.ends_with(']')) {
    return std::nullopt;
  }
  std::string_view inside = text.substr(marker + REMOVED_BEFORE.size());
  inside.remove_suffix(1);

  RemovedNote note;
  bool first = true;
  while (true) {
    const std::size_t split = inside.find("; ");
    const std::string_view piece = inside.substr(0, split);
    // The first piece is the cut time and later ones are chain heads; a note without heads is
    // accepted.
    if (first) {
      const std::optional<std::uint64_t> cut_ms = read_signed_decimal(piece);
      if (!cut_ms) {
        return std::nullopt;
      }
      note.cut_ms = *cut_ms;
      first = false;
    } else {
      base::Result<ChainHead> head = parse_chain_head(piece);
      if (!head) {
        return std::nullopt;
      }
      note.heads.push_back(*head);
    }
    if (split == std::string_view::npos) {
      break;
    }
    inside.remove_prefix(split + 2);
  }

  const std::string_view sentence = text.substr(0, marker);
  if (sentence.size() <= 7 || !sentence.starts_with(REMOVED_WORD)) {
    return std::nullopt;
  }
  const std::size_t count_end = sentence.find(' ', REMOVED_WORD.size());
  if (count_end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> removed =
      read_signed_decimal(sentence.substr(REMOVED_WORD.size(), count_end - REMOVED_WORD.size()));
  const std::optional<std::string_view> kept = text_after_kept_for(sentence);
  if (!removed || !kept || kept->size() < DAYS_WORD.size() || !kept->ends_with(DAYS_WORD)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> days =
      read_signed_decimal(kept->substr(0, kept->size() - DAYS_WORD.size()));
  if (!days || *days > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Only the control plane's own sentence counts: one that merely looks like it is an
  // ordinary change, whatever its bracket says.
  if (removed_records_text(*removed, note.cut_ms, *days) != sentence) {
    // Also reached for a count written "+3" or "03", which parses but is rebuilt as "3". The cut
    // time is compared only to the second, as the sentence shows no milliseconds.
    return std::nullopt;
  }
  note.sentence = std::string(sentence);
  return note;
}

} // namespace quorvel::proto
