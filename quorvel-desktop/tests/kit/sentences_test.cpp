/*
 * Checks the text helpers with tables of inputs and exact results: sentence endings, capital
 * letters, joined lists, counts, ages and grouped numbers. The functions are called directly and
 * no state passes between cases. Several inputs hold characters of more than one byte, so first
 * letters must be handled as characters, not bytes.
 */
#include "quorvel/desktop/kit/sentences.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

TEST(Sentences, MakeSentenceCapitalisesTheFirstCharacterAndEndsWithAPeriod) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A period is added unless the text already ends in ".", "!" or "?". An ellipsis character does
  // not count as an ending and gets a period too, and empty text becomes a lone period.
  const Case cases[] = {
      {"", "."},
      {"the machine is offline", "The machine is offline."},
      {"stop!", "Stop!"},
      {"really?", "Really?"},
      {"done.", "Done."},
      {"ßig", "SSig."},
      {"élan", "Élan."},
      {"9 left", "9 left."},
      {"ends in an ellipsis…", "Ends in an ellipsis…."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(make_sentence(c.text), c.want);
  }
}

TEST(Sentences, CapitalizeFirstLetterChangesOnlyTheFirstCharacter) {
  struct Case {
    const char* text;
    const char* want;
  };
  // "ß" has no single capital here and grows into "SS", so the result can have more letters than
  // the input. Digits and Chinese characters pass through unchanged.
  const Case cases[] = {
      {"", ""},         {"9 left", "9 left"}, {"Already", "Already"},     {"ßig", "SSig"},
      {"élan", "Élan"}, {"中文", "中文"},     {"no period", "No period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capitalize_first_letter(c.text), c.want);
  }
}

TEST(Sentences, SentenceWithDetailKeepsTheMessageAndTrimsTheEnd) {
  struct Case {
    const char* message;
    const char* detail;
    const char* want;
  };
  // The message gets its closing period but no capital, and the detail gets neither. Trimming the
  // end also removes the wide space U+3000, not just ASCII blanks and newlines.
  const Case cases[] = {
      {"could not save", "", "could not save."},
      {"could not save", "the disk is full", "could not save. the disk is full"},
      {"could not save!", "try again  \u3000\n", "could not save! try again"},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(sentence_with_detail(c.message, c.detail), c.want);
  }
}

TEST(Sentences, LowercaseCaptionLowersOnlyOrdinarySentenceCase) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A capital is lowered when a small letter follows, which spares "ID", "SSH", "A1" and a lone
  // "A". One caption beginning with a proper name keeps its capital although its second letter is
  // small.
  const Case cases[] = {
      {"", ""},
      {"A", "A"},
      {"Name", "name"},
      {"Email address", "email address"},
      {"ID of the machine", "ID of the machine"},
      {"SSH name", "SSH name"},
      {"Quorvel address", "Quorvel address"},
      {"Über", "über"},
      {"ßeta", "ßeta"},
      {"name", "name"},
      {"A1", "A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lowercase_caption(c.text), c.want);
  }
}

TEST(Sentences, ListsAreJoinedWithAndAndCutAfterTheMaximum) {
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  struct Case {
    std::size_t count;
    const char* joined;
  };
  const Case cases[] = {
      {0, ""}, {1, "a"}, {2, "a and b"}, {3, "a, b and c"}, {4, "a, b, c and d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::span<const std::string> words(seven.data(), c.count);
    EXPECT_EQ(join_with_and(words), c.joined);
    // Up to the maximum of four words both functions must agree, including on an empty span.
    EXPECT_EQ(join_with_and_more(words, 4), c.joined);
  }
  // Seven words with a maximum of four leave 7 - 4 = 3 uncounted by name. A list exactly as long
  // as the maximum is written out in full, as the last check shows.
  EXPECT_EQ(join_with_and_more(seven, 4), "a, b, c, d and 3 more");
  EXPECT_EQ(join_with_and_more(std::span(seven).first(5), 4), "a, b, c, d and 1 more");
  EXPECT_EQ(join_with_and_more(std::span(seven).first(5), 5), "a, b, c, d and e");
}

TEST(Sentences, CountsTakeTheSingularOnlyForOne) {
  EXPECT_EQ(count_with_noun(0, "machine", "machines"), "0 machines");
  EXPECT_EQ(count_with_noun(1, "machine", "machines"), "1 machine");
  EXPECT_EQ(count_with_noun(2, "person", "people"), "2 people");
}

TEST(Sentences, AgesAreCutDownToWholeUnits) {
  // A fixed present keeps the results independent of when the test runs.
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    std::int64_t age_ms;
    const char* want;
  };
  // Each limit is tested from both sides. 59'999 ms is 59.999 s and is cut to 59 s, not rounded to
  // a minute. Negative ages lie in the future, and days are the largest unit, so 864'000'000 ms
  // stays "10 d ago".
  const Case cases[] = {
      {0, "just now"},          {9'999, "just now"},       {10'000, "10 s ago"},
      {59'999, "59 s ago"},     {60'000, "1 min ago"},     {3'599'999, "59 min ago"},
      {3'600'000, "1 h ago"},   {86'399'999, "23 h ago"},  {86'400'000, "1 d ago"},
      {-5'000'000, "just now"}, {864'000'000, "10 d ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    EXPECT_EQ(format_time_ago(now - c.age_ms, now), c.want);
  }
  // The system clock: a time far in the future is "just now".
  EXPECT_EQ(format_time_ago(std::numeric_limits<std::int64_t>::max()), "just now");
}

TEST(Sentences, NumbersAreGroupedByThousands) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  // The 20 digits of the largest value leave a first group of two, while 100000 must not start
  // with a comma.
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(format_with_commas(c.n), c.want);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
