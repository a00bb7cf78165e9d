/*
 * Checks single edits of the DNS settings: each takes settings, one change and the current time,
 * and gives either the new settings or a refusal in words. Names, domains and list addresses are
 * brought to a normal form before they are stored or compared, so other spellings of one entry
 * count as the same. A change is also refused if the settings as a whole would not hold together
 * afterwards. Most tests build a state through `applied` and then try refused changes against it.
 */
#include "quorvel/mesh/dns/dns_change.h"

#include "quorvel/proto/dns_settings.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::DnsRecord;
using proto::DnsServer;
using proto::DnsSettings;
using proto::DnsTarget;
using testing::expect_refusal;

// A fixed time, so that the end of an earlier domain's keeping can be checked exactly.
constexpr std::uint64_t NOW_MS = 1'767'225'600'000;

// Port 53 is the usual one for this kind, which is why the refusals below print the address
// without a port. The same goes for 853 in `tls`.
DnsServer plain(std::string_view address) {
  return {DnsServer::Plain{{proto::IpAddress::parse(address).value(), 53}}};
}
DnsServer tls(std::string host, std::string_view address) {
  return {DnsServer::Tls{std::move(host), {proto::IpAddress::parse(address).value(), 853}}};
}
DnsTarget address(std::string_view text) {
  return {DnsTarget::Address{proto::IpAddress::parse(text).value()}};
}

// One plain and one encrypted server. The plain one is what makes `Encrypt` fail further down.
DnsSettings two_servers() {
  DnsSettings settings;
  settings.servers = {plain("192.0.2.1"), tls("dns.example", "192.0.2.2")};
  return settings;
}

// For changes that must succeed. A refusal marks the test as failed but does not stop it, and
// default settings are returned in place of a result. The settings are taken by value, so a caller
// can try several changes on the same starting point.
DnsSettings applied(DnsSettings settings, const DnsChange& change) {
  auto result = apply_dns_change(std::move(settings), change, NOW_MS);
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : DnsSettings{};
}

TEST(ApplyDnsChange, AddsAndRemovesServersForAllNamesOrForOneDomain) {
  const DnsSettings start = two_servers();

  // A domain typed with capitals and a final dot is filed under its normal form, and a second
  // server for it joins the same entry.
  DnsSettings corp = applied(start, {DnsChange::AddServer{plain("198.51.100.1"), "Corp.Example."}});
  corp = applied(corp, {DnsChange::AddServer{plain("198.51.100.2"), "corp.example"}});
  ASSERT_EQ(corp.domains.size(), 1u);
  EXPECT_EQ(corp.domains[0].domain, "corp.example");
  EXPECT_EQ(corp.domains[0].servers,
            (std::vector<DnsServer>{plain("198.51.100.1"), plain("198.51.100.2")}));
  // Servers for one domain are kept apart from those for all names, so the latter did not change.
  EXPECT_EQ(corp.servers, start.servers);

  // Removing the domain's last server removes its entry.
  DnsSettings one = applied(corp, {DnsChange::RemoveServer{plain("198.51.100.1"), "CORP.example"}});
  // The domain's entry stays while it has a server left, and "CORP.example" finds it under its
  // normal form.
  ASSERT_EQ(one.domains.size(), 1u);
  EXPECT_EQ(one.domains[0].servers, std::vector<DnsServer>{plain("198.51.100.2")});
  EXPECT_TRUE(applied(one, {DnsChange::RemoveServer{plain("198.51.100.2"), "corp.example"}})
                  .domains.empty());

  // The server removed from all names leaves the others in their order.
  DnsSettings third = applied(start, {DnsChange::AddServer{plain("192.0.2.3"), std::nullopt}});
  EXPECT_EQ(applied(third, {DnsChange::RemoveServer{plain("192.0.2.1"), std::nullopt}}).servers,
            (std::vector<DnsServer>{tls("dns.example", "192.0.2.2"), plain("192.0.2.3")}));

  struct Case {
    std::string name;
    DnsChange change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a server that is there",
       {DnsChange::AddServer{plain("192.0.2.1"), std::nullopt}},
       "192.0.2.1 is already there"},
      {"the same server for a domain twice",
       {DnsChange::AddServer{plain("198.51.100.2"), "corp.example"}},
       "198.51.100.2 is already there"},
      {"a server that is not there",
       {DnsChange::RemoveServer{tls("dns.example", "192.0.2.9"), std::nullopt}},
       "there is no tls://dns.example@192.0.2.9"},
      // Only the domain's own entry counts, even though the server answers all names.
      {"a domain without servers of its own",
       {DnsChange::RemoveServer{plain("192.0.2.1"), "Other.Example"}},
       "other.example has no servers of its own"},
      {"a domain that is no name",
       {DnsChange::AddServer{plain("198.51.100.1"), "bad..example"}},
       "bad..example is not a domain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(apply_dns_change(corp, c.change, NOW_MS), c.refusal);
  }
}

// A record is a pair of name and target. One name may have several targets, and only the same pair
// twice is a duplicate.
TEST(ApplyDnsChange, KeepsRecordsOfOneNameApartByTarget) {
  DnsSettings settings = two_servers();
  settings = applied(settings, {DnsChange::AddRecord{{"Wiki.Example.COM.", address("192.0.2.7")}}});
  settings = applied(settings, {DnsChange::AddRecord{{"wiki.example.com", address("192.0.2.8")}}});
  settings = applied(settings, {DnsChange::AddRecord{{"mail.example.com", address("192.0.2.9")}}});
  EXPECT_EQ(settings.records.size(), 3u);

  expect_refusal(
      apply_dns_change(settings, {DnsChange::AddRecord{{"WIKI.example.com", address("192.0.2.7")}}},
                       NOW_MS),
      "wiki.example.com -> 192.0.2.7 is already there");

  const DnsSettings one =
      applied(settings, {DnsChange::RemoveRecord{"wiki.example.com", address("192.0.2.7")}});
  // The records come back ordered by name, not by when they were added: mail was added last and
  // stands first.
  EXPECT_EQ(one.records, (std::vector<DnsRecord>{{"mail.example.com", address("192.0.2.9")},
                                                 {"wiki.example.com", address("192.0.2.8")}}));
  const DnsSettings none = applied(settings, {DnsChange::RemoveRecord{"Wiki.Example.com", {}}});
  EXPECT_EQ(none.records, (std::vector<DnsRecord>{{"mail.example.com", address("192.0.2.9")}}));

  expect_refusal(
      apply_dns_change(settings, {DnsChange::RemoveRecord{"docs.example.com", {}}}, NOW_MS),
      "there is no such record");
  expect_refusal(
      apply_dns_change(settings,
                       {DnsChange::RemoveRecord{"mail.example.com", address("192.0.2.7")}}, NOW_MS),
      "there is no such record");
}

TEST(ApplyDnsChange, ComparesNamesAndListsInTheirNormalForm) {
  DnsSettings settings = two_servers();
  // Blanks around the name, capitals and the final dot all go, which leaves "corp.example".
  settings = applied(settings, {DnsChange::AddSearch{" Corp.Example. "}});
  settings = applied(settings, {DnsChange::Allow{"Ads.Example"}});
  // The host is put in lower case and ":443" is dropped, as it is the usual port of https. The
  // path stays.
  settings = applied(settings, {DnsChange::AddList{"https://Lists.Example:443/block.txt"}});
  EXPECT_EQ(settings.search, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(settings.allowed, std::vector<std::string>{"ads.example"});
  EXPECT_EQ(settings.lists, std::vector<std::string>{"https://lists.example/block.txt"});

  struct Case {
    std::string name;
    DnsChange change;
    std::string refusal;
  };
  // The refusals print the normal form rather than what was typed, so "CORP.example" is reported
  // as corp.example. An address that cannot be read has no normal form and is printed as typed.
  const std::vector<Case> cases = {
      {"a search domain again",
       {DnsChange::AddSearch{"CORP.example"}},
       "corp.example is already there"},
      {"a search domain that is not there",
       {DnsChange::RemoveSearch{"home.example"}},
       "there is no home.example"},
      {"a name allowed again", {DnsChange::Allow{"ads.example."}}, "ads.example is already there"},
      {"a name that was never allowed",
       {DnsChange::Disallow{"news.example"}},
       "there is no news.example"},
      // Only the case of the host and the written usual port differ.
      {"a block list again",
       {DnsChange::AddList{"https://LISTS.example/block.txt"}},
       "https://lists.example/block.txt is already there"},
      {"a block list that is not there",
       {DnsChange::RemoveList{"https://lists.example/other"}},
       "there is no https://lists.example/other"},
      {"a list that is no https address",
       {DnsChange::AddList{"http://lists.example/x"}},
       "http://lists.example/x is not a web address that starts with https://"},
      // What the whole settings may not hold is refused as the control plane would refuse it.
      {"encryption over a plain server",
       {DnsChange::Encrypt{true}},
       "192.0.2.1 is not encrypted; use a server that starts with tls:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same `settings`, so their order does not matter.
    expect_refusal(apply_dns_change(settings, c.change, NOW_MS), c.refusal);
  }

  // A removal may spell the address with the port that the stored form lacks.
  const DnsSettings removed =
      applied(settings, {DnsChange::RemoveList{"https://lists.example:443/block.txt"}});
  EXPECT_TRUE(removed.lists.empty());
  // Only the listed names: the search domain then has nothing to answer it.
  expect_refusal(apply_dns_change(settings, {DnsChange::OnlyListed{true}}, NOW_MS),
                 "nothing answers names under corp.example; add servers for it first");
  // The same change passes without a search domain, so the refusal above is due to corp.example
  // alone.
  EXPECT_TRUE(applied(two_servers(), {DnsChange::OnlyListed{true}}).only_listed);
}

TEST(ApplyDnsChange, RenamesFromTheNetworksOwnLabelAndForgetsEarlierDomains) {
  DnsSettings settings = two_servers();
  // Written straight into the settings, so the name has to be in its normal form already.
  settings.records = {{"wiki.my-office.quorvel", address("192.0.2.7")}};
  // Without a domain of its own the network's name gives the label that the rename leaves.
  const DnsSettings renamed = applied(settings, {DnsChange::Rename{"Lab", "My Office"}});
  // The domain is kept as a bare label. "My Office" becomes "my-office" in the same way, and
  // records under the old label move along: wiki.my-office.quorvel turns into wiki.lab.quorvel.
  EXPECT_EQ(renamed.domain, "lab");
  ASSERT_EQ(renamed.old_domains.size(), 1u);
  EXPECT_EQ(renamed.old_domains[0].label, "my-office");
  // The old label is kept for a set span, counted from the time handed to the change.
  EXPECT_EQ(renamed.old_domains[0].until_ms, NOW_MS + proto::OLD_DOMAIN_KEEP_MS);
  EXPECT_EQ(renamed.records, (std::vector<DnsRecord>{{"wiki.lab.quorvel", address("192.0.2.7")}}));

  expect_refusal(apply_dns_change(renamed, {DnsChange::ForgetOld{"office"}}, NOW_MS),
                 "office.quorvel is not an earlier domain of the network");
  // An earlier domain can be named in full and in any case, although only its label is stored.
  EXPECT_TRUE(applied(renamed, {DnsChange::ForgetOld{"My-Office.quorvel"}}).old_domains.empty());
}

} // namespace
} // namespace quorvel::mesh
