// What a command run under another account can reach of a real `quorveld run`: while the
// agent holds its log, its relay session and a shell, the command's descriptors are its
// standard input, output and error alone.

#include "../relayed_agent_fixture.h"

#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/trust/trusted_peers.h"

#include "quorvel/account/kept_passwords.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/tls_settings.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::AgentCommand;
using transport::testing::Program;

constexpr std::string_view ACCOUNT_PASSWORD = "Right-pass1";

std::string text_from(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> bytes_from(std::string_view text) {
  return {text.begin(), text.end()};
}

// The descriptor numbers of an `ls -l /proc/self/fd` listing ("lrwx... 3 -> target").
std::set<int> descriptor_numbers(const std::string& listing) {
  std::set<int> numbers;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      continue;
    }
    const std::size_t start = line.rfind(' ', arrow - 1);
    numbers.insert(std::atoi(line.c_str() + start + 1));
  }
  return numbers;
}

// A `quorveld run` whose commands run as a test account of this machine (the network's run-as
// setting as the control plane last delivered it, and the account's password kept), and a
// device of its trusted peers that reaches it through its network's relay.
class HandedDescriptorsProgram : public testing::RelayedAgentTest {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make accounts";
    }
    RelayedAgentTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    user_ = "qvfd" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(std::system(("useradd -M -s /bin/sh " + user_).c_str()), 0);
    ASSERT_EQ(std::system(fmt::format("echo '{}:{}' | chpasswd", user_, ACCOUNT_PASSWORD).c_str()),
              0);
    const std::string account = ".\\" + user_;
    proto::RunAsPolicy policy{
        .accounts = {{.name = "ops",
                      .setting = {proto::AccountSetting::Password{account}},
                      .version = 2}},
        .uses = {{.scope = {proto::RunAsScope::All{}}, .programs = {}, .account = "ops"}}};
    auto policy_bytes = proto::encode_run_as_policy(policy);
    ASSERT_TRUE(policy_bytes);
    ASSERT_TRUE(save_run_as_file(state_, proto::WatchRunAs{.policy = *policy_bytes}, {}));
    ASSERT_TRUE(account::store_run_as_password(
        state_, {.password = true, .account = account, .name = "ops", .version = 2},
        ACCOUNT_PASSWORD));

    start_agent({}, {"NOTIFY_SOCKET="}, "trusted peers: 1 local");
  }

  void TearDown() override {
    RelayedAgentTest::TearDown();
    if (!user_.empty()) {
      (void)std::system(("userdel " + user_ + " 2>/dev/null").c_str());
    }
  }

  std::string user_;
};

TEST_F(HandedDescriptorsProgram, ACommandOfAnotherAccountHoldsOnlyItsStandardDescriptors) {
  // A shell that stays open meanwhile, on a pty of the agent; what it starts has the pty alone.
  auto shell = run(mesh::start_shell_session(target(), mesh::ShellOptions{{}, {}, 80, 24, {}}));
  ASSERT_TRUE(shell) << shell.error().chain_text();
  const proto::ShellInput input{proto::ShellInput::Data{
      bytes_from("echo list-$((1+1)): $(ls /proc/self/fd | tr '\\n' ' ')end-$((2+2))\n")}};
  ASSERT_TRUE(transport::testing::run(io_, proto::send_typed_message(shell->stream.send, input)));
  auto said = run(shell_output_until(shell->stream, "end-4"));
  ASSERT_TRUE(said) << said.error().chain_text();
  const std::size_t from = said->find("list-2: ");
  ASSERT_NE(from, std::string::npos) << *said;
  EXPECT_EQ(said->substr(from, said->find("end-4") - from), "list-2: 0 1 2 3 ") << *said;

  auto who = run(mesh::ask_agent_once(target(), AgentCommand{AgentCommand::Exec{{"id", "-un"}}}));
  ASSERT_TRUE(who) << who.error().chain_text();
  const auto* whose = std::get_if<proto::ExecResult>(&who->value);
  ASSERT_NE(whose, nullptr);
  EXPECT_EQ(text_from(whose->stdout), user_ + "\n");

  auto listed = run(mesh::ask_agent_once(
      target(), AgentCommand{AgentCommand::Exec{{"ls", "-l", "/proc/self/fd"}}}));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  const auto* result = std::get_if<proto::ExecResult>(&listed->value);
  ASSERT_NE(result, nullptr);
  const std::string listing = text_from(result->stdout);
  // 3 is the folder that `ls` itself opened to list it.
  EXPECT_EQ(descriptor_numbers(listing), (std::set<int>{0, 1, 2, 3})) << listing;
  std::cout << "the command's descriptors:\n" << listing;
  shell->connection.close(1, "done");
}

} // namespace
} // namespace quorvel::agent
