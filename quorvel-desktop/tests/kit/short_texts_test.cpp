/*
 * Pins down the short forms in which byte counts, ids and file paths are shown. Tables of exact
 * input and output hold the edges where a form changes: a unit, a cut, a folder's border. The
 * functions are called directly, without a UI; only the last test sets the environment, because
 * there the home folder isn't passed in.
 */
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel::desktop::kit {
namespace {

// Update offers and the traffic of the map's connections are written by one rule.
TEST(ShortTexts, ByteCountsAreInPowersOf1000WithOneDecimalUpToTB) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding, so 999'999 stays in KB and its 999.999 becomes 1000.0 KB.
  // TB is the last unit, and larger counts only grow its number.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1500, "1.5 KB"},
      {14'604, "14.6 KB"},
      {2'500'000, "2.5 MB"},
      {2'000'000, "2.0 MB"},
      {1'500'000, "1.5 MB"},
      {999'999, "1000.0 KB"},
      {1'499'999, "1.5 MB"},
      {999'999'999, "1000.0 MB"},
      {3'500'000'000, "3.5 GB"},
      {1'000'000'000'000'000, "1000.0 TB"},
      {7'000'000'000'000'000, "7000.0 TB"},
      {1'000'000'000'000'000'000, "1000000.0 TB"},
      {UINT64_MAX, "18446744.1 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_count_text(c.bytes), c.text) << c.bytes;
  }
}

TEST(ShortTexts, IdsLongerThan16BytesKeepTheirFirst8AndLast6) {
  EXPECT_EQ(shorten_id_text(""), "");
  EXPECT_EQ(shorten_id_text("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(shorten_id_text("0123456789abcdefg"), "01234567\u2026bcdefg");
  EXPECT_EQ(shorten_id_text("d4f1a2b3c4d5e6f708192a3b4c5d6e7f"), "d4f1a2b3\u20265d6e7f");
  // Cuts fall between characters: "é" is two bytes.
  EXPECT_EQ(shorten_id_text("abcdefgéhijklmnopq"), "abcdefg\u2026lmnopq");
  // The last 6 bytes would begin inside "é", so the tail grows to 7 bytes; in the case above it is
  // the head that shrinks to 7.
  EXPECT_EQ(shorten_id_text("abcdefghijklmé12345"), "abcdefgh\u2026é12345");
}

TEST(ShortTexts, PathsInTheProfileFolderAreShownFromInsideIt) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    const char* path;
    const char* want;
  };
  // Folders are matched by whole names, so /home/adam isn't inside /home/ada. The home folder
  // itself keeps its full path rather than becoming empty.
  const Case cases[] = {
      {"/home/ada/Documents/report.txt", "Documents/report.txt"},
      {"/home/ada/Downloads", "Downloads"},
      {"/home/ada", "/home/ada"},
      {"/home/adam/report.txt", "/home/adam/report.txt"},
      {"/home/grace/report.txt", "/home/grace/report.txt"},
      {"/srv/data/report.txt", "/srv/data/report.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_path_short(c.path, home), c.want);
    EXPECT_EQ(display_path_short(c.path, std::filesystem::path("/home/ada/")), c.want);
  }
  EXPECT_EQ(display_path_short("/home/ada/x", std::nullopt), "/home/ada/x");
}

TEST(ShortTexts, TheProfileFolderIsHome) {
  base::testing::ScopedEnv env("HOME", "/tmp/someone");
  EXPECT_EQ(display_path_short("/tmp/someone/Documents/a.txt"), "Documents/a.txt");
}

} // namespace
} // namespace quorvel::desktop::kit
