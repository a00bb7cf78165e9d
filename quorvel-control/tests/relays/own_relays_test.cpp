#include "quorvel/control/relays/own_relays.h"

#include "../network_fixture.h"

#include "quorvel/control/relays/relays.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::testing {
namespace {

TEST(RelayAddressKeyTest, SchemeHostPortAndPathNameOneRelayInAnyLetters) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com:443/"},
      {"HTTPS://Relay.Example.COM", "https://relay.example.com:443/"},
      {"https://relay.example.com.", "https://relay.example.com:443/"},
      {"https://relay.example.com:443/", "https://relay.example.com:443/"},
      {"  hTTps://RELAY.example.com.:443#secret  ", "https://relay.example.com:443/"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443/"},
      {"http://relay.example.com", "http://relay.example.com:80/"},
      {"HTTP://relay.example.com:80/", "http://relay.example.com:80/"},
      // Another path is another relay, and a path keeps its letters.
      {"https://relay.example.com/Relay", "https://relay.example.com:443/Relay"},
      {"https://[2001:DB8::1]:7000", "https://[2001:db8::1]:7000/"},
      {"https://127.0.0.1:3340", "https://127.0.0.1:3340/"},
      {"wss://relay.example.com", std::nullopt},
      {"quic://relay.example.com:9000", std::nullopt},
      {"relay.example.com", std::nullopt},
      {"mailto:relay@example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_address_key(c.text), c.key) << c.text;
  }
}

class OwnRelaysTest : public NetworkStoreTest {
protected:
  std::vector<std::vector<std::string>> own(std::vector<std::string> defaults = {}) {
    auto listed = list_network_own_relays(store_, defaults);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    return listed ? *listed : std::vector<std::vector<std::string>>{};
  }
};

TEST_F(OwnRelaysTest, NoNetworkWithRelaysOfItsOwnGivesNone) {
  EXPECT_TRUE(own().empty());
}

TEST_F(OwnRelaysTest, TheControlPlanesRelaysAndRepeatsAreLeftOut) {
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://relay.control.example"}));
  // "home" sorts after "office"'s text: the office's text of the shared relay stays.
  relays_of(OFFICE, "https://a.example#k1\r\n\n  HTTPS://RELAY.CONTROL.EXAMPLE:443#other  \n"
                    "https://a.example#k2\nnot a url\nhttps://shared.example#office");
  relays_of(HOME, "https://shared.example:443#home\nhttps://b.example:8443");
  const std::vector<std::vector<std::string>> expected = {
      {"https://a.example#k1"}, {"https://shared.example#office"}, {"https://b.example:8443"}};
  EXPECT_EQ(own(), expected);
}

TEST_F(OwnRelaysTest, WithoutRelaysOfItsOwnTheDefaultsAreTheControlPlanes) {
  relays_of(OFFICE, "https://default.example/#x\nhttps://own.example");
  const std::vector<std::vector<std::string>> expected = {{"https://own.example"}};
  EXPECT_EQ(own({"https://default.example"}), expected);
}

} // namespace
} // namespace quorvel::control::testing
