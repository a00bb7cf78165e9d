/*
 * Checks the line of text that describes a join key: its id, age, maker, number of uses and end.
 * Each case builds a key with times relative to one fixed moment and passes that moment in, so the
 * result does not depend on the clock.
 */
#include "quorvel/desktop/machine_views/join_key_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

constexpr std::int64_t NOW = 1'800'000'000'000;

TEST(JoinKeyLine, SaysWhoMadeItHowOftenItWasUsedAndWhenItEnds) {
  struct Case {
    std::uint32_t uses;
    std::string created_by;
    std::optional<std::int64_t> expires_in_ms;
    std::string expected;
  };
  const std::string head = "k1 \u00b7 made 2 h ago by ";
  // Times left are rounded down to the largest whole unit: 90 minutes give 1 h and 3,599,999 ms
  // give 59 min. Below 60,000 ms, and for a key already past its end, the text is "ends now".
  const Case cases[] = {
      {2, "ada@example.com", std::nullopt,
       head + "ada@example.com \u00b7 used 2 times \u00b7 never ends"},
      {1, "", std::nullopt, head + "the server \u00b7 used 1 time \u00b7 never ends"},
      {0, "", 90 * 60'000, head + "the server \u00b7 used 0 times \u00b7 ends in 1 h"},
      {0, "", 59'000, head + "the server \u00b7 used 0 times \u00b7 ends now"},
      {0, "", -86'400'000, head + "the server \u00b7 used 0 times \u00b7 ends now"},
      {0, "", 59'999, head + "the server \u00b7 used 0 times \u00b7 ends now"},
      {0, "", 60'000, head + "the server \u00b7 used 0 times \u00b7 ends in 1 min"},
      {0, "", 3'599'999, head + "the server \u00b7 used 0 times \u00b7 ends in 59 min"},
      {0, "", 86'399'999, head + "the server \u00b7 used 0 times \u00b7 ends in 23 h"},
      {0, "", 86'400'000, head + "the server \u00b7 used 0 times \u00b7 ends in 1 d"},
  };
  for (const Case& c : cases) {
    proto::JoinKeyInfo key;
    key.id = "k1";
    key.created_by = c.created_by;
    key.created_ms = static_cast<std::uint64_t>(NOW - 2 * 3'600'000);
    key.uses = c.uses;
    // Without a value the field stays unset, which reads as "never ends".
    if (c.expires_in_ms) {
      key.expires_ms = static_cast<std::uint64_t>(NOW + *c.expires_in_ms);
    }
    EXPECT_EQ(describe_join_key(key, NOW), c.expected);
  }
}

} // namespace
} // namespace quorvel::desktop
