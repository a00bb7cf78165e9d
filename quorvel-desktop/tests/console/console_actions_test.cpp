/*
 * Checks two texts made for the console: the link that carries its secret, and the answer that
 * reports the outcome of a wish.
 */
#include "quorvel/desktop/console/console_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::console {
namespace {

TEST(ConsoleActions, ALinkIsTheAddressAndTheSecretInLowerCaseHexBehindAHash) {
  proto::ConsoleKey secret{};
  // Rising bytes from A0 to BF make a swapped order or upper-case digits show.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(console_link("https://console.example:8443", secret),
            "https://console.example:8443/#a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9ba"
            "bbbcbdbebf");
}

TEST(WishOutcomeAnswer, TellsWhatWasDoneAndWhatFailedWithinFourHundredBytes) {
  struct Case {
    mesh::WishOutcome outcome;
    proto::WishAnswer answer;
  };
  // A failure text makes the answer Failed even when something was done, and what was done then
  // leads the text. Text over 400 bytes keeps at most 397 and gains three dots: 401 bytes become
  // 397 + 3, while the row with "é" keeps 396, as that character would end at 398.
  const std::vector<Case> cases = {
      {{"The tag was set.", {}, std::nullopt}, {proto::WishAnswer::Done{"The tag was set."}}},
      {{"", {}, "The network did not take the change."},
       {proto::WishAnswer::Failed{"The network did not take the change."}}},
      {{"The rule was added.", {}, "No tickets."},
       {proto::WishAnswer::Failed{"The rule was added. Then this failed: No tickets."}}},
      {{std::string(401, 'x'), {}, std::nullopt},
       {proto::WishAnswer::Done{std::string(397, 'x') + "..."}}},
      // Cut at a character boundary: "é" is two bytes and does not fit whole at 396.
      {{std::string(396, 'x') + "é" + std::string(10, 'y'), {}, std::nullopt},
       {proto::WishAnswer::Done{std::string(396, 'x') + "..."}}},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(wish_outcome_answer(one.outcome), one.answer) << one.outcome.done;
  }
}

} // namespace
} // namespace quorvel::desktop::console
