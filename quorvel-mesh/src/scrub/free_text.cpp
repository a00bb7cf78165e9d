/*
 * Walks free text character by character and replaces what may identify someone or give access.
 * Known words are replaced first, then the walk asks the detectors at each word start and, in the
 * middle of a word, only whether a quotation opens. The first detector that matches wins: its
 * replacement is written and the walk jumps past what it covered, so their order decides the
 * result. Whatever no detector claims is copied unchanged. The scrubber is shared by the whole
 * walk, as the detectors that label a value need it.
 */
#include "quorvel/mesh/scrub/free_text.h"

#include "quorvel/mesh/scrub/known_words.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "quorvel/base/utf8_text.h"

#include "detectors.h"

#include <algorithm>
#include <array>

namespace quorvel::mesh::scrub {
namespace {

// How a key word's value is found. A takes a value with spaces in it and also accepts "is" before
// it; B ends at a space or closing parenthesis; C ends there too, but follows the word after
// spaces alone, as in "Bearer abc".
enum class KeyClass { A, B, C };

// Expects the word already lowered. Spellings with a dash or underscore can match because the
// caller reads both as part of the word.
std::optional<KeyClass> key_class(std::string_view word) {
  constexpr std::array<std::string_view, 8> A{
      "pwd", "psk", "passwd", "password", "passcode", "passwort", "passphrase", "authorization"};
  constexpr std::array<std::string_view, 17> B{
      "otp",        "pin",         "key",          "pass",          "ssid",         "token",
      "secret",     "apikey",      "ticket",       "cookie",        "api_key",      "api-key",
      "auth_token", "private_key", "access_token", "refresh_token", "client_secret"};
  constexpr std::array<std::string_view, 2> C{"basic", "bearer"};
  if (std::find(A.begin(), A.end(), word) != A.end()) {
    return KeyClass::A;
  }
  if (std::find(B.begin(), B.end(), word) != B.end()) {
    return KeyClass::B;
  }
  if (std::find(C.begin(), C.end(), word) != C.end()) {
    return KeyClass::C;
  }
  return std::nullopt;
}

// For "password=a b, c" the value of class A is "a b"; class B would stop after "a".
bool ends_value(KeyClass kind, char32_t c) {
  if (c == '"' || c == '\'' || c == ',' || c == ';') {
    return true;
  }
  return kind != KeyClass::A && (is_space(c) || c == ')');
}

// Copies a label already in the text as it stands, so that no later detector labels its inside
// again. An empty or unclosed one, or one with other characters inside, is no label.
std::optional<ScrubMatch> placed_label(CharsView c, std::size_t i) {
  if (c[i] != LABEL_OPEN) {
    return std::nullopt;
  }
  const std::size_t inner = run_length(
      c, i + 1, [](char32_t ch) { return is_ascii_letter_or_digit(ch) || ch == '_' || ch == '-'; });
  const std::size_t close = i + 1 + inner;
  if (inner == 0 || close >= c.size() || c[close] != LABEL_CLOSE) {
    return std::nullopt;
  }
  return ScrubMatch{close + 1 - i, to_text(c.substr(i, close + 1 - i))};
}

// Recognises a time stamp by shape only, without checking ranges, and keeps it. The fixed part is
// 19 characters; with ".123" and "Z" after it the match covers 24.
std::optional<ScrubMatch> time_stamp(CharsView c, std::size_t i) {
  constexpr std::u32string_view SHAPE = U"DDDD-DD-DDTDD:DD:DD";
  if (i + SHAPE.size() > c.size()) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < SHAPE.size(); ++k) {
    const bool fits = SHAPE[k] == 'D' ? is_ascii_digit(c[i + k]) : c[i + k] == SHAPE[k];
    if (!fits) {
      return std::nullopt;
    }
  }
  std::size_t end = i + SHAPE.size();
  if (end < c.size() && c[end] == '.') {
    end += 1 + run_length(c, end + 1, is_ascii_digit);
  }
  if (end < c.size() && c[end] == 'Z') {
    ++end;
  }
  return ScrubMatch{end - i, to_text(c.substr(i, end - i))};
}

// Keeps the key word and what stands between it and the value, and removes the value. In "token =
// abc, x" the word ends at 5, "=" is at 6, the value starts at 8 and ends at the comma at 11, so
// 11 characters are covered and "token = " is kept.
std::optional<ScrubMatch> secret_after_key_word(CharsView c, std::size_t i) {
  const std::size_t length = run_length(
      c, i, [](char32_t ch) { return is_letter_or_digit(ch) || ch == '_' || ch == '-'; });
  const std::string word = base::lower_case(to_text(c.substr(i, length)));
  const std::optional<KeyClass> kind = key_class(word);
  if (!kind) {
    return std::nullopt;
  }
  const std::size_t e = i + length;
  const std::size_t s = run_length(c, e, [](char32_t ch) { return ch == ' '; });
  const std::size_t p = e + s;
  // Looks back before the match, as "--token abc" on a command line needs no colon or equals sign.
  const bool dashes = i >= 2 && c[i - 2] == '-' && c[i - 1] == '-';
  auto after_spaces = [&](std::size_t at) {
    return at + run_length(c, at, [](char32_t ch) { return ch == ' '; });
  };
  std::size_t v = 0;
  if (*kind == KeyClass::C) {
    if (s < 1) {
      return std::nullopt;
    }
    v = p;
  } else if (p < c.size() && (c[p] == ':' || c[p] == '=')) {
    v = after_spaces(p + 1);
  } else if (*kind == KeyClass::A && starts_with_at(c, p, U"is ")) {
    // The space after "is" belongs to the test, so "password isolated" is not taken for a value.
    v = after_spaces(p + 3);
  } else if (dashes && s >= 1) {
    v = p;
  } else if (word == "ssid") {
    v = p;
  } else {
    return std::nullopt;
  }
  if (v >= c.size()) {
    return std::nullopt;
  }
  std::size_t end = v;
  while (end < c.size() && !ends_value(*kind, c[end])) {
    ++end;
  }
  // An empty value leaves nothing to remove, and one that opens with a label has been dealt with
  // already.
  if (end == v || c[v] == LABEL_OPEN) {
    return std::nullopt;
  }
  return ScrubMatch{end - i, to_text(c.substr(i, v - i)) + std::string(REMOVED_TEXT)};
}

// Four digits at most keep the value within 0xffff, so it cannot overflow.
std::optional<unsigned> hex_value(CharsView digits) {
  if (digits.empty() || digits.size() > 4) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char32_t d : digits) {
    if (!is_hex_digit(d)) {
      return std::nullopt;
    }
    // Setting bit 0x20 lowers an ASCII letter: "F" becomes "f", which gives 15.
    value = value * 16 + static_cast<unsigned>(is_ascii_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
  }
  return value;
}

// Accepts the ways a byte is printed in a list: two hex digits, "0x" with up to four digits, or a
// decimal number, each within 255 and with an optional plus sign. Two dots or a leading ellipsis
// stand for bytes left out and count as an item.
bool is_byte_item(CharsView item) {
  if (item == U"..") {
    return true;
  }
  if (!item.empty() && item[0] == U'\u2026') {
    return true;
  }
  if (item.size() == 2) {
    const CharsView digits = item[0] == '+' ? item.substr(1) : item;
    if (auto value = hex_value(digits); value && *value <= 0xff) {
      return true;
    }
  }
  const CharsView unsigned_item = !item.empty() && item[0] == '+' ? item.substr(1) : item;
  if (unsigned_item.size() > 2 && unsigned_item[0] == '0' &&
      (unsigned_item[1] == 'x' || unsigned_item[1] == 'X')) {
    auto value = hex_value(unsigned_item.substr(2));
    return value && *value <= 0xff;
  }
  if (!unsigned_item.empty() && unsigned_item.size() <= 3 &&
      std::all_of(unsigned_item.begin(), unsigned_item.end(), is_ascii_digit)) {
    unsigned value = 0;
    for (char32_t d : unsigned_item) {
      value = value * 10 + static_cast<unsigned>(d - '0');
    }
    return value <= 255;
  }
  return false;
}

// Replaces a printed list of bytes as a whole. One item that is no byte refuses the whole list,
// and so does an empty item, as in "[]" or "[1,,2]".
std::optional<ScrubMatch> byte_list(CharsView c, std::size_t i) {
  if (c[i] != '[') {
    return std::nullopt;
  }
  const std::size_t close = c.find(']', i + 1);
  if (close == CharsView::npos) {
    return std::nullopt;
  }
  const CharsView inner = c.substr(i + 1, close - i - 1);
  std::size_t items = 0;
  for (std::size_t from = 0;;) {
    const std::size_t comma = inner.find(',', from);
    CharsView item = inner.substr(from, comma == CharsView::npos ? CharsView::npos : comma - from);
    while (!item.empty() && is_space(item.front())) {
      item.remove_prefix(1);
    }
    while (!item.empty() && is_space(item.back())) {
      item.remove_suffix(1);
    }
    if (item.empty() || !is_byte_item(item)) {
      return std::nullopt;
    }
    ++items;
    if (comma == CharsView::npos) {
      break;
    }
    from = comma + 1;
  }
  // Short lists are ordinary text: "[1, 2, 3]" stays, while "[1, 2, 3, 4]" is replaced.
  if (items < 4) {
    return std::nullopt;
  }
  return ScrubMatch{close + 1 - i, "[\u2026 bytes]"};
}

// Finds digits written in equal groups of two or four with one separator throughout, and labels
// them as one id.
std::optional<ScrubMatch> grouped_digits(Scrubber& scrubber, CharsView c, std::size_t i) {
  const std::size_t k = run_length(c, i, is_hex_digit);
  if ((k != 2 && k != 4) || i + k >= c.size() || (c[i + k] != '.' && c[i + k] != ' ')) {
    return std::nullopt;
  }
  const char32_t separator = c[i + k];
  auto has_letter = [&](std::size_t from) {
    return std::any_of(c.begin() + static_cast<std::ptrdiff_t>(from),
                       c.begin() + static_cast<std::ptrdiff_t>(from + k), is_hex_letter);
  };
  std::size_t groups = 1;
  bool letters = has_letter(i);
  std::size_t end = i + k;
  // A group must have exactly `k` digits. A shorter or longer one ends the match before its
  // separator, and the groups so far are judged alone.
  while (end < c.size() && c[end] == separator && run_length(c, end + 1, is_hex_digit) == k) {
    letters = letters || has_letter(end + 1);
    end += 1 + k;
    ++groups;
  }
  // Without letters only groups of four count, from four groups on, as in "1234 5678 9012 3456";
  // pairs of plain digits are too common. With a hex letter 16 digits are enough, such as eight
  // pairs.
  const bool accepted = (k == 4 && !letters && groups >= 4) || (letters && k * groups >= 16);
  if (!accepted || (end < c.size() && is_letter_or_digit(c[end]))) {
    return std::nullopt;
  }
  return ScrubMatch{end - i, label_value(scrubber, "id", to_text(c.substr(i, end - i)))};
}

std::optional<ScrubMatch> uuid(Scrubber& scrubber, CharsView c, std::size_t i) {
  constexpr std::array<std::size_t, 5> GROUPS{8, 4, 4, 4, 12};
  std::size_t at = i;
  for (std::size_t g = 0; g < GROUPS.size(); ++g) {
    // run_length counts the whole run, so a group that is too long fails just like one that is too
    // short.
    if (run_length(c, at, is_hex_digit) != GROUPS[g]) {
      return std::nullopt;
    }
    at += GROUPS[g];
    if (g + 1 < GROUPS.size()) {
      if (at >= c.size() || c[at] != '-') {
        return std::nullopt;
      }
      ++at;
    }
  }
  return ScrubMatch{at - i, label_value(scrubber, "id", to_text(c.substr(i, at - i)))};
}

// Keeps short numbers, which help in reading a log, and hides those of nine or more digits. A
// letter, digit or underscore after the digits means that it is no plain number.
std::optional<ScrubMatch> hex_literal(CharsView c, std::size_t i) {
  if (c[i] != '0' || i + 1 >= c.size() || c[i + 1] != 'x') {
    return std::nullopt;
  }
  const std::size_t h = run_length(c, i + 2, is_hex_digit);
  const std::size_t end = i + 2 + h;
  if (h < 1 || (end < c.size() && is_word_character(c[end]))) {
    return std::nullopt;
  }
  return ScrubMatch{end - i, h >= 9 ? std::string("0x\u2026") : to_text(c.substr(i, end - i))};
}

std::optional<ScrubMatch> identifier_or_token(Scrubber& scrubber, CharsView c, std::size_t i) {
  const std::size_t h = run_length(c, i, is_hex_digit);
  // At least one letter is needed: a run of decimal digits alone is no id here, and goes on to the
  // token test below.
  if (h >= 8 && (i + h >= c.size() || !is_word_character(c[i + h])) &&
      std::any_of(c.begin() + static_cast<std::ptrdiff_t>(i),
                  c.begin() + static_cast<std::ptrdiff_t>(i + h),
                  [](char32_t ch) { return !is_ascii_digit(ch); })) {
    return ScrubMatch{h, label_value(scrubber, "id", to_text(c.substr(i, h)))};
  }
  std::size_t t = run_length(c, i, [](char32_t ch) {
    return is_ascii_letter_or_digit(ch) || ch == '%' || ch == '+' || ch == '-' || ch == '/' ||
           ch == '=' || ch == '_';
  });
  // Trailing punctuation belongs to the text around the token and must not count towards its
  // length.
  while (t > 0 && (c[i + t - 1] == '-' || c[i + t - 1] == '_' || c[i + t - 1] == '/' ||
                   c[i + t - 1] == '%')) {
    --t;
  }
  // Long words joined by dashes or slashes look like tokens by their characters alone, so
  // looks_like_words gets the last say.
  if (t >= 12 && !looks_like_words(to_text(c.substr(i, t)))) {
    return ScrubMatch{t, std::string(REMOVED_TEXT)};
  }
  return std::nullopt;
}

// `other_closing` is 0 where there is just one closing mark. With `escapes` a backslash hides the
// next character. With `closes_before_non_word` a mark followed by a letter or digit is an
// apostrophe and does not close.
struct Quote {
  char32_t opening;
  char32_t closing;
  char32_t other_closing;
  bool escapes;
  bool closes_before_non_word;
};

std::optional<Quote> quote_of(char32_t c) {
  constexpr std::array<Quote, 13> QUOTES{{
      {U'"', U'"', 0, true, false},
      {U'\'', U'\'', 0, false, true},
      {U'`', U'`', 0, false, false},
      {U'\uFF02', U'\uFF02', 0, false, false},
      {U'\u00AB', U'\u00BB', 0, false, false},
      {U'\u00BB', U'\u00AB', 0, false, false},
      {U'\u2018', U'\u2019', 0, false, true},
      {U'\u201A', U'\u2019', 0, false, true},
      {U'\u201C', U'\u201D', 0, false, false},
      {U'\u201E', U'\u201D', U'\u201C', false, false},
      {U'\u2039', U'\u203A', 0, false, false},
      {U'\u300C', U'\u300D', 0, false, false},
      {U'\u300E', U'\u300F', 0, false, false},
  }};
  for (const Quote& quote : QUOTES) {
    if (quote.opening == c) {
      return quote;
    }
  }
  return std::nullopt;
}

} // namespace

// In "'it's here'" the second mark is followed by "s" and is passed over; the third closes, and
// "it's here" gets one label between the marks.
std::optional<ScrubMatch> scrub_quoted_text(Scrubber& scrubber, CharsView c, std::size_t i) {
  const std::optional<Quote> quote = quote_of(c[i]);
  if (!quote) {
    return std::nullopt;
  }
  std::optional<std::size_t> close;
  for (std::size_t at = i + 1; at < c.size(); ++at) {
    if (quote->escapes && c[at] == '\\') {
      ++at;
      continue;
    }
    if (c[at] == quote->closing || (quote->other_closing != 0 && c[at] == quote->other_closing)) {
      if (!quote->closes_before_non_word || at + 1 == c.size() || !is_letter_or_digit(c[at + 1])) {
        close = at;
        break;
      }
    }
  }
  if (!close) {
    // A single mark that never closes may be an apostrophe, so it opens nothing. Other marks cover
    // the rest of the text, since a quotation may have been cut off.
    if (quote->closing == U'\'' || quote->closing == U'\u2019' || i + 1 == c.size()) {
      return std::nullopt;
    }
  }
  const std::size_t inner_end = close ? *close : c.size();
  const std::string inner = to_text(c.substr(i + 1, inner_end - i - 1));
  const std::string_view trimmed = base::trim_white_space(inner);
  std::string replacement = to_text(c.substr(i, 1));
  // Inner text that is blank or just one label is kept. Otherwise the label is made from the
  // untrimmed text, so spaces inside the marks count as part of the value.
  if (trimmed.empty() || is_one_label(trimmed)) {
    replacement += inner;
  } else {
    replacement += label_value(scrubber, "text", inner);
  }
  if (close) {
    replacement += to_text(c.substr(*close, 1));
  }
  return ScrubMatch{(close ? *close + 1 : c.size()) - i, std::move(replacement)};
}

// Runs from the most specific shape to the broadest. The tests of the first character spare most
// calls, and also guard the detectors that expect a certain start. `i` must lie within `c`.
std::optional<ScrubMatch> scrub_at_word_start(Scrubber& scrubber, CharsView c, std::size_t i) {
  const char32_t first = c[i];
  std::optional<ScrubMatch> match;
  if (first == LABEL_OPEN && (match = placed_label(c, i))) {
    return match;
  }
  // Comes before the detectors of digits and colons, which could otherwise take a part of the time
  // for something else.
  if (is_ascii_digit(first) && (match = time_stamp(c, i))) {
    return match;
  }
  if ((match = scrub_quoted_text(scrubber, c, i))) {
    return match;
  }
  if ((is_ascii_letter(first) || base::is_alphabetic(first)) &&
      (match = secret_after_key_word(c, i))) {
    return match;
  }
  if (first == '[' && (match = byte_list(c, i))) {
    return match;
  }
  if (is_hex_digit(first) && (match = grouped_digits(scrubber, c, i))) {
    return match;
  }
  if (is_ascii_letter(first) && (match = scrub_url(scrubber, c, i))) {
    return match;
  }
  if ((match = scrub_email_address(scrubber, c, i))) {
    return match;
  }
  if ((first == ':' || is_hex_digit(first)) &&
      (match = scrub_mac_or_ipv6_address(scrubber, c, i))) {
    return match;
  }
  if (is_ascii_digit(first) && (match = scrub_ipv4_address(scrubber, c, i))) {
    return match;
  }
  // Must come before identifier_or_token, which would take just the first group of a uuid such as
  // "1a2b3c4d-...", as a dash ends its hex run.
  if (is_hex_digit(first) && (match = uuid(scrubber, c, i))) {
    return match;
  }
  if ((match = scrub_path_in_text(scrubber, c, i))) {
    return match;
  }
  // Must come before identifier_or_token, since "0x" with ten digits is already long enough for a
  // token.
  if (first == '0' && (match = hex_literal(c, i))) {
    return match;
  }
  if (is_letter_or_digit(first) && (match = scrub_host_name(scrubber, c, i))) {
    return match;
  }
  if (is_ascii_letter_or_digit(first) && (match = identifier_or_token(scrubber, c, i))) {
    return match;
  }
  return std::nullopt;
}

std::string scrub_free_text(Scrubber& scrubber, std::string_view text) {
  // Labels placed for known words are now part of the text, and placed_label carries them through
  // the walk.
  const std::string t = replace_known_words(scrubber, text);
  const Chars c = to_chars(t);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < c.size();) {
    std::optional<ScrubMatch> match;
    // The character before is taken from the text and not from the output, so a replacement just
    // written does not affect what counts as a word start.
    if (i > 0 && is_letter_or_digit(c[i - 1])) {
      // Straight after a letter or digit these marks are apostrophes, as in "don't", and must not
      // open a quotation.
      if (c[i] == U'\'' || c[i] == U'\u2018' || c[i] == U'\u2019') {
        base::append_code_point(out, c[i]);
        ++i;
        continue;
      }
      match = scrub_quoted_text(scrubber, c, i);
    } else {
      match = scrub_at_word_start(scrubber, c, i);
    }
    if (match) {
      out += match->replacement;
      // Relies on each match covering at least one character; a match of none would keep the loop
      // in place for ever.
      i += match->consumed;
      continue;
    }
    // With no match the rest of the word is copied in one go, so that no detector starts inside
    // it. An underscore or dash ends the run: in "my_token=x" the walk stops again at "token" and
    // finds the secret there.
    base::append_code_point(out, c[i]);
    if (is_letter_or_digit(c[i])) {
      ++i;
      while (i < c.size() && is_letter_or_digit(c[i])) {
        base::append_code_point(out, c[i]);
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
}

} // namespace quorvel::mesh::scrub
