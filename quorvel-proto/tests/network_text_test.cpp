/*
 * Checks how typed text and address-length pairs become networks, and which networks a device may
 * offer. Reading and making share the same limits: IPv4 lengths from 8 to 32 and IPv6 lengths from
 * 32 to 128, with no bits set beyond the length. The offer check then refuses networks that
 * overlap the network's own ranges. Error texts are compared word for word, so rewording a message
 * means changing its row here.
 */
#include "quorvel/proto/network_text.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

TEST(NetworkText, ReadsNetworksAndSaysWhatWasMeant) {
  struct Case {
    const char* text;
    // Holds either the network as it is printed back or the exact error message, so one table
    // covers both outcomes.
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"fd00:1::/32", "fd00:1::/32"},
      {"10.1.2.3/24", std::unexpected("10.1.2.3/24 is not a network; did you mean 10.1.2.0/24?")},
      {"10.0.0.0/4", std::unexpected("/4 is too much at once; the largest is /8")},
      {"10.0.0.0/33", std::unexpected("/33 is not possible; the longest is /32")},
      {"fd00::/16", std::unexpected("/16 is too much at once; the largest is /32")},
      {"nas/24",
       std::unexpected("nas/24 is not a network; write it as 192.168.1.0/24, or as one address")},
      {"10.0.0.0/x", std::unexpected("10.0.0.0/x is not a network; its length is a number, as in "
                                     "192.168.1.0/24")},
      {"  10.1.2.0/24 \t", "10.1.2.0/24"},
      {"10.1.2.0/024", "10.1.2.0/24"},
      {"10.1.2.3/32", "10.1.2.3"},
      {"fd00::1", "fd00::1"},
      {"fd00::1/128", "fd00::1"},
      {"10.0.0.0/7", std::unexpected("/7 is too much at once; the largest is /8")},
      {"fd00::/31", std::unexpected("/31 is too much at once; the largest is /32")},
      {"fd00::/129", std::unexpected("/129 is not possible; the longest is /128")},
      {" 10.0.0.0/+24", std::unexpected("10.0.0.0/+24 is not a network; its length is a number, as "
                                        "in 192.168.1.0/24")},
      {"10.0.0.0/ 24", std::unexpected("10.0.0.0/ 24 is not a network; its length is a number, as "
                                       "in 192.168.1.0/24")},
      {"10.0.0.0/300", std::unexpected("10.0.0.0/300 is not a network; its length is a number, as "
                                       "in 192.168.1.0/24")},
      {"10.0.0.0/255", std::unexpected("/255 is not possible; the longest is /32")},
      {"10.0.0.0/", std::unexpected("10.0.0.0/ is not a network; its length is a number, as in "
                                    "192.168.1.0/24")},
      {"10.0.0.1:80", std::unexpected("10.0.0.1:80 is not a network; write it as 192.168.1.0/24, "
                                      "or as one address")},
      {"10.0.0.0/99999999999999999999",
       std::unexpected("10.0.0.0/99999999999999999999 is not a network; its length is a number, "
                       "as in 192.168.1.0/24")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto subnet = parse_network_text(c.text);
    using Outcome = std::expected<std::string, std::string>;
    // Folds success and failure into one value, so a wrong outcome prints what came back instead.
    // The explicit Outcome on the first arm gives the conditional a type that the unexpected arm
    // can convert to.
    const Outcome got =
        subnet ? Outcome(to_string(*subnet)) : std::unexpected(subnet.error().message());
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetworkText, MakesNetworksWithTheLimitsOfTypedOnes) {
  // Parses either family, whatever its name suggests; the IPv6 rows go through it too.
  const auto v4 = [](const char* text) {
    return IpAddress::parse(text).value();
  };
  struct Case {
    const char* address;
    unsigned length;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"10.1.2.0", 24, "10.1.2.0/24"},
      {"10.1.2.3", 32, "10.1.2.3"},
      {"2001:db8::", 48, "2001:db8::/48"},
      {"10.1.2.3", 24, std::unexpected("10.1.2.3/24 is not a network; did you mean 10.1.2.0/24?")},
      {"10.0.0.0", 7, std::unexpected("/7 is too much at once; the largest is /8")},
      {"10.0.0.0", 33, std::unexpected("/33 is not possible; the longest is /32")},
      {"2001:db8::1", 64,
       std::unexpected("2001:db8::1/64 is not a network; did you mean 2001:db8::/64?")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto network = make_ip_network(v4(c.address), c.length);
    using Outcome = std::expected<std::string, std::string>;
    const Outcome got =
        network ? Outcome(to_string(*network)) : std::unexpected(network.error().message());
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetworkText, AnOfferMayNotHoldOrLieInTheNetworksOwnRanges) {
  // The network's own ranges: 10.64.16.0/20 and fd7a:115c:a1e0::/48.
  const Ipv4Address own_v4 = *IpAddress::parse("10.64.16.0").value().v4();
  // Only the base addresses are passed on; the lengths 20 and 48 are not arguments, so the rows
  // below depend on the function applying them itself.
  const Ipv6Address own_v6 = *IpAddress::parse("fd7a:115c:a1e0::").value().v6();
  struct Case {
    const char* network;
    bool usable;
  };
  const Case cases[] = {
      {"10.64.16.0/20", false},  {"10.64.0.0/16", false},          {"10.64.20.0/24", false},
      {"10.64.32.0/24", true},   {"10.64.15.0/24", true},          {"10.0.0.0/8", false},
      {"192.168.1.0/24", true},  {"127.0.0.0/8", false},           {"fd7a:115c:a1e0::/48", false},
      {"fd7a:115c::/32", false}, {"fd7a:115c:a1e0:5::/64", false}, {"fd7a:115c:a1e1::/64", true},
      {"fd00:1::/32", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    // Each row has to be a network the parser accepts, so a false result comes from the offer
    // check and not from the length limits.
    const Subnet network = parse_network_text(c.network).value();
    EXPECT_EQ(offer_network_is_usable(network, own_v4, own_v6), c.usable);
  }
}

} // namespace
} // namespace quorvel::proto
