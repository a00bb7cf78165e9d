#include "quorvel/desktop/agent/agent_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

TEST(ParseServiceStatus, ReadsTheStateAfterTheFirstSeparatorOfTheFirstLine) {
  const std::pair<std::string, std::optional<ServiceState>> cases[] = {
      {"service: running\n", ServiceState::Running},
      {"service: Running (pid 12)\r\nnetwork: home\n", ServiceState::Running},
      {"quorveld: active, since today", ServiceState::Running},
      {"service:   NOT INSTALLED  ", ServiceState::NotInstalled},
      {"service: not installed, not in a network", ServiceState::NotInstalled},
      {"service: stopped", ServiceState::Installed},
      {"service: runningish", ServiceState::Installed},
      {"service: inactive", ServiceState::Installed},
      {"a: b: running", ServiceState::Installed},
      {"", std::nullopt},
      {"\nservice: running", std::nullopt},
      {"service:running", std::nullopt},
      {"service:    \n", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    base::Result<ServiceState> state = parse_service_status(output);
    if (expected) {
      ASSERT_TRUE(state) << output;
      EXPECT_EQ(*state, *expected) << output;
    } else {
      ASSERT_FALSE(state) << output;
      EXPECT_EQ(state.error().chain_text(), "quorveld gave no status");
    }
  }
}

TEST(AgentFailureReason, JoinsTheReportAndItsCausesOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Error: could not install the service\n\nCaused by:\n    0: access denied\n    1: os "
       "error 5\n",
       "could not install the service: access denied: os error 5"},
      {"warming up\r\nError: Error: no ticket\r\n", "no ticket"},
      {"Error: failed\n+2: deep\n99999999999: not a number\n-1: signed\n: empty number\n",
       "failed: deep: 99999999999: not a number: -1: signed: : empty number"},
      {"first\n  last words  \n\n", "last words"},
      {"", "no reason given"},
      {" \n\t\n", "no reason given"},
  };
  for (const auto& [errors, reason] : cases) {
    EXPECT_EQ(agent_failure_reason(errors), reason) << errors;
  }
}

} // namespace
} // namespace quorvel::desktop
