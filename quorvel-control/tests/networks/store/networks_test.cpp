/*
 * Checks the read side of the networks table: lookups by name and e-mail, address ranges, relay
 * lists and settings. The tests write column values directly with SQL and then call the getters,
 * which lets them plant values that the changing calls would refuse. They pin down which odd
 * values are read leniently, which fall back to a default and which make the read fail.
 */
#include "quorvel/control/networks/store/networks.h"

#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/settings.h"

#include "../../network_fixture.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

class NetworksTest : public NetworkStoreTest {
protected:
  // Splices the assignments into the UPDATE as they are, so callers write SQL with their own
  // quoting. Just the OFFICE row changes.
  void set_office(const std::string& assignments) {
    db_.exec("UPDATE networks SET " + assignments + " WHERE id = '" + OFFICE + "'");
  }
};

TEST_F(NetworksTest, NetworksAreFoundByTrimmedNameAndMissingOnesNamedAsTyped) {
  EXPECT_EQ(find_network_by_name(store_, "  office\n").value(), OFFICE);
  // The lookup trims, but the error quotes the name as typed, with escapes: the tab appears as \t,
  // the quote as \" and the backslash as \\, and the outer blanks stay visible.
  base::Result<std::string> missing = find_network_by_name(store_, " lab\t\"x\\ ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::store_error_of(missing.error()).to_string(),
            R"(network " lab\t\"x\\ " not found)");

  EXPECT_EQ(get_network_name(store_, HOME).value(), "home");
  // A lookup by id leaves the id out of its message, unlike the lookup by name above.
  EXPECT_EQ(
      testing::store_error_of(get_network_name(store_, "ffffffffffffffff").error()).to_string(),
      "network not found");
}

// Case and outer blanks do not matter, and text that names no known channel, such as "beta", reads
// as Dev instead of failing.
TEST_F(NetworksTest, UpdateChannelReadsLeniently) {
  struct Case {
    std::string stored;
    proto::UpdateChannel want;
  } cases[] = {
      {" Stable ", proto::UpdateChannel::Stable},
      {"DEV", proto::UpdateChannel::Dev},
      {"beta", proto::UpdateChannel::Dev},
      {"", proto::UpdateChannel::Dev},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.stored);
    SQLite::Statement update(db_, "UPDATE networks SET update_channel = ?1");
    update.bind(1, test.stored);
    update.exec();
    EXPECT_EQ(get_update_channel(store_, OFFICE).value(), test.want);
  }
}

TEST_F(NetworksTest, RangesAndTheAddressesOfHostNumbers) {
  // The v4 number is the address as one big-endian integer: 198 * 2^24 + 18 * 2^16 + 16 * 2^8. The
  // negative v6 number reads as its magnitude, 5, which lands in the last of the six bytes.
  set_office("range_v4 = 3323072512, range_v6 = -5"); // 198.18.16.0
  const mesh::Ranges ranges = get_address_ranges(store_, OFFICE).value();
  EXPECT_EQ(ranges.v4, (proto::Ipv4Address{{198, 18, 16, 0}}));
  EXPECT_EQ(ranges.v6, (proto::Ipv6Address{{0, 0, 0, 0, 0, 5}}));

  add_device(device_id(1), OFFICE, "a");
  add_device(device_id(2), OFFICE, "b");
  add_device(device_id(3), OFFICE, "c");
  db_.exec("UPDATE devices SET host = 4095 WHERE name = 'a'");
  db_.exec("UPDATE devices SET host = 4096 WHERE name = 'b'");
  const RangesAndHosts loaded = load_network_ranges_and_hosts(store_, OFFICE).value();
  EXPECT_EQ(loaded.addresses,
            (std::map<proto::EndpointId, proto::Ipv4Address>{{device_id(1), {{198, 18, 31, 255}}},
                                                             {device_id(2), {{198, 18, 16, 0}}}}));

  // 70000 does not fit into 16 bits. One such row fails the whole load; it is not skipped and,
  // unlike 4096, does not wrap.
  db_.exec("UPDATE devices SET host = 70000 WHERE name = 'c'");
  EXPECT_FALSE(load_network_ranges_and_hosts(store_, OFFICE).has_value());
}

TEST_F(NetworksTest, EmailSignInPrefersTheNetworkTheAddressOwns) {
  // Both networks allow e-mail sign-in, so that flag cannot be what decides between them for Ada,
  // who is a user in both.
  set_office("email_sign_in = 1");
  db_.exec(std::string("UPDATE networks SET email_sign_in = 1, owner = 'ada@example.com' WHERE id "
                       "= '") +
           HOME + "'");
  db_.exec(std::string("INSERT INTO users (network, email, name, role, created_ms) VALUES ('") +
           OFFICE + "', 'ada@example.com', 'Ada', 'member', 1), ('" + HOME +
           "', 'ada@example.com', 'Ada', 'admin', 1), ('" + OFFICE +
           "', 'max@example.com', 'Max', 'member', 1)");
  EXPECT_EQ(find_email_sign_in_network(store_, "ada@example.com").value(), HOME);
  EXPECT_EQ(find_email_sign_in_network(store_, "max@example.com").value(), OFFICE);
  // An address nobody has is a successful read with no network, not an error.
  EXPECT_EQ(find_email_sign_in_network(store_, "bob@example.com").value(), std::nullopt);
}

TEST_F(NetworksTest, RelayListsOfTheControlPlaneAndOfNetworks) {
  EXPECT_EQ(get_relay_urls(store_).value(), std::vector<std::string>{});
  // The setting holds one relay per line. Blank lines, outer blanks and the carriage return are
  // dropped, while the "#key" part stays with its URL.
  ASSERT_TRUE(put_setting(store_, "relays", "\n  https://r1.example  \r\nhttps://r2.example#key\n")
                  .has_value());
  EXPECT_EQ(get_relay_urls(store_).value(),
            (std::vector<std::string>{"https://r1.example", "https://r2.example#key"}));

  // Both networks get the same list on purpose, so that the calls below show whether they merge
  // equal lists.
  set_office("relays = 'https://own.example', relay_fallback = 1");
  db_.exec(std::string("UPDATE networks SET relays = 'https://own.example' WHERE id = '") + HOME +
           "'");
  EXPECT_EQ(get_network_relays(store_, OFFICE).value(),
            (NetworkRelaysRow{"office", {"https://own.example"}, true}));
  EXPECT_EQ(list_network_relays(store_).value(),
            (std::vector<NetworkRelaysRow>{{"home", {"https://own.example"}, false},
                                           {"office", {"https://own.example"}, true}}));
  // Equal lists are returned once, although two networks hold this one; list_network_relays above
  // still gives a row for each, ordered by name.
  EXPECT_EQ(list_relay_lists(store_).value(),
            (std::vector<std::vector<std::string>>{{"https://own.example"}}));
  // OFFICE is left out, so the URL comes from HOME's row.
  EXPECT_EQ(list_other_networks_relays(store_, OFFICE).value(),
            (std::vector<std::string>{"https://own.example"}));
  EXPECT_FALSE(get_network_relays(store_, "ffffffffffffffff").has_value());
}

// Out-of-range numbers become defaults. 4294967296 is 2^32, which a plain cast to 32 bits would
// turn into 0; the expected map size of 50 shows that the range is checked first. A stored map
// size of 0 is read as 0, although set_map_size refuses to write it.
TEST_F(NetworksTest, SettingsOutOfRangeReadAsTheirDefaults) {
  struct Case {
    const char* assignments;
    NetworkSettings want;
  } cases[] = {
      {"approve_devices = 1, max_device_age_secs = 60, keep_activity_days = 30, reports = 0, "
       "map_size = 0, update_channel = ' Stable'",
       {true, 60, 30, {false, true}, 0, proto::UpdateChannel::Stable}},
      {"max_device_age_secs = -10, keep_activity_days = -3, map_size = -1",
       {false, 0, 0, {true, true}, 50, proto::UpdateChannel::Dev}},
      {"keep_activity_days = 4294967296, map_size = 4294967296, reports_log = 0",
       {false, 0, 0, {true, false}, 50, proto::UpdateChannel::Dev}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.assignments);
    // Resets the columns before each case, so values from the case before cannot leak into a test
    // that names fewer of them.
    db_.exec("UPDATE networks SET approve_devices = 0, max_device_age_secs = 0, "
             "keep_activity_days = 0, reports = 1, reports_log = 1, map_size = 50, "
             "update_channel = 'dev'");
    set_office(test.assignments);
    EXPECT_EQ(get_network_settings(store_, OFFICE).value(), test.want);
  }
  // Text where a number belongs is a database error and does not fall back to the default, as a
  // number out of range would.
  set_office("map_size = 'big'");
  EXPECT_TRUE(
      testing::store_error_of(get_network_settings(store_, OFFICE).error()).is<StoreError::Db>());
  EXPECT_FALSE(get_network_settings(store_, "ffffffffffffffff").has_value());
}

TEST_F(NetworksTest, NetworksKeepingActivity) {
  set_office("keep_activity_days = 30");
  // HOME, whose retention this test leaves alone, is not listed.
  EXPECT_EQ(list_networks_keeping_activity(store_).value(), std::vector<std::string>{OFFICE});
}

} // namespace
} // namespace quorvel::control
