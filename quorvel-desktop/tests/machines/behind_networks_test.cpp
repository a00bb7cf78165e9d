/*
 * Checks how approved networks and the machines' offers are merged into one list: the approved
 * ones first and sorted, then the remaining offers in the order in which they came. An offer that
 * matches an approved entry in both machine and network adds no item but marks that entry as still
 * offered. The title of an offer is tested on its own.
 */
#include "quorvel/desktop/machines/behind_networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::behind_networks_test {
namespace {

// Sets the first byte and leaves the rest zero, so different arguments give different machines.
proto::EndpointId machine(std::uint8_t byte) {
  return proto::EndpointId(proto::EndpointId::Array{byte});
}

proto::Subnet network(std::string_view address, std::uint8_t length) {
  // value() takes for granted that the address parses, so pass only well-formed ones.
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

std::vector<std::string> networks_of(const std::vector<BehindNetworkItem>& items) {
  std::vector<std::string> texts;
  for (const BehindNetworkItem& item : items) {
    texts.push_back(item.network.address.to_string() + "/" + std::to_string(item.network.length));
  }
  return texts;
}

TEST(BehindNetworks, ApprovedNetworksSortByVersionAddressAndPrefixStably) {
  const std::vector<ApprovedNetwork> approved{
      {machine(1), network("fd00::", 8)},       {machine(1), network("10.0.0.0", 16)},
      {machine(2), network("192.168.1.0", 24)}, {machine(3), network("10.0.0.0", 8)},
      {machine(4), network("10.0.0.0", 16)},    {machine(5), network("9.255.0.0", 16)},
  };
  const std::vector<BehindNetworkItem> items = list_behind_networks(approved, {});
  EXPECT_EQ(networks_of(items),
            (std::vector<std::string>{"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "10.0.0.0/16",
                                      "192.168.1.0/24", "fd00::/8"}));
  // The two entries of 10.0.0.0/16 keep their order, and the later one counts the earlier.
  EXPECT_EQ(items[2].machine, machine(1));
  EXPECT_EQ(items[2].earlier_same_network, 0u);
  EXPECT_EQ(items[3].machine, machine(4));
  EXPECT_EQ(items[3].earlier_same_network, 1u);
}

TEST(BehindNetworks, OffersNotApprovedFollowInTheirOrderWaitingOrRefused) {
  const std::vector<ApprovedNetwork> approved{{machine(1), network("10.1.0.0", 16)}};
  const std::vector<proto::SubnetOffer> offered{
      {machine(2), network("10.9.0.0", 16), 5, false},
      // The same network, approved for the same machine: no second item, and it is still
      // offered.
      {machine(1), network("10.1.0.0", 16), 6, false},
      // The same network from another machine is an offer of its own.
      {machine(3), network("10.1.0.0", 16), 7, true},
  };
  const std::vector<BehindNetworkItem> items = list_behind_networks(approved, offered);
  // One approved network and three offers, less the offer that is already approved, make three
  // items.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].state, BehindNetworkState::Approved);
  EXPECT_TRUE(items[0].still_offered);
  EXPECT_EQ(items[1].state, BehindNetworkState::Waiting);
  EXPECT_EQ(items[1].machine, machine(2));
  EXPECT_EQ(items[2].state, BehindNetworkState::Refused);
  EXPECT_EQ(items[2].machine, machine(3));

  // No longer offered by its machine.
  EXPECT_FALSE(list_behind_networks(approved, {})[0].still_offered);
}

TEST(BehindNetworks, TheOfferTitleNamesTheMachineAndTheNetworkWithItsPrefix) {
  EXPECT_EQ(network_offer_title("router", network("192.168.8.0", 24)),
            "router offers 192.168.8.0/24");
  // The prefix is written even for a single address, where /32 covers nothing else.
  EXPECT_EQ(network_offer_title("gw", network("10.0.0.1", 32)), "gw offers 10.0.0.1/32");
}

} // namespace
} // namespace quorvel::desktop::behind_networks_test
