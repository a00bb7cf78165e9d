/*
 * Holds the exact bytes of DNS servers, records and the newer part of the DNS settings form. Each
 * check hands a value and its hex text to expect_wire_form; the adjacent string literals join into
 * one text, mostly with one literal for each encoded field. The scopes are independent, and
 * SCOPED_TRACE names the one that failed.
 */
#include "quorvel/proto/dns_settings_form.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

using testing::expect_wire_form;

TEST(DnsSettingsForm, ServersRecordsAndTheNewerPartHaveTheirBytes) {
  // A port is written in groups of seven bits, the lowest first, with the top bit set while more
  // follow. 853 is 6 * 128 + 85, so it becomes d5 06; 53 fits in the single byte 35.
  const SocketAddress quad9{Ipv4Address{{9, 9, 9, 9}}, 853};
  {
    SCOPED_TRACE("a plain server: family, address, port");
    expect_wire_form(DnsServer{DnsServer::Plain{SocketAddress{Ipv4Address{{1, 1, 1, 1}}, 53}}},
                     "00"
                     "00"
                     "01010101"
                     "35");
  }
  {
    SCOPED_TRACE("a TLS server");
    expect_wire_form(DnsServer{DnsServer::Tls{"q", quad9}}, "01"
                                                            "0171"
                                                            "00"
                                                            "09090909"
                                                            "d506");
  }
  {
    SCOPED_TRACE("an HTTPS server over IPv6");
    Ipv6Address v6{};
    // Only the last octet is set, which makes the address ::1. The family byte 01 then announces
    // sixteen address bytes instead of four.
    v6.octets[15] = 1;
    expect_wire_form(DnsServer{DnsServer::Https{"h", "/p", SocketAddress{v6, 443}}},
                     "02"
                     "0168"
                     "022f70"
                     "01"
                     "00000000000000000000000000000001"
                     "bb03");
  }
  {
    SCOPED_TRACE("records of each target");
    expect_wire_form(DnsRecord{"a", DnsTarget{DnsTarget::Address{Ipv4Address{{10, 0, 0, 1}}}}},
                     "0161"
                     "00"
                     "00"
                     "0a000001");
    expect_wire_form(DnsRecord{"a", DnsTarget{DnsTarget::Machine{"m"}}}, "0161"
                                                                         "01"
                                                                         "016d");
    expect_wire_form(DnsRecord{"a", DnsTarget{DnsTarget::Behind{"m", "h"}}}, "0161"
                                                                             "02"
                                                                             "016d"
                                                                             "0168");
  }
  {
    SCOPED_TRACE("the newer part, as a version without it writes it and filled");
    // Eight fields, one zero byte each: false for a flag, absent for the domain, a count of zero
    // for a list.
    expect_wire_form(DnsMore{}, "00"
                                "00"
                                "00"
                                "00"
                                "00"
                                "00"
                                "00"
                                "00");
    DnsMore more;
    more.known = true;
    more.only_listed = true;
    more.domain = "o";
    more.old_domains = {OldDomain{"p", 1}};
    more.behind = {{"n", "m", "h"}};
    more.own_search = {"s"};
    // The optional domain has a presence byte before its text, so "o" is 01 01 6f. The two lists
    // left empty, kept and own_records, still take a zero byte each.
    expect_wire_form(more, "01"
                           "01"
                           "00"
                           "01016f"
                           "01"
                           "0170"
                           "01"
                           "01"
                           "016e"
                           "016d"
                           "0168"
                           "00"
                           "01"
                           "0173");
  }
}

} // namespace
} // namespace quorvel::proto
