#pragma once
// `quorveld` as people and systemd start it: a state folder of its own in a network whose only
// relay is a relay program of this tree on loopback.

#include "quorvel/agent/serving/serve.h"

#include "absent_control.h"
#include "file_text.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent::testing {

// Bounds for a program that hangs; a working one is done in a fraction of them.
inline constexpr std::chrono::milliseconds PROGRAM_LIMIT = std::chrono::seconds(30);

class AgentProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    port_ = transport::testing::free_port();
    relay_.emplace(std::vector<std::string>{QUORVEL_RELAY, "--dev", "--hostname", "127.0.0.1",
                                            "--http-bind", fmt::format("127.0.0.1:{}", port_)});
    ASSERT_TRUE(relay_->out().wait_for("use it with:", PROGRAM_LIMIT));
    // In a network whose relay answers, the node is online at once.
    mesh::Membership membership{
        std::string(ABSENT_CONTROL), "home", "nas", {relay_url()}, {}, {}, false};
    std::ofstream(state_ / "control.toml") << mesh::membership_toml(membership);
  }
  void TearDown() override {
    if (relay_) {
      relay_->signal(SIGTERM);
      EXPECT_EQ(relay_->wait(), 0);
    }
  }

  std::string relay_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The agent's command line for `role` and what follows it.
  std::vector<std::string> agent(const std::string& role,
                                 const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {QUORVELD, "--state-dir", state_.string(), role};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  base::testing::TempFolder folder_;
  const std::filesystem::path state_ = folder_.path() / "state";
  std::uint16_t port_ = 0;
  std::optional<transport::testing::Program> relay_;
};

} // namespace quorvel::agent::testing
