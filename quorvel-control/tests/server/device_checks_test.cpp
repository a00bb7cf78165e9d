/*
 * Tests what the control server checks about a calling device, from enrolment through approval to
 * the admin role, and the live state it keeps beside the stored rows: presence, reported
 * addresses, watch streams and change announcements. Tests write rows through the fixture, and the
 * server reads them through a second store opened on the same file. Coroutines are driven on io_,
 * while the server's store is given a strand on a separate thread pool. Presence and stream
 * registrations last as long as their guard objects, so the tests end them by destroying the
 * guards.
 */
#include "quorvel/control/server/device_checks.h"

#include "../network_fixture.h"

#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ControlErrorCode;

class DeviceChecksTest : public testing::NetworkStoreTest {
protected:
  template <class T> std::optional<T> run(asio::awaitable<T> task) {
    return transport::testing::run(io_, std::move(task));
  }

  // Builds the server at the first call and returns a copy of that one from then on. The tests
  // rely on the copies sharing their live state: a device marked present through one call is seen
  // as online through the next.
  ControlServer server() {
    if (!server_) {
      ServedStore served{std::make_shared<Store>(testing::must_open(path_)),
                         asio::make_strand(pool_.get_executor())};
      server_ = run(new_control_server(std::move(served), clock_));
    }
    return *server_;
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  // Declared last and so destroyed first, while the clock, the pool and the io_context it was
  // built with still exist.
  std::optional<ControlServer> server_;
};

struct Refusal {
  ControlErrorCode code;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Turns a check's outcome into something comparable, with std::nullopt for a pass. A failure that
// carries no ControlError becomes an Internal refusal holding the whole error chain, so a mismatch
// prints the real cause.
std::optional<Refusal> check_refusal(const base::Result<DeviceRow>& checked) {
  if (checked) {
    return std::nullopt;
  }
  const proto::ControlError* error = checked.error().reason<proto::ControlError>();
  if (error == nullptr) {
    return Refusal{ControlErrorCode::Internal, "no refusal: " + checked.error().chain_text()};
  }
  return Refusal{error->code, error->message};
}

TEST_F(DeviceChecksTest, EachCheckRefusesWhatItMust) {
  add_device(testing::device_id(1), testing::OFFICE, "build-box");
  set(testing::device_id(1), "role = 'admin', approved = 1");
  add_device(testing::device_id(2), testing::OFFICE, "anna-laptop", "client");
  set(testing::device_id(2), "role = 'admin', approved = 0");
  add_device(testing::device_id(3), testing::OFFICE, "ben-phone", "client");
  set(testing::device_id(3), "approved = 1");
  add_device(testing::device_id(4), testing::OFFICE, "cleo-laptop", "client");
  set(testing::device_id(4), "role = 'admin', approved = 1");
  // People's devices of the home network expire after a day; this one is older.
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 86400 WHERE id = '{}'",
                   testing::HOME));
  add_device(testing::device_id(5), testing::HOME, "old-laptop", "client");
  set(testing::device_id(5), "role = 'admin', approved = 1");

  const Refusal not_enrolled{ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT)};
  const Refusal pending{ControlErrorCode::PendingApproval,
                        "this device (anna-laptop) has no access until an admin approves it"};
  const Refusal expired{ControlErrorCode::Expired, std::string(ACCESS_EXPIRED_TEXT)};
  const Refusal not_admin{ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES)};
  // The three columns are the expected refusals of the three checks, and an empty one means the
  // check passes. They grow stricter from left to right: a device refused by one check gets the
  // same refusal from those after it.
  struct Case {
    const char* name;
    std::uint8_t device;
    std::optional<Refusal> enrolled, approved, admin;
  };
  // The rows differ from the passing admin's device in one respect at a time. The machine has the
  // role and the approval but is no client, and the member's device is approved but lacks the
  // role.
  const Case cases[] = {
      {"an unknown endpoint", 9, not_enrolled, not_enrolled, not_enrolled},
      {"a machine with the admin role", 1, {}, {}, not_admin},
      {"an admin's device waiting for approval", 2, {}, pending, pending},
      {"a member's device", 3, {}, {}, not_admin},
      {"an admin's device", 4, {}, {}, {}},
      {"an admin's device past its network's age limit", 5, {}, expired, expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::EndpointId id = testing::device_id(c.device);
    EXPECT_EQ(check_refusal(*run(require_enrolled_device(server().store(), server().clock(),
                                                         server().live(), id))),
              c.enrolled);
    EXPECT_EQ(check_refusal(*run(require_approved_device(server().store(), server().clock(),
                                                         server().live(), id))),
              c.approved);
    EXPECT_EQ(check_refusal(*run(
                  require_admin_device(server().store(), server().clock(), server().live(), id))),
              c.admin);
    // This variant answers with a plain bool and takes no live state, and it must agree with the
    // enrolled column: an unapproved or expired device still counts as enrolled.
    EXPECT_EQ(*run(is_enrolled_endpoint(server().store(), server().clock(), id)),
              !c.enrolled.has_value());
  }
}

TEST_F(DeviceChecksTest, TheLiveStateComesFromPresenceAndReportedAddresses) {
  add_device(testing::device_id(1), testing::OFFICE, "box");
  set(testing::device_id(1), "approved = 1");
  const proto::EndpointId id = testing::device_id(1);
  // Runs the whole check each time, so that every call gives the device as the stored row and the
  // live state make it at that moment.
  auto read = [&] {
    return run(require_enrolled_device(server().store(), server().clock(), server().live(), id))
        ->value()
        .device;
  };

  // Taken before anything is live, to compare with once the device is gone again.
  const proto::Device stored = read();
  EXPECT_FALSE(stored.online);
  {
    // Presence lasts until the end of this block, where the guard is destroyed.
    PresenceGuard present =
        mark_device_present(WatchPresenceParts{server().store(), server().clock(), server().live()},
                            id, testing::OFFICE);
    const proto::DeviceAddrs reported{{"https://relay.example/"}, {"192.0.2.1:4000"}};
    server().live()->addrs.set(id, reported);
    const proto::Device live = read();
    EXPECT_TRUE(live.online);
    EXPECT_EQ(live.addrs, reported);
    // Presence wrote the device's last-seen time.
    EXPECT_EQ(live.last_seen_ms, clock_.unix_time_ms());
  }
  // Reported addresses cover the stored ones only while they have an entry; with the entry erased
  // the stored ones show again.
  server().live()->addrs.erase(id);
  const proto::Device gone = read();
  EXPECT_FALSE(gone.online);
  EXPECT_EQ(gone.addrs, stored.addrs);
}

TEST_F(DeviceChecksTest, PresenceAnnouncesTheFirstOpenAndTheLastClose) {
  add_device(testing::device_id(1), testing::OFFICE, "box");
  const proto::EndpointId id = testing::device_id(1);
  // Subscribed before the first guard is made, so that its announcement is not missed.
  auto changes = server().live()->changes.subscribe(io_.get_executor());
  // The guards sit in optionals so that each can be closed at a chosen point: the device must stay
  // online after the first closes, as the second is still open.
  std::optional<PresenceGuard> first(
      mark_device_present(WatchPresenceParts{server().store(), server().clock(), server().live()},
                          id, testing::OFFICE));
  std::optional<PresenceGuard> second(
      mark_device_present(WatchPresenceParts{server().store(), server().clock(), server().live()},
                          id, testing::OFFICE));
  first.reset();
  EXPECT_TRUE(server().live()->presence.is_online(id));
  second.reset();
  EXPECT_FALSE(server().live()->presence.is_online(id));
  // Marks the end of the stream of changes. Without it the loop below would have to wait for a
  // message that may never come to know that nothing more was announced.
  server().live()->changes.send("end");
  std::vector<std::string> seen;
  for (;;) {
    auto next = run(changes.next());
    ASSERT_TRUE(next && *next);
    const std::string value = std::get<std::string>(**next);
    if (value == "end") {
      break;
    }
    seen.push_back(value);
  }
  // Two opens and two closes give two announcements, not four: one when the count of guards leaves
  // zero and one when it returns there.
  EXPECT_EQ(seen, (std::vector<std::string>{testing::OFFICE, testing::OFFICE}));
}

TEST_F(DeviceChecksTest, ActivityIsRecordedUnsignedUntilTheNodeIsBound) {
  add_device(testing::device_id(4), testing::OFFICE, "cleo-laptop", "client");
  const proto::Device acting = run(require_enrolled_device(server().store(), server().clock(),
                                                           server().live(), testing::device_id(4)))
                                   ->value()
                                   .device;
  EXPECT_TRUE(*run(record_control_activity(server().store(), server().clock(), server().identity(),
                                           testing::OFFICE, acting, "removed box")));
  // Kept in a local variable so that what the coroutine refers to stays alive while it is
  // suspended.
  const ControlServer control = server();
  auto warned = [&]() -> asio::awaitable<bool> {
    // No acting device is given here, unlike above, and the record must be kept all the same.
    co_await record_control_activity_or_warn(control.store(), control.clock(), control.identity(),
                                             testing::OFFICE, std::nullopt, "turned sign-in off");
    co_return true;
  };
  // The true comes from the lambda itself and shows only that the coroutine ran to its end.
  // Whether the activity was recorded is checked by the next statement.
  EXPECT_TRUE(run(warned()));
  EXPECT_EQ(testing::control_records(db_),
            (std::vector<std::string>{"removed box", "turned sign-in off"}));
  // The identity yields no signing keys yet, and both records were stored nonetheless.
  EXPECT_EQ(control_signer(server().identity()), nullptr);
}

TEST_F(DeviceChecksTest, AWatchStreamIsListedWhileItsRegistrationLives) {
  const proto::EndpointId id = testing::device_id(1);
  std::optional<StreamRegistration> first(
      register_watch_stream(WatchPresenceParts{server().store(), server().clock(), server().live()},
                            id, testing::OFFICE, io_.get_executor()));
  std::optional<StreamRegistration> second(
      register_watch_stream(WatchPresenceParts{server().store(), server().clock(), server().live()},
                            id, testing::OFFICE, io_.get_executor()));
  EXPECT_NE(first->number(), second->number());
  EXPECT_EQ(server().live()->streams.of(id).size(), 2u);
  // Destroying a registration takes out only its own stream, found by its number, although both
  // belong to the same device.
  first.reset();
  ASSERT_EQ(server().live()->streams.of(id).size(), 1u);
  EXPECT_EQ(server().live()->streams.of(id).front().number, second->number());
  second.reset();
  EXPECT_TRUE(server().live()->streams.of(id).empty());
}

// A unit is used from twice its size on, and the rest is cut off. So 119 stays in seconds and 120
// becomes 2m, 7199 is 119 full minutes, and 172799 is still 47h, one second short of 2d.
TEST(DescribeDuration, UnitsChangeAtTwiceTheirSize) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},    {119, "119s"},   {120, "2m"},    {7199, "119m"},
      {7200, "2h"}, {172799, "47h"}, {172800, "2d"}, {31536000, "365d"},
  };
  for (const auto& [seconds, want] : cases) {
    EXPECT_EQ(describe_duration(seconds), want) << seconds;
  }
}

TEST(TooManyRequests, IsBusyWithItsText) {
  EXPECT_EQ(
      too_many_requests_error(),
      (proto::ControlError{ControlErrorCode::Busy, "too many requests; try again in a minute"}));
}

} // namespace
} // namespace quorvel::control
