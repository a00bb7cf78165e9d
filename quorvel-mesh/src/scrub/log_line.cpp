/*
 * Rewrites log lines so that their free text and field values pass through a scrubber while the
 * line keeps its layout. scrub_log_text splits the text at line feeds and gives each line to
 * scrub_log_line, which cleans and shortens it, removes colour codes, decodes percent escapes and
 * then looks for a head, spans written as name{...}: and a body. split_fields divides the inside
 * of a span, and the body, into a message and name=value pairs. One Scrubber serves all the
 * pieces, and label marks become brackets just before the final cut.
 */
#include "quorvel/mesh/scrub/log_line.h"

#include "quorvel/mesh/scrub/fields.h"
#include "quorvel/mesh/scrub/free_text.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "characters.h"

#include <algorithm>
#include <array>

namespace quorvel::mesh::scrub {
namespace {

constexpr std::size_t MAX_READ_CHARACTERS = 4000;
constexpr std::size_t MAX_LINE_CHARACTERS = 2000;
// A byte offset just past the level word and its space. "ERROR " found at 41 ends at 47 and
// counts; at 42 it does not, so a level word deep inside a message is not taken for the head.
constexpr std::size_t LAST_LEVEL_END = 47;
constexpr std::size_t DROPPED_WITHOUT_SPACE = 65;

// Label marks in the input are dropped too, so incoming text cannot pose as a label. Line feeds
// and escape characters are controls and vanish without leaving a space.
bool is_dropped(char32_t c) {
  return (base::is_control(c) && c != '\t') || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         c == LABEL_OPEN || c == LABEL_CLOSE;
}

// Expects the escape character to be gone already, so a code arrives as "[31m". At least one digit
// or semicolon must stand before the 'm': "[m" and "[12]" stay.
std::string without_colour_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '[') {
      std::size_t end = at + 1;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      if (end > at + 1 && end < text.size() && text[end] == 'm') {
        at = end + 1;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string decoded_percent_escapes(std::string_view text) {
  if (text.find('%') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // The bound needs two more characters after the percent sign, so a "%4" at the very end is
    // copied as it stands.
    if (text[at] == '%' && at + 2 < text.size()) {
      const int high = hex_digit_value(text[at + 1]);
      const int low = hex_digit_value(text[at + 2]);
      const int value = high * 16 + low;
      // Both digits are tested as well as the range, because "%3g" gives 3 * 16 - 1 = 47, which
      // lies in range. Values outside 33 to 126 stay escaped, so decoding adds no spaces, control
      // characters or pieces of multi-byte characters.
      if (high >= 0 && low >= 0 && value >= 33 && value <= 126) {
        out += static_cast<char>(value);
        at += 3;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

// Where the head ends (after its level word and the white space after it), or none.
std::optional<std::size_t> head_end(std::string_view text) {
  // Each entry is padded to six bytes, so the match that ends first is also the one that starts
  // first.
  constexpr std::array<std::string_view, 5> LEVELS{"TRACE ", "DEBUG ", " INFO ", " WARN ",
                                                   "ERROR "};
  std::optional<std::size_t> first_end;
  for (std::string_view level : LEVELS) {
    const std::size_t at = text.find(level);
    if (at == std::string_view::npos || at + level.size() > LAST_LEVEL_END) {
      continue;
    }
    if (!first_end || at + level.size() < *first_end) {
      first_end = at + level.size();
    }
  }
  if (!first_end) {
    return std::nullopt;
  }
  std::size_t end = *first_end;
  while (end < text.size()) {
    std::size_t next = end;
    if (!base::is_white_space(base::next_code_point(text, next))) {
      break;
    }
    end = next;
  }
  return end;
}

bool is_span_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == ':' || c == '_';
}

// Both views point into the decoded text held by scrub_log_line, which must outlive them.
struct Span {
  std::string_view name;
  std::string_view inner;
};

bool is_field_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

} // namespace

std::string clean_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = base::next_code_point(text, at);
    if (is_dropped(c)) {
      continue;
    }
    if (c == '\t' || base::is_white_space(c)) {
      out += ' ';
      continue;
    }
    base::append_code_point(out, c);
  }
  return out;
}

// Counts code points, not bytes. With max 10, "alpha beta gamma" is first held to "alpha beta" and
// then cut at its last space, giving "alpha", so no half word remains.
CutText cut_text(std::string_view text, std::size_t max) {
  std::vector<std::size_t> starts;
  // Collects up to max + 1 starts; the extra one proves that the text is too long and marks the
  // byte where the kept part ends.
  for (std::size_t at = 0; at < text.size() && starts.size() <= max;) {
    starts.push_back(at);
    (void)base::next_code_point(text, at);
  }
  if (starts.size() <= max) {
    return {std::string(text), false};
  }
  const std::string_view kept = text.substr(0, starts[max]);
  std::optional<std::size_t> last_space;
  for (std::size_t k = 0; k < max; ++k) {
    std::size_t at = starts[k];
    if (base::is_white_space(base::next_code_point(kept, at))) {
      last_space = starts[k];
    }
  }
  if (last_space) {
    return {std::string(kept.substr(0, *last_space)), true};
  }
  // With no space to cut at, the tail goes instead: a max of 2000 keeps 1935 characters, and a max
  // of 65 or less keeps none.
  const std::size_t keep = max > DROPPED_WITHOUT_SPACE ? max - DROPPED_WITHOUT_SPACE : 0;
  return {std::string(kept.substr(0, keep < max ? starts[keep] : kept.size())), true};
}

SplitFields split_fields(std::string_view text) {
  std::vector<std::size_t> candidates;
  char32_t open = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    const char32_t c = base::next_code_point(text, at);
    // A backslash hides the next character inside and outside quotes, so an escaped quote neither
    // opens nor closes a quoted part.
    if (c == '\\') {
      if (at < text.size()) {
        (void)base::next_code_point(text, at);
      }
      continue;
    }
    // An equals sign inside quotes is no candidate. A quote that is never closed hides all those
    // after it.
    if (open == 0) {
      if (c == '"' || c == '`') {
        open = c;
      } else if (c == U'\u201C') {
        open = U'\u201D';
      } else if (c == '=') {
        candidates.push_back(here);
      }
    } else if (c == open) {
      open = 0;
    }
  }
  struct Found {
    std::size_t name_start;
    std::size_t equals;
  };
  std::vector<Found> found;
  for (std::size_t equals : candidates) {
    std::size_t start = equals;
    while (start > 0 && is_field_name_character(text[start - 1])) {
      --start;
    }
    const std::string_view name = text.substr(start, equals - start);
    // The space before the name is required here, and the cuts below rely on it when they subtract
    // 1 from name_start.
    if (name.empty() || start == 0 || text[start - 1] != ' ' || name.size() > 24) {
      continue;
    }
    const bool lower = (name[0] >= 'a' && name[0] <= 'z') || name[0] == '_';
    const bool shape = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
    if (!lower || !shape || !looks_like_words(name)) {
      continue;
    }
    if (equals + 1 >= text.size() || text[equals + 1] == '=') {
      continue;
    }
    found.push_back({start, equals});
  }
  SplitFields split;
  // For "retry later host=a port=22", host starts at 12, so the message is the first 11 bytes. The
  // value of host runs from 17 up to 18, the space before port.
  split.message = found.empty() ? text : text.substr(0, found[0].name_start - 1);
  for (std::size_t k = 0; k < found.size(); ++k) {
    const std::size_t value_start = found[k].equals + 1;
    const std::size_t value_end = k + 1 < found.size() ? found[k + 1].name_start - 1 : text.size();
    split.fields.emplace_back(
        text.substr(found[k].name_start, found[k].equals - found[k].name_start),
        text.substr(value_start, value_end - value_start));
  }
  return split;
}

std::string scrub_log_line(Scrubber& scrubber, std::string_view line) {
  // Cleaning comes first because the colour pass expects bare "[31m" codes, and decoding comes
  // before any scrubbing so that the detectors see the plain characters.
  const std::string cleaned = clean_characters(line);
  const std::string read = cut_text(cleaned, MAX_READ_CHARACTERS).text;
  const std::string text = decoded_percent_escapes(without_colour_codes(read));
  const std::string_view view = text;

  std::string_view head;
  std::string_view body = view;
  std::vector<Span> spans;
  if (const std::optional<std::size_t> end = head_end(view)) {
    std::size_t at = *end;
    for (;;) {
      std::size_t name_end = at;
      while (name_end < view.size() && is_span_name_character(view[name_end])) {
        ++name_end;
      }
      if (name_end == at || name_end >= view.size() || view[name_end] != '{') {
        break;
      }
      std::size_t depth = 0;
      std::size_t close = name_end;
      for (; close < view.size(); ++close) {
        if (view[close] == '{') {
          ++depth;
        } else if (view[close] == '}' && --depth == 0) {
          break;
        }
      }
      // A span counts only if its matching brace is followed by a colon. In " INFO  net{peer=3}:
      // up" the head ends at 7, the brace closes at 17 and the body starts at 19.
      if (close >= view.size() || close + 1 >= view.size() || view[close + 1] != ':') {
        break;
      }
      spans.push_back(
          {view.substr(at, name_end - at), view.substr(name_end + 1, close - name_end - 1)});
      at = close + 2;
    }
    // Without spans the whole line stays in body, level word included.
    if (!spans.empty()) {
      head = view.substr(0, *end);
      body = view.substr(at);
    }
  }

  std::string out;
  if (!spans.empty()) {
    out += scrub_free_text(scrubber, head);
  }
  for (const Span& span : spans) {
    // split_fields wants a space before a name, so one is added; otherwise the first field of a
    // span would be read as message text. The check below takes it off again if it lands in the
    // message.
    const std::string inner = " " + std::string(span.inner);
    const SplitFields split = split_fields(inner);
    std::string_view message = split.message;
    if (message.starts_with(' ')) {
      message.remove_prefix(1);
    }
    const std::string scrubbed_message = scrub_free_text(scrubber, message);
    out += scrub_free_text(scrubber, span.name);
    out += '{';
    out += scrubbed_message;
    for (const auto& [name, value] : split.fields) {
      if (!out.ends_with('{')) {
        out += ' ';
      }
      scrub_field(scrubber, out, name, value);
    }
    out += "}:";
  }
  const SplitFields split = split_fields(body);
  out += scrub_free_text(scrubber, split.message);
  for (const auto& [name, value] : split.fields) {
    out += ' ';
    scrub_field(scrubber, out, name, value);
  }
  // The limit applies to the text with brackets already in it, and the " (cut)" note comes on top
  // of the 2000 characters.
  CutText shown = cut_text(markers_to_brackets(out), MAX_LINE_CHARACTERS);
  if (shown.cut) {
    shown.text += " (cut)";
  }
  return shown.text;
}

std::string scrub_log_text(Scrubber& scrubber, std::string_view text) {
  std::string out;
  std::size_t from = 0;
  bool first = true;
  while (from < text.size()) {
    const std::size_t feed = text.find('\n', from);
    std::string_view line = text.substr(from, feed == std::string_view::npos ? feed : feed - from);
    // Only a carriage return that belongs to a line ending is removed here.
    if (line.ends_with('\r') && feed != std::string_view::npos) {
      line.remove_suffix(1);
    }
    // A flag is used rather than a test for empty output, since the first line may be empty and
    // still needs its line feed. A line feed at the very end of the text is not written back.
    if (!first) {
      out += '\n';
    }
    first = false;
    out += scrub_log_line(scrubber, line);
    if (feed == std::string_view::npos) {
      break;
    }
    from = feed + 1;
  }
  return out;
}

} // namespace quorvel::mesh::scrub
