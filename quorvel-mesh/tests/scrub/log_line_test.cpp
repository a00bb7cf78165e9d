#include "quorvel/mesh/scrub/log_line.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::mesh::scrub {
namespace {

using testing::ScrubCase;

void expect_lines(std::initializer_list<ScrubCase> cases) {
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    EXPECT_EQ(scrub_log_line(scrubber, c.input), c.want);
  }
}

TEST(LogLines, ShapesOfLines) {
  expect_lines({
      {"no span: one body with its fields",
       "2026-12-28T07:00:00.123Z  INFO quorveld::shell: opened a shell peer=abc took=3ms",
       "2026-12-28T07:00:00.123Z  INFO quorveld::shell: opened a shell peer=<device-1> took=3ms"},
      {"spans keep their shape",
       "2026-12-28T07:00:00Z ERROR conn{peer=abc id=7}:stream{n=2}: reset by 10.0.0.2 code=0",
       "2026-12-28T07:00:00Z ERROR conn{peer=<device-1> id=<id-1>}:stream{n=2}: reset by "
       "<lan-ip-1> code=0"},
      {"a level word too far in is no head",
       "this line has a lot of words before the level ERROR then peer=abc",
       "this line has a lot of words before the level ERROR then peer=<device-1>"},
      {"a field name that starts the text is none", "peer=abc", "peer=abc"},
      {"a capital letter is no field name", "x Peer=abc", "x Peer=abc"},
      {"two equals signs", "x a==b", "x a==b"},
      {"an equals sign at the end", "x a=", "x a="},
      {"a quoted value holds an equals sign", "done msg=\"a=b\" n=1", "done msg=<msg-1> n=1"},
  });
}

TEST(LogLines, CharactersColoursAndEscapes) {
  expect_lines({
      {"colour codes go", "\x1b[31mred\x1b[0m [x]", "red [x]"},
      {"percent escapes", "%41%62", "Ab"},
      {"decoded once", "%2541", "%41"},
      {"not printable", "%0A and %20", "%0A and %20"},
      {"zero-width space inside a name", "pe\u200Ber=abc x peer=abc", "peer=abc x peer=<device-1>"},
      {"tabs and other spaces", "a\tb\u00A0c\u3000d", "a b c d"},
      {"markers are never taken in", "x \uE000host-1\uE001 y", "x host-1 y"},
  });
}

TEST(LogLines, LongLinesAreCut) {
  Scrubber scrubber;
  std::string letters;
  for (int i = 0; i < 5000; ++i) {
    letters += "é"; // a letter no detector takes
  }
  // Read no further than 4000 characters, of which the last 65 go as no space is in them;
  // what stays is still too long to show whole, and loses 65 more.
  const std::string shown = scrub_log_line(scrubber, letters);
  EXPECT_EQ(shown, letters.substr(0, 2 * (2000 - 65)) + " (cut)");
  const CutText at_space = cut_text("one two three", 9);
  EXPECT_EQ(at_space.text, "one two");
  EXPECT_TRUE(at_space.cut);
  EXPECT_FALSE(cut_text("short", 5).cut);
}

TEST(LogLines, TextsSplitIntoLinesAndNoMarkerEscapes) {
  Scrubber scrubber;
  const std::string text = "2026-12-28T07:00:00Z  INFO a: mail ann@corp.example\r\n"
                           "2026-12-28T07:00:01Z  WARN b{relay=r1}: key=sesame host=pc.corp.local\n"
                           "free text 'quoted' 8.8.8.8 and \x1b[1m bold\n";
  const std::string scrubbed = scrub_log_text(scrubber, text);
  EXPECT_EQ(scrubbed,
            "2026-12-28T07:00:00Z  INFO a: mail <email-1>\n"
            "2026-12-28T07:00:01Z  WARN b{relay=<relay-1>}: key=<removed> host=<device-1>\n"
            "free text '<text-1>' <ip-1> and  bold");
  EXPECT_FALSE(testing::holds_marker(scrubbed));
  // Every label reads <kind-N>.
  const std::regex label("<([a-z_-]+)(-[0-9]+)?>");
  for (std::sregex_iterator it(scrubbed.begin(), scrubbed.end(), label), end; it != end; ++it) {
    EXPECT_TRUE((*it)[2].matched || (*it)[1] == "removed") << it->str();
  }
}

TEST(LogLines, SplittingFields) {
  const SplitFields split = split_fields("opened it peer=a b took=3 x=`p q=r`");
  EXPECT_EQ(split.message, "opened it");
  ASSERT_EQ(split.fields.size(), 3u);
  EXPECT_EQ(split.fields[0], (std::pair<std::string_view, std::string_view>("peer", "a b")));
  EXPECT_EQ(split.fields[1], (std::pair<std::string_view, std::string_view>("took", "3")));
  EXPECT_EQ(split.fields[2], (std::pair<std::string_view, std::string_view>("x", "`p q=r`")));
}

} // namespace
} // namespace quorvel::mesh::scrub
