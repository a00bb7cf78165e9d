// What the offer command is made of, how the agent's answer to it reads, and the sentences of
// the decisions about networks behind machines.

#include "quorvel/desktop/subnets/subnet_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::subnet_actions_test {
namespace {

proto::Subnet network(std::string_view address, std::uint8_t length) {
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

proto::AgentReply exec_reply(std::optional<std::int32_t> code, std::string_view stderr_text) {
  proto::ExecResult result;
  result.exit_code = code;
  result.stderr = bytes(stderr_text);
  result.stdout = bytes("ignored output\n");
  return proto::AgentReply{result};
}

const std::string SCRIPT =
    "PATH=\"$PATH:/usr/local/bin:/usr/bin:$HOME/.local/bin:/Applications/Quorvel.app/Contents/"
    "MacOS\"\n"
    "if [ \"$(id -u)\" = 0 ] && [ -z \"$QUORVEL_AGENT_DIR\" ]; then exec quorveld --system subnet "
    "offer \"$1\"; fi\n"
    "exec quorveld subnet offer \"$1\"";

TEST(OfferCommand, TheNetworkIsAnArgumentOfTheScriptNeverPartOfIt) {
  struct Case {
    std::string name;
    proto::Subnet network;
    bool windows;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"linux", network("192.168.1.0", 24), false, {"sh", "-c", SCRIPT, "sh", "192.168.1.0/24"}},
      {"one address", network("10.0.0.5", 32), false, {"sh", "-c", SCRIPT, "sh", "10.0.0.5"}},
      {"windows",
       network("10.20.0.0", 16),
       true,
       {"C:\\Program Files\\Quorvel\\quorveld.exe", "--system", "subnet", "offer", "10.20.0.0/16"}},
      {"ipv6", network("fd12:3456::", 64), false, {"sh", "-c", SCRIPT, "sh", "fd12:3456::/64"}},
  };
  EXPECT_EQ(SCRIPT.size(), 230u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer_command_arguments(proto::to_string(c.network), c.windows), c.arguments);
  }
}

TEST(OfferCommand, TheAgentsAnswerGivesDoneOrWordsForWhatWentWrong) {
  struct Case {
    std::string name;
    proto::AgentReply reply;
    std::string failure; // empty: the machine offers the network now
  };
  const std::vector<Case> cases = {
      {"done", exec_reply(0, ""), ""},
      {"done with a warning", exec_reply(0, "warning: forwarding was off\n"), ""},
      {"too old, exit 0", exec_reply(0, "error: unrecognized subcommand 'subnet'\n"),
       "Quorvel on that machine is too old for this: update it first"},
      {"too old, parser words",
       exec_reply(109, "The following argument was not expected: subnet\n"),
       "Quorvel on that machine is too old for this: update it first"},
      {"leading Error", exec_reply(1, "Error: 10.1.0.0/16 overlaps this machine's own network\n"),
       "10.1.0.0/16 overlaps this machine's own network"},
      {"Error in the middle", exec_reply(1, "  could not save: Error: disk full  \n"),
       "could not save: Error: disk full"},
      {"only one Error taken", exec_reply(2, "Error: Error: twice\n"), "Error: twice"},
      {"silent failure", exec_reply(1, ""), "the command ended with code 1"},
      {"silent, only blanks", exec_reply(3, " \n\t"), "the command ended with code 3"},
      {"no exit code", exec_reply(std::nullopt, ""), "the command ended without an exit code"},
      {"killed with words", exec_reply(std::nullopt, "Killed\n"), "Killed"},
      {"agent error",
       proto::AgentReply{proto::ErrorBody{proto::AgentErrorCode::Forbidden,
                                          "no rule lets this device run commands here"}},
       "no rule lets this device run commands here"},
      {"another answer", proto::AgentReply{proto::AgentReply::KeepAwake{}}, "unexpected answer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<void> read = read_offer_answer(c.reply);
    if (c.failure.empty()) {
      EXPECT_TRUE(read) << read.error().chain_text();
      continue;
    }
    ASSERT_FALSE(read);
    if (c.name == "another answer") {
      EXPECT_TRUE(read.error().chain_text().starts_with(c.failure)) << read.error().chain_text();
    } else {
      EXPECT_EQ(read.error().chain_text(), c.failure);
    }
  }
}

TEST(OfferCommand, ErrorOutputThatIsNoUtf8IsShownWithReplacements) {
  proto::ExecResult result;
  result.exit_code = 1;
  result.stderr = {'b', 'a', 'd', ' ', 0xff, '\n'};
  const base::Result<void> read = read_offer_answer(proto::AgentReply{result});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(), "bad \xef\xbf\xbd");
}

TEST(SubnetDecisionSentences, EachDecisionSaysWhatHappenedWithTheNetworkWrittenShort) {
  struct Case {
    SubnetDecision decision;
    proto::Subnet network;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {SubnetDecision::Approve, network("192.168.1.0", 24),
       "192.168.1.0/24 behind office is approved"},
      {SubnetDecision::Refuse, network("192.168.1.0", 24),
       "192.168.1.0/24 behind office is refused"},
      {SubnetDecision::TakeBack, network("10.0.0.5", 32),
       "10.0.0.5 behind office cannot be used any more"},
      {SubnetDecision::TryFirst, network("192.168.1.0", 24),
       "office is tried first for 192.168.1.0/24"},
      {SubnetDecision::TryFirst, network("fd00::1", 128), "office is tried first for fd00::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(subnet_decision_sentence({c.decision, 4, "office", {}, c.network}), c.sentence);
  }
}

} // namespace
} // namespace quorvel::desktop::subnet_actions_test
