#pragma once
// Whole log lines scrubbed while keeping their shape: the head (time stamp and level), each span
// with its fields, the message and the event's fields, each with the rule that fits it. A line
// of another shape is scrubbed as free text. No scrubbed line is longer than 2000 characters
// and " (cut)".

#include "quorvel/mesh/scrub/scrubber.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::mesh::scrub {

// Each line of `text` (split at "\n", a "\r" before it dropped, no empty line after a final
// "\n") through `scrub_log_line`, joined by "\n".
std::string scrub_log_text(Scrubber& scrubber, std::string_view text);

// One line, scrubbed, its labels in angle brackets.
std::string scrub_log_line(Scrubber& scrubber, std::string_view line);

// `text` without control characters (the tab aside), soft hyphens, invisible marks and the
// label markers, with every white space character written as " ".
std::string clean_characters(std::string_view text);

struct CutText {
  std::string text;
  bool cut = false;
};
// At most `max` characters: cut before the last white space within them, or without one,
// their last 65 characters dropped.
CutText cut_text(std::string_view text, std::size_t max);

struct SplitFields {
  std::string_view message;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};
// The message of `text` and its fields (" name=value", quotes respected), as pieces of `text`.
SplitFields split_fields(std::string_view text);

} // namespace quorvel::mesh::scrub
