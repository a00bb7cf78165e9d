#include "quorvel/desktop/machine_views/failure_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

TEST(FailureText, TimeOutsBecomeAdviceAndEndpointIdsBecomeTheName) {
  const std::string id(64, 'a');
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '7');
  struct Case {
    std::string text;
    std::string explained;
  };
  const std::vector<Case> cases = {
      {"timed out", std::string(DID_NOT_ANSWER)},
      {"connecting: timed out after 30 s", std::string(DID_NOT_ANSWER)},
      {"the agent timed out", std::string(DID_NOT_ANSWER)},
      {"connection to " + id + ": no route", "Connection to alpha: no route"},
      {"(" + mixed + ") refused", "(alpha) refused"},
      {"at " + id + ".", "At alpha."},
      // Two ids in one word are no id.
      {"peer " + id + "/" + id, "Peer " + id + "/" + id},
      // Not an id: one digit short or long, or a character that is no hexadecimal digit.
      {"id " + std::string(63, 'a'), "Id " + std::string(63, 'a')},
      {"id " + std::string(65, 'a'), "Id " + std::string(65, 'a')},
      {"id " + std::string(63, 'a') + "g", "Id " + std::string(63, 'a') + "g"},
      {"two  spaces", "Two  spaces"},
      {"ßtraße", "SStraße"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_screen_failure(c.text, "alpha"), c.explained) << c.text;
  }
}

} // namespace
} // namespace quorvel::desktop
