#pragma once
// The state of one scrubbing: the known words to look for and the table that turns each value
// taken out of a report's text into a numbered label. The same value gets the same label within
// one report, and two values of one kind get different numbers, so a reader can follow one
// device from line to line without learning which device it was.
//
// While a text is scrubbed a label is written between the private-use markers U+E000 and
// U+E001 ("\uE000device-3\uE001"), so that later steps leave it alone; the last step of each
// line turns the markers into angle brackets ("<device-3>").

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::mesh::scrub {

inline constexpr char32_t LABEL_OPEN = U'\uE000';
inline constexpr char32_t LABEL_CLOSE = U'\uE001';
inline constexpr std::string_view LABEL_OPEN_TEXT = "\uE000";
inline constexpr std::string_view LABEL_CLOSE_TEXT = "\uE001";
// What stands for a secret: no number, never entered in the table.
inline constexpr std::string_view REMOVED_TEXT = "\uE000removed\uE001";

// A name that cannot be recognised by its shape (a person's, a computer's).
struct KnownWord {
  // Its lower-case pieces, never empty.
  std::vector<std::string> parts;
  // The kind of label its occurrences get: "user", "host", "email", "name", "device".
  std::string kind;
};

// The known words by the first character of their first part, each as characters, so that a
// text is matched only against the words that can start in it. Made again from `words`
// whenever their number has changed.
struct KnownWordIndex {
  std::size_t words = 0;
  // Positions in `words`, ascending.
  std::unordered_map<char32_t, std::vector<std::size_t>> by_first;
  std::vector<std::vector<std::u32string>> parts;
};

// Owned by the one thread that renders a report; dropped afterwards.
struct Scrubber {
  // Longest first by the bytes of their parts; equal lengths in the order they were added.
  std::vector<KnownWord> words;
  // The parts of every entry of `words`, to find a word known already.
  std::set<std::vector<std::string>> known_parts;
  KnownWordIndex word_index;
  // (kind, lower-case value) -> the label given to it.
  std::map<std::pair<std::string, std::string>, std::string> labels;
  // The last number given per kind; a kind without an entry has given none.
  std::map<std::string, std::uint64_t, std::less<>> counters;
};

// The label of `value` under `kind`: the one it got before (compared in lower case), or the next
// number of that kind.
std::string label_value(Scrubber& scrubber, std::string_view kind, std::string_view value);

// `text` with each U+E000 written as "<" and each U+E001 as ">".
std::string markers_to_brackets(std::string_view text);

} // namespace quorvel::mesh::scrub
