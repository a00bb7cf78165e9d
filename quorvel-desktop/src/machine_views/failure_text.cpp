#include "quorvel/desktop/machine_views/failure_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>

namespace quorvel::desktop {

namespace {

bool is_ascii_letter_or_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit_of_id(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The word with every endpoint id in it named.
std::string name_the_id(std::string_view word, std::string_view name) {
  std::size_t first = 0;
  std::size_t last = word.size();
  while (first < last && !is_ascii_letter_or_digit(word[first])) {
    ++first;
  }
  while (last > first && !is_ascii_letter_or_digit(word[last - 1])) {
    --last;
  }
  const std::string_view core = word.substr(first, last - first);
  if (core.size() != 64 || !std::all_of(core.begin(), core.end(), is_hex_digit_of_id)) {
    return std::string(word);
  }
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = word.find(core); found != std::string_view::npos;
       found = word.find(core, at)) {
    out.append(word.substr(at, found - at));
    out += name;
    at = found + core.size();
  }
  out.append(word.substr(at));
  return out;
}

} // namespace

std::string explain_screen_failure(std::string_view text, std::string_view name) {
  if (text.find("timed out") != std::string_view::npos) {
    return std::string(DID_NOT_ANSWER);
  }
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    joined += name_the_id(text.substr(start, space - start), name);
    if (space == std::string_view::npos) {
      break;
    }
    joined += ' ';
    start = space + 1;
  }
  if (joined.empty()) {
    return joined;
  }
  std::size_t after_first = 0;
  base::next_code_point(joined, after_first);
  return base::to_upper_case(std::string_view(joined).substr(0, after_first)) +
         joined.substr(after_first);
}

} // namespace quorvel::desktop
