/*
 * Exercises the store's record of connections, in which the device at an end reports its own half
 * and the store pairs, logs, ages and trims them. The tests write through put or put_limited and
 * read back through the map, the log, a single stored half or plain SQL. The current time is an
 * argument of these calls, so expected times are exact to the millisecond. A stored half is found
 * by its sender, its connection and its other end; a second report with the same three replaces
 * the first, and comparing the two decides whether a log entry is written.
 */
#include "quorvel/control/networks/store/connection_map.h"

#include "../../network_fixture.h"
#include "networks/store/connection_halves.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::control_end;
using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

// Times are unsigned, so this has to be larger than whatever the tests subtract from it, including
// the week in MAP_KEPT_MS; a smaller value would wrap round to a huge time.
constexpr std::uint64_t NOW = 1'000'000'000'000;

proto::Way direct() {
  return {proto::Way::Direct{}};
}
proto::Way relayed(std::string relay) {
  return {proto::Way::Relayed{std::move(relay)}};
}

// Builds a half that is open and leaves by the plain network on both routes. Two halves built with
// the same arguments are equal, so a test that changes one field knows that this field alone
// caused the difference it sees.
proto::Half half_to(const proto::MapDeviceKind& other, proto::ConnectionId connection,
                    proto::Way way = direct()) {
  proto::Half half;
  half.connection = connection;
  half.other = other;
  half.way = std::move(way);
  half.rtt_ms = 20;
  half.way_leaves_by = proto::LeavesBy::Network;
  half.internet_leaves_by = proto::LeavesBy::Network;
  return half;
}
proto::MapDeviceKind device_end(std::uint8_t fill) {
  return {proto::MapDeviceKind::Device{device_id(fill)}};
}

// What each end reported, failing the test when it reported nothing.
proto::KeptHalf reported_by_a(const proto::MapConnection& connection) {
  // ADD_FAILURE is used because an ASSERT macro returns without a value and does not compile in a
  // function that returns one. The empty half lets the caller's own comparisons carry on and fail
  // as well.
  if (!connection.from_a) {
    ADD_FAILURE() << "nothing from a in connection " << connection.connection;
    return {};
  }
  return *connection.from_a;
}
proto::KeptHalf reported_by_b(const proto::MapConnection& connection) {
  if (!connection.from_b) {
    ADD_FAILURE() << "nothing from b in connection " << connection.connection;
    return {};
  }
  return *connection.from_b;
}

// Devices 1, 2 and 4 of the office, 3 of home.
class ConnectionMapTest : public NetworkStoreTest {
protected:
  // Two office devices make a pair and the third gives a second pair with the same sender. Device
  // 3 exists but belongs to home, which is what separates a stranger to the office from an id that
  // does not exist, such as 9.
  ConnectionMapTest() {
    add_device(device_id(1), OFFICE, "one");
    add_device(device_id(2), OFFICE, "two");
    add_device(device_id(4), OFFICE, "four");
    add_device(device_id(3), HOME, "three");
  }

  // False means the store refused the half without an error, which is how reports by or about
  // strangers end. A real error fails the test here, so callers can read false as a refusal. The
  // error text after the arrows is evaluated only when the expectation fails, so error() is not
  // called on a result that holds a value.
  bool put(std::uint8_t sender, const proto::Half& half, std::uint64_t now_ms = NOW,
           std::uint64_t stream = 1, const std::string& network = OFFICE) {
    base::Result<bool> kept =
        put_connection_halves(store_, network, device_id(sender), stream, half, now_ms);
    EXPECT_TRUE(kept.has_value()) << kept.error().chain_text();
    return kept.value_or(false);
  }
  // Goes through the detail overload so that a test can set small limits and reach them with a few
  // reports. The network is fixed to the office and the stream to 1.
  bool put_limited(std::uint8_t sender, const proto::Half& half, std::uint64_t now_ms,
                   const detail::ConnectionMapLimits& limits) {
    base::Result<bool> kept =
        detail::put_connection_halves(store_, OFFICE, device_id(sender), 1, half, now_ms, limits);
    EXPECT_TRUE(kept.has_value()) << kept.error().chain_text();
    return kept.value_or(false);
  }

  std::vector<proto::MapConnection> connections(std::uint64_t now_ms = NOW) {
    return list_connection_halves(store_, OFFICE, now_ms).value();
  }
  std::vector<proto::MapChange> changes() { return list_connection_log(store_, OFFICE).value(); }
  // The other end is given as the bytes of its device id. The control plane has no id and is
  // stored as an empty value, so tests pass {} for it.
  std::optional<StoredHalf> stored(std::uint8_t sender, proto::ConnectionId connection,
                                   base::ByteView other) {
    return read_stored_half(store_, device_id(sender), connection, other).value();
  }
  // The stored half, failing the test without one.
  StoredHalf stored_half(std::uint8_t sender, proto::ConnectionId connection,
                         base::ByteView other) {
    std::optional<StoredHalf> found = stored(sender, connection, other);
    if (!found) {
      ADD_FAILURE() << "no stored half of connection " << connection;
      return {};
    }
    return std::move(*found);
  }
  // The ids of the office's connections in map order.
  std::vector<proto::ConnectionId> connection_ids(std::uint64_t now_ms = NOW) {
    std::vector<proto::ConnectionId> ids;
    for (const proto::MapConnection& connection : connections(now_ms)) {
      ids.push_back(connection.connection);
    }
    return ids;
  }
};

// The higher id reports first and ten milliseconds earlier, so neither order of arrival nor time
// can explain why the lower id ends up as a. For ids 2 and 4 the map must give a = 2 with the half
// received at NOW, and from_b with the half received at NOW - 10.
TEST_F(ConnectionMapTest, PairsTheTwoHalvesOfAConnectionUnderTheLowerId) {
  struct Case {
    std::uint8_t low;
    std::uint8_t high;
  };
  for (const Case& test : {Case{1, 2}, Case{2, 4}}) {
    SCOPED_TRACE(int(test.low));
    // Both rounds use connection 7, so without this the first pair's halves would remain and the
    // map would hold two connections instead of one.
    db_.exec("DELETE FROM connection_halves");
    // The higher id reports first.
    const proto::Half from_high = half_to(device_end(test.low), 7);
    const proto::Half from_low = half_to(device_end(test.high), 7);
    ASSERT_TRUE(put(test.high, from_high, NOW - 10));
    ASSERT_TRUE(put(test.low, from_low, NOW));

    const std::vector<proto::MapConnection> map = connections();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].connection, 7u);
    EXPECT_EQ(map[0].a, device_id(test.low));
    EXPECT_EQ(map[0].b, device_end(test.high));
    EXPECT_EQ(map[0].from_a, (proto::KeptHalf{from_low, NOW, NOW, std::nullopt}));
    EXPECT_EQ(map[0].from_b, (proto::KeptHalf{from_high, NOW - 10, NOW - 10, std::nullopt}));
  }

  const proto::Half to_control = half_to(control_end(), 9);
  ASSERT_TRUE(put(4, to_control));
  // Connection 7 of devices 2 and 4 is still stored from the loop's last round. Both connections
  // are open and were last heard of at NOW, so the smaller id comes first and connection 9 is at
  // index 1.
  const proto::MapConnection with_control = connections().at(1);
  EXPECT_EQ(with_control.a, device_id(4));
  EXPECT_EQ(with_control.b, control_end());
  EXPECT_EQ(reported_by_a(with_control).half, to_control);
  EXPECT_EQ(with_control.from_b, std::nullopt);
  EXPECT_EQ(
      db_.execAndGet("SELECT length(other) FROM connection_halves WHERE connection = 9").getInt(),
      0);
}

TEST_F(ConnectionMapTest, ReportsOfStrangersAndAboutStrangersAreLeftOut) {
  // Device 3 may report in its own network, which leaves exactly one row. The count must still be
  // 1 after each refused case, so a half that was written in spite of the answer false would show.
  ASSERT_TRUE(put(3, half_to(control_end(), 1), NOW, 1, HOME));
  struct Case {
    std::string name;
    std::uint8_t sender;
    proto::MapDeviceKind other;
  };
  const std::vector<Case> cases = {
      {"an unknown other end", 1, {proto::MapDeviceKind::Unknown{}}},
      {"a device of another network", 1, device_end(3)},
      {"a device that does not exist", 1, device_end(9)},
      {"the sender itself", 1, device_end(1)},
      {"a sender of another network", 3, control_end()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_FALSE(put(test.sender, half_to(test.other, 2)));
    EXPECT_EQ(count_rows("connection_halves"), 1);
  }
}

TEST_F(ConnectionMapTest, ReportsOffEmptyTheNetworkAndTheLogOffEmptiesItsLog) {
  // Leaves two halves, device 1's and home's, and one log entry, because the second report moves
  // connection 5 from direct to relayed. An ASSERT that fails in here leaves the lambda only, and
  // the test goes on after it.
  const auto fill = [&] {
    db_.exec("DELETE FROM connection_halves; DELETE FROM connection_log");
    ASSERT_TRUE(put(1, half_to(device_end(2), 5, direct()), NOW - 1));
    ASSERT_TRUE(put(1, half_to(device_end(2), 5, relayed("r")), NOW));
    ASSERT_TRUE(put(3, half_to(control_end(), 5), NOW, 1, HOME));
    ASSERT_EQ(changes().size(), 1u);
  };
  fill();
  db_.exec("UPDATE networks SET reports_log = 0 WHERE id = '" + std::string(OFFICE) + "'");
  // The SQL update alone removes nothing; the next report makes the store apply the setting.
  // Halves are still accepted with the log off, so the count goes from 2 to 3 while the old log
  // entry disappears.
  EXPECT_TRUE(put(2, half_to(device_end(1), 5)));
  EXPECT_EQ(count_rows("connection_halves"), 3);
  EXPECT_EQ(count_rows("connection_log"), 0);

  db_.exec("UPDATE networks SET reports_log = 1");
  fill();
  db_.exec("UPDATE networks SET reports = 0 WHERE id = '" + std::string(OFFICE) + "'");
  // With reports off the half is refused and the same call clears the office's halves and log. The
  // one row left is home's, which shows that the clearing stops at the network that was switched
  // off.
  EXPECT_FALSE(put(2, half_to(device_end(1), 5)));
  EXPECT_EQ(count_rows("connection_halves"), 1);
  EXPECT_EQ(count_rows("connection_log"), 0);
  EXPECT_EQ(list_connection_halves(store_, HOME, NOW).value().size(), 1u);
}

TEST_F(ConnectionMapTest, OnlyAChangeBetweenKnownWaysOfAnOpenConnectionIsLogged) {
  proto::Half vpn = half_to(device_end(2), 0, direct());
  vpn.way_leaves_by = proto::LeavesBy::ProbablyOtherVpn;
  // Both halves of this case use relay r1, so the way itself does not change. The entry it expects
  // can come only from the VPN flag, which for a relayed way has to follow the internet route; for
  // the direct half above it follows the way's own route.
  proto::Half relayed_vpn = half_to(device_end(2), 0, relayed("r1"));
  relayed_vpn.internet_leaves_by = proto::LeavesBy::ProbablyOtherVpn;
  proto::Half busier = half_to(device_end(2), 0, direct());
  busier.rtt_ms = 90;
  busier.traffic.rx_bytes = 5000;
  proto::Half closed = half_to(device_end(2), 0, relayed("r1"));
  closed.state = proto::HalfState::Closed;
  proto::Half closed_direct = half_to(device_end(2), 0, direct());
  closed_direct.state = proto::HalfState::Closed;

  struct Case {
    std::string name;
    std::optional<proto::Half> before;
    proto::Half after;
    // The two flags are independent. Closing moves direct to relayed, which restarts since_ms but
    // logs nothing, while a closed direct half that opens again as direct logs nothing and keeps
    // its since_ms.
    bool logged;
    // `since_ms` stays at the first report's time.
    bool same_way;
  };
  const proto::Half plain = half_to(device_end(2), 0, direct());
  const std::vector<Case> cases = {
      {"direct to relayed", plain, half_to(device_end(2), 0, relayed("r1")), true, false},
      {"the same relay", half_to(device_end(2), 0, relayed("r1")),
       half_to(device_end(2), 0, relayed("r1")), false, true},
      {"another relay", half_to(device_end(2), 0, relayed("r1")),
       half_to(device_end(2), 0, relayed("r2")), true, false},
      {"into another VPN", plain, vpn, true, false},
      {"a relayed way's internet through another VPN", half_to(device_end(2), 0, relayed("r1")),
       relayed_vpn, true, false},
      {"round-trip time and traffic", plain, busier, false, true},
      {"to no way", plain, half_to(device_end(2), 0, {proto::Way::None{}}), false, false},
      {"from an unknown way", half_to(device_end(2), 0, {proto::Way::Unknown{}}), plain, false,
       false},
      {"closing", plain, closed, false, false},
      {"after a closed half", closed, plain, false, false},
      {"closed, the same way", closed_direct, plain, false, true},
      {"the first report", std::nullopt, plain, false, false},
  };
  // Each case gets a connection of its own, starting at 101, so the half stored by one case is not
  // the earlier half of the next. The case is copied in the loop because the id is written into
  // its halves.
  proto::ConnectionId connection = 100;
  for (Case test : cases) {
    SCOPED_TRACE(test.name);
    ++connection;
    test.after.connection = connection;
    // The log is not cleared between cases, so a case is judged by how much the log grows and not
    // by its size.
    const std::size_t logged_before = changes().size();
    if (test.before) {
      test.before->connection = connection;
      ASSERT_TRUE(put(1, *test.before, NOW - 1000));
    }
    ASSERT_TRUE(put(1, test.after, NOW));
    EXPECT_EQ(changes().size(), logged_before + (test.logged ? 1 : 0));
    // Without a change of way since_ms keeps the time of the first report, NOW - 1000, although
    // the half itself was replaced at NOW. A first report has no earlier way, so it starts at NOW
    // too.
    EXPECT_EQ(stored_half(1, connection, device_id(2).bytes()).since_ms,
              test.same_way ? NOW - 1000 : NOW);
    if (test.logged) {
      ASSERT_TRUE(test.before);
      // The log lists the newest entry first. Every logged case uses the time NOW, so this also
      // needs entries of equal time to come out with the last written one in front.
      const proto::MapChange change = changes().front();
      EXPECT_EQ(change.connection, connection);
      EXPECT_EQ(change.by, device_id(1));
      EXPECT_EQ(change.a, device_id(1));
      EXPECT_EQ(change.b, device_end(2));
      EXPECT_EQ(change.time_ms, NOW);
      EXPECT_EQ(change.way_before, test.before->way);
      EXPECT_EQ(change.way_after, test.after.way);
      EXPECT_EQ(change.vpn_before, detail::vpn_flag(*test.before));
      EXPECT_EQ(change.vpn_after, detail::vpn_flag(test.after));
    }
  }
}

TEST_F(ConnectionMapTest, LogKeepsTheNewestOfEachPairAndOfTheNetwork) {
  // With 50 entries to a pair the network may hold 55, which one full pair cannot reach alone.
  // That keeps the two limits apart: the first part of the test meets the pair's limit and the
  // last part the network's.
  const detail::ConnectionMapLimits limits{.log_per_network = LOG_ENTRIES_PER_PAIR + 5};
  std::uint64_t now_ms = NOW;
  // Every report after a connection's first switches its way, so it writes an entry.
  const auto switch_ways = [&](std::uint8_t sender, std::uint8_t other, int entries) {
    for (int i = 0; i <= entries; ++i) {
      ASSERT_TRUE(put_limited(sender,
                              half_to(device_end(other), 1, i % 2 == 1 ? relayed("r") : direct()),
                              ++now_ms, limits));
    }
  };
  switch_ways(1, 2, 2);
  switch_ways(1, 4, LOG_ENTRIES_PER_PAIR + 1);

  // The 51st entry of the pair (1, 4) removed that pair's first; the pair (1, 2) kept both.
  std::vector<proto::MapChange> log = changes();
  ASSERT_EQ(log.size(), 2 + LOG_ENTRIES_PER_PAIR);
  // The pair (1, 4) reports from NOW + 4 and logs from NOW + 5 on. Its first entry was dropped, so
  // its oldest is now the one of NOW + 6, at index 49 behind the 49 newer ones.
  EXPECT_EQ(log[LOG_ENTRIES_PER_PAIR - 1].time_ms, NOW + 6);
  EXPECT_EQ(log.back().b, device_end(2));

  // Past the network's limit its oldest entries go, whichever their pair.
  switch_ways(2, 4, 5);
  log = changes();
  ASSERT_EQ(log.size(), limits.log_per_network);
  EXPECT_EQ(log.back().time_ms, NOW + 6);
  EXPECT_EQ(log.back().b, device_end(4));
  EXPECT_EQ(log.front().by, device_id(2));
}

TEST_F(ConnectionMapTest, TrimsDropClosedThenUnknownOrStaleThenOldestConnections) {
  const detail::ConnectionMapLimits limits{.halves_per_sender = 3};
  // Each kept half as the last byte of its sender's id and its connection.
  const auto halves_left = [&] {
    std::vector<std::string> left;
    // The ids are 32 bytes long and substr counts from 1, so this takes the last byte. Device 1's
    // half of connection 2 reads as 01:2.
    SQLite::Statement rows(db_, "SELECT hex(substr(sender, 32, 1)) || ':' || connection FROM "
                                "connection_halves ORDER BY sender, connection");
    while (rows.executeStep()) {
      left.push_back(rows.getColumn(0).getString());
    }
    return left;
  };
  const auto change_row = [&](const std::string& set, int connection) {
    // The set text and the connection are copied into the inner lambda because it runs later, when
    // the parameters of change_row are gone. The cases use connections 2 and 3, of which only
    // device 1 has a half, so one row changes.
    return [&, set, connection] {
      db_.exec("UPDATE connection_halves SET " + set +
               " WHERE connection = " + std::to_string(connection));
    };
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool fourth_closed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The other end's half of the connection goes with it.
      {"the oldest goes", [] {}, false, {"01:2", "01:3", "01:4"}},
      {"a closed one before it",
       change_row("closed = 1", 3),
       false,
       {"01:1", "01:2", "01:4", "02:1"}},
      {"an unknown one before the oldest",
       change_row("unknown_ms = 1", 2),
       false,
       {"01:1", "01:3", "01:4", "02:1"}},
      {"a stale one before the oldest",
       change_row("received_ms = received_ms - 2000000", 3),
       false,
       {"01:1", "01:2", "01:4", "02:1"}},
      {"the new half when it alone is closed", [] {}, true, {"01:1", "01:2", "01:3", "02:1"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    db_.exec("DELETE FROM connection_halves");
    for (proto::ConnectionId connection : {1, 2, 3}) {
      ASSERT_TRUE(put_limited(1, half_to(device_end(2), connection), NOW + connection, limits));
    }
    // Device 2's half of connection 1 is the oldest row of all, yet it has a sender with a single
    // half and is not over the limit itself. It disappears only together with device 1's half of
    // the same connection, which the expected lists show as 02:1 missing.
    ASSERT_TRUE(put_limited(2, half_to(device_end(1), 1), NOW, limits));
    test.change();
    proto::Half fourth = half_to(device_end(2), 4);
    if (test.fourth_closed) {
      fourth.state = proto::HalfState::Closed;
    }
    // This is device 1's fourth half with room for three, so one connection must go. The call
    // returns true even in the case where the closed half it has just written is the one removed.
    ASSERT_TRUE(put_limited(1, fourth, NOW + 10, limits));
    EXPECT_EQ(halves_left(), test.want);
  }

  // The network's limit counts every sender's halves.
  db_.exec("DELETE FROM connection_halves");
  // Three senders with one half each stay far below the limit for a sender, so only the network's
  // limit of 2 can remove anything. Device 2's half, received first, goes.
  const detail::ConnectionMapLimits network_limit{.halves_per_network = 2};
  ASSERT_TRUE(put_limited(2, half_to(control_end(), 1), NOW, network_limit));
  ASSERT_TRUE(put_limited(1, half_to(control_end(), 2), NOW + 1, network_limit));
  ASSERT_TRUE(put_limited(4, half_to(control_end(), 3), NOW + 2, network_limit));
  EXPECT_EQ(halves_left(), (std::vector<std::string>{"01:2", "04:3"}));
}

TEST_F(ConnectionMapTest, ConnectionIdsKeepAllTheirBitsAndSortAfterSmallerOnes) {
  // SQLite integers are signed and have 64 bits, so this id is stored as the negative number
  // -9223372036854775803. It must come back unchanged, and the order has to be that of unsigned
  // numbers: sorted as stored, it would come before 6. Both halves arrive at NOW, so nothing but
  // the id decides their order.
  constexpr proto::ConnectionId HIGH = (std::uint64_t{1} << 63) + 5;
  ASSERT_TRUE(put(1, half_to(control_end(), HIGH)));
  ASSERT_TRUE(put(2, half_to(control_end(), 6)));
  EXPECT_LT(db_.execAndGet("SELECT connection FROM connection_halves WHERE sender = x'" +
                           device_id(1).to_string() + "'")
                .getInt64(),
            0);
  EXPECT_EQ(connection_ids(), (std::vector<proto::ConnectionId>{6, HIGH}));
  EXPECT_EQ(stored_half(1, HIGH, {}).half.connection, HIGH);
}

TEST_F(ConnectionMapTest, MapOrdersOpenBeforeClosedThenNewestAndReadsStaleHalvesAsUnknown) {
  proto::Half closed = half_to(control_end(), 1);
  closed.state = proto::HalfState::Closed;
  ASSERT_TRUE(put(1, closed, NOW));
  // Connections 2 and 3 stand on either side of the limit: a half exactly STALE_HALF_MS old still
  // counts as known, and one a millisecond older is unknown.
  ASSERT_TRUE(put(1, half_to(control_end(), 2), NOW - STALE_HALF_MS - 1));
  ASSERT_TRUE(put(2, half_to(control_end(), 3), NOW - STALE_HALF_MS));
  ASSERT_TRUE(put(4, half_to(control_end(), 4), NOW - 3));
  ASSERT_TRUE(put(4, half_to(control_end(), 5), NOW - STALE_HALF_MS - 1));
  // A negative time cannot come from a report, so it is written by SQL. It must read as 0 and not
  // wrap round to a huge unsigned time, which would put connection 5 first in the map.
  db_.exec("UPDATE connection_halves SET received_ms = -5 WHERE connection = 5");

  const std::vector<proto::MapConnection> map = connections();
  EXPECT_EQ(connection_ids(), (std::vector<proto::ConnectionId>{4, 3, 2, 5, 1}));
  EXPECT_EQ(reported_by_a(map[0]).unknown_since_ms, std::nullopt);
  EXPECT_EQ(reported_by_a(map[1]).unknown_since_ms, std::nullopt);
  // A stale half is unknown from the moment it reached the limit, not from the time of reading:
  // received at NOW - STALE_HALF_MS - 1, it became unknown at NOW - 1. Connection 5, read as
  // received at 0, is unknown since STALE_HALF_MS itself.
  EXPECT_EQ(reported_by_a(map[2]).unknown_since_ms, NOW - 1);
  EXPECT_EQ(reported_by_a(map[3]).received_ms, 0u);
  EXPECT_EQ(reported_by_a(map[3]).unknown_since_ms, STALE_HALF_MS);
  EXPECT_EQ(reported_by_a(map[4]).unknown_since_ms, std::nullopt);
}

TEST_F(ConnectionMapTest, EndOfAStreamClosesItsControlHalvesAndMarksItsOthersUnknown) {
  ASSERT_TRUE(put(1, half_to(control_end(), 1), NOW - 100, 7));
  ASSERT_TRUE(put(1, half_to(device_end(2), 2), NOW - 100, 7));
  ASSERT_TRUE(put(1, half_to(control_end(), 3), NOW - 100, 8));
  ASSERT_TRUE(put(1, half_to(device_end(2), 4), NOW - 100, 8));
  ASSERT_TRUE(put(2, half_to(control_end(), 5), NOW - 100, 7));
  // A half that does not decode is not closed.
  ASSERT_TRUE(put(1, half_to(control_end(), 6), NOW - 100, 7));
  // Closing shows both in the closed column and in the encoded half, as the checks of connection 1
  // below read from each. This makes the encoded part unreadable while the column still says open.
  db_.exec("UPDATE connection_halves SET half = x'ff' WHERE connection = 6");

  // The half that does not decode stays open, so it becomes unknown with the others.
  EXPECT_EQ(mark_stream_halves_unknown(store_, device_id(1), 7, NOW),
            base::Result<std::uint64_t>(2));

  // Gives a row as its closed flag, received time and unknown time, so that one comparison covers
  // the three. The lookup is by connection alone, which works because each connection here has a
  // single half.
  const auto row_of = [&](int connection) {
    SQLite::Statement row(db_, "SELECT closed, received_ms, unknown_ms FROM connection_halves "
                               "WHERE connection = ?1");
    row.bind(1, connection);
    EXPECT_TRUE(row.executeStep());
    return std::to_string(row.getColumn(0).getInt()) + " " + row.getColumn(1).getString() + " " +
           (row.getColumn(2).isNull() ? "NULL" : row.getColumn(2).getString());
  };
  const std::string now = std::to_string(NOW);
  const std::string before = std::to_string(NOW - 100);
  // The end of the stream counts as news of a control half, so its received time moves to NOW. The
  // halves about devices keep theirs, since the end of a stream says nothing about those
  // connections.
  EXPECT_EQ(row_of(1), "1 " + now + " NULL");
  EXPECT_EQ(stored_half(1, 1, {}).half.state, proto::HalfState::Closed);
  EXPECT_EQ(row_of(2), "0 " + before + " " + now);
  EXPECT_EQ(row_of(6), "0 " + before + " " + now);
  for (int untouched : {3, 4, 5}) {
    SCOPED_TRACE(untouched);
    EXPECT_EQ(row_of(untouched), "0 " + before + " NULL");
  }

  // At the start every open half about the control plane is closed, as of when it came.
  ASSERT_TRUE(mark_halves_unknown_at_start(store_, NOW + 1).has_value());
  for (int connection : {3, 5}) {
    SCOPED_TRACE(connection);
    EXPECT_EQ(row_of(connection), "1 " + before + " NULL");
    EXPECT_EQ(stored_half(connection == 3 ? 1 : 2, connection, {}).half.state,
              proto::HalfState::Closed);
  }
  // A half that was already unknown keeps the earlier time; only connection 4, still known until
  // then, gets the time of the start.
  EXPECT_EQ(row_of(2), "0 " + before + " " + now);
  EXPECT_EQ(row_of(4), "0 " + before + " " + std::to_string(NOW + 1));
}

TEST_F(ConnectionMapTest, HourlyPruneRemovesWhatIsOlderThanAWeekAndAppliesReports) {
  // The first two reports make device 1's half and its log entry both date from NOW - MAP_KEPT_MS
  // - 1. Device 2's half is exactly as old as the limit and has to stay, so connection 1 survives
  // with b's side alone.
  ASSERT_TRUE(put(1, half_to(device_end(2), 1, direct()), NOW - MAP_KEPT_MS - 2));
  ASSERT_TRUE(put(1, half_to(device_end(2), 1, relayed("r")), NOW - MAP_KEPT_MS - 1));
  ASSERT_TRUE(put(2, half_to(device_end(1), 1, direct()), NOW - MAP_KEPT_MS));
  ASSERT_TRUE(put(3, half_to(control_end(), 1), NOW, 1, HOME));
  db_.exec("UPDATE networks SET reports = 0 WHERE id = '" + std::string(HOME) + "'");

  // One half and one log entry are a millisecond too old; home's half goes uncounted.
  EXPECT_EQ(prune_connection_map(store_, NOW), base::Result<std::uint64_t>(2));
  EXPECT_EQ(connection_ids(), std::vector<proto::ConnectionId>{1});
  EXPECT_EQ(reported_by_b(connections()[0]).received_ms, NOW - MAP_KEPT_MS);
  EXPECT_EQ(count_rows("connection_log"), 0);
  EXPECT_EQ(count_rows("connection_halves"), 1);
}

TEST_F(ConnectionMapTest, StoredValuesThatDoNotDecodeAreLeftOut) {
  ASSERT_TRUE(put(1, half_to(device_end(2), 1, direct()), NOW - 1));
  ASSERT_TRUE(put(1, half_to(device_end(2), 1, relayed("r")), NOW));
  ASSERT_TRUE(put(2, half_to(device_end(1), 1, direct()), NOW - 1));
  ASSERT_TRUE(put(2, half_to(device_end(1), 1, relayed("s")), NOW));
  ASSERT_EQ(changes().size(), 2u);
  // Ways of a later kind read as unknown; bytes that are no way at all drop the entry.
  db_.exec("UPDATE connection_log SET way_after = x'07' WHERE by = x'" + device_id(1).to_string() +
           "'");
  db_.exec("UPDATE connection_log SET way_before = x'02ff' WHERE by = x'" +
           device_id(2).to_string() + "'");
  db_.exec("UPDATE connection_halves SET half = x'00' WHERE sender = x'" +
           device_id(2).to_string() + "'");

  const std::vector<proto::MapChange> log = changes();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].way_after, (proto::Way{proto::Way::Unknown{}}));
  const std::vector<proto::MapConnection> map = connections();
  ASSERT_EQ(map.size(), 1u);
  // Device 1's half still decodes, so the connection remains in the map with b's side empty and is
  // not dropped as a whole.
  EXPECT_EQ(map[0].from_b, std::nullopt);
  // A row that does not decode and a row that does not exist, as for connection 9, give the same
  // empty answer and no error.
  EXPECT_EQ(stored(2, 1, device_id(1).bytes()), std::nullopt);
  EXPECT_EQ(stored(2, 9, device_id(1).bytes()), std::nullopt);
}

TEST_F(ConnectionMapTest, RelayTextsAreCleanedAndCutBeforeTheyAreKept) {
  // After the control character goes, a two-byte character spans bytes 255 and 256.
  std::string relay = "https://relay\x01.example/";
  // The padding brings the text to exactly the limit with the control character counted. Once that
  // is gone the two-byte character starts on the last byte allowed, so a cut at the limit would
  // split it.
  relay += std::string(MAX_HALF_RELAY_BYTES - relay.size(), 'x') + "\xc3\xa9" + "yyy";
  ASSERT_TRUE(put(1, half_to(control_end(), 1, relayed(relay))));
  const std::string kept =
      std::get<proto::Way::Relayed>(stored_half(1, 1, {}).half.way.value).relay;
  EXPECT_TRUE(kept.starts_with("https://relay.example/xxx")) << kept;
  // The character that does not fit goes as a whole, which leaves one byte less than the limit and
  // keeps the text valid UTF-8.
  EXPECT_EQ(kept.size(), MAX_HALF_RELAY_BYTES - 1);

  // A text that is not UTF-8 cannot be written, and the half stored before stays.
  base::Result<bool> refused =
      put_connection_halves(store_, OFFICE, device_id(1), 1,
                            half_to(control_end(), 1, relayed("https://\xff/")), NOW + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(testing::store_error_of(refused.error()).is<StoreError::Invalid>());
  // The encoder's failure stays its own layer beneath the store's text.
  const std::vector<std::string> chain = refused.error().chain();
  const auto half = std::find(chain.begin(), chain.end(), HALF_NOT_WRITTEN);
  ASSERT_NE(half, chain.end()) << refused.error().chain_text();
  // The chain runs from the outer text to the inner one, so something after HALF_NOT_WRITTEN means
  // that the cause was kept.
  EXPECT_NE(half + 1, chain.end());
  EXPECT_TRUE(testing::store_error_of(refused.error())
                  .to_string()
                  .starts_with(std::string("a half cannot be written: ")));
  EXPECT_EQ(std::get<proto::Way::Relayed>(stored_half(1, 1, {}).half.way.value).relay, kept);
}

} // namespace
} // namespace quorvel::control
