// The administrative requests through the control routes, against a store on a real file.

#include "../admin_requests_fixture.h"

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/run_as/run_as_requests.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::AdminRequestsTest;
using testing::device_id;
using testing::HOME;
using testing::OFFICE;
using Request = proto::ControlRequest;

// Refusals are compared as whole errors, code and text together, so a right code with another
// kind's text still fails. The view is copied into an owned string, so the constants of the
// control headers can be passed as they are.
proto::ControlError forbidden(std::string_view text) {
  return {proto::ControlErrorCode::Forbidden, std::string(text)};
}

// Takes a principal as a rule writes it, such as "*", "build" or "tag:web". A text the parser
// refuses has no value to take, so only valid principals belong here.
proto::Selector selector_of(const std::string& text) {
  return mesh::parse_rule_principal(text).value();
}

// One request of each kind that the checks guard, by the lowest caller that may ask it.
std::vector<Request> admin_kinds() {
  return {
      {Request::RemoveDevice{"bo-laptop"}},
      {Request::AddRule{{selector_of("*"), selector_of("*"), {2}}}},
      {Request::RemoveRule{1}},
      {Request::SetTags{"build", {"web"}, {}}},
      {Request::QueryAudit{}},
      {Request::ListUsers{}},
      {Request::AddUser{"dan@example.com", "Dan", proto::MemberRole::Member, 0}},
      {Request::RemoveUser{"bo@example.com"}},
      {Request::SetUserRole{"bo@example.com", proto::MemberRole::Admin}},
      {Request::ListKeys{}},
      {Request::RevokeKey{"aabbccddeeff"}},
      {Request::ApproveDevice{"cy-laptop"}},
      {Request::ChangeSettings{{.approve_devices = true}}},
      {Request::Note{{proto::ActivityNote::OpenedConsole{false}}}},
      {Request::Relays{}},
      {Request::SetRelays{}},
      {Request::EditRunAs{}},
      {Request::RunAsSealed{}},
      {Request::ConnectionMap{}},
      {Request::ReportNow{device_id(3), std::nullopt}},
  };
}

// Sends every guarded kind from four callers that each lack something different: STRANGER has no
// device row, CY waits for approval, BUILD is an agent that has the admin role, and BO is an
// approved client of a plain member.
TEST_F(AdminRequestsTest, EachKindChecksItsCallerFirstAndChangesNothingWhenRefused) {
  // The 12 digits and 52 zeros make the 64 hex digits of a hash. The beginning is the id that the
  // RevokeKey entry of admin_kinds() names, so there is a key to lose.
  add_key("aabbccddeeff" + std::string(52, '0'), "");
  const proto::ControlError not_enrolled{proto::ControlErrorCode::NotEnrolled,
                                         std::string(NOT_ENROLLED_TEXT)};
  // CY and its person both have the admin role, so the missing approval is the one reason left for
  // this refusal. The text holds the device's name, which the request does not carry.
  const proto::ControlError pending{proto::ControlErrorCode::PendingApproval,
                                    "this device (cy-laptop) has no access until an admin "
                                    "approves it"};
  const proto::ControlError only_admins = forbidden(proto::ONLY_ADMIN_DEVICES);

  for (const Request& request : admin_kinds()) {
    // All kinds share the same four expectations, so the trace is what tells a failing kind from
    // the others.
    SCOPED_TRACE(proto::control_request_kind(request));
    EXPECT_EQ(refusal_of(STRANGER, request), not_enrolled);
    EXPECT_EQ(refusal_of(CY, request), pending);
    // A machine is never an admin device, whatever its role.
    EXPECT_EQ(refusal_of(BUILD, request), only_admins);
    EXPECT_EQ(refusal_of(BO, request), only_admins);
  }
  // These kinds are held here to the two refusals about enrolment and approval. Who among the
  // approved devices may ask the last three of them follows after the loop.
  for (const Request& request : std::vector<Request>{
           {Request::ListDevices{}},
           {Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member, false, 0,
                                   std::nullopt}},
           {Request::ListRules{}},
           {Request::RunAs{}},
           {Request::RunAsReport{}}}) {
    SCOPED_TRACE(proto::control_request_kind(request));
    EXPECT_EQ(refusal_of(STRANGER, request), not_enrolled);
    EXPECT_EQ(refusal_of(CY, request), pending);
  }
  // What only the people's devices, or only the machines, may ask.
  EXPECT_EQ(refusal_of(BUILD, {Request::ListRules{}}), forbidden(MACHINES_CANNOT_READ_RULES));
  // The two run-as requests mirror each other: a machine may not ask for the list and a person's
  // device may not send a report. Each has its own text, so exchanging the two checks would show.
  EXPECT_EQ(refusal_of(BUILD, {Request::RunAs{}}), forbidden(ONLY_PEOPLES_DEVICES_LIST));
  EXPECT_EQ(refusal_of(BO, {Request::RunAsReport{}}), forbidden(ONLY_MACHINES_REPORT));

  // After all these refusals the store must look as it did at the start: no control record, the
  // one key added above and the three people of the fixture.
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
  // A result of 0 means that the end marker arrived with no network before it; a receiver that
  // failed would give -1 and fail here too.
  EXPECT_EQ(announced(), 0);
  EXPECT_EQ(count_rows("join_keys"), 1);
  EXPECT_EQ(count_rows("users"), 3);
}

// The same device that gets PendingApproval above is answered here, which lets it find out that it
// is waiting.
TEST_F(AdminRequestsTest, ADeviceThatWaitsMayAskWhoItIsAndAboutTheSignedRules) {
  const proto::ControlReply me = reply_of(CY, {Request::Whoami{}});
  const auto& shown = std::get<proto::ControlReply::Me>(me.value);
  EXPECT_EQ(shown.network, "office");
  EXPECT_EQ(shown.device.name, "cy-laptop");
  EXPECT_EQ(shown.device.status, proto::DeviceStatus::Pending);

  EXPECT_EQ(reply_of(CY, {Request::SignedRules{}}),
            (proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, true}}));
}

TEST_F(AdminRequestsTest, ChangesRecordTheirActivityAndAnnounceWhatOthersMustLearn) {
  // This rule names build as its target, so removing that device later has to take the rule along
  // and mention it in the activity.
  const std::uint64_t rule =
      add_rule(store_, OFFICE, {selector_of("*"), selector_of("build"), {2}}).value().id;
  // The rule of the other network takes the id after `rule`, so the rule added by a case below
  // gets `rule + 2`. It also names every device, and must outlast all the removals in the office.
  add_rule(store_, HOME, {selector_of("*"), selector_of("*"), {2}}).value();
  const std::string home_rules = rules_of(HOME);
  // Twenty digits and 44 zeros make the hash; its first twelve, 001122334455, are the id used
  // below. The empty maker is stored as NULL, which the activity shows as made by quorvel-control.
  add_key("00112233445566778899" + std::string(44, '0'), "");

  struct Case {
    const char* name;
    Request request;
    std::string activity;
    bool announces;
  };
  const Case cases[] = {
      {"approve a device of a person",
       {Request::ApproveDevice{"cy-laptop"}},
       "approved device cy-laptop of cy@example.com",
       true},
      {"tags",
       {Request::SetTags{"build", {"web", "db"}, {"old"}}},
       "tags of build: +web +db -old",
       true},
      {"tags unchanged", {Request::SetTags{"build", {}, {}}}, "tags of build: ", true},
      {"a rule",
       {Request::AddRule{{selector_of("tag:web"), selector_of("*"), {2}}}},
       fmt::format("added rule #{}: tag:web -> *: shell", rule + 2),
       true},
      {"a rule removed",
       {Request::RemoveRule{rule + 2}},
       fmt::format("removed rule #{}: tag:web -> *: shell", rule + 2),
       true},
      {"a device with the rule naming it",
       {Request::RemoveDevice{"  build "}},
       fmt::format("removed device build; removed the rules that named it: #{} (* -> build: "
                   "shell)",
                   rule),
       true},
      {"the console opened",
       {Request::Note{{proto::ActivityNote::OpenedConsole{true}}}},
       "opened the web console, for looking only",
       false},
      {"an update asked",
       {Request::Note{{proto::ActivityNote::AskedUpdate{BO}}}},
       "asked bo-laptop to update Quorvel",
       false},
      {"a key revoked by its id",
       {Request::RevokeKey{"001122334455"}},
       "revoked join key 001122334455 made by quorvel-control",
       false},
      {"a member made admin",
       {Request::SetUserRole{"bo@example.com", proto::MemberRole::Admin}},
       "made bo@example.com admin",
       true},
      {"a person removed with their devices",
       {Request::RemoveUser{" BO@example.com"}},
       "removed bo@example.com and their devices bo-laptop",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Counting before and after shows that a request leaves exactly one record, even when it
    // removes a device and a rule together.
    const std::size_t before = testing::control_records(db_).size();
    const auto answered = answer(ADA, test.request);
    // Ends the test at the first refusal, as the later cases would otherwise fail for want of the
    // state this one should leave.
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    const std::vector<std::string> records = testing::control_records(db_);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back(), test.activity);
    // Each call counts from the previous one, so a case sees its own announcements alone. Removing
    // a person and their device must still give one, not two.
    EXPECT_EQ(announced(), test.announces ? 1 : 0);
  }
  // The office lost rules and devices above; the rules of the other network must read exactly as
  // they did before.
  EXPECT_EQ(rules_of(HOME), home_rules);
}

// Looks at the replies instead of the records. std::get throws when the reply is of another kind,
// so a wrong kind fails the test without an expectation of its own.
TEST_F(AdminRequestsTest, RepliesCarryWhatWasChanged) {
  const auto approved = std::get<proto::ControlReply::Approved>(
      reply_of(ADA, {Request::ApproveDevice{"cy-laptop"}}).value);
  // The device had approved = 0 before, so Active shows that the reply describes it after the
  // change. It is not online because requests are handed straight to the handlers and no device
  // has connected.
  EXPECT_EQ(approved.device.status, proto::DeviceStatus::Active);
  EXPECT_FALSE(approved.device.online);

  const auto tagged = std::get<proto::ControlReply::Tagged>(
      reply_of(ADA, {Request::SetTags{"build", {"web"}, {}}}).value);
  EXPECT_EQ(tagged.device.tags, std::vector<std::string>{"web"});

  const auto added = std::get<proto::ControlReply::RuleAdded>(
      reply_of(ADA, {Request::AddRule{{selector_of("tag:web"), selector_of("*"), {2}}}}).value);
  // BO asks for the list, which also shows that a member's device may read the rules though it may
  // not change them.
  const auto rules =
      std::get<proto::ControlReply::Rules>(reply_of(BO, {Request::ListRules{}}).value).rules;
  // The network's first rule, then the new one.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].id, added.rule.id);
  EXPECT_EQ(mesh::access_rule_text(rules[1].spec), "tag:web -> *: shell");

  const auto users =
      std::get<proto::ControlReply::Users>(reply_of(ADA, {Request::ListUsers{}}).value).users;
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].email, "ada@example.com");

  // The reply names the devices that went with the person; bo-laptop is the one whose user_id is
  // 2.
  const auto removed = std::get<proto::ControlReply::UserRemoved>(
      reply_of(ADA, {Request::RemoveUser{"bo@example.com"}}).value);
  EXPECT_EQ(removed.user.email, "bo@example.com");
  EXPECT_EQ(removed.devices, std::vector<std::string>{"bo-laptop"});
}

// Every way an admin could lock itself out is tried: removing its device, removing its person and
// giving up its role.
TEST_F(AdminRequestsTest, AnAdminKeepsItsOwnDeviceAndRole) {
  const proto::ControlError itself{proto::ControlErrorCode::Invalid,
                                   std::string(ADMIN_CANNOT_REMOVE_ITSELF)};
  // The blank before the name and the tab after it must not hide that this is the caller's own
  // device.
  EXPECT_EQ(refusal_of(ADA, {Request::RemoveDevice{" ada-laptop\t"}}), itself);
  // A device may also be named by its id, in capitals too, and that way round has to end in the
  // same refusal.
  EXPECT_EQ(refusal_of(ADA, {Request::RemoveDevice{proto::to_upper_text(ADA.to_string())}}),
            itself);
  // Another spelling of the name is the store's to find, and it finds none.
  EXPECT_EQ(
      refusal_of(ADA, {Request::RemoveDevice{"Ada-Laptop"}}),
      (proto::ControlError{proto::ControlErrorCode::NotFound, "device Ada-Laptop not found"}));

  // Emails are matched whatever their case, unlike the device name above, so this spelling still
  // means the caller.
  EXPECT_EQ(
      refusal_of(ADA, {Request::RemoveUser{"  ADA@Example.com "}}),
      (proto::ControlError{proto::ControlErrorCode::Invalid, std::string(CANNOT_REMOVE_YOURSELF)}));
  EXPECT_EQ(refusal_of(ADA, {Request::SetUserRole{"Ada@example.com", proto::MemberRole::Member}}),
            (proto::ControlError{proto::ControlErrorCode::Invalid,
                                 std::string(CANNOT_DROP_OWN_ADMIN_ROLE)}));
  // Looked at before the change that is allowed, so the single record found at the end can come
  // from that change alone.
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});

  // Making oneself admin again is no loss.
  ASSERT_TRUE(answer(ADA, {Request::SetUserRole{"ada@example.com", proto::MemberRole::Admin}}));
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{"made ada@example.com admin"});
}

// bo is a member already, and the request still deletes the key and counts it in the activity.
TEST_F(AdminRequestsTest, ARoleChangeNamesTheKeysItDeleted) {
  // The key is tied to bo through created_by, the id of bo's device. add_key() fills in
  // created_by_name only, so the row is written directly; X'' turns the id's hex text into bytes.
  exec("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, created_by) "
       "VALUES (randomblob(32), '" +
       std::string(OFFICE) + "', 'client', 'member', 0, 1, X'" + BO.to_string() + "')");
  ASSERT_TRUE(answer(ADA, {Request::SetUserRole{"bo@example.com", proto::MemberRole::Member}}));
  EXPECT_EQ(testing::control_records(db_),
            std::vector<std::string>{"made bo@example.com member; deleted 1 join key(s)"});
}

// The first two keys share all twelve digits of the id and differ after them; the third has
// another id, which differs in the last two digits.
TEST_F(AdminRequestsTest, RevokeKeyTakesOnlyAnIdThatNamesOneKey) {
  add_key("aabbccddeeff" + std::string(52, '1'), "");
  add_key("aabbccddeeff" + std::string(52, '2'), "");
  add_key("aabbccddee00" + std::string(52, '3'), "");

  EXPECT_EQ(
      refusal_of(ADA, {Request::RevokeKey{"aabbccddeeff"}}),
      (proto::ControlError{
          proto::ControlErrorCode::Invalid,
          std::string("more than one join key has the id aabbccddeeff, so none was revoked")}));
  // A shorter beginning of an id is no id.
  EXPECT_EQ(
      refusal_of(ADA, {Request::RevokeKey{"aabbccddee"}}),
      (proto::ControlError{proto::ControlErrorCode::NotFound, "join key aabbccddee not found"}));
  // An id that fits two keys must not revoke the first one found, so all three rows are still
  // there.
  EXPECT_EQ(count_rows("join_keys"), 3);
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});

  const auto revoked = std::get<proto::ControlReply::KeyRevoked>(
      reply_of(ADA, {Request::RevokeKey{"aabbccddee00"}}).value);
  EXPECT_EQ(revoked.key.id, "aabbccddee00");
  EXPECT_EQ(count_rows("join_keys"), 2);
}

// HOME_BOX is enrolled, but in the other network. The refusal is NO_SUCH_DEVICE, so it does not
// tell the caller that the device exists elsewhere.
TEST_F(AdminRequestsTest, ANoteNamesOnlyADeviceOfTheCallersNetwork) {
  EXPECT_EQ(
      refusal_of(ADA, {Request::Note{{proto::ActivityNote::AskedUpdate{HOME_BOX}}}}),
      (proto::ControlError{proto::ControlErrorCode::NotFound, std::string(proto::NO_SUCH_DEVICE)}));
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
}

// Checks the cleaning on its own first, then sends the uncleaned report twice through the route to
// see when it is announced.
TEST_F(AdminRequestsTest, RunAsReportsAreKeptCleanedAndAnnouncedWhenTheyChange) {
  proto::Report report;
  for (int i = 0; i < 70; ++i) {
    // Each name carries the control character 0x01, which the cleaning must take out, and 70
    // accounts are six more than are kept.
    report.accounts.push_back({fmt::format("acc\x01{}", i), 1, std::nullopt});
  }
  report.problem = std::string(600, 'x');
  report.time_ms = 5;

  const proto::Report kept = clean_run_as_report(report);
  // Accounts 0 to 63 stay and 64 to 69 are dropped, so the last one kept reads acc63 once its
  // control character is gone.
  ASSERT_EQ(kept.accounts.size(), 64u);
  EXPECT_EQ(kept.accounts[63].name, "acc63");
  EXPECT_EQ(kept.problem, std::string(512, 'x'));
  EXPECT_EQ(kept.time_ms, 5u);
  // A name is cut after its last whole character within 40 bytes.
  proto::Report wide;
  // 39 letters and the two bytes of the last character make 41. A plain cut at 40 would leave the
  // single byte 0xc3, which is not valid UTF-8, so the whole character goes and 39 bytes remain.
  wide.accounts.push_back({std::string(39, 'a') + "\xc3\xa5", 0, std::string("\n\tbad")});
  EXPECT_EQ(clean_run_as_report(wide).accounts[0].name, std::string(39, 'a'));
  EXPECT_EQ(clean_run_as_report(wide).accounts[0].problem, "bad");

  EXPECT_EQ(reply_of(BUILD, {Request::RunAsReport{report}}),
            (proto::ControlReply{proto::ControlReply::Noted{}}));
  EXPECT_EQ(announced(), 1);
  // The same report again is acknowledged in the same way but announces nothing, although what is
  // sent still has its 70 accounts and 600 characters.
  EXPECT_EQ(reply_of(BUILD, {Request::RunAsReport{report}}),
            (proto::ControlReply{proto::ControlReply::Noted{}}));
  EXPECT_EQ(announced(), 0);
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
}

} // namespace
} // namespace quorvel::control
