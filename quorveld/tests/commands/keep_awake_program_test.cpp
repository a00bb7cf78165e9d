// A running agent that was asked to keep its machine awake holds the inhibitor while it runs
// and no longer: an agent killed outright leaves no inhibitor behind.

#include "../agent_program_fixture.h"

#include "quorvel/agent/commands/keep_awake.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::testing::Program;

bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const std::size_t after = line.rfind(')');
  return after != std::string::npos && after + 2 < line.size() && line[after + 2] == 'Z';
}

class KeepAwakeProgramTest : public testing::AgentProgramTest {};

TEST_F(KeepAwakeProgramTest, AnAgentKilledOutrightTakesItsInhibitorWithIt) {
  const fs::path bin = folder_.path() / "bin";
  fs::create_directory(bin);
  const fs::path pid_file = folder_.path() / "inhibitor.pid";
  std::ofstream(bin / "systemd-inhibit")
      << "#!/bin/sh\n"
      << "echo $$ > '" << pid_file.string() << ".new'\n"
      << "mv '" << pid_file.string() << ".new' '" << pid_file.string() << "'\n"
      << "exec sleep infinity\n";
  fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
  std::ofstream(state_ / std::string(KEEP_AWAKE_FILE));
  const char* path = std::getenv("PATH");
  Program agent_run(agent("run"), {"NOTIFY_SOCKET=", "PATH=" + bin.string() + ":" + path});

  for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(pid_file)) << agent_run.err().text();
  const pid_t inhibitor = static_cast<pid_t>(std::stol(testing::read_text(pid_file)));
  EXPECT_FALSE(has_ended(inhibitor));

  agent_run.signal(SIGKILL);
  EXPECT_EQ(agent_run.wait_at_most(testing::PROGRAM_LIMIT), std::optional<int>(128 + SIGKILL));
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = has_ended(inhibitor);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the inhibitor outlived the agent";
  if (!ended) {
    (void)::kill(inhibitor, SIGKILL);
  }
}

} // namespace
} // namespace quorvel::agent
