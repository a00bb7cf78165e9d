/*
 * Runs check_dns_names_for_draft over a table of DNS settings and compares each refusal's text.
 * Every case starts from the same passing settings and changes what it is about. Covered are
 * servers that are the network's own resolver or lie inside its ranges, earlier domains, and
 * search domains.
 */
#include "quorvel/mesh/rules/draft/dns_draft_check.h"

#include "../../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::DnsServer;
using proto::DnsSettings;

// The network's /20 and /48; its own resolver answers at 198.18.31.254 and fd00:1:2::35.
const Ranges RANGES{proto::Ipv4Address{{198, 18, 16, 0}},
                    proto::Ipv6Address{{0xfd, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};

// Unencrypted DNS on its usual port 53. The address must parse, as value() is taken without a
// check.
DnsServer plain(std::string_view address) {
  return {DnsServer::Plain{{proto::IpAddress::parse(address).value(), 53}}};
}
// DNS over TLS on its usual port 853, with the server name that the refusal text repeats.
DnsServer tls(std::string_view address) {
  return {DnsServer::Tls{"dns.example", {proto::IpAddress::parse(address).value(), 853}}};
}

TEST(DnsNamesForDraft, KeepTheResolverFromAskingItselfAndNamesInsideTheDomain) {
  struct Case {
    std::string name;
    std::function<void(DnsSettings&)> change;
    // Empty: the settings pass.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the IPv6 resolver", [](DnsSettings& s) { s.servers = {plain("fd00:1:2::35")}; },
       "fd00:1:2::35 is Quorvel's own answer to names, so it would ask itself"},
      {"the resolver as the server of one domain",
       [](DnsSettings& s) { s.domains = {{"corp.example", {plain("::ffff:198.18.31.254")}}}; },
       "198.18.31.254 is Quorvel's own answer to names, so it would ask itself"},
      {"another address of the IPv4 range, unencrypted",
       [](DnsSettings& s) { s.servers = {plain("198.18.20.9")}; }, ""},
      {"the next /20 while encrypted",
       [](DnsSettings& s) {
         s.encrypted = true;
         s.servers = {tls("198.18.32.9")};
       },
       ""},
      {"an address of the IPv6 range while encrypted",
       [](DnsSettings& s) {
         s.encrypted = true;
         // The /48 fixes only fd00:1:2, so the ff in the fourth group is still inside.
         s.servers = {tls("fd00:1:2:ff::9")};
       },
       "tls://dns.example@fd00:1:2:ff::9 is inside the private network, and there would be no "
       "names before it is connected"},
      // Names of other domains still resolve without it.
      {"a domain's server inside while encrypted",
       [](DnsSettings& s) {
         s.encrypted = true;
         s.servers = {tls("192.0.2.1")};
         s.domains = {{"corp.example", {plain("198.18.20.9")}}};
       },
       ""},
      {"an earlier domain that is the domain of the settings",
       [](DnsSettings& s) {
         s.domain = "lab";
         // Both names are "lab", and a domain cannot be current and earlier at once.
         s.old_domains = {{"lab", 1}};
       },
       "lab.quorvel is the network's domain, and cannot be an earlier one too"},
      // The label made of the network's name counts only while the settings name no domain.
      {"the network name's label once a domain is set",
       [](DnsSettings& s) {
         s.domain = "lab";
         s.old_domains = {{"office", 1}};
       },
       ""},
      {"a search domain under another label", [](DnsSettings& s) { s.search = {"home.quorvel"}; },
       "home.quorvel is not a name of this network: those end in office.quorvel"},
      {"a search domain outside the private names",
       [](DnsSettings& s) { s.search = {"corp.example", "office.quorvel"}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings settings;
    // A server outside both ranges, so that a refusal can come only from the case's own change.
    settings.servers = {plain("192.0.2.1")};
    c.change(settings);
    // "office" is the network's name; while the settings name no domain, it gives the private
    // names their ending, office.quorvel.
    auto checked = check_dns_names_for_draft(settings, RANGES, "office");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      testing::expect_refusal(checked, c.refusal);
    }
  }
}

} // namespace
} // namespace quorvel::mesh
