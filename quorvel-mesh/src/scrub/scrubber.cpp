/*
 * Gives private values numbered labels and turns the label markers into angle brackets. The
 * Scrubber holds the labels and counters, so numbering runs on for as long as one object is used.
 */
#include "quorvel/mesh/scrub/scrubber.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/failure.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::mesh::scrub {

// Values are compared in lower case within their kind: "Alpha" and "ALPHA" share number 1, "beta"
// gets 2, and another kind starts at 1 again.
std::string label_value(Scrubber& scrubber, std::string_view kind, std::string_view value) {
  auto key = std::make_pair(std::string(kind), base::lower_case(value));
  if (auto known = scrubber.labels.find(key); known != scrubber.labels.end()) {
    return known->second;
  }
  auto counter = scrubber.counters.find(kind);
  if (counter == scrubber.counters.end()) {
    counter = scrubber.counters.emplace(std::string(kind), 0).first;
  }
  // A number given twice would make two values read as one.
  base::check_bug(counter->second < std::numeric_limits<std::uint64_t>::max(),
                  "the labels of one kind ran out of numbers");
  const std::uint64_t number = ++counter->second;
  std::string label = fmt::format("{}{}-{}{}", LABEL_OPEN_TEXT, kind, number, LABEL_CLOSE_TEXT);
  scrubber.labels.emplace(std::move(key), label);
  return label;
}

// Matches whole markers, since one may be several bytes long; other bytes are copied as they are.
std::string markers_to_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(LABEL_OPEN_TEXT)) {
      out += '<';
      at += LABEL_OPEN_TEXT.size();
    } else if (text.substr(at).starts_with(LABEL_CLOSE_TEXT)) {
      out += '>';
      at += LABEL_CLOSE_TEXT.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

} // namespace quorvel::mesh::scrub
