#include "quorvel/desktop/agent/agent_change.h"

#include "quorvel/proto/network_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::Subnet network(std::string_view text) {
  return proto::parse_network_text(text).value();
}

TEST(ElevatedArguments, NameTheChangeTheReplyAndOnlyTheirOwnPair) {
  using Words = std::vector<std::string>;
  struct Case {
    AgentChange change;
    Words expected;
  };
  const Case cases[] = {
      {AgentOn{}, {"--agent-change", "on", "--agent-reply", "r1"}},
      // The ticket itself goes on the copy's input, never where every account reads it.
      {AgentOn{"qvj-secret"},
       {"--agent-change", "on", "--agent-reply", "r1", "--agent-ticket", "-"}},
      {AgentOff{}, {"--agent-change", "off", "--agent-reply", "r1"}},
      {AgentOffer{network("10.1.2.3/32")},
       {"--agent-change", "offer", "--agent-reply", "r1", "--agent-subnet", "10.1.2.3"}},
      {AgentOffer{network("10.0.0.0/8")},
       {"--agent-change", "offer", "--agent-reply", "r1", "--agent-subnet", "10.0.0.0/8"}},
      {AgentWithdraw{network("fd00::/64")},
       {"--agent-change", "withdraw", "--agent-reply", "r1", "--agent-subnet", "fd00::/64"}},
      {AgentWithdraw{network("fd00::1/128")},
       {"--agent-change", "withdraw", "--agent-reply", "r1", "--agent-subnet", "fd00::1"}},
      {AgentExit{true}, {"--agent-change", "exit-offer", "--agent-reply", "r1"}},
      {AgentExit{false}, {"--agent-change", "exit-withdraw", "--agent-reply", "r1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elevated_arguments(c.change, "r1"), c.expected);
  }
  EXPECT_EQ(elevated_input(AgentOn{"qvj-secret"}), "qvj-secret");
  EXPECT_EQ(elevated_input(AgentOn{}), "");
  EXPECT_EQ(elevated_input(AgentOff{}), "");
}

TEST(ParseAgentChange, ReadsBackEveryWordAndRefusesTheRest) {
  const proto::Subnet lan = network("192.168.1.0/24");
  struct Case {
    std::string word;
    std::optional<std::string> ticket;
    std::optional<proto::Subnet> subnet;
    std::optional<AgentChange> expected;
  };
  const Case cases[] = {
      {"on", std::nullopt, std::nullopt, AgentOn{}},
      {"on", "qvj-a", lan, AgentOn{"qvj-a"}},
      // A ticket or a network where the change takes none is ignored.
      {"off", "qvj-a", lan, AgentOff{}},
      {"exit-offer", "qvj-a", lan, AgentExit{true}},
      {"exit-withdraw", std::nullopt, std::nullopt, AgentExit{false}},
      {"offer", "qvj-a", lan, AgentOffer{lan}},
      {"withdraw", std::nullopt, lan, AgentWithdraw{lan}},
      {"offer", std::nullopt, std::nullopt, std::nullopt},
      {"withdraw", std::nullopt, std::nullopt, std::nullopt},
      {"On", std::nullopt, std::nullopt, std::nullopt},
      {"ON", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<AgentChange> parsed = parse_agent_change(c.word, c.ticket, c.subnet);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.word;
      EXPECT_EQ(*parsed, *c.expected) << c.word;
    } else {
      ASSERT_FALSE(parsed) << c.word;
      EXPECT_EQ(parsed.error().message(),
                "expected on, off, exit-offer, exit-withdraw, or a network to offer or withdraw");
    }
  }
}

} // namespace
} // namespace quorvel::desktop
