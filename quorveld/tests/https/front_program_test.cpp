// A real `quorveld run` in a network starts the HTTPS front: its first pass records in
// `serving.json` what became of the machine's fronts.

#include "../agent_program_fixture.h"
#include "../saved_rules.h"

#include "quorvel/agent/https/https_front.h"
#include "quorvel/agent/https/serve_file.h"
#include "quorvel/agent/service/agent_service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::PROGRAM_LIMIT;
using transport::testing::Program;

class FrontProgram : public testing::AgentProgramTest {};

TEST_F(FrontProgram, TheServingPassStartsTheFrontWhichRecordsWhatItServes) {
  testing::save_chain(state_, testing::ABSENT_CONTROL, testing::two_admins_chain());
  ASSERT_TRUE(serve_https_name(state_, proto::Front{std::nullopt, "3100", std::nullopt}));
  Program agent_run(agent("run"), {"NOTIFY_SOCKET="});

  std::optional<proto::Serving> serving;
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!serving && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    serving = read_serving_file(state_);
  }
  ASSERT_TRUE(serving) << agent_run.out().text() << testing::read_text(agent_log_file(state_));
  // These rules leave HTTPS off, so the machine's own front is not served.
  EXPECT_EQ(serving->problem, std::optional<std::string>("HTTPS is off in this network"));
  EXPECT_TRUE(serving->fronts.empty());

  agent_run.signal(SIGTERM);
  EXPECT_EQ(agent_run.wait_at_most(STOP_LIMIT + 1s), std::optional<int>(0));
}

} // namespace
} // namespace quorvel::agent
