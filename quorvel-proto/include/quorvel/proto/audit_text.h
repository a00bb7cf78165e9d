#pragma once
// The text forms around audit records: an outcome, a time stamp, an `Exec` command line, and
// the head of a log's hash chain as notes about removed activity carry it.
//
// A note about removed activity ends in " [removed before <ms>; <head>; <head>...]", one chain
// head per source, each head the four parts
//
//     <source> <log> <seq> <hash>
//
// separated by single spaces: the source is "control" for the control plane's own log or the
// machine's endpoint id as 64 hexadecimal digits, `log` and `seq` are decimal u64, and the
// hash of the head record is 64 hexadecimal digits.

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

// "ok", or the detail of an `Ok` that has one; "refused: {}" and "failed: {}" with the text.
std::string format_outcome(const Outcome& outcome);

// "YYYY-MM-DD hh:mm:ss" in UTC (proleptic Gregorian calendar) of milliseconds since
// 1970-01-01 UTC; the milliseconds are dropped.
std::string format_time_utc(std::uint64_t ms);

// One text per argument for showing a command line: an argument of ASCII letters, digits and
// % + , - . / : = @ _ stays as it is; any other, and the empty one, goes between single quotes,
// a quote inside written as '\''. The caller joins them.
std::vector<std::string> shell_quote_args_app(const std::vector<std::string>& args);
// `shell_quote_args_app` joined with one space: a command as one line.
std::string join_shell_quoted_args(const std::vector<std::string>& args);

// Where one log's hash chain stood.
struct ChainHead {
  // The machine whose log it is; absent for the control plane's own log.
  std::optional<EndpointId> machine;
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  // `hash_audit_record` of the head record.
  std::array<std::uint8_t, 32> hash{};

  friend bool operator==(const ChainHead&, const ChainHead&) = default;
};

// The source word of the control plane's own log.
inline constexpr std::string_view CONTROL_CHAIN_SOURCE = "control";
// A text that is not a head; the text follows.
inline constexpr std::string_view NOT_A_CHAIN_HEAD = "not the head of a hash chain: ";

// The four parts of a head, as described above (hexadecimal in lower case).
std::string to_string(const ChainHead& head);

// Reads one head. Fails with kind InvalidData and `NOT_A_CHAIN_HEAD` when the text does not
// have exactly four parts or a part is not as described above (a number that is empty, holds
// anything but digits or does not fit 64 bits; an id or hash of other than 64 hexadecimal
// digits).
base::Result<ChainHead> parse_chain_head(std::string_view text);

// The sentence of a note about removed activity, before its bracket: "removed {} activity
// record(s) stored before {} UTC: activity is kept for {} days" with the count, the cut time
// as `format_time_utc` writes it and the days.
std::string removed_records_text(std::uint64_t removed, std::uint64_t cut_ms, std::uint64_t days);

// The text after the last "kept for "; none without one.
std::optional<std::string_view> text_after_kept_for(std::string_view text);

// A note about removed activity read back.
struct RemovedNote {
  std::string sentence;
  std::uint64_t cut_ms = 0;
  // In the order of the note.
  std::vector<ChainHead> heads;

  friend bool operator==(const RemovedNote&, const RemovedNote&) = default;
};

// Reads the note at the end of an action: none unless the text is the sentence, the bracket at
// its first " [removed before " and nothing after the closing "]", every head valid, and the
// sentence exactly what `removed_records_text` writes for its count, the bracket's time and
// its days. So a note with a wrong date, count or day is not taken for one.
std::optional<RemovedNote> parse_removed_before_note(std::string_view text);

} // namespace quorvel::proto
