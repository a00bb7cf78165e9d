/*
 * Checks how address lists become printable text and how transport addresses are sorted into relay
 * and direct texts.
 */
#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/base/socket_address.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

TEST(JoinAgentListText, NamesRelaysWithoutTheirKeys) {
  // Blanks around an entry go, and so does everything from the "#" on, which keeps the key out of
  // the output.
  EXPECT_EQ(join_agent_list_text({"  https://relay.example/#secret-key  "}),
            "https://relay.example/");
  EXPECT_EQ(join_agent_list_text({"first", "second"}), "first, second");
  EXPECT_EQ(join_agent_list_text({}), "");
}

TEST(DeviceAddrsTexts, SplitsRelaysFromDirectAddresses) {
  transport::TransportAddresses addresses{
      transport::RelayUrl::parse("https://relay.example/").value(),
      base::SocketAddress::parse("192.0.2.1:7842").value(),
      base::SocketAddress::parse("[2001:db8::1]:443").value(),
      transport::CustomAddress{7, {1, 2}},
  };
  proto::DeviceAddrs texts = device_addrs_texts(addresses);
  EXPECT_EQ(texts.relays, std::vector<std::string>{"https://relay.example/"});
  // The custom address appears in neither list, and the IPv6 text keeps the brackets that set off
  // its port.
  EXPECT_EQ(texts.direct, (std::vector<std::string>{"192.0.2.1:7842", "[2001:db8::1]:443"}));
}

} // namespace
} // namespace quorvel::agent
