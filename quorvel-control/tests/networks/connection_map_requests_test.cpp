// An admin's connection map and report-now through the control routes, against a store on a
// real file and the registry of watch streams.

#include "quorvel/control/networks/connection_map_requests.h"

#include "../admin_requests_fixture.h"

#include "quorvel/control/networks/store/connection_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::AdminRequestsTest;
using testing::control_end;
using testing::OFFICE;
using Request = proto::ControlRequest;
using Asked = std::vector<std::optional<proto::MapDeviceKind>>;

proto::MapDeviceKind device_end_of(const proto::EndpointId& id) {
  return {proto::MapDeviceKind::Device{id}};
}
proto::MapDeviceKind unknown_end() {
  return {proto::MapDeviceKind::Unknown{}};
}

// Fills the connection number, the other end and the way, and leaves the remaining fields at their
// defaults. The number is what lets two halves be paired: a half from BUILD to ADA and one from
// ADA to BUILD, both numbered 7, come back from the store as one connection.
proto::Half half_to_device(const proto::EndpointId& other, proto::ConnectionId connection) {
  proto::Half half;
  half.connection = connection;
  half.other = device_end_of(other);
  half.way = {proto::Way::Direct{}};
  return half;
}

class ConnectionMapRequestsTest : public AdminRequestsTest {
protected:
  // Asks for the map as `who` and moves it out of the local reply. A reply of another kind is
  // recorded as a non-fatal failure naming that kind, and an empty map is returned, so the
  // expectations after it still run.
  proto::ConnectionMap map_of(const proto::EndpointId& who) {
    proto::ControlReply reply = reply_of(who, {Request::ConnectionMap{}});
    if (auto* map = std::get_if<proto::ControlReply::ConnectionMap>(&reply.value)) {
      return std::move(map->map);
    }
    ADD_FAILURE() << "answered " << proto::control_reply_kind(reply);
    return {};
  }

  // The request is made by ADA, whichever device is named. An empty `other` means no particular
  // other end, which is different from an end of unknown kind.
  std::vector<proto::ReportNowAnswer> report_now(const proto::EndpointId& device,
                                                 std::optional<proto::MapDeviceKind> other) {
    proto::ControlReply reply = reply_of(ADA, {Request::ReportNow{device, std::move(other)}});
    if (auto* answered = std::get_if<proto::ControlReply::ReportNow>(&reply.value)) {
      return std::move(answered->answers);
    }
    ADD_FAILURE() << "answered " << proto::control_reply_kind(reply);
    return {};
  }

  // An open watch stream of `id` in the registry; `reporting` as if it had sent a half.
  StreamRegistration& open_stream(const proto::EndpointId& id, bool reporting) {
    // Held through a pointer because tests keep the returned references while opening more
    // streams: the vector may move its elements as it grows, but the registrations stay where they
    // are.
    streams_.push_back(std::make_unique<StreamRegistration>(
        register_watch_stream(WatchPresenceParts{server_.store(), server_.clock(), server_.live()},
                              id, OFFICE, io_.get_executor())));
    // This flag decides between Sent and TooOld for a device whose stream is open.
    streams_.back()->reports().store(reporting);
    return *streams_.back();
  }

  // Declared in the derived fixture, so the registrations are destroyed before the inherited
  // server and executor they were made with.
  std::vector<std::unique_ptr<StreamRegistration>> streams_;
};

TEST_F(ConnectionMapRequestsTest, TheMapShowsTheNetworksDevicesByNameWithTheirLiveState) {
  // Read once and used both for storing the halves and for the expected `now_ms`, so the test's
  // clock must not move in between.
  const std::uint64_t now = clock_.unix_time_ms();
  exec("UPDATE networks SET map_size = 80 WHERE id = '" + std::string(OFFICE) + "'");
  ASSERT_TRUE(put_connection_halves(store_, OFFICE, BUILD, 1, half_to_device(ADA, 7), now).value());
  ASSERT_TRUE(put_connection_halves(store_, OFFICE, ADA, 1, half_to_device(BUILD, 7), now).value());
  // The build machine is online, reachable through a relay and at a public address; the
  // member's laptop reported only a private one.
  PresenceGuard present = mark_device_present(
      WatchPresenceParts{server_.store(), server_.clock(), server_.live()}, BUILD, OFFICE);
  server_.live()->addrs.set(BUILD,
                            {{"https://relay.example"}, {"10.0.0.5:4000", "93.184.216.34:4000"}});
  // Addresses without a presence guard do not make a device online: this laptop is still expected
  // offline, and its private and loopback addresses leave the last flag false.
  server_.live()->addrs.set(BO, {{}, {"192.168.1.9:4000", "127.0.0.1:5"}});

  const proto::ConnectionMap map = map_of(ADA);
  EXPECT_EQ(map.reports, (proto::Reports{true, true}));
  EXPECT_EQ(map.map_size, 80u);
  EXPECT_EQ(map.now_ms, now);
  // By name, not in the store's order (machines first); nothing of another network.
  const std::vector<proto::MapDevice> devices{
      {ADA, "ada-laptop", proto::DeviceKind::Client, false, {}, false},
      {BO, "bo-laptop", proto::DeviceKind::Client, false, {}, false},
      {BUILD, "build", proto::DeviceKind::Agent, true, {"https://relay.example"}, true},
      {CY, "cy-laptop", proto::DeviceKind::Client, false, {}, false},
  };
  // The whole list is compared, so a wrong order, a missing device or one from the other network
  // fails here.
  EXPECT_EQ(map.devices, devices);
  EXPECT_EQ(map.connections, list_connection_halves(store_, OFFICE, now).value());
  // Keeps the comparison above from passing on two empty lists, and shows that the two stored
  // halves became one entry instead of two.
  ASSERT_EQ(map.connections.size(), 1u);
  EXPECT_TRUE(map.connections[0].from_a && map.connections[0].from_b);
  EXPECT_EQ(map.changes, list_connection_log(store_, OFFICE).value());
}

TEST_F(ConnectionMapRequestsTest, TheMapFirstDeletesWhatTheReportsSettingNoLongerAllows) {
  const std::uint64_t now = clock_.unix_time_ms();
  ASSERT_TRUE(put_connection_halves(store_, OFFICE, BUILD, 1, half_to_device(ADA, 7), now).value());
  // Written straight to the row after the half was stored, so the half is still there when the map
  // is asked for and the request itself has to delete it.
  exec("UPDATE networks SET reports = 0 WHERE id = '" + std::string(OFFICE) + "'");

  const proto::ConnectionMap map = map_of(ADA);
  EXPECT_FALSE(map.reports.on);
  EXPECT_TRUE(map.connections.empty());
  EXPECT_TRUE(map.changes.empty());
  // Counts the table itself, since an empty list in the answer could also come from rows that were
  // merely hidden.
  EXPECT_EQ(count_rows("connection_halves"), 0);
  EXPECT_EQ(map.devices.size(), 4u);
}

TEST_F(ConnectionMapRequestsTest, AStoreFailureOfTheMapIsTheControlPlanesOwn) {
  // The map's answer includes the change log, so losing this table makes one of its reads fail.
  // The refusal must carry the fixed storage text, not the database's own message.
  exec("DROP TABLE connection_log");
  EXPECT_EQ(refusal_of(ADA, {Request::ConnectionMap{}}),
            (proto::ControlError{proto::ControlErrorCode::Internal,
                                 std::string(proto::CONTROL_STORAGE_ERROR)}));
}

TEST_F(ConnectionMapRequestsTest, ReportNowAsksEachEndOnTheStreamsThatReportHalves) {
  // BUILD gets two streams and counts as Sent because one of them reports; BO's single stream does
  // not report, which gives TooOld; ADA has none and is Offline, even though she is the one
  // asking.
  StreamRegistration& build_old = open_stream(BUILD, false);
  StreamRegistration& build = open_stream(BUILD, true);
  StreamRegistration& bo = open_stream(BO, false);
  using enum proto::ReportNowResult;

  // Both ends, the named one first; a stream that never sent a half is not asked.
  EXPECT_EQ(report_now(BUILD, device_end_of(BO)),
            (std::vector<proto::ReportNowAnswer>{{BUILD, Sent}, {BO, TooOld}}));
  // Taking the asks also empties them, so each later check sees just what the latest request
  // added. The ask names the opposite end: BUILD is asked about BO.
  EXPECT_EQ(build.asks().take(), Asked{device_end_of(BO)});
  EXPECT_EQ(build_old.asks().take(), Asked{});
  EXPECT_EQ(bo.asks().take(), Asked{});

  // The other end asked about the named one; a device without a watch is offline.
  EXPECT_EQ(report_now(ADA, device_end_of(BUILD)),
            (std::vector<proto::ReportNowAnswer>{{ADA, Offline}, {BUILD, Sent}}));
  // ADA being offline does not stop the other end from being asked.
  EXPECT_EQ(build.asks().take(), Asked{device_end_of(ADA)});

  // The same device as both ends is asked once; the control plane as the other end, and no
  // other end (everything), ask only the named device.
  EXPECT_EQ(report_now(BUILD, device_end_of(BUILD)),
            (std::vector<proto::ReportNowAnswer>{{BUILD, Sent}}));
  EXPECT_EQ(build.asks().take(), Asked{device_end_of(BUILD)});
  EXPECT_EQ(report_now(BUILD, control_end()), (std::vector<proto::ReportNowAnswer>{{BUILD, Sent}}));
  EXPECT_EQ(build.asks().take(), Asked{control_end()});
  EXPECT_EQ(report_now(BUILD, std::nullopt), (std::vector<proto::ReportNowAnswer>{{BUILD, Sent}}));
  // One ask without an end, as opposed to `Asked{}`, which is no ask at all.
  EXPECT_EQ(build.asks().take(), Asked{std::nullopt});
}

TEST_F(ConnectionMapRequestsTest, ReportNowRefusesEndsOutsideTheNetworkAndAsksNobodyThen) {
  // This stream reports and would take an ask, so its empty list at the end means something.
  StreamRegistration& build = open_stream(BUILD, true);
  const proto::ControlError no_such_device{proto::ControlErrorCode::NotFound,
                                           std::string(proto::NO_SUCH_DEVICE)};
  const proto::ControlError unknown{proto::ControlErrorCode::Invalid,
                                    std::string(proto::UNKNOWN_CONNECTION_END)};
  struct Case {
    const char* what;
    proto::EndpointId device;
    std::optional<proto::MapDeviceKind> other;
    proto::ControlError refusal;
  };
  const std::vector<Case> cases{
      {"an unknown other end", BUILD, unknown_end(), unknown},
      // The named device is checked first.
      {"a device of another network and an unknown end", HOME_BOX, unknown_end(), no_such_device},
      {"a device of another network", HOME_BOX, control_end(), no_such_device},
      {"no device at all", STRANGER, std::nullopt, no_such_device},
      {"another end of another network", BUILD, device_end_of(HOME_BOX), no_such_device},
  };
  // In the last case the named device is valid and reporting, so the other end has to be checked
  // before anything is sent.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(refusal_of(ADA, {Request::ReportNow{test.device, test.other}}), test.refusal);
  }
  // Checked once after the loop, which covers all five cases because asks pile up until taken.
  EXPECT_EQ(build.asks().take(), Asked{});
}

} // namespace
} // namespace quorvel::control
