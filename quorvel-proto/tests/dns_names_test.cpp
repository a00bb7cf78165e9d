/*
 * Fixes how names, hosts, list addresses and DNS servers typed by people are brought into one
 * form, and the exact message when they are refused. Most tests are tables run through one
 * function: text cases end in expect_result, server cases compare the server or the message. For
 * servers the checks run in a fixed order, address, then host, then path, and some cases are wrong
 * twice to prove it. The last two tests compare the character rules of the two kinds of web path
 * and show how a server is written as text.
 */
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"

#include "dns_server_fixture.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {

using testing::at;
using testing::plain;
using testing::tls;

// A wanted result: the normal form, or the message when `ok` is false.
struct WantedName {
  // Decides how the text is read: as the wanted normal form when true, as the wanted error message
  // when false.
  bool ok;
  std::string text;
};
WantedName normal(std::string text) {
  return {true, std::move(text)};
}
WantedName refused(std::string text) {
  return {false, std::move(text)};
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only this helper,
// so the calling loop goes on to the next case.
void expect_result(const base::Result<std::string>& got, const WantedName& want) {
  if (want.ok) {
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, want.text);
  } else {
    // When a refusal was expected but a name came back, that name is printed to show what was
    // accepted.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), want.text);
  }
}

TEST(NormalizeDnsName, KeepsOneFormAndSaysWhatIsWrong) {
  struct Case {
    std::string_view name;
    std::string text;
    WantedName want;
  };
  // A label may have 63 bytes and a name 253: 61 + 3 * 63 letters and three dots make exactly 253,
  // and one more letter is refused. White space and all trailing dots go before the checks, but
  // the refusal quotes the text with only the white space removed, so "Bad..Name." keeps its
  // capitals and its dot. The message about xn-- differs: it shows the name with its ASCII letters
  // lower-cased and leaves Ü as typed.
  const Case cases[] = {
      {"capitals, trailing dots and spaces", "  Wiki.Example.COM.. ", normal("wiki.example.com")},
      {"unicode spaces are white space too", "\u00a0example.com\u2003", normal("example.com")},
      {"underscores are allowed", "_sip._tcp.example.com", normal("_sip._tcp.example.com")},
      {"a single label", "nas", normal("nas")},
      {"an empty label", "a..b", refused("a..b is not a domain name")},
      {"a leading dot leaves an empty label", ".example.com",
       refused(".example.com is not a domain name")},
      {"a label beginning with a dash", "-a.example", refused("-a.example is not a domain name")},
      {"a label ending with a dash", "a-.example", refused("a-.example is not a domain name")},
      {"another character", "a b.example", refused("a b.example is not a domain name")},
      {"an IPv4 address", " 192.0.2.1 ", refused("192.0.2.1 is not a domain name")},
      {"an IPv6 address", "2001:db8::1", refused("2001:db8::1 is not a domain name")},
      {"nothing", "   ", refused(" is not a domain name")},
      {"quoted as typed, only trimmed", " Bad..Name. ", refused("Bad..Name. is not a domain name")},
      {"outside ASCII, lower-cased ASCII only", "BÜcher.DE",
       refused("write bÜcher.de the way DNS does, starting with xn--")},
      {"a label of 63 bytes", std::string(63, 'a') + ".x", normal(std::string(63, 'a') + ".x")},
      {"a label of 64 bytes", std::string(64, 'a') + ".x",
       refused(std::string(64, 'a') + ".x is not a domain name")},
      {"a name of 253 bytes",
       std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       normal(std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
              std::string(63, 'd'))},
      {"a name of 254 bytes",
       std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       refused(std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
               "." + std::string(63, 'd') + " is not a domain name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(normalize_dns_name(c.text), c.want);
  }
}

TEST(ParseHostBehind, GivesOneFormOrSaysWhyTheHostIsRefused) {
  // One byte over the 63 that a label may have.
  const std::string long_label(64, 'a');
  struct Case {
    std::string_view name;
    std::string text;
    WantedName want;
  };
  const Case cases[] = {
      {"an address with blanks around it", " 10.0.0.5 ", normal("10.0.0.5")},
      {"an IPv6 address in brackets", "[[FE80::0001]]", normal("fe80::1")},
      {"a name with a final dot", "DB.Internal.", normal("db.internal")},
      {"a name ending like the private label", "myquorvel", normal("myquorvel")},
      {"three numbers", "1.2.3", refused("1.2.3 is neither a name nor an address")},
      {"a number too large", " [10.0.0.300] ",
       refused("10.0.0.300 is neither a name nor an address")},
      {"a leading zero", "010.0.0.1", refused("010.0.0.1 is neither a name nor an address")},
      {"a letter outside ASCII", "caf\u00e9.lan",
       refused("caf\u00e9.lan is neither a name nor an address")},
      {"a label too long", long_label + ".lan",
       refused(long_label + ".lan is neither a name nor an address")},
      {"nothing but brackets", " [] ", refused(" is neither a name nor an address")},
      {"a device of the network", "Web-1.Quorvel",
       refused("web-1.quorvel is a device of the network itself; use it directly, not behind a "
               "machine")},
      {"the private label itself", "quorvel.",
       refused("quorvel is a device of the network itself; use it directly, not behind a "
               "machine")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(parse_host_behind(c.text), c.want);
  }
}

TEST(DnsNameWithPrivateSuffix, CompletesOnlyNamesOfOneLabel) {
  // A single label gets the domain and then the private label: wiki and home give
  // wiki.home.quorvel. A name that already has a dot comes back unchanged, even though a domain is
  // given.
  EXPECT_EQ(dns_name_with_private_suffix("wiki", "home"), "wiki.home.quorvel");
  EXPECT_EQ(dns_name_with_private_suffix("wiki.example", "home"), "wiki.example");
}

TEST(NormalizeListAddress, GivesOneFormOfAnHttpsAddress) {
  // The prefix has 18 bytes, so this path has 495 and the whole address 513, one over the limit.
  // Dropping one x in the table gives the largest accepted length, 512.
  const std::string long_path(513 - std::string_view("https://a.example/").size(), 'x');
  struct Case {
    std::string_view name;
    std::string text;
    WantedName want;
  };
  // Only the host is lower-cased; the scheme must already be in lower case. The usual port
  // disappears when written as 443, but any other accepted port keeps its spelling, including the
  // leading zero of 08443. Ports must be plain digits from 1 to 65535. A missing path becomes a
  // slash, so the same host with and without it gives one form. Refusals quote the address as it
  // was typed.
  const Case cases[] = {
      {"host lower-cased", " https://Lists.Example.COM/block.txt ",
       normal("https://lists.example.com/block.txt")},
      {"no path gets a slash", "https://lists.example", normal("https://lists.example/")},
      {"port 443 is dropped", "https://lists.example:443/a", normal("https://lists.example/a")},
      {"another port is kept as written", "https://lists.example:08443/a",
       normal("https://lists.example:08443/a")},
      {"a path may hold # and @", "https://lists.example/a#b@c",
       normal("https://lists.example/a#b@c")},
      {"a host without a dot", "https://localhost/a",
       refused("https://localhost/a is not a web address that starts with https://")},
      {"plain http", "http://lists.example/a",
       refused("http://lists.example/a is not a web address that starts with https://")},
      {"a scheme in capitals", "HTTPS://lists.example/",
       refused("HTTPS://lists.example/ is not a web address that starts with https://")},
      {"port 0", "https://lists.example:0/",
       refused("https://lists.example:0/ is not a web address that starts with https://")},
      {"a port too large", "https://lists.example:65536/",
       refused("https://lists.example:65536/ is not a web address that starts with https://")},
      {"a signed port", "https://lists.example:+8443/",
       refused("https://lists.example:+8443/ is not a web address that starts with https://")},
      {"an empty port", "https://lists.example:/",
       refused("https://lists.example:/ is not a web address that starts with https://")},
      {"a bad host", "https://bad..example/",
       refused("https://bad..example/ is not a web address that starts with https://")},
      {"a quote in the path", "https://lists.example/a\"b",
       refused("https://lists.example/a\"b is not a web address that starts with https://")},
      {"an angle bracket in the path", "https://lists.example/<b>",
       refused("https://lists.example/<b> is not a web address that starts with https://")},
      {"a backslash in the path", "https://lists.example/a\\b",
       refused("https://lists.example/a\\b is not a web address that starts with https://")},
      {"512 bytes", "https://a.example/" + long_path.substr(1),
       normal("https://a.example/" + long_path.substr(1))},
      {"513 bytes", "https://a.example/" + long_path,
       refused("https://a.example/" + long_path +
               " is not a web address that starts with https://")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(normalize_list_address(c.text), c.want);
  }
}

// Builds an HTTPS server without any checks, so the tests can pass in bad hosts, paths and ports.
// The default of 443 is the port that format_dns_server leaves out for this kind.
DnsServer https(std::string host, std::string path, std::string_view ip, std::uint16_t port = 443) {
  return {DnsServer::Https{std::move(host), std::move(path), at(ip, port)}};
}

TEST(NormalizeDnsServer, RefusesAddressesOfThisComputerOrNobody) {
  struct Case {
    std::string_view name;
    DnsServer server;
    std::string refusal;
  };
  // Link-local IPv6 is fe80::/10, which reaches up to febf, so febf::1 is refused while fec0::1 is
  // accepted in the next test. An IPv4 address mapped into IPv6 is judged by the IPv4 address
  // inside it but quoted in its mapped form. Port 0 gets the same refusal as a bad address. The
  // last case also has a bad host and a bad path, and naming ::1 proves that the address is
  // checked first.
  const Case cases[] = {
      {"loopback", plain("127.0.0.1"), "127.0.0.1"},
      {"this network", plain("0.0.0.0"), "0.0.0.0"},
      {"link-local IPv4", plain("169.254.1.1"), "169.254.1.1"},
      {"multicast IPv4", plain("224.0.0.1"), "224.0.0.1"},
      {"reserved IPv4", plain("250.1.1.1"), "250.1.1.1"},
      {"IPv6 loopback", plain("::1"), "::1"},
      {"IPv6 unspecified", plain("::"), "::"},
      {"IPv6 link-local", plain("fe80::1"), "fe80::1"},
      {"the top of IPv6 link-local", plain("febf::1"), "febf::1"},
      {"IPv6 multicast", plain("ff02::1"), "ff02::1"},
      {"mapped loopback, shown as written", plain("::ffff:127.0.0.1"), "::ffff:127.0.0.1"},
      {"port 0", plain("192.0.2.1", 0), "192.0.2.1"},
      {"the address of a TLS server", tls("dns.example", "127.0.0.53"), "127.0.0.53"},
      {"the address comes before the host", https("bad..host", "x", "::1"), "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_dns_server(c.server);
    ASSERT_FALSE(got);
    // The message quotes the address alone, without port, host or path, for all three kinds of
    // server.
    EXPECT_EQ(got.error().message(),
              c.refusal + " cannot be a server: it stands for this computer or for nobody");
  }
}

TEST(NormalizeDnsServer, NormalisesHostsAndChecksPaths) {
  struct Case {
    std::string_view name;
    DnsServer server;
    // Holds either the normalised server or the text of the refusal, so one comparison in the loop
    // covers both outcomes.
    std::expected<DnsServer, std::string> want;
  };
  // Hosts follow the rules for DNS names, and a bad host's message is passed on unchanged. A path
  // has to start with a slash and may not be empty. The slash and 512 letters make 513 bytes,
  // which is too long. In the last case both host and path are wrong and the host is reported,
  // which together with the previous test gives the order address, host, path.
  const Case cases[] = {
      {"a plain server stays", plain("192.0.2.1"), plain("192.0.2.1")},
      {"a site-local IPv6 server stays", plain("fec0::1"), plain("fec0::1")},
      {"a TLS host in normal form", tls(" DNS.Example. ", "192.0.2.1"),
       tls("dns.example", "192.0.2.1")},
      {"the host's message passes", tls("bad..host", "192.0.2.1"),
       std::unexpected("bad..host is not a domain name")},
      {"an HTTPS host in normal form", https("DNS.example", "/dns-query", "192.0.2.1"),
       https("dns.example", "/dns-query", "192.0.2.1")},
      {"a path may hold angle brackets", https("d.example", "/<q>", "192.0.2.1"),
       https("d.example", "/<q>", "192.0.2.1")},
      {"a path without its slash", https("d.example", "dns-query", "192.0.2.1"),
       std::unexpected("dns-query is not a path of a web address")},
      {"an empty path", https("d.example", "", "192.0.2.1"),
       std::unexpected(" is not a path of a web address")},
      {"a space in the path", https("d.example", "/a b", "192.0.2.1"),
       std::unexpected("/a b is not a path of a web address")},
      {"# in the path", https("d.example", "/a#b", "192.0.2.1"),
       std::unexpected("/a#b is not a path of a web address")},
      {"@ in the path", https("d.example", "/a@b", "192.0.2.1"),
       std::unexpected("/a@b is not a path of a web address")},
      {"a backslash in the path", https("d.example", "/a\\b", "192.0.2.1"),
       std::unexpected("/a\\b is not a path of a web address")},
      {"a path of 513 bytes", https("d.example", "/" + std::string(512, 'p'), "192.0.2.1"),
       std::unexpected("/" + std::string(512, 'p') + " is not a path of a web address")},
      {"the host comes before the path", https("bad..host", "x", "192.0.2.1"),
       std::unexpected("bad..host is not a domain name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // outcome_of turns the result into the same value-or-message form as the wanted one.
    EXPECT_EQ(base::testing::outcome_of(normalize_dns_server(c.server)), c.want);
  }
}

TEST(WebPaths, BlockListsAndServersRefuseDifferentCharacters) {
  struct Case {
    std::string_view character;
    bool in_list;
    bool in_server;
  };
  // The two functions cannot share one character list: angle brackets are refused only for block
  // lists, # and @ only for servers. In a server's text form the @ stands between the path and the
  // address.
  const Case cases[] = {
      {"\"", false, false}, {"\\", false, false}, {" ", false, false},
      {"<", false, true},   {">", false, true},   {"#", true, false},
      {"@", true, false},   {"~", true, true},    {"!", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.character);
    // Both functions get the same path on hosts that are accepted elsewhere, so the character in
    // the middle is the only thing that can decide the outcome.
    const std::string path = "/a" + std::string(c.character) + "b";
    // Only acceptance is compared here; the messages are covered by the tests above.
    EXPECT_EQ(normalize_list_address("https://lists.example" + path).has_value(), c.in_list);
    EXPECT_EQ(normalize_dns_server(https("d.example", path, "192.0.2.1")).has_value(), c.in_server);
  }
}

TEST(FormatDnsServer, LeavesOutTheUsualPort) {
  struct Case {
    DnsServer server;
    std::string_view want;
  };
  // Which port is left out depends on the kind of server: a TLS server on port 53 still shows it.
  // An IPv6 address gets brackets only when a port follows, since 2001:db8::1:5353 without them
  // would itself read as an address. For TLS and HTTPS the host comes first and the address to
  // connect to stands behind the @.
  const Case cases[] = {
      {plain("192.0.2.1"), "192.0.2.1"},
      {plain("192.0.2.1", 5353), "192.0.2.1:5353"},
      {plain("2001:db8::1"), "2001:db8::1"},
      {plain("2001:db8::1", 5353), "[2001:db8::1]:5353"},
      {tls("dns.example", "192.0.2.1"), "tls://dns.example@192.0.2.1"},
      {tls("dns.example", "192.0.2.1", 53), "tls://dns.example@192.0.2.1:53"},
      {https("dns.example", "/dns-query", "2001:db8::1"),
       "https://dns.example/dns-query@2001:db8::1"},
      {https("dns.example", "/q", "2001:db8::1", 8443), "https://dns.example/q@[2001:db8::1]:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_dns_server(c.server), c.want);
  }
}

} // namespace
} // namespace quorvel::proto
