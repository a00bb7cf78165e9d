/*
 * Checks how IP addresses are read, written, classified and ordered. Accepted texts are parsed and
 * written back in their short form, and refused ones must give InvalidInput. The remaining tests
 * build addresses by parsing or from the family's special values and look at single properties.
 */
#include "quorvel/base/ip_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvel::base {
namespace {

TEST(IpAddress, ReadsEitherFamilyAndWritesTheShortForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> written; // nothing: refused; empty: same as text
    // Refused rows leave this at its default, as the loop moves on before looking at it.
    IpFamily family = IpFamily::V4;
  };
  const Case cases[] = {
      {"192.0.2.1", "", IpFamily::V4},
      {"0.0.0.0", "", IpFamily::V4},
      {"2001:DB8:0:0::1", "2001:db8::1", IpFamily::V6},
      {"::", "", IpFamily::V6},
      {"::ffff:192.0.2.1", "", IpFamily::V6},
      {"fe80::1%3", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"192.0.2.1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  // Only a bare address is accepted: a zone, a port, brackets or a host name makes the text
  // invalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IpAddress> address = IpAddress::parse(c.text);
    ASSERT_EQ(address.has_value(), c.written.has_value());
    if (!address) {
      EXPECT_TRUE(address.error().is(ErrorKind::InvalidInput));
      continue;
    }
    EXPECT_EQ(address->family(), c.family);
    EXPECT_EQ(address->to_string(), c.written->empty() ? c.text : *c.written);
    EXPECT_EQ(address->octets().size(), c.family == IpFamily::V4 ? 4u : 16u);
  }
}

TEST(IpAddress, KnowsUnspecifiedLoopbackAndMappedAddresses) {
  for (IpFamily family : {IpFamily::V4, IpFamily::V6}) {
    EXPECT_TRUE(IpAddress::unspecified(family).is_unspecified());
    EXPECT_TRUE(IpAddress::loopback(family).is_loopback());
    EXPECT_FALSE(IpAddress::loopback(family).is_unspecified());
  }
  EXPECT_EQ(IpAddress::loopback(IpFamily::V6).to_string(), "::1");
  EXPECT_TRUE(IpAddress::parse("127.200.0.1")->is_loopback());
  EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
  EXPECT_EQ(IpAddress::parse("::ffff:8.8.8.8")->unmapped(), IpAddress(Ipv4Address{{8, 8, 8, 8}}));
  // Without the ffff group before the last four bytes this is no mapped address, so it stays IPv6.
  EXPECT_EQ(IpAddress::parse("::8.8.8.8")->unmapped().family(), IpFamily::V6);
}

TEST(IpAddress, OrdersIpv4BeforeIpv6AndEachByItsBytes) {
  std::vector<IpAddress> addresses = {*IpAddress::parse("::1"), *IpAddress::parse("10.0.0.2"),
                                      *IpAddress::parse("::"), *IpAddress::parse("9.0.0.1")};
  std::sort(addresses.begin(), addresses.end());
  std::vector<std::string> texts;
  for (const IpAddress& address : addresses) {
    texts.push_back(address.to_string());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"9.0.0.1", "10.0.0.2", "::", "::1"}));
}

} // namespace
} // namespace quorvel::base
