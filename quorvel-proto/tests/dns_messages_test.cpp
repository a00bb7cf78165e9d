/*
 * Covers the messages that read and change a network's DNS settings, and check_dns_set, which
 * decides whether a change may be stored. The settings have a front part and a newer part; a body
 * that ends after the front part reads with `older` set, and check_dns_set later uses that flag to
 * refuse changes that would lose newer settings. The wire tests fix the bytes and the round trip.
 * The check tests fix the order of the refusals, their exact texts and the normalised settings
 * returned.
 */
#include "quorvel/proto/dns_messages.h"

#include "record_fixture.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {
using namespace record_fixture;

// Empty settings: the seven empty front fields, then a newer part that is known and empty.
constexpr std::string_view EMPTY_SETTINGS_HEX = "00 00 00 00 00 00 00  01 00 00 00 00 00 00 00";
// What a version without the newer part writes for empty settings.
constexpr std::string_view OLDER_EMPTY_SETTINGS_HEX = "00 00 00 00 00 00 00";

// Everything but the domain stays at its default, so the encoded form differs from
// EMPTY_SETTINGS_HEX only where the domain stands.
DnsSettings with_domain(std::string label) {
  DnsSettings settings;
  settings.domain = std::move(label);
  return settings;
}

TEST(DnsMessages, PutTheRevisionBeforeTheSettings) {
  expect_wire_form(DnsRequest{DnsRequest::Get{}}, "00");
  expect_wire_form(DnsRequest{DnsRequest::Watch{}}, "02");
  // The revision is a varint between the index and the settings: 300 becomes ac 02.
  expect_wire_form(DnsRequest{DnsRequest::Set{300, {}}},
                   "01 ac02 " + std::string(EMPTY_SETTINGS_HEX));
  // The domain is optional inside the newer part: the 00 of the empty form turns into 01, the
  // length 04 and the four letters.
  expect_wire_form(DnsRequest{DnsRequest::Set{1, with_domain("home")}},
                   "01 01 00 00 00 00 00 00 00  01 00 00 01 04686f6d65 00 00 00 00");
  expect_wire_form(DnsState{5, {}}, "05 " + std::string(EMPTY_SETTINGS_HEX));
  expect_wire_form(DnsReply{DnsReply::State{{5, {}}}}, "00 05 " + std::string(EMPTY_SETTINGS_HEX));
  expect_wire_form(DnsReply{DnsReply::Refused{{ControlErrorCode::Invalid, "no"}}}, "01 05 026e6f");

  // The body stops after the revision on purpose. A whole Set could not be used here, because the
  // prefix ending behind the front part is valid and reads as older settings.
  expect_every_prefix_fails<DnsRequest>(hex("01 ac02"));
  expect_every_prefix_fails<DnsReply>(hex("01 05 026e6f"));
  // The first index past each list: requests end with Watch at 2, replies with Refused at 1.
  EXPECT_FALSE(decode<DnsRequest>(hex("03")));
  EXPECT_FALSE(decode<DnsReply>(hex("02")));
}

TEST(DnsMessages, ASetFromAVersionWithoutTheNewerPartReadsAsOlder) {
  // The same seven zero bytes that open the full form, with nothing behind them. The missing newer
  // part must not read as a newer part that is empty, since only `older` lets the check tell the
  // two apart.
  auto request = decode<DnsRequest>(hex("01 04 " + std::string(OLDER_EMPTY_SETTINGS_HEX)));
  ASSERT_TRUE(request) << request.error().chain_text();
  const auto& set = std::get<DnsRequest::Set>(request->value);
  EXPECT_EQ(set.revision, 4u);
  EXPECT_TRUE(set.settings.older);

  // A State reply holds the same settings, so the flag has to be set on the receiving side as
  // well.
  auto reply = decode<DnsReply>(hex("00 07 " + std::string(OLDER_EMPTY_SETTINGS_HEX)));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_TRUE(std::get<DnsReply::State>(reply->value).state.settings.older);
}

// The request readers' fuzz target found this Set: its newer part is marked unknown yet holds
// a domain and search domains, so it read, and then wrote back without the domain. Such a Set
// is refused now, and what still reads writes back the same.
TEST(DnsMessages, ASetThatReadsWritesBackTheSame) {
  const base::Bytes found = hex("01 00"                 // Set, revision 0
                                " 00 00 00 00 00 00 00" // the front part, empty
                                " 00 00 00"             // more: unknown, no kept
                                " 01 00"                //   domain ""
                                " 00 00 00"             //   old_domains, behind, own_records
                                " 03 02 0200 00 00"     //   own_search: 3 names
                                " 00 00");              // bytes after the message
  EXPECT_FALSE(decode<DnsRequest>(found));

  // Fills a domain, an earlier domain with its number and two search names, so losing any of them
  // on the way would break the final comparison.
  DnsSettings settings = with_domain("home");
  settings.old_domains = {{"office", 5}};
  settings.search = {"home.quorvel", "corp.example"};
  const DnsRequest set{DnsRequest::Set{7, settings}};
  auto bytes = encode(set);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  auto back = decode<DnsRequest>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, set);
}

TEST(CheckDnsSet, RefusesInTheOrderTheControlPlaneCompares) {
  // Empty apart from the flag, as settings from a version without the newer part would read.
  DnsSettings older_settings;
  older_settings.older = true;
  DnsSettings invalid_settings;
  // Invalid because the record's name, nas, has no dot.
  invalid_settings.records = {{"nas", {DnsTarget::Machine{"nas"}}}};
  DnsSettings only_listed;
  only_listed.only_listed = true;
  DnsSettings old_domains;
  old_domains.old_domains = {{"office", 1}};

  struct Case {
    std::string_view name;
    DnsState stored;
    DnsRequest::Set set;
    std::string_view want;
  };
  // The revision is compared first, then older settings against newer ones in store, then the
  // settings themselves. The second case is wrong in two ways, revision 4 against 5 and a bad
  // record name, and must report the revision. The later cases use the stored revision 5 so that
  // they get past the first check. A domain, earlier domains or only_listed in store is each
  // enough to refuse older settings.
  const Case cases[] = {
      {"an older revision", {5, {}}, {4, {}}, DNS_CHANGED_MEANWHILE},
      {"the revision before the settings", {5, {}}, {4, invalid_settings}, DNS_CHANGED_MEANWHILE},
      {"older settings over a domain",
       {5, with_domain("home")},
       {5, older_settings},
       OLDER_DNS_WOULD_DROP_NEWER},
      {"older settings over earlier domains",
       {5, old_domains},
       {5, older_settings},
       OLDER_DNS_WOULD_DROP_NEWER},
      {"older settings over only-listed servers",
       {5, only_listed},
       {5, older_settings},
       OLDER_DNS_WOULD_DROP_NEWER},
      {"settings that fail a check",
       {5, {}},
       {5, invalid_settings},
       "nas must be a whole name with a dot, like wiki.home.quorvel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_dns_set(c.stored, c.set);
    ASSERT_FALSE(got);
    // The refusal is checked twice: as the ControlError carried as a reason, with its code, and as
    // the message of the error itself.
    EXPECT_EQ(base::testing::reason_of<ControlError>(got.error()),
              (ControlError{ControlErrorCode::Invalid, std::string(c.want)}));
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The cases above compare with the constants, so they would still pass if a text changed. These
  // two comparisons fix the wording.
  EXPECT_EQ(DNS_CHANGED_MEANWHILE,
            "somebody else changed the DNS settings in the meantime; look at them and try again");
  EXPECT_EQ(OLDER_DNS_WOULD_DROP_NEWER,
            "this version of Quorvel does not know the network's newer DNS settings, such as its "
            "domain, and would take them away; update it first");
}

TEST(CheckDnsSet, GivesTheCheckedSettingsToStore) {
  DnsSettings older_settings;
  older_settings.older = true;
  // The stored settings are empty, so older settings have nothing to take away and are accepted.
  // The flag stays set in the result.
  auto from_older = check_dns_set({5, {}}, {5, older_settings});
  ASSERT_TRUE(from_older);
  EXPECT_TRUE(from_older->older);

  // The domain comes back trimmed and in lower case. A caller has to store the returned settings,
  // not the ones that were sent.
  auto domain = check_dns_set({5, {}}, {5, with_domain(" Home ")});
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->domain, "home");
}

} // namespace
} // namespace quorvel::proto
