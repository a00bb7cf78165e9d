/*
 * Makes text fit for one line of output by replacing control and direction-changing characters
 * with visible escapes. Both public functions run append_escaped and differ in whether quotes and
 * backslashes are escaped too.
 */
#include "quorvel/base/escaped_text.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorvel::base {
namespace {

enum class QuoteMarks { Copied, Escaped };

void append_escaped(std::string& out, std::string_view text, QuoteMarks quote_marks) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // Moves `at` past the character, so start to at spans its original bytes, which are copied
    // without re-encoding.
    const char32_t c = next_code_point(text, at);
    // Only the backslash is added here; the character itself follows through the plain copy below.
    if (quote_marks == QuoteMarks::Escaped && (c == U'"' || c == U'\\')) {
      out += '\\';
    }
    if (!is_escaped_character(c)) {
      out.append(text.substr(start, at - start));
      continue;
    }
    switch (c) {
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      break;
    }
  }
}

} // namespace

bool is_escaped_character(char32_t c) {
  return is_control(c) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_control_chars(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  append_escaped(escaped, text, QuoteMarks::Copied);
  return escaped;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, QuoteMarks::Escaped);
  out += '"';
  return out;
}

} // namespace quorvel::base
