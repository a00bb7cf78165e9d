#include "quorvel/desktop/subnets/subnet_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::subnet_rows_test {
namespace {

proto::EndpointId machine(std::uint8_t byte) {
  return proto::EndpointId(proto::EndpointId::Array{byte});
}

proto::Subnet network(std::string_view address, std::uint8_t length) {
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

std::vector<std::string> networks_of(const std::vector<SubnetRow>& items) {
  std::vector<std::string> texts;
  for (const SubnetRow& item : items) {
    texts.push_back(item.network.address.to_string() + "/" + std::to_string(item.network.length));
  }
  return texts;
}

TEST(BehindNetworks, ApprovedNetworksSortByVersionAddressAndPrefixStably) {
  const std::vector<mesh::Approval> approved{
      {1, machine(1), network("fd00::", 8)},       {2, machine(1), network("10.0.0.0", 16)},
      {3, machine(2), network("192.168.1.0", 24)}, {4, machine(3), network("10.0.0.0", 8)},
      {5, machine(4), network("10.0.0.0", 16)},    {6, machine(5), network("9.255.0.0", 16)},
  };
  const std::vector<SubnetRow> items = list_behind_networks(approved, {});
  EXPECT_EQ(networks_of(items),
            (std::vector<std::string>{"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "10.0.0.0/16",
                                      "192.168.1.0/24", "fd00::/8"}));
  // The two entries of 10.0.0.0/16 keep their order, and the later one counts the earlier.
  EXPECT_EQ(items[2].machine, machine(1));
  EXPECT_EQ(items[2].earlier_approvals, 0u);
  EXPECT_EQ(items[3].machine, machine(4));
  EXPECT_EQ(items[3].earlier_approvals, 1u);
  EXPECT_EQ(items[3].approval_number, 5u);
}

TEST(BehindNetworks, OffersNotApprovedFollowInTheirOrderWaitingOrRefused) {
  const std::vector<mesh::Approval> approved{{1, machine(1), network("10.1.0.0", 16)}};
  const std::vector<proto::SubnetOffer> offered{
      {machine(2), network("10.9.0.0", 16), 5, false},
      // The same network, approved for the same machine: no second item, and it is still
      // offered.
      {machine(1), network("10.1.0.0", 16), 6, false},
      // The same network from another machine is an offer of its own.
      {machine(3), network("10.1.0.0", 16), 7, true},
  };
  const std::vector<SubnetRow> items = list_behind_networks(approved, offered);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].state, SubnetRowState::Approved);
  EXPECT_TRUE(items[0].still_offered);
  EXPECT_EQ(items[1].state, SubnetRowState::Offered);
  EXPECT_EQ(items[1].machine, machine(2));
  EXPECT_EQ(items[2].state, SubnetRowState::Refused);
  EXPECT_EQ(items[2].machine, machine(3));

  // No longer offered by its machine.
  EXPECT_FALSE(list_behind_networks(approved, {})[0].still_offered);
}

TEST(BehindNetworks, TheOfferTitleNamesTheMachineAndTheNetworkWithItsPrefix) {
  EXPECT_EQ(network_offer_title("router", network("192.168.8.0", 24)),
            "router offers 192.168.8.0/24");
  EXPECT_EQ(network_offer_title("gw", network("10.0.0.1", 32)), "gw offers 10.0.0.1/32");
}

TEST(SubnetRows, TheSuggestionIsTheFirstPrivateSlash24OutsideDockerStyle172Networks) {
  struct Case {
    std::vector<std::string> addresses;
    std::string suggested; // empty: no suggestion
  };
  const std::vector<Case> cases = {
      {{"172.17.0.1", "192.168.10.20"}, "192.168.10.0/24"},
      {{"172.17.0.1"}, "172.17.0.0/24"},
      {{"172.20.1.5", "172.17.0.1"}, "172.17.0.0/24"},
      {{"8.8.8.8"}, ""},
      {{"2001:db8::1", "fe80::1", "fd00::5"}, ""},
      {{"::ffff:10.1.2.3"}, "10.1.2.0/24"},
      // In address order, whatever order the list gives.
      {{"192.168.1.4", "10.0.5.9"}, "10.0.5.0/24"},
      // Addresses with a port, as machines report their direct ways, count by their address.
      {{"192.168.7.2:41641", "203.0.113.9:41641"}, "192.168.7.0/24"},
      {{"not an address", "", "10.9.8.7"}, "10.9.8.0/24"},
      // Loopback and link-local addresses are special but may not be offered.
      {{"127.0.0.1", "169.254.3.4"}, ""},
      {{"127.0.0.1", "10.2.3.4"}, "10.2.3.0/24"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.empty() ? std::string("none") : c.addresses.front());
    const std::optional<proto::Subnet> suggested = suggest_network_for_machine(c.addresses);
    EXPECT_EQ(suggested ? proto::to_string(*suggested) : std::string(), c.suggested);
  }
}

SubnetRow approved_row(bool still_offered, std::size_t earlier) {
  return SubnetRow{SubnetRowState::Approved,  still_offered, 7, earlier, machine(1),
                   network("192.168.1.0", 24)};
}

TEST(SubnetRows, EachStateHasItsWordsDotAndButtons) {
  struct Case {
    std::string name;
    SubnetRow row;
    bool rules_signed;
    bool covered;
    std::string text;
    kit::Colour dot;
    std::vector<SubnetRowButton> buttons;
  };
  const SubnetRow offered{SubnetRowState::Offered, false, 0, 0, machine(1), network("10.0.0.0", 8)};
  const SubnetRow refused{SubnetRowState::Refused, false, 0, 0, machine(1), network("10.0.0.0", 8)};
  const std::vector<Case> cases = {
      {"offered, signed",
       offered,
       true,
       false,
       "Offered, and waits for an admin.",
       kit::AMBER,
       {{"Approve", SubnetDecision::Approve, 0}, {"Refuse", SubnetDecision::Refuse, 0}}},
      {"offered, unsigned",
       offered,
       false,
       false,
       "Offered. Approving it needs rules that admins sign.",
       kit::MUTED,
       {}},
      {"refused, signed",
       refused,
       true,
       false,
       "Refused by an admin.",
       kit::MUTED,
       {{"Approve", SubnetDecision::Approve, 0}}},
      {"refused, unsigned", refused, false, false, "Refused by an admin.", kit::MUTED, {}},
      {"withdrawn",
       approved_row(false, 0),
       true,
       true,
       "Approved, but the machine does not offer it any more.",
       kit::AMBER,
       {{"Take back", SubnetDecision::TakeBack, 7}}},
      {"no rule",
       approved_row(true, 0),
       true,
       false,
       "Approved. Nobody can use it until a rule allows something there.",
       kit::AMBER,
       {{"Take back", SubnetDecision::TakeBack, 7}}},
      {"tried first",
       approved_row(true, 0),
       true,
       true,
       "Approved.",
       kit::GREEN,
       {{"Take back", SubnetDecision::TakeBack, 7}}},
      {"second machine",
       approved_row(true, 1),
       true,
       true,
       "Approved, for when other machines with this network are away.",
       kit::GREEN,
       {{"Try it first", SubnetDecision::TryFirst, 7}, {"Take back", SubnetDecision::TakeBack, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubnetRowLook look = subnet_row_look(c.row, c.rules_signed, c.covered);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.dot, c.dot);
    EXPECT_EQ(subnet_row_buttons(c.row, c.rules_signed), c.buttons);
  }
}

TEST(SubnetRows, ARuleCoversARowWhenTheirNetworksOverlap) {
  struct Case {
    proto::Subnet rule;
    proto::Subnet row;
    bool covers;
  };
  const std::vector<Case> cases = {
      {network("192.168.0.0", 16), network("192.168.1.0", 24), true},
      {network("192.168.1.7", 32), network("192.168.1.0", 24), true},
      {network("192.168.2.0", 24), network("192.168.1.0", 24), false},
      {network("0.0.0.0", 0), network("10.1.0.0", 16), true},
      {network("::", 0), network("10.1.0.0", 16), false},
      {network("fd00::", 8), network("fd12::", 16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(proto::to_string(c.rule) + " over " + proto::to_string(c.row));
    const std::vector<mesh::SubnetRule> rules{
        {1, {proto::Selector{proto::Selector::Any{}}, c.rule, {{80, 80}}}}};
    EXPECT_EQ(rules_cover_network(rules, c.row), c.covers);
  }
  EXPECT_FALSE(rules_cover_network({}, network("10.1.0.0", 16)));
}

TEST(SubnetRows, APanelKeepsOnlyItsMachinesRowsInTheirOrder) {
  const std::vector<mesh::Approval> approved{{1, machine(2), network("10.2.0.0", 16)},
                                             {2, machine(1), network("10.1.0.0", 16)}};
  const std::vector<proto::SubnetOffer> offered{{machine(1), network("10.9.0.0", 16), 5, false},
                                                {machine(2), network("10.8.0.0", 16), 5, false}};
  const std::vector<SubnetRow> rows =
      rows_of_machine(list_behind_networks(approved, offered), machine(1));
  EXPECT_EQ(networks_of(rows), (std::vector<std::string>{"10.1.0.0/16", "10.9.0.0/16"}));
}

} // namespace
} // namespace quorvel::desktop::subnet_rows_test
