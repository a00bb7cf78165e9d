/*
 * Builds the short English texts of the interface: sentences, captions, lists of words, counts,
 * ages and grouped numbers. Letters are handled as whole UTF-8 code points, so text that isn't
 * ASCII is not cut inside a character. The sentence functions build on each other: make_sentence
 * capitalizes and then adds a period, and sentence_with_detail uses the same period rule for its
 * message.
 */
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <chrono>

namespace quorvel::desktop::kit {

namespace {

constexpr std::string_view PRODUCT_WORD = "Quorvel";

// The byte where the last code point of `text` starts.
std::size_t last_code_point_start(std::string_view text) {
  std::size_t start = 0;
  // Goes through from the front, as next_code_point only moves forward; the loop ends because each
  // call advances `at`.
  for (std::size_t at = 0; at < text.size();) {
    start = at;
    base::next_code_point(text, at);
  }
  return start;
}

bool ends_a_sentence(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  std::size_t at = last_code_point_start(text);
  const char32_t last = base::next_code_point(text, at);
  return last == U'.' || last == U'!' || last == U'?';
}

std::string with_period(std::string_view text) {
  std::string out(text);
  // Empty text doesn't count as ended, so it becomes a lone period.
  if (!ends_a_sentence(text)) {
    out += '.';
  }
  return out;
}

// The first code point's bytes of `text` mapped by `map`, then the rest as it is.
template <class Map> std::string first_mapped(std::string_view text, Map map) {
  if (text.empty()) {
    return {};
  }
  std::size_t after = 0;
  base::next_code_point(text, after);
  // The mapped part is a string of its own, so it may take more or fewer bytes than the code point
  // it replaces.
  return map(text.substr(0, after)) + std::string(text.substr(after));
}

} // namespace

std::string capitalize_first_letter(std::string_view text) {
  return first_mapped(text, base::to_upper_case);
}

std::string make_sentence(std::string_view text) {
  return with_period(capitalize_first_letter(text));
}

std::string sentence_with_detail(std::string_view message, std::string_view detail) {
  std::string out = with_period(message);
  out += ' ';
  out += detail;
  // `trimmed` is a view into `out`, so the distance from the start of `out` to the view's end is
  // the length to keep. With an empty detail this also removes the space added above.
  const std::string_view trimmed = base::trim_white_space(out);
  // Only the end is trimmed: white space the message begins with stays.
  return out.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - out.data()));
}

std::string lowercase_caption(std::string_view text) {
  std::size_t at = 0;
  if (text.empty()) {
    return {};
  }
  const char32_t first = base::next_code_point(text, at);
  if (at >= text.size()) {
    return std::string(text);
  }
  const char32_t second = base::next_code_point(text, at);
  // Only a capital followed by a small letter is lowered: "Add file" becomes "add file", while
  // "USB key", a single letter and text that starts with the product word stay as they are.
  if (!base::is_upper_case(first) || !base::is_lower_case(second) ||
      text.starts_with(PRODUCT_WORD)) {
    return std::string(text);
  }
  return first_mapped(text, [](std::string_view first) { return base::lower_case(first); });
}

std::string join_with_and(std::span<const std::string> words) {
  if (words.empty()) {
    return {};
  }
  if (words.size() == 1) {
    return words.front();
  }
  // Three words give "a, b and c"; two give "a and b", since the joined part then holds a single
  // word.
  return fmt::format("{} and {}", fmt::join(words.first(words.size() - 1), ", "), words.back());
}

std::string join_with_and_more(std::span<const std::string> words, std::size_t max) {
  if (words.size() <= max) {
    return join_with_and(words);
  }
  // Five words with a `max` of 2 give "a, b and 3 more".
  return fmt::format("{} and {} more", fmt::join(words.first(max), ", "), words.size() - max);
}

std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  if (n == 1) {
    return fmt::format("1 {}", singular);
  }
  return fmt::format("{} {}", n, plural);
}

std::string format_time_ago(std::int64_t time_ms, std::int64_t now_ms) {
  // A time later than now counts as age 0 and reads as just now. The divisions below round down,
  // so 119 seconds is still 1 minute.
  const std::int64_t age = now_ms > time_ms ? now_ms - time_ms : 0;
  if (age < 10'000) {
    return std::string(JUST_NOW);
  }
  if (age < 60'000) {
    return fmt::format(SECONDS_AGO, age / 1000);
  }
  if (age < 3'600'000) {
    return fmt::format(MINUTES_AGO, age / 60'000);
  }
  if (age < 86'400'000) {
    return fmt::format(HOURS_AGO, age / 3'600'000);
  }
  return fmt::format(DAYS_AGO, age / 86'400'000);
}

std::string format_time_ago(std::int64_t time_ms) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (now_ms < 0) {
    return std::string(JUST_NOW);
  }
  return format_time_ago(time_ms, now_ms);
}

std::string format_with_commas(std::uint64_t n) {
  const std::string digits = fmt::format("{}", n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5. The test on `i` keeps 123456 from starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return out;
}

} // namespace quorvel::desktop::kit
