// The file-path detector of the free-text walk: where a path in a text ends (with its spaces),
// its line and column suffix, and its query.

#include "quorvel/mesh/scrub/path.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "detectors.h"

#include <algorithm>

namespace quorvel::mesh::scrub {
namespace {

bool is_path_stop(char32_t c) {
  switch (c) {
  case '"':
  case '(':
  case ')':
  case '*':
  case ',':
  case ';':
  case '<':
  case '>':
  case '?':
  case '`':
  case '|':
    return true;
  default:
    return is_space(c);
  }
}

// Narrower than is_path_stop, so that a joined name word ends before punctuation. In
// "C:\Users\Demo User: denied" the word is "User" and the colon stays outside the path.
bool is_name_stop(char32_t c) {
  return is_path_stop(c) || c == '\'' || c == '.' || c == '/' || c == ':' || c == '\\';
}

// Closing quotes, dots and brackets are no path stops, so a token can end in them. They are taken
// off again once the whole path is known.
bool is_peeled(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == ']' || c == '}';
}

CharsView last_component(CharsView path) {
  const std::size_t separator = path.find_last_of(U"/\\");
  return separator == CharsView::npos ? path : path.substr(separator + 1);
}

// With drop_position, trailing digits and colons go first, so "main.cpp:12:5" is tested as
// "main.cpp". Without it the component is tested as it stands.
bool component_has_extension(CharsView component, bool drop_position) {
  if (drop_position) {
    while (!component.empty() && (is_ascii_digit(component.back()) || component.back() == ':')) {
      component.remove_suffix(1);
    }
  }
  return has_known_file_extension(to_text(component));
}

// The end of the look-ahead word at `at` (a single space, then characters up to a path stop),
// or `at` when there is none.
std::size_t word_end(CharsView c, std::size_t at) {
  // Two spaces in a row give no word, because the second space is itself a path stop and the run
  // after the first is empty.
  if (at >= c.size() || c[at] != ' ') {
    return at;
  }
  const std::size_t length = run_length(c, at + 1, [](char32_t ch) { return !is_path_stop(ch); });
  return length == 0 ? at : at + 1 + length;
}

} // namespace

std::optional<ScrubMatch> scrub_path_in_text(Scrubber& /*scrubber*/, CharsView c, std::size_t i) {
  const std::size_t token = run_length(c, i, [](char32_t ch) { return !is_path_stop(ch); });
  if (token == 0) {
    return std::nullopt;
  }
  const CharsView t = c.substr(i, token);
  // The length test comes before the look at c[i + 1] and c[i + 2], which keeps both indexes
  // inside the token.
  const bool drive = is_ascii_letter(c[i]) && token >= 3 && c[i + 1] == ':' &&
                     (c[i + 2] == '/' || c[i + 2] == '\\');
  const bool share = t.starts_with(U"\\\\");
  // A letter is required after the slash, so "/" and "/24" are not taken for paths.
  const bool rooted = t[0] == '/' && std::any_of(t.begin() + 1, t.end(), [](char32_t ch) {
                        return is_ascii_letter(ch) || base::is_alphabetic(ch);
                      });
  const bool home =
      t[0] == '~' && t.size() >= 2 && (t[1] == '/' || t[1] == '\\' || is_letter_or_digit(t[1]));
  const bool relative = t.starts_with(U"./") || t.starts_with(U"../") || t.starts_with(U".\\");
  const auto slashes = static_cast<std::size_t>(std::count(t.begin(), t.end(), U'/'));
  const bool flagged = drive || share || rooted || home || relative;
  const bool backslash = t.find('\\') != CharsView::npos;
  const bool is_path = backslash ||
                       (slashes >= 2 && (t.find(U"//") == CharsView::npos || flagged)) ||
                       (slashes < 2 && flagged);
  if (!is_path) {
    return std::nullopt;
  }
  const char32_t separator = backslash ? U'\\' : U'/';
  std::size_t end = i + token;
  // Paths with spaces: words up to one that holds the separator join the path.
  for (bool extended = true; extended;) {
    extended = false;
    // A known extension marks a finished file name, so the words after it are left to the
    // sentence. Otherwise "C:\Program" looks ahead, finds the backslash in "Files\App\x.exe" and
    // joins it; the next round sees "x.exe" and stops.
    if (component_has_extension(last_component(c.substr(i, end - i)), true)) {
      break;
    }
    std::size_t at = end;
    for (std::size_t skipped = 0; skipped < 4; ++skipped) {
      const std::size_t next = word_end(c, at);
      if (next == at) {
        break;
      }
      const CharsView word = c.substr(at + 1, next - at - 1);
      // A word that starts with the separator or a drive begins a path of its own and must not be
      // joined to this one.
      if (word[0] == separator || (word.size() >= 3 && word[1] == ':' && word[2] == '\\')) {
        break;
      }
      if (word.find(separator) != CharsView::npos) {
        end = next;
        extended = true;
        break;
      }
      at = next;
    }
  }
  // Capitalised words after a folder name: "C:\Users\Demo User".
  if (c[end - 1] != ':' && !component_has_extension(last_component(c.substr(i, end - i)), false)) {
    for (std::size_t joined = 0; joined < 3 && end < c.size() && c[end] == ' '; ++joined) {
      const std::size_t length =
          run_length(c, end + 1, [](char32_t ch) { return !is_name_stop(ch); });
      if (length == 0) {
        break;
      }
      const char32_t first = c[end + 1];
      if (!is_ascii_upper(first) && !base::is_upper_case(first) && !is_ascii_digit(first)) {
        break;
      }
      end += 1 + length;
    }
  }
  // The line and column, and characters that end the sentence, are no part of the path.
  std::size_t path_end = end;
  auto bytes_before = [&](std::size_t at) {
    return to_text(c.substr(i, at - i)).size();
  };
  for (bool peeled = true; peeled;) {
    peeled = false;
    const std::size_t digits = [&] {
      std::size_t k = path_end;
      while (k > i && is_ascii_digit(c[k - 1])) {
        --k;
      }
      return path_end - k;
    }();
    // For "src/main.cpp:12:5." the dot goes first, then ":5", then ":12", which leaves
    // "src/main.cpp". The byte minimums keep short paths from being peeled away to nothing.
    if (digits > 0 && path_end - digits > i && c[path_end - digits - 1] == ':' &&
        bytes_before(path_end - digits - 1) >= 2) {
      path_end -= digits + 1;
      peeled = true;
    } else if (bytes_before(path_end) >= 4 && is_peeled(c[path_end - 1])) {
      path_end -= 1;
      peeled = true;
    }
  }
  // The suffix goes back unchanged after the scrubbed path, so the line and column still read in
  // the result.
  const std::string suffix = to_text(c.substr(path_end, end - path_end));
  std::string replacement = scrub_path(to_text(c.substr(i, path_end - i))) + suffix;
  // A question mark is a path stop, so a query begins right at `end`. It is consumed up to the
  // next space, and an ellipsis stands in for its content.
  if (suffix.empty() && end < c.size() && c[end] == '?') {
    end += run_length(c, end, [](char32_t ch) { return !is_space(ch); });
    replacement += "?\u2026";
  }
  // The length counts characters of the input, with the suffix and query included, not bytes of
  // the replacement.
  return ScrubMatch{end - i, std::move(replacement)};
}

} // namespace quorvel::mesh::scrub
