#pragma once
// Texts that pages make from data: errors made into sentences, lists joined with "and",
// counts with their noun, ages, grouped numbers. All take and return UTF-8; none fails.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view JUST_NOW = "just now";
inline constexpr std::string_view SECONDS_AGO = "{} s ago";
inline constexpr std::string_view MINUTES_AGO = "{} min ago";
inline constexpr std::string_view HOURS_AGO = "{} h ago";
inline constexpr std::string_view DAYS_AGO = "{} d ago";

// The first character in its full upper-case mapping ("ß" gives "SS"), the rest unchanged; a
// character without one stays as it is.
std::string capitalize_first_letter(std::string_view text);
// `capitalize_first_letter`, and "." after it unless it ends in ".", "!" or "?" (the empty text
// gives ".").
std::string make_sentence(std::string_view text);

// An error's message with the "." of `make_sentence` (no capital), a blank and the detail, with
// white space at the end removed: an empty detail leaves the message and its period.
std::string sentence_with_detail(std::string_view message, std::string_view detail);

// A caption in sentence case made fit for the inside of a sentence ("Copy {}"): the first
// character lower-cased when it is upper-case and the second lower-case, unless the text
// begins with the product's name; an abbreviation keeps its capitals.
std::string lowercase_caption(std::string_view text);

// "a", "a and b", "a, b and c".
std::string join_with_and(std::span<const std::string> words);
// At most `max` words and then "and {} more" with how many were left out.
std::string join_with_and_more(std::span<const std::string> words, std::size_t max);

// "1 machine", "0 machines", "2 machines".
std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural);

// The age of `time_ms` (milliseconds since the Unix epoch) at `now_ms`: "just now" below 10 s
// and for a time in the future, then seconds, minutes, hours and days, cut down to whole units.
std::string format_time_ago(std::int64_t time_ms, std::int64_t now_ms);
// The same at the system clock's time; "just now" when the clock reads before the epoch.
std::string format_time_ago(std::int64_t time_ms);

// The decimal digits with "," between groups of three: 1,234,567.
std::string format_with_commas(std::uint64_t n);

} // namespace quorvel::desktop::kit
