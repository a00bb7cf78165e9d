#include "quorvel/mesh/scrub/free_text.h"

#include "quorvel/mesh/scrub/known_words.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

using testing::expect_scrubbed;

TEST(FreeText, SecretsAfterKeyWords) {
  expect_scrubbed({
      {"password and = takes the rest, spaces too", "password=hunter2 ok", "password=<removed>"},
      {"a class A value runs to the comma", "Password: my old dog, next",
       "Password: <removed>, next"},
      {"password is", "the password is open sesame; bye", "the password is <removed>; bye"},
      {"token with a space is not a value", "token abc123", "token abc123"},
      {"token after two dashes", "--token abc123", "--token <removed>"},
      {"authorization takes the rest", "Authorization: Bearer abc.def", "Authorization: <removed>"},
      {"bearer alone", "Bearer abc.def", "Bearer <removed>"},
      {"ssid and a space", "ssid HomeNet", "ssid <removed>"},
      {"a field name ending in _password", "db_password=letmein", "db_password=<removed>"},
      {"a class B value ends at a bracket", "(key=abc) x", "(key=<removed>) x"},
      {"nothing after the separator", "pin=", "pin="},
      {"a value that is a label stays", "password=\uE000user-1\uE001", "password=<user-1>"},
      {"key words in capitals", "PASSWORT=geheim", "PASSWORT=<removed>"},
  });
}

TEST(FreeText, ByteListsTimeStampsAndDigits) {
  expect_scrubbed({
      {"three bytes stay", "[1, 2, 3]", "[1, 2, 3]"},
      {"four bytes go", "[1, 2, 3, 4]", "[… bytes]"},
      {"hex forms", "[0x1f, 0x2e, ab, 255]", "[… bytes]"},
      {"an ellipsis of bytes", "[12, 34, .., 90]", "[… bytes]"},
      {"a number that is no byte", "[1, 2, 256, 4]", "[1, 2, 256, 4]"},
      {"a trailing comma", "[1, 2, 3, 4,]", "[1, 2, 3, 4,]"},
      {"a time stamp stays", "at 2024-05-01T10:20:30.123Z done",
       "at 2024-05-01T10:20:30.123Z done"},
      {"a bare date stays", "2024-05-01", "2024-05-01"},
      {"grouped digits", "card 1234 5678 9012 3456", "card <id-1>"},
      {"pairs of digits stay", "12 34 56 78", "12 34 56 78"},
      {"grouped hex with letters", "ab12.cd34.ef56.7890", "<id-1>"},
      {"short hex literal", "flags 0x1234abcd", "flags 0x1234abcd"},
      {"long hex literal", "at 0x7ffd1234abcd", "at 0x…"},
      {"a UUID", "run 550e8400-e29b-41d4-a716-446655440000 ok", "run <id-1> ok"},
      {"a long hex identifier", "commit deadbeef12 ok", "commit <id-1> ok"},
      {"a long decimal number stays", "count 1234567890123", "count 1234567890123"},
      {"a random token", "sk_live_4eC39HqLyjWDarjtT1zdp7dc end", "<removed> end"},
      {"a long ordinary word stays", "reconnecting", "reconnecting"},
  });
}

TEST(FreeText, QuotationsAndApostrophes) {
  expect_scrubbed({
      {"contractions", "can't and don’t", "can't and don’t"},
      {"a quotation", "said 'hello'", "said '<text-1>'"},
      {"double quotes", "named \"Lab PC\" here", "named \"<text-1>\" here"},
      {"an unclosed double quote takes the rest", "say \"no end", "say \"<text-1>"},
      {"a lone apostrophe", "it ' is", "it ' is"},
      {"an empty quotation", "x \"\" y", "x \"\" y"},
      {"curly quotes", "a “b” c", "a “<text-1>” c"},
      {"an apostrophe inside a quotation does not close it", "'it's mine' ok", "'<text-1>' ok"},
  });
}

TEST(FreeText, TheSameValueGetsTheSameLabelWithinOneText) {
  Scrubber scrubber;
  EXPECT_EQ(markers_to_brackets(scrub_free_text(scrubber, "said 'hello' and 'bye', 'hello'")),
            "said '<text-1>' and '<text-2>', '<text-1>'");
}

TEST(FreeText, KnownWordsGoFirstAndOtherScriptsStay) {
  Scrubber scrubber;
  add_scrub_word(scrubber, "ann", "user");
  EXPECT_EQ(markers_to_brackets(scrub_free_text(scrubber, "Ann opened Привет мир")),
            "<user-1> opened Привет мир");
  EXPECT_EQ(scrub_free_text(scrubber, ""), "");
}

} // namespace
} // namespace quorvel::mesh::scrub
