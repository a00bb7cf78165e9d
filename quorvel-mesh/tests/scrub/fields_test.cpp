#include "quorvel/mesh/scrub/fields.h"

#include "quorvel/mesh/scrub/known_words.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

struct FieldCase {
  const char* name;
  std::string_view field;
  std::string_view value;
  std::string_view want;
};

std::string scrubbed_field(Scrubber& scrubber, std::string_view name, std::string_view value) {
  std::string out;
  scrub_field(scrubber, out, name, value);
  return markers_to_brackets(out);
}

TEST(Fields, EachRuleAndTheSmallValuesOfOtherFields) {
  const FieldCase cases[] = {
      {"a duration is free text", "took", "12.5ms", "took=12.5ms"},
      {"an unknown field keeps a number with a unit", "delay", "12.5ms", "delay=12.5ms"},
      {"a size is free text", "size", "1,000", "size=1,000"},
      {"an unknown field labels what is no plain number", "count_x", "1,000",
       "count_x=<count_x-1>"},
      {"thirteen digits are a small value", "n", "1234567890123", "n=1234567890123"},
      {"fourteen are not", "n", "12345678901234", "n=<n-1>"},
      {"two dots are not", "v", "1.2.3", "v=<v-1>"},
      {"negative numbers", "offset", "--12%", "offset=--12%"},
      {"words kept as they are", "enabled", " true", "enabled= true"},
      {"a token is removed whatever it holds", "token", "x", "token=<removed>"},
      {"a device", "peer", "ABC", "peer=<device-1>"},
      {"an e-mail kind", "user", "ann", "user=<email-1>"},
      {"a path with separators", "path", "C:\\Users\\ann\\x.txt", "path=~/….txt"},
      {"a path without one is free text", "path", "x.txt", "path=x.txt"},
      {"a label stays", "host", "\uE000host-1\uE001", "host=<host-1>"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    EXPECT_EQ(scrubbed_field(scrubber, c.field, c.value), c.want);
  }
}

TEST(Fields, OneDeviceUnderTwoFieldNamesHasOneLabel) {
  Scrubber scrubber;
  EXPECT_EQ(scrubbed_field(scrubber, "peer", "ABC"), "peer=<device-1>");
  EXPECT_EQ(scrubbed_field(scrubber, "conn", "abc"), "conn=<conn-1>");
  EXPECT_EQ(scrubbed_field(scrubber, "to", "abc"), "to=<device-1>");
  EXPECT_EQ(scrubbed_field(scrubber, "conn", "def"), "conn=<conn-2>");
}

TEST(Fields, AFieldNamedAfterAKnownWordIsScrubbedAsOneText) {
  Scrubber scrubber;
  add_scrub_word(scrubber, "ann", "user");
  EXPECT_EQ(scrubbed_field(scrubber, "ann", "10.0.0.1"), "<user-1>=<lan-ip-1>");
}

TEST(Fields, TheRuleTable) {
  EXPECT_EQ(field_rule("took").kind, FieldRuleKind::Text);
  EXPECT_EQ(field_rule("device_id").label_kind, "id");
  EXPECT_EQ(field_rule("ssid").label_kind, "wifi");
  EXPECT_EQ(field_rule("authorization").kind, FieldRuleKind::Secret);
  // Compared exactly.
  EXPECT_EQ(field_rule("Token").kind, FieldRuleKind::Other);
}

} // namespace
} // namespace quorvel::mesh::scrub
