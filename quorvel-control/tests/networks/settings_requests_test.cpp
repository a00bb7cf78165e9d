// Network settings, own relays and accounts for commands as an admin device changes them,
// through the control routes against a store on a real file.

#include "../admin_requests_fixture.h"

#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/relays/own_relays.h"
#include "quorvel/control/relays/relay_requests.h"
#include "quorvel/control/run_as/run_as_requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::AdminRequestsTest;
using testing::device_id;
using testing::OFFICE;
using Request = proto::ControlRequest;

constexpr std::uint64_t HOUR_SECS = 3600;

// Builds the whole expected refusal, so comparisons cover the code as well as the text.
proto::ControlError invalid_setting(std::string text) {
  return {proto::ControlErrorCode::Invalid, std::move(text)};
}

// Tests send requests as a device and check the reply, the records and the announcements. The
// count from announced covers what came since it was last asked, not a total: the loop over the
// steps below expects 1 in several rounds one after another.
class SettingsRequestsTest : public AdminRequestsTest {
protected:
  // The admin's laptop joined `secs` seconds ago.
  void admin_joined_ago(std::uint64_t secs) {
    set(ADA, fmt::format("created_ms = {}", clock_.unix_time_ms() - secs * 1000));
  }

  // Returns all records so far with the newest last, so tests look at the end of the list or
  // compare it whole.
  std::vector<std::string> records() { return testing::control_records(db_); }
};

TEST_F(SettingsRequestsTest, BadValuesAreRefusedBeforeAnythingChanges) {
  // At two hours old, the laptop would be shut out by a limit of one hour, which the last case
  // asks for.
  admin_joined_ago(2 * HOUR_SECS);
  const std::string retention = "activity is kept forever, or for 30 days to 100 years";
  const std::string map = "the connection map shows the whole network up to 1 to 1000 devices";
  struct Case {
    proto::SettingsChange change;
    std::string refusal;
  };
  // The numbers lie just outside their bounds: 29 below 30 days, 36501 above 100 years of 365
  // days, 0 and 1001 around 1 to 1000. Two cases add a valid approve_devices, which must not be
  // stored when the value beside it is refused. A limit of 3599 seconds would end the laptop's
  // access as well, but the refusal names the short limit.
  const Case cases[] = {
      {{.approve_devices = true, .keep_activity_days = 29}, retention},
      {{.keep_activity_days = 36501}, retention},
      {{.approve_devices = true, .map_size = 0}, map},
      {{.map_size = 1001}, map},
      {{.max_device_age_secs = HOUR_SECS - 1}, std::string(DEVICE_AGE_TOO_SHORT)},
      // The admin's own laptop would lose its access at once.
      {{.max_device_age_secs = HOUR_SECS}, std::string(OWN_ACCESS_WOULD_END)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.refusal);
    EXPECT_EQ(refusal_of(ADA, {Request::ChangeSettings{test.change}}),
              invalid_setting(test.refusal));
  }
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(announced(), 0);
  // Still 0 although two of the refused requests asked for approval, so a request is checked
  // before its valid parts are written.
  EXPECT_EQ(db_.execAndGet("SELECT approve_devices FROM networks WHERE id = '" +
                           std::string(OFFICE) + "'")
                .getInt(),
            0);
}

TEST_F(SettingsRequestsTest, EachStepRecordsItsOwnTextOnlyWhenItChangedSomething) {
  // Half an hour is below the limit of one hour that a later case sets, so that case passes the
  // check on the admin's own access.
  admin_joined_ago(HOUR_SECS / 2);
  struct Case {
    const char* name;
    proto::SettingsChange change;
    std::vector<std::string> recorded;
    bool announces;
  };
  // Settings carry over from case to case. The third leaves out approve_devices, yet its text says
  // that new devices need approval, because the second set that: the text gives the state after
  // the change. An age of 0 means no expiry and 0 days of activity means forever, so neither falls
  // under its lower bound. Values equal to the present ones leave no record. Approval, expiry and
  // reports are announced; retention, map size and channel are not.
  const Case cases[] = {
      {"nothing asked", {}, {}, false},
      {"the base settings",
       {.approve_devices = true, .max_device_age_secs = 90 * 24 * HOUR_SECS, .reports_log = true},
       {"changed settings: new devices need approval, devices expire after 90d, devices report "
        "their connections, with a log of changes"},
       true},
      {"no expiry needs no check of the own age",
       {.max_device_age_secs = 0, .reports = false},
       {"changed settings: new devices need approval, devices do not expire, devices do not "
        "report their connections"},
       true},
      {"reports without a log",
       {.approve_devices = false, .reports = true, .reports_log = false},
       {"changed settings: new devices need no approval, devices do not expire, devices report "
        "their connections, without a log of changes"},
       true},
      {"an expiry the admin's laptop outlives",
       {.max_device_age_secs = HOUR_SECS},
       {"changed settings: new devices need no approval, devices expire after 60m, devices "
        "report their connections, without a log of changes"},
       true},
      {"the retention, recorded by the store",
       {.keep_activity_days = 90},
       {"changed settings: activity is kept for 90 days, older records are removed"},
       false},
      {"the present map size", {.map_size = 50}, {}, false},
      {"a new map size",
       {.map_size = 1000},
       {"changed settings: the connection map shows the whole network up to 1000 devices"},
       false},
      {"the present channel", {.update_channel = proto::UpdateChannel::Dev}, {}, false},
      {"all three at once",
       {.keep_activity_days = 0, .map_size = 1, .update_channel = proto::UpdateChannel::Stable},
       {"changed settings: activity is kept forever",
        "changed settings: the connection map shows the whole network up to 1 devices",
        "changed settings: devices install builds from the stable channel"},
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Records of earlier cases stay, so the count taken before the request marks where those of
    // this case begin.
    const std::size_t before = records().size();
    const auto answered = answer(ADA, {Request::ChangeSettings{test.change}});
    // Ends the test at the first refusal, since later cases build on the settings of this one.
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    const std::vector<std::string> all = records();
    // The order counts too: the last case must record the activity, then the map, then the
    // channel.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        test.recorded);
    EXPECT_EQ(announced(), test.announces ? 1 : 0);
  }

  // An empty change alters nothing and answers with the present settings, here the sum of the
  // cases above: no approval, 3600 seconds, activity forever, reports without a log, a map size of
  // 1 and the stable channel.
  EXPECT_EQ(
      reply_of(ADA, {Request::ChangeSettings{}}),
      (proto::ControlReply{proto::ControlReply::Settings{
          {false, HOUR_SECS}, 0, proto::Reports{true, false}, 1, proto::UpdateChannel::Stable}}));
}

TEST_F(SettingsRequestsTest, OwnRelaysSparePeopleOnOldDevicesUnlessSetAnyway) {
  EXPECT_EQ(reply_of(ADA, {Request::Relays{}}),
            (proto::ControlReply{proto::ControlReply::Relays{{{}, false, {}}}}));
  set(BO, "version = '0.4.0 (build 180)'");
  set(BUILD, "version = '0.4.1 (build 181)'");

  // Blank texts do not count: four relays stay.
  const std::vector<std::string> asked = {" https://r1.example/ ",      "",
                                          "https://r2.example/#Secret", "\t",
                                          "https://r3.example/",        "https://r4.example/"};
  // The first relay loses the spaces around it, and the empty text and the tab are dropped, so six
  // texts give four relays, the most a network may have. What follows the # is kept.
  const std::vector<std::string> kept = {"https://r1.example/", "https://r2.example/#Secret",
                                         "https://r3.example/", "https://r4.example/"};
  // Only bo-laptop is named: build 180 is too old and build 181 is not. The last value of the
  // request is the consent to set the relays anyway.
  EXPECT_EQ(refusal_of(ADA, {Request::SetRelays{asked, true, false}}),
            invalid_setting(std::string(
                "these devices run a Quorvel too old to reach the control plane through the "
                "network's own relays: bo-laptop; update them first, or set the relays anyway")));
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(announced(), 0);

  // The consent does not hide the old device, which the reply still names. The value before it
  // comes back in the reply and decides how the record ends: devices move to other relays or wait.
  EXPECT_EQ(reply_of(ADA, {Request::SetRelays{asked, true, true}}),
            (proto::ControlReply{proto::ControlReply::Relays{{kept, true, {"bo-laptop"}}}}));
  // The record leaves out what follows the # in the second relay, whereas the reply above holds
  // it. Anything added to this text must keep to that.
  EXPECT_EQ(records(), std::vector<std::string>{
                           "the network uses its own relays https://r1.example/, "
                           "https://r2.example/, https://r3.example/, https://r4.example/; "
                           "while none answers, devices move to Quorvel's relays"});
  EXPECT_EQ(announced(), 1);

  set(BO, "version = '0.4.2'");
  // BO's version is new enough by now, so the request passes without the consent.
  ASSERT_TRUE(answer(ADA, {Request::SetRelays{{"https://r1.example/"}, false, false}}));
  EXPECT_EQ(records().back(),
            "the network uses its own relays https://r1.example/; while none answers, devices "
            "wait for them");
  // Five relays are refused even with the consent, which only sets aside the check for old
  // devices.
  EXPECT_EQ(refusal_of(ADA, {Request::SetRelays{{"https://a.example/", "https://b.example/",
                                                 "https://c.example/", "https://d.example/",
                                                 "https://e.example/"},
                                                false,
                                                true}}),
            invalid_setting("a network has at most 4 relays of its own"));

  // A list with nothing but blank texts counts as empty and clears the relays.
  EXPECT_EQ(reply_of(ADA, {Request::SetRelays{{" "}, false, false}}),
            (proto::ControlReply{proto::ControlReply::Relays{{{}, false, {}}}}));
  EXPECT_EQ(records().back(), OWN_RELAYS_CLEARED);
  // The change to one relay and the clearing; the refused five add nothing.
  EXPECT_EQ(announced(), 2);
}

// An admin of one network once took another network's relay in capitals with a wrong key, and
// the door then carried that key.
TEST_F(SettingsRequestsTest, AnotherNetworksRelayInOtherLettersKeepsItsKey) {
  // The home network has to hold the relay first, since the refusal depends on a key that is
  // already stored.
  relays_of(testing::HOME, "https://relay.a.example#KEYA");
  // The capitals in HTTPS do not make it another relay, and the consent for old devices does not
  // get past this check. The refusal repeats the address as it was asked for, without either key.
  EXPECT_EQ(
      refusal_of(ADA, {Request::SetRelays{{"HTTPS://relay.a.example#WRONG"}, false, true}}),
      invalid_setting("another network uses HTTPS://relay.a.example with a different access key; "
                      "use the relay's key, or another relay"));
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(announced(), 0);
  // The doors open what this lists: the home network's door keeps its key.
  const auto doors = list_network_own_relays(store_, {});
  ASSERT_TRUE(doors.has_value()) << doors.error().chain_text();
  // One list, that of the home network: the refused request gave the office no relays.
  EXPECT_EQ(*doors, (std::vector<std::vector<std::string>>{{"https://relay.a.example#KEYA"}}));
}

TEST_F(SettingsRequestsTest, AccountsForCommandsRecordTheStoresWordingAndTheSealedAccounts) {
  add_device(device_id(5), OFFICE, "db", "agent");
  // The doubled backslash is a single one in the string, so the name is CORP, one backslash and
  // sql.
  const proto::ControlReply edited = reply_of(
      ADA, {Request::EditRunAs{{proto::RunAsEdit::Account{
               "sql", proto::AccountSetting{proto::AccountSetting::Password{"CORP\\sql"}}}}}});
  EXPECT_EQ(records(), std::vector<std::string>{
                           "account sql is CORP\\sql (with a password kept on the machine)"});
  EXPECT_EQ(announced(), 1);
  // BO reads the same overview that ADA got as the answer to the edit, so an edit and a plain
  // request must build it alike.
  EXPECT_EQ(reply_of(BO, {Request::RunAs{}}), edited);
  EXPECT_FALSE(std::get<proto::ControlReply::RunAs>(edited.value).overview.policy.empty());

  // A new password needs an account that is already there: sql is, web is not.
  EXPECT_EQ(refusal_of(ADA, {Request::EditRunAs{{proto::RunAsEdit::NewPassword{"web"}}}}),
            invalid_setting("there is no account web"));

  // The entries differ only in machine and account; the other parts are the same for each.
  const auto sealed = [](const proto::EndpointId& machine, std::string account) {
    return proto::Sealed{machine, std::move(account), 1, {}, {1, 2, 3}};
  };
  EXPECT_EQ(reply_of(ADA, {Request::RunAsSealed{{sealed(BUILD, "sql"), sealed(device_id(5), "sql"),
                                                 sealed(BUILD, "backup")}}}),
            (proto::ControlReply{proto::ControlReply::Noted{}}));
  // Each account is named once and in alphabetical order, although sql comes first and twice in
  // the request.
  EXPECT_EQ(records().back(), "sealed the password of backup, sql for 3 machines");
  // Counts from the check after the first edit: the refused password adds nothing, the sealed
  // accounts add one.
  EXPECT_EQ(announced(), 1);
}

} // namespace
} // namespace quorvel::control
