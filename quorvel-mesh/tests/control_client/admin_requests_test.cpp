// The administration requests against a stand-in control plane: the request each operation
// sends, what it makes of its answer, the checks against an older control plane, and the
// longer time that the sign-in settings get.

#include "quorvel/mesh/control_client/admin_requests.h"

#include "control_plane_double.h"

#include "quorvel/proto/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// An operation with its result in debug form, so that one table holds them all.
using Operation = std::function<asio::awaitable<base::Result<std::string>>(ControlTarget)>;

// Awaits a typed call and turns its value into debug text, so that operations with different
// result types all fit Operation. A failure passes through as it is, and the test then reads its
// chain text.
template <class T>
asio::awaitable<base::Result<std::string>> rendered(asio::awaitable<base::Result<T>> call) {
  // An awaitable can only be moved and is awaited once, hence the move.
  auto result = co_await std::move(call);
  if (!result) {
    co_return std::move(result.error());
  }
  co_return proto::debug_text(*result);
}

// One row: `answer` is what the control plane replies, `sent` is compared with the request it
// recorded, and `result` with what the operation made of the reply.
struct OperationCase {
  const char* name;
  Operation operation;
  Request sent;
  Reply answer;
  // The result in debug form, or the failure's text.
  std::string result;
};

// Leaves the other fields at their defaults, so comparing with the sent request also fails if
// change_update_channel fills in anything more than the channel.
proto::SettingsChange channel_only(proto::UpdateChannel channel) {
  proto::SettingsChange change;
  change.update_channel = channel;
  return change;
}

// The arguments are the fields that the age checks turn on: a `keep` or `map_size` of 0 and an
// absent channel read as an older control plane. Approval, the age of 3600 and the reports are
// fixed.
Reply::Settings settings_answer(std::uint32_t keep, std::uint32_t map_size,
                                std::optional<proto::UpdateChannel> channel) {
  return {{true, 3600}, keep, proto::Reports{true, false}, map_size, channel};
}

// Both the argument and the expected request of the "join_key" row, so the terms must arrive
// unchanged. Defined before OPERATIONS, which copies it while being initialised.
const Request::CreateJoinKey TERMS{proto::DeviceKind::Client, proto::MemberRole::Admin, true, 600,
                                   "ada@example.com"};

const std::vector<OperationCase> OPERATIONS = {
    {"audit_page",
     [](ControlTarget target) {
       // The limit has to reach the request, and the 9 of the answer comes back as Some(9).
       return rendered(query_control_audit_page(std::move(target), proto::AuditQuery{.limit = 5}));
     },
     Request{Request::QueryAudit{proto::AuditQuery{.limit = 5}}},
     Reply{Reply::Audit{proto::AuditPage{{}, 9}}}, "AuditPage { [], Some(9) }"},
    {"audit_page_answered_with_a_join_key",
     [](ControlTarget target) {
       // The answer is of another kind than the question calls for, so the expected text is a
       // failure that names the answer with its fields.
       return rendered(query_control_audit_page(std::move(target), proto::AuditQuery{}));
     },
     Request{Request::QueryAudit{}}, Reply{Reply::JoinKey{"qvk-1", 5, std::nullopt}},
     "unexpected response: JoinKey { \"qvk-1\", Some(5), None }"},
    {"update_channel",
     [](ControlTarget target) {
       return rendered(change_update_channel(std::move(target), proto::UpdateChannel::Stable));
     },
     Request{Request::ChangeSettings{channel_only(proto::UpdateChannel::Stable)}},
     Reply{settings_answer(0, 0, proto::UpdateChannel::Stable)}, "UpdateChannel(1)"},
    {"update_channel_of_an_old_control_plane",
     [](ControlTarget target) {
       // The same request as in the row above; just the channel is absent from the answer. The
       // operation has to turn this otherwise good answer into a failure, or the caller would
       // believe the channel had changed.
       return rendered(change_update_channel(std::move(target), proto::UpdateChannel::Stable));
     },
     Request{Request::ChangeSettings{channel_only(proto::UpdateChannel::Stable)}},
     Reply{settings_answer(0, 0, std::nullopt)}, std::string(TOO_OLD_FOR_UPDATE_CHANNELS_TEXT)},
    {"join_key",
     [](ControlTarget target) {
       // The answer's middle field, 7, does not appear in the result: the operation hands on the
       // key and the ticket.
       return rendered(ask_control_for_join_key(std::move(target), TERMS));
     },
     Request{TERMS}, Reply{Reply::JoinKey{"qvk-2", 7, "qvj-ticket"}},
     "ControlJoinKey { \"qvk-2\", Some(\"qvj-ticket\") }"},
    {"relays_read",
     [](ControlTarget target) {
       // Without a value this reads and sends Relays; with one, even an empty one as in the next
       // row, it sends SetRelays.
       return rendered(get_or_set_network_relays(std::move(target), std::nullopt));
     },
     Request{Request::Relays{}}, Reply{Reply::Relays{{{"https://r.example"}, true, {"old"}}}},
     "NetworkRelays { [\"https://r.example\"], true, [\"old\"] }"},
    // An empty list is a change: back to the control plane's relays.
    {"relays_cleared",
     [](ControlTarget target) {
       return rendered(get_or_set_network_relays(std::move(target), Request::SetRelays{}));
     },
     Request{Request::SetRelays{}}, Reply{Reply::Relays{}}, "NetworkRelays { [], false, [] }"},
    {"sign_in_settings_read",
     [](ControlTarget target) { return rendered(ask_sign_in_settings(std::move(target))); },
     Request{Request::Sso{}}, Reply{Reply::Sso{proto::SsoSettings{.issuer = "https://id"}, {}}},
     "Some(SsoSettings { \"https://id\", \"\", None, false, [], false, 0, None })"},
    {"sign_in_turned_off",
     [](ControlTarget target) {
       // Here an absent value is itself a change, sent as an empty SetSso, unlike the relays,
       // where it means reading.
       return rendered(set_sign_in_settings(std::move(target), std::nullopt));
     },
     Request{Request::SetSso{}}, Reply{Reply::Sso{}}, "None"},
    {"connection_map",
     [](ControlTarget target) { return rendered(ask_connection_map(std::move(target))); },
     Request{Request::ConnectionMap{}},
     Reply{Reply::ConnectionMap{proto::ConnectionMap{.map_size = 4}}},
     proto::debug_text(proto::ConnectionMap{.map_size = 4})},
};

// ControlPlaneDoubleTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AdminOperationTest : public testing::ControlPlaneDoubleTest,
                           public ::testing::WithParamInterface<OperationCase> {
protected:
  // Call it after start_control, which puts the control plane's addresses into address_. The limit
  // does not run out here, since these tests leave the manual clock alone.
  ControlTarget target(base::Clock::duration limit = 20s) { return {node_, address_, limit}; }
};

TEST_P(AdminOperationTest, SendsItsRequestAndReadsItsAnswer) {
  const OperationCase& c = GetParam();
  start_control(answering(c.answer));
  // Two layers come back: the outer one says whether the coroutine ended, the inner one whether
  // the operation succeeded.
  auto result = transport::testing::run(io_, c.operation(target()));
  ASSERT_TRUE(result);
  // Success and failure are compared as text in one place, so a row that expects a failure needs
  // no flag of its own.
  EXPECT_EQ(*result ? **result : result->error().chain_text(), c.result);
  // One operation is one request: a retry or an extra read fails here. It also guards the index
  // below.
  ASSERT_EQ(seen_->requests.size(), 1u);
  // Compares the request without its envelope; the envelope is checked in the control connection
  // tests.
  EXPECT_EQ(seen_->requests[0].request, c.sent)
      << proto::debug_text(seen_->requests[0].request.value);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, AdminOperationTest, ::testing::ValuesIn(OPERATIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// One change that was asked for, with the answer it got. Fields that `change` leaves out were not
// asked for and must not cause a refusal.
struct SettingsCase {
  const char* name;
  proto::SettingsChange change;
  Reply::Settings answer;
  // Empty: applied.
  std::string_view refusal;
};

// Calls settings_applied directly on values, so it needs no control plane, node or clock.
class SettingsAppliedTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsAppliedTest, AChangeThatAnOlderControlPlaneIgnoredIsRefused) {
  const SettingsCase& c = GetParam();
  auto settings = settings_applied(c.change, c.answer);
  if (c.refusal.empty()) {
    ASSERT_TRUE(settings) << settings.error().chain_text();
    // Built from the answer and not from the change: in "device_age_only" 60 is asked for, the
    // answer says 3600, and 3600 is what the caller must get. Absent reports and an absent channel
    // fall back to their defaults.
    const NetworkSettings expected{c.answer.settings.approve_devices,
                                   c.answer.settings.max_device_age_secs,
                                   c.answer.keep_activity_days,
                                   c.answer.reports.value_or(proto::Reports{}),
                                   c.answer.map_size,
                                   c.answer.update_channel.value_or(proto::UpdateChannel::Dev)};
    EXPECT_EQ(*settings, expected);
    // The checks below are for refusals and would fail for a change that was applied.
    return;
  }
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().chain_text(), c.refusal);
  // The kind lets a caller tell a control plane that is too old from other failures without
  // reading the text.
  EXPECT_EQ(settings.error().kind(), base::ErrorKind::Unsupported);
}

// Map size 0 decides for the report settings too: "reports" is refused although its answer carries
// reports, while "map_known" passes with 8. "channel_unknown" asks for Dev, the very value an
// absent channel reads as, and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Changes, SettingsAppliedTest,
    ::testing::Values(
        // The two oldest settings are never refused, whatever the answer lacks.
        SettingsCase{
            "approve_only", {.approve_devices = true}, settings_answer(7, 0, std::nullopt), ""},
        SettingsCase{"device_age_only",
                     {.max_device_age_secs = 60},
                     settings_answer(7, 0, std::nullopt),
                     ""},
        // The activity check comes first.
        SettingsCase{"activity_before_channel",
                     {.keep_activity_days = 30, .update_channel = proto::UpdateChannel::Stable},
                     settings_answer(0, 0, std::nullopt),
                     TOO_OLD_FOR_ACTIVITY_TEXT},
        SettingsCase{
            "activity_kept", {.keep_activity_days = 30}, settings_answer(30, 0, std::nullopt), ""},
        SettingsCase{"map_size",
                     {.map_size = 8},
                     settings_answer(0, 0, std::nullopt),
                     TOO_OLD_FOR_CONNECTION_MAP_TEXT},
        SettingsCase{"reports",
                     {.reports = false},
                     settings_answer(0, 0, std::nullopt),
                     TOO_OLD_FOR_CONNECTION_MAP_TEXT},
        SettingsCase{"reports_log",
                     {.reports_log = true},
                     settings_answer(0, 0, std::nullopt),
                     TOO_OLD_FOR_CONNECTION_MAP_TEXT},
        SettingsCase{"map_known", {.map_size = 8}, settings_answer(0, 8, std::nullopt), ""},
        SettingsCase{"channel_unknown",
                     {.update_channel = proto::UpdateChannel::Dev},
                     settings_answer(0, 8, std::nullopt),
                     TOO_OLD_FOR_UPDATE_CHANNELS_TEXT},
        // Not asked for: an answer without a channel reads as Dev.
        SettingsCase{"channel_not_asked",
                     {.approve_devices = false},
                     Reply::Settings{{false, 0}, 0, std::nullopt, 0, std::nullopt},
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A limit given by the caller and two steps of the clock that together reach the limit expected to
// apply.
struct SignInLimitCase {
  const char* name;
  base::Clock::duration limit;
  // When the request ends: the first step is not enough, both are.
  std::vector<base::Clock::duration> steps;
};

class SignInLimitTest : public testing::ControlPlaneDoubleTest,
                        public ::testing::WithParamInterface<SignInLimitCase> {};

// With 20s given, the request must still be waiting after 20s and end at 20 + 10 = 30s. With 45s
// given, it waits past 30s and ends at 30 + 15 = 45s, so a longer limit is not cut down.
TEST_P(SignInLimitTest, SettingSignInAllowsAtLeastThirtySeconds) {
  const SignInLimitCase& c = GetParam();
  // A silent control plane leaves the time limit as what ends the request.
  start_control(Behaviour{Reaction::Silent, {}});
  auto outcome = transport::testing::run(
      io_,
      let_time_pass(set_sign_in_settings({node_, address_, c.limit}, std::nullopt), true, c.steps));
  ASSERT_TRUE(outcome && outcome->second);
  // Each entry is taken before its step: the first before any time has passed, the second after
  // the first step. The second false is the one that shows the first step was not enough.
  EXPECT_EQ(outcome->first, (std::vector<bool>{false, false}));
  ASSERT_FALSE(*outcome->second);
  // The end must come from the limit, not from a lost connection or another failure.
  EXPECT_EQ(outcome->second->error().chain_text(), CONTROL_DOES_NOT_ANSWER_TEXT);
}

// One row on each side of the thirty seconds.
INSTANTIATE_TEST_SUITE_P(Limits, SignInLimitTest,
                         ::testing::Values(SignInLimitCase{"raised", 20s, {20s, 10s}},
                                           SignInLimitCase{"kept", 45s, {30s, 15s}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::mesh
