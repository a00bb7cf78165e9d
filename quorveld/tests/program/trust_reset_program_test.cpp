// `quorveld trust --reset` beside a running `quorveld run` of the same state folder: the
// command only deletes the saved rules, and the running agent notices by itself after the next
// wait of its rules task, forgets what it held and writes nothing back.

#include "../agent_program_fixture.h"
#include "../saved_rules.h"

#include "quorvel/agent/program/trust_command.h"
#include "quorvel/agent/service/agent_service.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PROGRAM_LIMIT;
using testing::read_text;
using transport::testing::Program;

class TrustResetProgram : public testing::AgentProgramTest {
protected:
  // What `quorveld trust ARGS...` printed; a failure fails the test.
  std::string trust(std::vector<std::string> args) {
    std::vector<std::string> command = {QUORVELD, "--state-dir", state_.string(), "trust"};
    command.insert(command.end(), args.begin(), args.end());
    Program program(command);
    EXPECT_EQ(program.wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << program.err().text();
    program.out().wait_for_end();
    return program.out().text();
  }

  // Waits until the agent's log holds `text`, within PROGRAM_LIMIT.
  bool log_shows(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      if (read_text(agent_log_file(state_)).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(TrustResetProgram, TheRunningAgentForgetsItsRulesAfterTheResetAndWritesNothingBack) {
  testing::save_chain(state_, testing::ABSENT_CONTROL, testing::two_admins_chain());
  Program agent_run(agent("run"), {"NOTIFY_SOCKET="});
  ASSERT_TRUE(agent_run.out().wait_for("trusted peers:", PROGRAM_LIMIT)) << agent_run.out().text();
  EXPECT_NE(trust({}).find("rules: signed, version 2\n"), std::string::npos);

  EXPECT_TRUE(trust({"--reset"}).starts_with("this machine forgot the signed rules of home"));
  // Its control plane is absent, so the rules task's rounds fail and its waits are seconds.
  ASSERT_TRUE(log_shows(mesh::RULES_WERE_RESET)) << read_text(agent_log_file(state_));
  EXPECT_FALSE(fs::exists(state_ / mesh::RULES_LOG_FILE_NAME));
  EXPECT_NE(trust({}).find("rules: not signed; this machine believes its control plane\n"),
            std::string::npos);

  agent_run.signal(SIGTERM);
  EXPECT_EQ(agent_run.wait_at_most(STOP_LIMIT + 1s), std::optional<int>(0));
  const std::string log = read_text(agent_log_file(state_));
  const std::size_t first = log.find(mesh::RULES_WERE_RESET);
  EXPECT_EQ(log.find(mesh::RULES_WERE_RESET, first + 1), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(state_ / mesh::RULES_LOG_FILE_NAME));
}

} // namespace
} // namespace quorvel::agent
