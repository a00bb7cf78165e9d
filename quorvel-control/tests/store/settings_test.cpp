/*
 * Exercises the settings kept as text under a key in the settings table, together with the relay
 * lists of a network and the build numbers read from version texts. Most tests save through a
 * setter, look at the stored text and read it back through the getter. The fixture's raw helpers
 * go around the setters on the same database, so a test can also plant older, odd or damaged text
 * and see whether the getter accepts it, skips parts of it or fails. The build number test needs
 * no database.
 */
#include "quorvel/control/store/settings.h"

#include "../network_fixture.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/relays/relays.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::FlippingSeal;
using testing::NetworkStoreTest;
using testing::OFFICE;

class SettingsTest : public NetworkStoreTest {
protected:
  // Replaces the row if the key exists, so one test can plant several forms in turn without
  // clearing the one before.
  void put_raw(const std::string& key, const std::string& value) {
    SQLite::Statement put(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    put.bind(1, key);
    put.bind(2, value);
    put.exec();
  }
  // A missing row reads as (none), which keeps it apart from a row that is present but holds empty
  // text.
  std::string raw(const std::string& key) {
    SQLite::Statement get(db_, "SELECT value FROM settings WHERE key = ?1");
    get.bind(1, key);
    return get.executeStep() ? get.getColumn(0).getString() : "(none)";
  }
};

TEST_F(SettingsTest, ControlAddressesAreLinesOfTwoWords) {
  // With nothing saved the getter returns empty lists, not an error.
  EXPECT_EQ(get_control_addrs(store_).value(), ControlAddrs{});
  const ControlAddrs addrs{{"https://relay.example", "https://relay2.example#k"},
                           {"192.0.2.1:4433"}};
  ASSERT_TRUE(set_control_addrs(store_, addrs).has_value());
  // Relays are written before addresses, with a newline between lines and none after the last. The
  // part after # stays in the relay's line.
  EXPECT_EQ(raw("control_addrs"),
            "relay https://relay.example\nrelay https://relay2.example#k\nip 192.0.2.1:4433");
  EXPECT_EQ(get_control_addrs(store_).value(), addrs);

  put_raw("control_addrs",
          "relay https://r.example\r\nip [2001:db8::1]:4433\nlink x\nip\n\nrelay  spaced\n");
  // The carriage return is dropped. The unknown word link, ip without a value and the blank line
  // are skipped without failing the read. Only the first space separates the words, so the second
  // space of the last line stays in front of spaced.
  EXPECT_EQ(get_control_addrs(store_).value(),
            (ControlAddrs{{"https://r.example", " spaced"}, {"[2001:db8::1]:4433"}}));
}

TEST_F(SettingsTest, TheConsoleWebsiteReadsBackOrSaysWhyNot) {
  EXPECT_EQ(get_console_settings(store_).value(), std::nullopt);
  const Website website{"https://console.example", std::string(64, 'a')};
  ASSERT_TRUE(set_console_settings(store_, website).has_value());
  EXPECT_EQ(get_console_settings(store_).value(), website);

  // Clearing keeps the row with an empty value, and the getter must report that as no website, not
  // as damage.
  ASSERT_TRUE(set_console_settings(store_, std::nullopt).has_value());
  EXPECT_EQ(raw("console"), "");
  EXPECT_EQ(get_console_settings(store_).value(), std::nullopt);

  // A number where text belongs, JSON that is cut off, and a JSON null. The last one matters
  // because a stored null counts as unreadable, unlike a cleared setting.
  for (const char* damaged : {"{\"address\": 1, \"key\": \"k\"}", "{\"address\"", "null"}) {
    SCOPED_TRACE(damaged);
    put_raw("console", damaged);
    base::Result<std::optional<Website>> read = get_console_settings(store_);
    ASSERT_FALSE(read.has_value());
    // get_if gives a null pointer for another kind of store error, so the ASSERT below has to stop
    // the test before the text is read.
    const auto* invalid = testing::store_error_of(read.error()).get_if<StoreError::Invalid>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_TRUE(invalid->text.starts_with(WEBSITE_UNREADABLE_PREFIX)) << invalid->text;
  }
}

TEST_F(SettingsTest, TheMailPasswordIsNeverStoredInTheClear) {
  const FlippingSeal seal;
  const EmailConfig config{Smtp{"smtp.example", 465, "codes", "hunter2", "Codes <c@example.com>"},
                           {"example.com", "ann@example.org"},
                           false};
  ASSERT_TRUE(set_email_settings(store_, config, seal).has_value());
  // Finding no password is not enough, since it could have been dropped. The prefix shows that a
  // sealed form was stored, and reading with the same seal has to bring the password back.
  EXPECT_EQ(raw("email").find("hunter2"), std::string::npos) << raw("email");
  EXPECT_NE(raw("email").find(SEALED_SECRET_PREFIX), std::string::npos) << raw("email");
  EXPECT_EQ(get_email_settings(store_, seal).value(), config);

  // Written before sealing: read as it is.
  put_raw("email", "{\"smtp\": {\"host\": \"h\", \"port\": 587, \"user\": \"u\", \"password\": "
                   "\"plain\", \"from\": \"f@example.com\"}, \"allow\": [], \"open\": true}");
  EXPECT_EQ(get_email_settings(store_, seal).value(),
            (EmailConfig{Smtp{"h", 587, "u", "plain", "f@example.com"}, {}, true}));

  put_raw("email", "{\"smtp\": {\"host\": \"h\", \"port\": 587, \"user\": \"u\", \"password\": "
                   "\"sealed:00\", \"from\": \"f\"}, \"allow\": [], \"open\": true}");
  // A password marked as sealed that the seal can't open fails the whole read. Passing the marked
  // text on as the password would only show up later as a failed login.
  EXPECT_EQ(testing::store_error_of(get_email_settings(store_, seal).error()),
            StoreError::invalid(std::string(MAIL_PASSWORD_NOT_OPENED)));

  // The list forms, and an object without a mail server.
  put_raw("email", "[[\"h\", 587, \"u\", \"plain\", \"f@example.com\"], [\"example.com\"], false]");
  // The list form goes by position: mail server, allowed entries, open flag. The mail server is
  // itself a list of host, port, user, password and sender.
  EXPECT_EQ(get_email_settings(store_, seal).value(),
            (EmailConfig{Smtp{"h", 587, "u", "plain", "f@example.com"}, {"example.com"}, false}));
  put_raw("email", "[null, [], true]");
  EXPECT_EQ(get_email_settings(store_, seal).value(), (EmailConfig{std::nullopt, {}, true}));
  put_raw("email", "{\"allow\": [\"example.com\"], \"open\": false, \"later\": 1}");
  // A missing smtp means no mail server, and the unknown key later is ignored, so extra fields
  // don't make the settings unreadable.
  EXPECT_EQ(get_email_settings(store_, seal).value(),
            (EmailConfig{std::nullopt, {"example.com"}, false}));

  // Only smtp may be left out of the object: without allow or open the read fails. The lists must
  // be complete too, so two entries instead of three, or a mail server without its sender, are
  // refused. Port 70000 is above 65535 and must not be cut down to 16 bits.
  for (const char* damaged :
       {"{\"smtp\": null}", "{\"open\": true}", "[null, []]",
        "[[\"h\", 587, \"u\", \"p\"], [], true]",
        "{\"smtp\": {\"host\": \"h\", \"port\": 70000, \"user\": \"u\", "
        "\"password\": \"p\", \"from\": \"f\"}, \"allow\": [], \"open\": true}"}) {
    SCOPED_TRACE(damaged);
    put_raw("email", damaged);
    base::Result<std::optional<EmailConfig>> read = get_email_settings(store_, seal);
    ASSERT_FALSE(read.has_value());
    const auto* invalid = testing::store_error_of(read.error()).get_if<StoreError::Invalid>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_TRUE(invalid->text.starts_with(EMAIL_SETTINGS_UNREADABLE_PREFIX)) << invalid->text;
  }

  ASSERT_TRUE(set_email_settings(store_, std::nullopt, seal).has_value());
  EXPECT_EQ(raw("email"), "");
  EXPECT_EQ(get_email_settings(store_, seal).value(), std::nullopt);
}

TEST_F(SettingsTest, RelayListsAreSavedOneALine) {
  const std::vector<std::string> urls = {"https://a.example", "https://b.example#key"};
  // Two addresses are saved and the result is 1, so the returned number is not the length of the
  // list.
  EXPECT_EQ(set_relay_urls(store_, urls).value(), 1);
  EXPECT_EQ(get_relay_urls(store_).value(), urls);
  ASSERT_TRUE(set_relay_urls(store_, {}).has_value());
  EXPECT_EQ(get_relay_urls(store_).value(), std::vector<std::string>{});

  ASSERT_TRUE(set_network_relays(store_, OFFICE, urls, true).has_value());
  EXPECT_EQ(get_network_relays(store_, OFFICE).value(), (NetworkRelaysRow{"office", urls, true}));
  // Without relays of its own there is nothing to fall back from.
  ASSERT_TRUE(set_network_relays(store_, OFFICE, {}, true).has_value());
  EXPECT_EQ(get_network_relays(store_, OFFICE).value(), (NetworkRelaysRow{"office", {}, false}));
  // Relays for a network that does not exist are refused with its id in the text.
  EXPECT_EQ(
      testing::store_error_of(set_network_relays(store_, "feedfeedfeedfeed", urls, false).error()),
      StoreError::not_found("network feedfeedfeedfeed"));
}

// The build must stand in brackets at the very end, hold digits with at most a leading plus, and
// be above zero. 18446744073709551615 is the largest 64-bit value; one more gives no number
// instead of wrapping round to 0.
TEST(BuildNumber, ReadsOnlyAWholeBuildNumber) {
  struct Case {
    std::string version;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"1.4.2 (build 180)", 180},
      {"1.4.2 (build +7)", 7},
      {"(build 18446744073709551615)", 18446744073709551615u},
      {"1.4.2 (build 0)", std::nullopt},
      {"1.4.2 (build 18446744073709551616)", std::nullopt},
      {"1.4.2 (build -7)", std::nullopt},
      {"1.4.2 (build +)", std::nullopt},
      {"1.4.2 (build 7) beta", std::nullopt},
      {"1.4.2 (build 7 )", std::nullopt},
      {"1.4.2", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.version);
    EXPECT_EQ(build_number_of_version(test.version), test.want);
  }
}

TEST_F(SettingsTest, DevicesTooOldForOwnRelaysAreNamedInListOrder) {
  add_device(device_id(1), OFFICE, "zeta", "client");
  add_device(device_id(2), OFFICE, "alpha", "client");
  add_device(device_id(3), OFFICE, "nas", "agent");
  add_device(device_id(4), OFFICE, "new", "agent");
  add_device(device_id(5), OFFICE, "plain", "agent");
  // Builds 180 and 12 are listed and 181 is not, so the limit lies between 180 and 181. The device
  // plain keeps the version add_device gave it and is not listed.
  db_.exec("UPDATE devices SET version = '1.0 (build 180)' WHERE name IN ('zeta', 'nas')");
  db_.exec("UPDATE devices SET version = '1.0 (build 12)' WHERE name = 'alpha'");
  db_.exec("UPDATE devices SET version = '2.0 (build 181)' WHERE name = 'new'");
  // The agent nas comes before the clients although alpha sorts earlier by name. Among the clients
  // the name decides, not the order of adding: zeta was added first and comes last.
  EXPECT_EQ(list_device_names(store_, OFFICE).value(),
            (std::vector<std::string>{"nas", "alpha", "zeta"}));
}

} // namespace
} // namespace quorvel::control
