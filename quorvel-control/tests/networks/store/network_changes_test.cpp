/*
 * Exercises the calls that create a network and change its settings, activity retention and DNS
 * settings, against a real database behind the store. The fixture supplies the networks, raw SQL
 * prepares states the calls themselves would not write, and the results are read back through the
 * getters or by counting rows. Refusals are compared as whole StoreError values, so their wording
 * is part of what is checked. Where a test signs the rules it does so last, because from then on
 * the settings and DNS writes it made before are refused.
 */
#include "quorvel/control/networks/store/network_changes.h"

#include "../../network_fixture.h"
#include "store/repairs.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::NetworkStoreTest;
using testing::OFFICE;

class NetworkChangesTest : public NetworkStoreTest {
protected:
  // Row count of the activity log, used to show that setting a value to what it already is adds no
  // record.
  std::int64_t audit_rows() { return count_rows("audit"); }
};

TEST_F(NetworkChangesTest, ANewNetworkGetsItsNameRangesFirstRuleAndDomain) {
  // The name limit is measured in bytes, not characters: 32 two-byte letters fill the 64 bytes and
  // pass, while one more ASCII letter makes 65 bytes and is refused at just 33 characters.
  std::string two_byte_letters;
  for (int i = 0; i < 32; ++i) {
    two_byte_letters += "\xc3\xa9"; // 64 bytes in 32 characters
  }
  // A set refusal means the call must fail with exactly that error; want_rules is then not looked
  // at. Otherwise want_rules is the full rule list the policy should leave, empty for DenyAll.
  struct Case {
    const char* name;
    std::string network_name;
    DefaultPolicy policy;
    std::optional<std::string> domain;
    std::optional<StoreError> refusal;
    std::string want_rules;
  };
  // The cases share one store and run in order, so a network made by an earlier case still exists
  // for the later ones. A new case therefore needs a name that is not used yet, unless it tests
  // the clash.
  const Case cases[] = {
      {"blanks around the name", "  lab  ", DefaultPolicy::AdminOnly, std::nullopt, std::nullopt,
       "role:admin * 127"},
      {"64 bytes", two_byte_letters, DefaultPolicy::DenyAll, std::nullopt, std::nullopt, ""},
      {"65 bytes in 33 characters", two_byte_letters + "a", DefaultPolicy::AllowAll, std::nullopt,
       StoreError::invalid(std::string(NETWORK_NAME_LENGTH)), ""},
      {"nothing but blanks", " \t", DefaultPolicy::AllowAll, std::nullopt,
       StoreError::invalid(std::string(NETWORK_NAME_LENGTH)), ""},
      {"a name taken", " office", DefaultPolicy::AllowAll, std::nullopt,
       StoreError::invalid("a network named office already exists"), ""},
      {"a domain that is no label", "garage", DefaultPolicy::AllowAll, "two words",
       StoreError::invalid(std::string("two words cannot be the network's domain: use one word of "
                                       "letters, digits and dashes, like office")),
       ""},
      {"with a domain", "studio", DefaultPolicy::AllowAll, " Studio.quorvel", std::nullopt,
       "* * 127"},
  };
  std::vector<std::string> made_ids;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Dumped before the call so that a refusal can be shown to leave the rows as they were, not
    // merely to return an error after a partial write.
    const std::string before = testing::dump_rows(path_);
    base::Result<std::string> id =
        create_network(store_, test.network_name, test.policy, test.domain, 777);
    if (test.refusal) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(testing::store_error_of(id.error()), *test.refusal);
      EXPECT_EQ(testing::dump_rows(path_), before);
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().chain_text();
    made_ids.push_back(*id);
    EXPECT_EQ(id->size(), 16u);
    // The stored name is the trimmed one: "  lab  " reads back as "lab". The clash with " office"
    // above depends on the same trimming.
    EXPECT_EQ(get_network_name(store_, *id).value(),
              std::string(proto::trim_white_space(test.network_name)));
    EXPECT_EQ(get_update_channel(store_, *id).value(), proto::UpdateChannel::Stable);
    EXPECT_TRUE(mesh::network_ranges_if_valid(get_address_ranges(store_, *id).value()));
    EXPECT_EQ(rules_of(*id), test.want_rules);
    // The marker is expected for DenyAll too, whose rule list is empty. It records that the first
    // rule has been dealt with, which the list alone could not tell.
    EXPECT_EQ(get_setting(store_, std::string(detail::FIRST_RULE_MARKER_PREFIX) + *id).value(),
              "1");
    const StoredDnsSettings dns = get_dns_settings(store_, *id).value();
    // " Studio.quorvel" is trimmed, lower-cased and loses its suffix, giving "studio". Storing it
    // counts as the first write, hence revision 1; without a domain the settings still equal the
    // untouched defaults.
    if (test.domain) {
      EXPECT_EQ(dns.settings.domain, "studio");
      EXPECT_EQ(dns.revision, 1u);
    } else {
      EXPECT_EQ(dns, StoredDnsSettings{});
    }
  }

  // The repair of older networks' first rule leaves the new ones as they are.
  std::vector<std::pair<std::string, std::string>> made;
  // The rules are read before the store is opened again, since afterwards there would be nothing
  // left to compare with.
  made.reserve(made_ids.size());
  for (const std::string& id : made_ids) {
    made.emplace_back(id, rules_of(id));
  }
  // Opening the database again is what gives the repair its chance to run. A DenyAll network that
  // gained a rule here would suddenly let traffic through.
  store_ = testing::must_open(path_);
  for (const auto& [id, rules] : made) {
    EXPECT_EQ(rules_of(id), rules) << id;
  }
}

TEST_F(NetworkChangesTest, ANetworkWithoutRandomnessIsNotMade) {
  // Stands in for the system's random source and fails on each call, so the creation cannot obtain
  // its random bytes.
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Result<void> {
    return std::unexpected(base::Error("entropy pool gone"));
  };
  base::Result<std::string> id =
      create_network(store_, "lab", DefaultPolicy::AllowAll, std::nullopt, 1, broken);
  // The source's own error is kept as the cause under NO_RANDOMNESS, and to_string() joins the two
  // with a colon.
  EXPECT_EQ(testing::store_error_of(id.error()),
            StoreError::invalid(std::string(NO_RANDOMNESS), base::Error("entropy pool gone")));
  EXPECT_EQ(testing::store_error_of(id.error()).to_string(), "no randomness: entropy pool gone");
  // The count is still that of the two networks the test began with, so the failure left no
  // half-made "lab" behind.
  EXPECT_EQ(count_rows("networks"), 2);
}

TEST_F(NetworkChangesTest, SettingsChangeWhatTheyNameAndTheReportsTheyAllow) {
  // A connection report has to exist beforehand; otherwise the count of 0 below would prove
  // nothing about switching reports_log off.
  db_.exec(std::string("INSERT INTO connection_log (network, a, b, time_ms, by, connection, "
                       "way_before, way_after, vpn_before, vpn_after) VALUES ('") +
           OFFICE + "', X'01', X'02', 1, X'01', 1, X'', X'', 0, 0)");
  // Fields left out of the change keep their stored value: the age limit stays 0 and reports stays
  // true, while the two named ones change.
  base::Result<NetworkSettings> changed =
      update_network_settings(store_, OFFICE, {.approve_devices = true, .reports_log = false});
  ASSERT_TRUE(changed.has_value()) << changed.error().chain_text();
  EXPECT_TRUE(changed->approve_devices);
  EXPECT_EQ(changed->max_device_age_secs, 0);
  EXPECT_EQ(changed->reports, (proto::Reports{true, false}));
  EXPECT_EQ(count_rows("connection_log"), 0);

  // Names just the age limit, so the approval and report values from the first change must survive
  // the second.
  changed = update_network_settings(store_, OFFICE, {.max_device_age_secs = 3600});
  ASSERT_TRUE(changed.has_value()) << changed.error().chain_text();
  EXPECT_TRUE(changed->approve_devices);
  EXPECT_EQ(changed->max_device_age_secs, 3600);
  EXPECT_EQ(changed->reports, (proto::Reports{true, false}));

  // The message is built from MAX_MAP_SIZE but the bounds are tried as literals: 0 and 1001 are
  // refused, 1000 is accepted. Changing the constant makes this test fail until the numbers
  // follow.
  const StoreError map_range = StoreError::invalid(
      fmt::format("the map shows the whole network up to 1 to {} devices", MAX_MAP_SIZE));
  EXPECT_EQ(testing::store_error_of(set_map_size(store_, OFFICE, 0).error()), map_range);
  EXPECT_EQ(testing::store_error_of(set_map_size(store_, OFFICE, 1001).error()), map_range);
  EXPECT_EQ(set_map_size(store_, OFFICE, 1000).value().map_size, 1000u);
  EXPECT_EQ(testing::store_error_of(set_map_size(store_, "feedfeedfeedfeed", 10).error()),
            StoreError::not_found("network feedfeedfeedfeed"));

  // The map size and how long activity is kept stay the control plane's under signed rules.
  sign_rules(OFFICE);
  // Needs the signed rules from the line before: the same kind of change to approve_devices
  // succeeded at the start of the test.
  EXPECT_EQ(testing::store_error_of(
                update_network_settings(store_, OFFICE, {.approve_devices = false}).error()),
            StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)));
  EXPECT_EQ(set_map_size(store_, OFFICE, 7).value().map_size, 7u);
}

TEST_F(NetworkChangesTest, KeepingActivityForAnotherTimeIsRecordedAndPrunesAtOnce) {
  const std::string range = std::string("activity is kept forever, or for 30 to 36500 days");
  // Samples around the gap: 0 means forever and 30 to 36500 are allowed, so 1 and 29 fall below
  // the range and 36501 just above it.
  for (std::uint32_t days : {1u, 29u, 36501u}) {
    SCOPED_TRACE(days);
    EXPECT_EQ(testing::store_error_of(
                  set_keep_activity_days(store_, OFFICE, days, nullptr, 1, nullptr).error()),
              StoreError::invalid(range));
  }
  EXPECT_EQ(
      testing::store_error_of(
          set_keep_activity_days(store_, "feedfeedfeedfeed", 30, nullptr, 1, nullptr).error()),
      StoreError::not_found("network feedfeedfeedfeed"));

  // A record of long ago, which 30 days no longer keep.
  constexpr std::uint64_t DAY = 86'400'000;
  // Dated day 1. Seen from day 100, keeping 30 days reaches back to day 70, so this record is due
  // for removal once the limit is set.
  ASSERT_TRUE(append_control_activity_tx(store_, OFFICE, nullptr, "old news", DAY, nullptr));
  EXPECT_EQ(set_keep_activity_days(store_, OFFICE, 0, nullptr, 100 * DAY, nullptr)
                .value()
                .keep_activity_days,
            0u);
  // The single row is "old news" itself: 0 days was already the value, so nothing was recorded and
  // nothing pruned.
  EXPECT_EQ(audit_rows(), 1) << "the value did not change: no record";

  // A real change does both things in one call: it records itself and removes what the new limit
  // no longer covers, without waiting for a later clean-up.
  base::Result<NetworkSettings> kept =
      set_keep_activity_days(store_, OFFICE, 30, nullptr, 100 * DAY, nullptr);
  ASSERT_TRUE(kept.has_value()) << kept.error().chain_text();
  EXPECT_EQ(kept->keep_activity_days, 30u);
  base::Result<proto::AuditPage> page = query_activity(store_, OFFICE, {.ascending = true});
  ASSERT_TRUE(page.has_value()) << page.error().chain_text();
  std::vector<std::string> texts;
  for (const proto::AuditEntry& entry : page->entries) {
    // An event is a variant; entries of another kind than Control have no action text and are
    // passed over.
    if (const auto* control =
            std::get_if<proto::AuditEvent::Control>(&entry.signed_record.record.event.value)) {
      texts.push_back(control->action);
    }
  }
  ASSERT_GE(texts.size(), 1u);
  // The record that announces the pruning must itself survive it, while the old one is gone.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "changed settings: activity is kept for 30 days, older records are removed"),
            texts.end())
      << fmt::format("{}", fmt::join(texts, " | "));
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "old news"), texts.end());
}

// Fills the settings with one server of each kind used here and with machine, address and behind
// targets, so that a part lost in storing shows up as a difference on reading.
proto::DnsSettings full_dns_settings() {
  // Dereferences the parse result unchecked, so the texts passed in must be valid addresses.
  const auto ip = [](const char* text) {
    return *proto::IpAddress::parse(text);
  };
  proto::DnsSettings settings;
  settings.servers = {{proto::DnsServer::Plain{{ip("192.0.2.1"), 53}}},
                      {proto::DnsServer::Tls{"dns.example", {ip("2001:db8::1"), 853}}},
                      {proto::DnsServer::Https{"doh.example", "/q", {ip("192.0.2.2"), 443}}}};
  settings.domains = {{"corp.example", {{proto::DnsServer::Plain{{ip("10.0.0.1"), 5353}}}}}};
  settings.search = {"corp.example"};
  settings.records = {{"nas.home.quorvel", {proto::DnsTarget::Machine{"nas"}}},
                      {"printer.corp.example", {proto::DnsTarget::Address{ip("10.0.0.9")}}},
                      {"wiki.home.quorvel", {proto::DnsTarget::Behind{"nas", "wiki.lan"}}}};
  settings.encrypted = true;
  settings.lists = {"https://lists.example/ads"};
  settings.allowed = {"ok.example"};
  settings.domain = "home";
  settings.old_domains = {{"house", 99}};
  return settings;
}

TEST_F(NetworkChangesTest, DnsSettingsKeepEveryPartAndCountTheirWrites) {
  EXPECT_EQ(get_dns_settings(store_, OFFICE).value(), StoredDnsSettings{});
  const proto::DnsSettings settings = full_dns_settings();
  ASSERT_TRUE(set_dns_settings(store_, OFFICE, settings).has_value());
  // The same settings are written twice on purpose: the revision becomes 2, so it counts writes
  // and not differences.
  ASSERT_TRUE(set_dns_settings(store_, OFFICE, settings).has_value());
  base::Result<StoredDnsSettings> read = get_dns_settings(store_, OFFICE);
  ASSERT_TRUE(read.has_value()) << read.error().chain_text();
  EXPECT_EQ(read->revision, 2u);
  // Compared after a trip through the settings form rather than with the original, because what is
  // read back has passed through that form as well.
  EXPECT_EQ(read->settings, proto::from_dns_settings_form(proto::to_dns_settings_form(settings)));

  // Text that is not UTF-8 cannot be written; nothing changes.
  proto::DnsSettings broken = settings;
  // The byte 0xff cannot occur anywhere in valid UTF-8. The revision check below shows that the
  // refused write was not counted.
  broken.search = {"\xff"};
  base::Result<void> refused = set_dns_settings(store_, OFFICE, broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(testing::store_error_of(refused.error()).is<StoreError::Invalid>());
  EXPECT_EQ(get_dns_settings(store_, OFFICE).value().revision, 2u);

  // Damage of different kinds: a text cut short, a value of the wrong type, a list at the top, and
  // a key given twice, both at the top and nested inside "more".
  for (const char* damaged :
       {"{\"servers\": [", "{\"servers\": 5}", "[]", "{\"servers\": [], \"servers\": []}",
        "{\"more\": {\"domain\": \"a\", \"domain\": \"b\"}}"}) {
    SCOPED_TRACE(damaged);
    // Written by SQL past set_dns_settings, which takes typed settings and so offers no way to
    // store such a text.
    SQLite::Statement update(db_, "UPDATE networks SET dns = ?1 WHERE id = ?2");
    update.bind(1, damaged);
    update.bind(2, OFFICE);
    update.exec();
    base::Result<StoredDnsSettings> unreadable = get_dns_settings(store_, OFFICE);
    ASSERT_FALSE(unreadable.has_value());
    const auto* invalid = testing::store_error_of(unreadable.error()).get_if<StoreError::Invalid>();
    ASSERT_NE(invalid, nullptr);
    // Just the prefix is compared, since the rest of the message depends on the kind of damage.
    EXPECT_TRUE(invalid->text.starts_with(DNS_SETTINGS_DAMAGED_PREFIX)) << invalid->text;
  }
  // Keys left out take their defaults, unknown ones are skipped; without "more" the settings
  // come from an older version.
  struct Sparse {
    const char* text;
    bool older;
  };
  // An empty "more" still reads as older; it takes "known": true inside it to make older false.
  for (const Sparse sparse : {Sparse{"{}", true}, Sparse{"{\"unknown\": [1], \"more\": {}}", true},
                              Sparse{"{\"more\": {\"known\": true}}", false}}) {
    SCOPED_TRACE(sparse.text);
    SQLite::Statement update(db_, "UPDATE networks SET dns = ?1 WHERE id = ?2");
    update.bind(1, sparse.text);
    update.bind(2, OFFICE);
    update.exec();
    base::Result<StoredDnsSettings> read_back = get_dns_settings(store_, OFFICE);
    ASSERT_TRUE(read_back.has_value()) << read_back.error().chain_text();
    proto::DnsSettings expected;
    expected.older = sparse.older;
    EXPECT_EQ(read_back->settings, expected);
  }
  // A text that is no JSON says where it broke off.
  SQLite::Statement cut(db_, "UPDATE networks SET dns = ?1 WHERE id = ?2");
  cut.bind(1, "{\"servers\":\n [");
  cut.bind(2, OFFICE);
  cut.exec();
  EXPECT_EQ(testing::store_error_of(get_dns_settings(store_, OFFICE).error()),
            StoreError::invalid(std::string(DNS_SETTINGS_DAMAGED_PREFIX) +
                                "syntax error while parsing value - unexpected end of input; "
                                "expected '[', '{', or a literal at line 2 column 3"));
  EXPECT_EQ(testing::store_error_of(set_dns_settings(store_, "feedfeedfeedfeed", settings).error()),
            StoreError::not_found("network feedfeedfeedfeed"));
  // Comes last because the signed rules make set_dns_settings refuse even the settings it stored
  // earlier.
  sign_rules(OFFICE);
  EXPECT_EQ(testing::store_error_of(set_dns_settings(store_, OFFICE, settings).error()),
            StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)));
}

TEST(NetworkName, MakesALabelThatEndsInTheIdsFirstCharacters) {
  struct Case {
    std::string name;
    std::string id;
    // The long cases show the cut: 58 + 1 + 4 = 63 characters. With 57 letters and "-yz", cutting
    // at 58 would leave a dash at the end, which is dropped so that the suffix does not follow a
    // double dash.
    std::string want;
  } cases[] = {
      {"Ann.Lee@Example.com", "0A1b2c3d", "ann-lee-0a1b"},
      {"My Office", "", "my-office-0000"},
      {"@example.com", "--ab", "network-ab"},
      {std::string(70, 'x'), "abcdef", std::string(58, 'x') + "-abcd"},
      {std::string(57, 'x') + "-yz", "abcd", std::string(57, 'x') + "-abcd"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(make_network_name(test.name, test.id), test.want);
    // 63 is the longest a single DNS label may be.
    EXPECT_LE(make_network_name(test.name, test.id).size(), 63u);
  }
}

} // namespace
} // namespace quorvel::control
