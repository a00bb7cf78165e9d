/*
 * Checks the readers that turn typed text into a DNS server or into the target of a record. Each
 * reader gives one value or a refusal that says what is wrong with the text, and neither looks
 * anything up: a server has to carry its IP address. Servers are also printed and read back, which
 * ties the reader to the text form in `proto`.
 */
#include "quorvel/mesh/dns/dns_text.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/dns_settings.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::DnsServer;
using proto::DnsTarget;
using testing::expect_refusal;

proto::SocketAddress at(std::string_view address, std::uint16_t port) {
  return {proto::IpAddress::parse(address).value(), port};
}

TEST(DnsServerText, ReadsEachKindWithItsUsualPort) {
  struct Case {
    std::string text;
    std::optional<DnsServer> want;
    std::string refusal;
  };
  // The last "@" parts host and path from the address. Without a path https gets "/dns-query",
  // while a lone "/" is kept as the path. An IPv6 address may stand bare, but the case with a port
  // has it in brackets, as in [2001:db8::1]:8443. Port 0 is refused with the same words as a
  // loopback address, and the message leaves the port out.
  const std::vector<Case> cases = {
      {" 192.0.2.1 ", DnsServer{DnsServer::Plain{at("192.0.2.1", 53)}}, ""},
      {"192.0.2.1:5353", DnsServer{DnsServer::Plain{at("192.0.2.1", 5353)}}, ""},
      {"[2001:db8::1]", DnsServer{DnsServer::Plain{at("2001:db8::1", 53)}}, ""},
      {"2001:db8::1", DnsServer{DnsServer::Plain{at("2001:db8::1", 53)}}, ""},
      {"tls://DNS.Example.@192.0.2.1",
       DnsServer{DnsServer::Tls{"dns.example", at("192.0.2.1", 853)}}, ""},
      {"https://dns.example@192.0.2.1",
       DnsServer{DnsServer::Https{"dns.example", "/dns-query", at("192.0.2.1", 443)}}, ""},
      {"https://dns.example/@192.0.2.1",
       DnsServer{DnsServer::Https{"dns.example", "/", at("192.0.2.1", 443)}}, ""},
      {"https://dns.example/q@[2001:db8::1]:8443",
       DnsServer{DnsServer::Https{"dns.example", "/q", at("2001:db8::1", 8443)}}, ""},
      // The last "@" splits, so the first one lands in the path.
      {"https://dns.example/a@b@192.0.2.1", std::nullopt, "/a@b is not a path of a web address"},
      {"tls://dns.example", std::nullopt,
       "add the server's IP address at the end, like tls://dns.example@192.0.2.1"},
      {"tls://dns.example@nowhere", std::nullopt, "nowhere is not the IP address of a server"},
      {"ftp://dns.example@192.0.2.1", std::nullopt,
       "a server is an IP address, or starts with tls:// or https://"},
      // Schemes are matched in lower case only.
      {"TLS://dns.example@192.0.2.1", std::nullopt,
       "a server is an IP address, or starts with tls:// or https://"},
      {"dns.example", std::nullopt, "dns.example is not the IP address of a server"},
      {"127.0.0.1", std::nullopt,
       "127.0.0.1 cannot be a server: it stands for this computer or for nobody"},
      {"192.0.2.1:0", std::nullopt,
       "192.0.2.1 cannot be a server: it stands for this computer or for nobody"},
      {"tls://bad_host-@192.0.2.1", std::nullopt, "bad_host- is not a domain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = parse_dns_server_list(c.text);
    if (c.want) {
      ASSERT_TRUE(server) << server.error().message();
      EXPECT_EQ(*server, *c.want);
    } else {
      expect_refusal(server, c.refusal);
      // Every refusal here is of this kind, so a caller can tell bad text from other failures
      // without reading the message.
      EXPECT_TRUE(server.error().is(base::ErrorKind::InvalidInput));
    }
  }
}

// The printed text itself is not compared; what counts is that reading it gives an equal server.
// Usual and other ports, both address families and both kinds of path are covered, since a part
// lost in printing would come back as a default.
TEST(DnsServerText, ReadsBackWhatItsTextFormPrints) {
  const std::vector<DnsServer> servers = {
      {DnsServer::Plain{at("192.0.2.1", 53)}},
      {DnsServer::Plain{at("2001:db8::1", 5353)}},
      {DnsServer::Tls{"dns.example", at("192.0.2.1", 853)}},
      {DnsServer::Tls{"dns.example", at("2001:db8::1", 8853)}},
      {DnsServer::Https{"dns.example", "/dns-query", at("192.0.2.1", 443)}},
      {DnsServer::Https{"dns.example", "/q", at("192.0.2.1", 8443)}},
  };
  for (const DnsServer& server : servers) {
    const std::string text = proto::format_dns_server(server);
    SCOPED_TRACE(text);
    auto read = parse_dns_server_list(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, server);
  }
}

TEST(DnsTargetText, ReadsAddressesMachinesAndHostsBehindThem) {
  struct Case {
    std::string text;
    std::optional<DnsTarget> want;
    std::string refusal;
  };
  // A name without dots is a machine, and one with dots needs a machine to look it up. The text
  // puts the host first, the `Behind` value the machine: "Wiki.Example. via NAS." becomes nas,
  // then wiki.example. The machine must be a single label, so nas.example is refused after "via".
  // The blanks around "via" are part of the separator, which is why "wikivianas" stays one name.
  const std::vector<Case> cases = {
      {" 192.0.2.7 ", DnsTarget{DnsTarget::Address{proto::IpAddress::parse("192.0.2.7").value()}},
       ""},
      {"2001:db8::7", DnsTarget{DnsTarget::Address{proto::IpAddress::parse("2001:db8::7").value()}},
       ""},
      {"NAS", DnsTarget{DnsTarget::Machine{"nas"}}, ""},
      {"Wiki.Example. via NAS.", DnsTarget{DnsTarget::Behind{"nas", "wiki.example"}}, ""},
      // An address with a port or a prefix is no address, and no name either.
      {"192.0.2.7:80", std::nullopt,
       "192.0.2.7:80 is neither an IP address nor the name of a machine"},
      {"10.0.0.0/8", std::nullopt, "10.0.0.0/8 is neither an IP address nor the name of a machine"},
      {"Wiki.Example", std::nullopt,
       "wiki.example is a name outside of the network: add the machine that looks it up, like "
       "\"wiki.example via mini\""},
      {"wiki via nas.example", std::nullopt, "nas.example is not the name of a machine"},
      // The machine part is read first.
      {"bad_host- via bad_machine-", std::nullopt, "bad_machine- is not a domain name"},
      {"bad_host- via nas", std::nullopt, "bad_host- is not a domain name"},
      // Only the first " via " splits.
      {"a via b via c", std::nullopt, "b via c is not a domain name"},
      {"wikivianas", DnsTarget{DnsTarget::Machine{"wikivianas"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = parse_dns_server_via(c.text);
    // A case either has a value to compare or a refusal to expect, and `want` decides which.
    if (c.want) {
      ASSERT_TRUE(target) << target.error().message();
      EXPECT_EQ(*target, *c.want);
    } else {
      expect_refusal(target, c.refusal);
    }
  }
}

} // namespace
} // namespace quorvel::mesh
