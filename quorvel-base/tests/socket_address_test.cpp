/*
 * Checks SocketAddress::parse against tables of accepted and refused texts for IPv4 and bracketed
 * IPv6 addresses with a port. Accepted text is also written back with to_string, which gives one
 * normal form, so `080` comes out as `80`. Refused text must give an InvalidInput error.
 */
#include "quorvel/base/socket_address.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(SocketAddress, ReadsAndWritesTheTextForms) {
  struct Case {
    std::string_view text;
    std::string_view written; // empty: same as text
    std::uint16_t port;
    // Rows that leave it out expect 0, as for an address without a zone. `%3` gives 3, while `%0`
    // gives 0 and is not written back.
    std::uint32_t scope_id = 0;
  };
  const Case cases[] = {
      {"192.0.2.1:443", "", 443},
      {"0.0.0.0:0", "", 0},
      {"10.0.0.5:080", "10.0.0.5:80", 80},
      {"[2001:db8::1]:65535", "", 65535},
      {"[::]:7842", "", 7842},
      {"[2001:DB8:0::1]:1", "[2001:db8::1]:1", 1},
      {"[fe80::1%3]:9", "", 9, 3},
      {"[fe80::1%0]:9", "[fe80::1]:9", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<SocketAddress> address = SocketAddress::parse(c.text);
    ASSERT_TRUE(address) << address.error().chain_text();
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->scope_id, c.scope_id);
    EXPECT_EQ(address->to_string(), c.written.empty() ? c.text : c.written);
  }
}

TEST(SocketAddress, RefusesMalformedText) {
  for (std::string_view text :
       {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:+80",
        "192.0.2.1:000080", "1.2.3.4:1x", "2001:db8::1:443", "[2001:db8::1]", "[2001:db8::1]443",
        "[192.0.2.1]:443", "[fe80::1%eth0]:9", "[fe80::1%]:9", "example.com:443", "256.0.0.1:1"}) {
    SCOPED_TRACE(text);
    Result<SocketAddress> address = SocketAddress::parse(text);
    ASSERT_FALSE(address);
    EXPECT_TRUE(address.error().is(ErrorKind::InvalidInput));
  }
}

} // namespace
} // namespace quorvel::base
