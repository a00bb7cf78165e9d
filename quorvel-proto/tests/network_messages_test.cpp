/*
 * Pins the byte layout of the port rule, subnet and exit messages, and the names given to requests
 * that cannot be decoded. Each message is paired with hand-written hex, and the shared checks run
 * it both ways and on every shortened form. Kinds are numbered by position within their own
 * message type, so the same first byte means different things to different types.
 */
#include "quorvel/proto/network_messages.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::check_wire_cases;
using testing::counting_id;
using testing::counting_id_hex;
using testing::hex;

Subnet ten_slash_8() {
  return {Ipv4Address{{10, 0, 0, 0}}, 8};
}
// The braces zero all 16 octets, so setting the first one gives fd00::, with no bits set beyond
// the /8.
Subnet fd00_slash_8() {
  Ipv6Address address{};
  address.octets[0] = 0xfd;
  return {address, 8};
}

// Selectors start with their own index: 00 any, 01 device, 02 tag, 04 user. Ports are pairs of
// varints, first and last, so port 22 alone is 16 16, and 80 to 443 is 50 bb03 (443 is 3 * 128 +
// 59).
TEST(NetworkRequest, KindsHaveTheirWireForms) {
  check_wire_cases<NetworkRequest>({
      {"watch", {NetworkRequest::Watch{}}, "00"},
      {"list port rules", {NetworkRequest::ListPortRules{}}, "01"},
      // No ports: the two selectors, then the single byte 0.
      {"add a rule without ports",
       {NetworkRequest::AddPortRule{{{Selector::Any{}}, {Selector::Tag{"web"}}, {}}}},
       "02 00 0203776562 00"},
      {"add a rule with ports",
       {NetworkRequest::AddPortRule{
           {{Selector::User{"a"}}, {Selector::Device{"nas"}}, {{22, 22}, {80, 443}}}}},
       "02 040161 01036e6173 02 1616 50bb03"},
      {"remove a port rule", {NetworkRequest::RemovePortRule{300}}, "03 ac02"},
      {"watch the map", {NetworkRequest::WatchMap{true}}, "04 01"},
  });
}

TEST(PortRulesReply, KindsHaveTheirWireForms) {
  const PortRule rule{7, {{Selector::Any{}}, {Selector::Any{}}, {{1, 65535}}}};
  // Id 7, two "any" selectors, then one range from 1 to 65535, whose end takes three varint bytes.
  // The list reply puts a count before the rule; the added and removed replies do not.
  const std::string rule_hex = "07 00 00 01 01ffff03";
  check_wire_cases<PortRulesReply>({
      {"rules", {PortRulesReply::PortRules{{rule}}}, "00 01 " + rule_hex},
      {"added", {PortRulesReply::PortRuleAdded{rule}}, "01 " + rule_hex},
      {"removed", {PortRulesReply::PortRuleRemoved{rule}}, "02 " + rule_hex},
      {"refused", {PortRulesReply::Refused{{ControlErrorCode::Busy, "x"}}}, "03 09 0178"},
  });
}

// A subnet is a family byte (00 for IPv4, 01 for IPv6), the raw 4 or 16 octets, and the prefix
// length. The octets have no length of their own because the family fixes it.
TEST(SubnetRequest, KindsHaveTheirWireForms) {
  check_wire_cases<SubnetRequest>({
      {"offer",
       {SubnetRequest::Offer{{ten_slash_8(), fd00_slash_8()}}},
       "00 02 00 0a000000 08 01 fd000000000000000000000000000000 08"},
      {"watch", {SubnetRequest::Watch{}}, "01"},
      {"refuse",
       {SubnetRequest::Refuse{counting_id(), ten_slash_8()}},
       "02 " + counting_id_hex() + " 00 0a000000 08"},
      {"offer to be an exit", {SubnetRequest::OfferExit{true}}, "03 01"},
      {"watch exits", {SubnetRequest::WatchExits{}}, "04"},
      {"refuse an exit", {SubnetRequest::RefuseExit{counting_id()}}, "05 " + counting_id_hex()},
  });
}

// An offered reply lists bare subnets, while each entry of the offers reply starts with a device
// id and ends with a time-like varint and a flag: 1000 is e807 and false is 00.
TEST(SubnetReply, KindsHaveTheirWireForms) {
  check_wire_cases<SubnetReply>({
      {"offered", {SubnetReply::Offered{{ten_slash_8()}}}, "00 01 00 0a000000 08"},
      {"offers",
       {SubnetReply::Offers{{{counting_id(), {Ipv4Address{{192, 168, 1, 0}}, 24}, 1000, false}}}},
       "01 01 " + counting_id_hex() + " 00 c0a80100 18 e807 00"},
      {"done", {SubnetReply::Done{}}, "02"},
      {"refused", {SubnetReply::Refused{{ControlErrorCode::Forbidden, "x"}}}, "03 02 0178"},
      {"exit offered", {SubnetReply::ExitOffered{false}}, "04 00"},
      {"exits",
       {SubnetReply::Exits{{{counting_id(), 5, true}}}},
       "05 01 " + counting_id_hex() + " 05 01"},
  });
}

// Each index is the first one past the last kind of its type. When a kind is added, its line here
// has to move up.
TEST(NetworkMessages, IndexesBeyondTheirKindsFail) {
  EXPECT_FALSE(decode<NetworkRequest>(hex("05")));
  EXPECT_FALSE(decode<PortRulesReply>(hex("04")));
  EXPECT_FALSE(decode<SubnetRequest>(hex("06")));
  EXPECT_FALSE(decode<SubnetReply>(hex("06")));
  // An address family beyond IPv6.
  EXPECT_FALSE(decode<SubnetReply>(hex("00 01 02 0a000000 08")));
}

TEST(NetworkMessages, UnreadableRequestsAreNamedFromTheirFirstByte) {
  struct Case {
    std::string name;
    std::string body;
    std::string network;
    std::string subnet;
  };
  // Both functions get the same body and look it up in their own list, so 05 is unknown to one and
  // RefuseExit to the other. The payload plays no part: 04 is still named although its flag is
  // absent. Only an empty body leaves no byte to go by.
  const std::vector<Case> cases = {
      {"the first kind", "00", "Watch", "Offer"},
      {"a known kind with a broken payload", "02 ff", "AddPortRule", "Refuse"},
      {"the last network kind", "04", "WatchMap", "WatchExits"},
      {"the last subnet kind", "05", "#5 (unknown to this version)", "RefuseExit"},
      {"beyond both", "06", "#6 (unknown to this version)", "#6 (unknown to this version)"},
      {"nothing", "", "unreadable", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_unreadable_network_request(hex(c.body)), c.network);
    EXPECT_EQ(name_unreadable_subnet_request(hex(c.body)), c.subnet);
  }
}

} // namespace
} // namespace quorvel::proto
