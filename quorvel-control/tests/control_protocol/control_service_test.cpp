/*
 * Drives a control plane over loopback connections and checks how it admits, limits, refuses and
 * answers its peers: strangers, whose keys are not enrolled, and enrolled devices. In most tests a
 * coroutine given to run() makes endpoints with client(), opens connections with connect() and
 * sends requests through exchange(), ask() or error_answer(). Timeouts run on the manual clock_,
 * so a test first polls pending_waits() until the service has registered its waits and then
 * advances the clock; a wait registered late would count from the new time. The counters in
 * control_->limits() are the server's view and can trail the client's, hence the polling with
 * eventually(). The last tests check the request meters and the sending of an answer without the
 * fixture.
 */
#include "quorvel/control/control_protocol/control_service.h"

#include "../control_service_fixture.h"

#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/protocol_ids.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using proto::ControlErrorCode;
using testing::closed_with;
using testing::encoded;
using testing::eventually;
using testing::settle;

// A Join with a key nobody made, as a device's request body.
base::Bytes wrong_key_join() {
  // The Join is well formed, so the service decodes it and gets as far as judging the key. An
  // answer of InvalidKey therefore shows that the request was served, which several tests use as
  // their sign of service.
  return encoded(
      {proto::CONTROL_REQUEST_VERSION,
       {proto::ControlRequest::Join{"no-such-key", {"host", "linux", "x86_64", "1.0"}}}});
}

// The cheapest request that tells the two kinds of peer apart: an enrolled device gets its own
// record, a stranger gets NotEnrolled.
base::Bytes whoami() {
  return encoded({proto::CONTROL_REQUEST_VERSION, {proto::ControlRequest::Whoami{}}});
}

// Adds a recorded software version to the fixture's enrolment, because refusal texts name the
// version of the device that asked, and a check that a connection is still being answered.
class ControlServiceTest : public testing::ControlServiceFixture {
protected:
  // Enrols `client`'s key as an approved machine of the office that runs `version`.
  void enrol(const transport::Endpoint& client, const std::string& name,
             const std::string& version = "1.0") {
    // The qualification is needed: this enrol hides the base's, and an unqualified call with two
    // arguments would pick this one again through its default version and recurse without end.
    ControlServiceFixture::enrol(client, name);
    set(client.id(), fmt::format("version = '{}'", version));
  }

  // Whether the device of `connection` is answered with its own record.
  static asio::awaitable<bool> knows_itself(transport::Connection& connection, std::string name) {
    // A missing reply and a reply of another kind both leave the pointer null, so a refusal such
    // as Busy or NotEnrolled yields false instead of a bad access.
    std::optional<proto::ControlReply> reply = co_await ask(connection, whoami());
    const auto* me = reply ? std::get_if<proto::ControlReply::Me>(&reply->value) : nullptr;
    co_return me != nullptr && me->device.name == name;
  }
};

// The limit is on connections held at the same time, not on connections ever made: the count goes
// 4, a fifth is refused, one closes and leaves 3, and the next is admitted and makes it 4 again.
TEST_F(ControlServiceTest, AStrangersFifthConnectionIsRefusedUntilOneCloses) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    std::vector<transport::Connection> open;
    for (int i = 0; i < 4; ++i) {
      auto connection = co_await connect(stranger);
      // Preconditions use the CO_ form because gtest's own ASSERT macros contain a plain return,
      // which a coroutine may not have.
      CO_ASSERT_TRUE(connection);
      open.push_back(*connection);
    }
    Limits& limits = control_->limits();
    // The client can see its connection open before the server has counted it. Without this wait
    // the fifth could be judged against a count below four and be let in.
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == 4; }));

    auto fifth = co_await connect(stranger);
    // A refusal is not a failed connect. The handshake succeeds and the server then closes with a
    // code and a reason, so the test needs the connection in hand to read them.
    CO_ASSERT_TRUE(fifth);
    EXPECT_TRUE(co_await fifth->closed());
    EXPECT_TRUE(closed_with(*fifth, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS))
        << fifth->close_reason()->to_string();

    // An enrolled device is admitted meanwhile.
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto admitted = co_await connect(device);
    CO_ASSERT_TRUE(admitted);
    // The device is counted under its own id while the strangers' number stays at 4, so a full set
    // of strangers costs an enrolled device nothing.
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.count_of(device.id()) == 1; }));
    EXPECT_EQ(limits.connections.strangers(), 4u);

    // The slot is free only when the server has noticed the close, so the count must reach 3
    // before the next connect; going straight on could meet the old limit.
    open.front().close(0, "done");
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == 3; }));
    auto again = co_await connect(stranger);
    CO_ASSERT_TRUE(again);
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == 4; }));
    // No close reason means the connection is still open. It is read after the count is back at 4,
    // when the server has already decided to admit it.
    EXPECT_FALSE(again->close_reason());
  });
}

// Two strangers start out alike and one is enrolled while connected, which shows that the status
// is looked at again later and not fixed when the connection is admitted.
TEST_F(ControlServiceTest, AnIdleStrangerIsClosedAfterAMinuteButNotOnceItEnrolled) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint idle = co_await client();
    transport::Endpoint joining = co_await client();
    auto idle_connection = co_await connect(idle);
    auto joining_connection = co_await connect(joining);
    CO_ASSERT_TRUE(idle_connection && joining_connection);
    // Both connections' tasks wait for a stream or the minute.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 2; }));
    // This must come after both waits are registered: enrolled earlier, the endpoint would be
    // admitted as a device and the change from stranger to device would go untested.
    enrol(joining, "new-box");

    // Stops one second short of the limit, at 59 seconds of the minute, and the last second is
    // added below. The pair pins the limit from both sides.
    clock_.advance(STRANGER_IDLE - std::chrono::seconds(1));
    // An absence cannot be polled for, so the tasks get a chance to run first; otherwise a close
    // that came too early might not have shown yet.
    co_await settle();
    EXPECT_FALSE(idle_connection->close_reason());
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await idle_connection->closed());
    EXPECT_TRUE(closed_with(*idle_connection, IDLE_CODE, IDLE_REASON))
        << idle_connection->close_reason()->to_string();

    // The one that enrolled meanwhile no longer counts as a stranger and has no idle limit.
    Limits& limits = control_->limits();
    // Strangers drop to 0 for two reasons at once: one connection is closed, the other is now
    // counted as a device's. The count of 1 under its id shows that it was kept.
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == 0; }));
    EXPECT_EQ(limits.connections.count_of(joining.id()), 1u);
    clock_.advance(STRANGER_IDLE * 3);
    co_await settle();
    EXPECT_FALSE(joining_connection->close_reason());
    // No wait is left on the clock, so the enrolled connection is not merely outliving a longer
    // idle limit: it has none running.
    EXPECT_EQ(clock_.pending_waits(), 0u);
  });
}

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
proto::ControlError not_enrolled_error() {
  return {ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT)};
}

proto::ControlError invalid_key_error() {
  return {ControlErrorCode::InvalidKey, std::string(INVALID_KEY_TEXT)};
}

// Gives each simulated host an address of its own on one machine, since limits by address need
// different sources. The argument must fit one octet, 0 to 255, or the unchecked value() has no
// address to return.
base::IpAddress loopback_address(int last) {
  return base::IpAddress::parse(fmt::format("127.0.0.{}", last)).value();
}

// Takes one crowd of strangers through the limits in turn: the bucket of one address, the total of
// all strangers, the join bucket they share, and the idle minute. Between the stages the device
// must still be answered. The stages depend on each other, because each starts from the
// connections and spent buckets the last one left.
TEST_F(ControlServiceTest, AFloodOfStrangersIsHeldOffWhileAnEnrolledDeviceIsServed) {
  run([&]() -> asio::awaitable<void> {
    Limits& limits = control_->limits();
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto from_device = co_await connect(device);
    CO_ASSERT_TRUE(from_device);
    EXPECT_TRUE(co_await knows_itself(*from_device, "box"));

    // New stranger endpoints at `address`, each with as many connections as a stranger may
    // hold, until `count` connections are admitted.
    std::vector<transport::Connection> strangers;
    // The final check compares the server's count with the length of strangers, so that vector
    // must hold exactly the strangers still open. A count of 10 at four connections each takes
    // three endpoints, with 4, 4 and 2 connections.
    auto flood = [&](base::IpAddress address, std::size_t count) -> asio::awaitable<void> {
      const std::size_t until = strangers.size() + count;
      while (strangers.size() < until) {
        transport::Endpoint stranger = co_await client(address);
        for (std::uint64_t i = 0; i < STRANGER_CONNECTIONS_EACH && strangers.size() < until; ++i) {
          auto connection = co_await connect(stranger);
          CO_ASSERT_TRUE(connection);
          strangers.push_back(*connection);
        }
      }
      EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == until; }));
    };
    // True only for a connection that opened and was then closed with the expected code and text.
    // A connect that fails outright gives false, so a network fault cannot pass for a refusal.
    auto refused = [&](base::IpAddress address) -> asio::awaitable<bool> {
      transport::Endpoint stranger = co_await client(address);
      auto connection = co_await connect(stranger);
      if (!connection) {
        co_return false;
      }
      base::Result<transport::CloseReason> closed = co_await connection->closed();
      co_return closed&& closed_with(*connection, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
    };

    // One address gets its bucket's worth of connections at once, then one each half second.
    const auto burst = static_cast<std::size_t>(STRANGER_IP_RATE.burst);
    // Spends the whole bucket without moving the clock, so nothing refills in between and the very
    // next connection from this address has to be refused.
    co_await flood(loopback_address(2), burst);
    EXPECT_TRUE(co_await refused(loopback_address(2)));
    clock_.advance(std::chrono::milliseconds(500));
    // Half a second has bought exactly one connection: this one is admitted and the one after it
    // is refused again. Address 2 now holds burst + 1 connections, which matters for the eviction
    // below.
    co_await flood(loopback_address(2), 1);
    EXPECT_TRUE(co_await refused(loopback_address(2)));

    // Other addresses fill the strangers' total; then a fresh address takes the slot of an
    // idle stranger of the address that holds the most, the one idle longest, while the device
    // is admitted once more and answered on both connections.
    for (int address = 3; strangers.size() < STRANGER_CONNECTIONS_IN_ALL; ++address) {
      // Each further address gives at most one burst, and min trims the last one so that the total
      // is met exactly. With a burst of 10 and 14 slots left, two addresses would give 10 and 4.
      co_await flood(loopback_address(address),
                     std::min(burst, STRANGER_CONNECTIONS_IN_ALL - strangers.size()));
    }
    transport::Endpoint newcomer = co_await client(loopback_address(100));
    auto from_newcomer = co_await connect(newcomer);
    CO_ASSERT_TRUE(from_newcomer);
    // Address 2 holds burst + 1 connections and the others at most burst, so the victim comes from
    // there, and front() is the one it opened first. The next one, strangers[1], must stay open:
    // one newcomer displaces one stranger.
    EXPECT_TRUE(co_await strangers.front().closed());
    EXPECT_TRUE(closed_with(strangers.front(), TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS));
    // An answer about the key shows that the newcomer is served and not just connected. It also
    // takes one token from the join bucket of the strangers, which the loop further down has to
    // allow for.
    EXPECT_EQ(co_await error_answer(*from_newcomer, wrong_key_join()), invalid_key_error());
    EXPECT_FALSE(strangers[1].close_reason());
    // The evicted connection leaves and the newcomer joins at the end, so the vector again lists
    // the open strangers. The later indexing, the expected number of waits and the final closing
    // loop rely on that.
    strangers.erase(strangers.begin());
    strangers.push_back(*from_newcomer);
    EXPECT_EQ(limits.connections.strangers(), STRANGER_CONNECTIONS_IN_ALL);
    auto again = co_await connect(device);
    CO_ASSERT_TRUE(again);
    EXPECT_TRUE(co_await knows_itself(*again, "box"));
    EXPECT_TRUE(co_await knows_itself(*from_device, "box"));
    // The device's second connection was admitted while the strangers' total was full, and it did
    // not replace the first.
    EXPECT_EQ(limits.connections.count_of(device.id()), 2u);

    // Guessed join keys drain the bucket that all strangers share; the device has its own.
    const auto shared = static_cast<std::size_t>(limits.joins.strangers_rate().burst);
    const proto::ControlError wrong_key = invalid_key_error();
    // Sends one join fewer than the bucket holds. With a burst of 10, strangers 0 to 8 send nine,
    // the newcomer's earlier one makes ten, and the join from strangers[9] is the first refused.
    // The burst must not exceed the number of strangers, as each join comes from a different one.
    for (std::size_t i = 0; i + 1 < shared; ++i) {
      EXPECT_EQ(co_await error_answer(strangers[i], wrong_key_join()), wrong_key) << i;
    }
    // The newcomer's join took one of them.
    EXPECT_EQ(co_await error_answer(strangers[shared - 1], wrong_key_join()),
              too_many_requests_error());
    // The same wrong key at the same moment still gets an answer about the key, since the empty
    // bucket belongs to the strangers alone.
    EXPECT_EQ(co_await error_answer(*from_device, wrong_key_join()), wrong_key);

    // A minute without a stream closes every stranger; the device stays.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == strangers.size(); }));
    clock_.advance(STRANGER_IDLE);
    for (transport::Connection& stranger : strangers) {
      EXPECT_TRUE(co_await stranger.closed());
      EXPECT_TRUE(closed_with(stranger, IDLE_CODE, IDLE_REASON));
    }
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == 0; }));
    EXPECT_TRUE(co_await knows_itself(*from_device, "box"));
    EXPECT_TRUE(co_await knows_itself(*again, "box"));
  });
}

// Strangers that open a stream and never finish its request (a byte now and then, or nothing
// after the first) keep every slot in service; they once turned every new device away with
// 429. A new device still waits while they are in their first seconds, and past those it takes
// the place of one of them and its join is served.
TEST_F(ControlServiceTest, StrangersWithoutAWholeRequestMakeWayForANewDeviceAfterTheirGrace) {
  // Fills all the slots with strangers that look busy, then tries a new device just before and
  // just after the grace ends. Being busy protects a slot for that time only.
  run([&]() -> asio::awaitable<void> {
    Limits& limits = control_->limits();
    std::vector<transport::Connection> strangers;
    // Holds the streams so that they stay open and unfinished throughout; a stream that ended
    // would turn its connection from a busy one into an idle one.
    std::vector<transport::BiStream> unfinished;
    const auto burst = static_cast<std::size_t>(STRANGER_IP_RATE.burst);
    for (int address = 2; strangers.size() < STRANGER_CONNECTIONS_IN_ALL; ++address) {
      // One address may open only a burst at once, and the clock stands still while the slots
      // fill, so the loop moves to the next address after each burst and stops at the total.
      const std::size_t until = std::min(strangers.size() + burst, STRANGER_CONNECTIONS_IN_ALL);
      while (strangers.size() < until) {
        transport::Endpoint stranger = co_await client(loopback_address(address));
        for (std::uint64_t i = 0; i < STRANGER_CONNECTIONS_EACH && strangers.size() < until; ++i) {
          auto connection = co_await connect(stranger);
          CO_ASSERT_TRUE(connection);
          auto stream = co_await connection->open_bi();
          CO_ASSERT_TRUE(stream);
          // The first byte of a frame's header, and nothing more.
          const std::uint8_t first = 0;
          CO_ASSERT_TRUE(co_await proto::detail::write_all(*stream, base::ByteView(&first, 1)));
          strangers.push_back(*connection);
          unfinished.push_back(std::move(*stream));
        }
      }
    }
    // Each stream waits for its request, its deadline and its least rate; each connection for
    // its next stream or its idle minute.
    EXPECT_TRUE(co_await eventually(
        [&] { return clock_.pending_waits() == 3 * STRANGER_CONNECTIONS_IN_ALL; }));
    EXPECT_EQ(limits.connections.strangers(), STRANGER_CONNECTIONS_IN_ALL);

    // A new device's join, on a connection kept open to the end.
    auto join_from = [&](int address) -> asio::awaitable<std::optional<proto::ControlError>> {
      // Returns the error the join was answered with, or nothing when the device was turned away.
      // In the second case it also checks the close code, so a caller that expects nothing still
      // learns of a wrong reason.
      transport::Endpoint device = co_await client(loopback_address(address));
      auto connection = co_await connect(device);
      if (!connection) {
        co_return std::nullopt;
      }
      // The fixture keeps the connection after this coroutine ends. If it closed, its slot would
      // come free and the next device could take that one without displacing a stranger.
      connections_.push_back(*connection);
      auto answer = co_await exchange(*connection, wrong_key_join());
      if (!answer) {
        (void)co_await connection->closed();
        // The code can be read only once the close has arrived, which is why the wait above comes
        // first even though its result is dropped.
        EXPECT_TRUE(closed_with(*connection, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS));
        co_return std::nullopt;
      }
      auto reply = proto::decode<proto::ControlReply>(*answer);
      if (!reply || !std::holds_alternative<proto::ControlReply::Error>(reply->value)) {
        co_return std::nullopt;
      }
      co_return std::get<proto::ControlReply::Error>(reply->value).error;
    };
    // One millisecond before the grace ends the slots are still protected and the device is
    // refused. The last millisecond makes them replaceable, and the next two devices are both
    // served.
    clock_.advance(STRANGER_REQUEST_GRACE - std::chrono::milliseconds(1));
    EXPECT_FALSE(co_await join_from(100));
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(co_await join_from(101), invalid_key_error());
    EXPECT_EQ(co_await join_from(102), invalid_key_error());
    auto made_way = [&] {
      return std::ranges::count_if(strangers, [](const transport::Connection& stranger) {
        return closed_with(stranger, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
      });
    };
    // Two devices were served, so exactly two strangers lost their places; the device refused
    // earlier displaced none. Polling is needed because the strangers' side learns of the close on
    // its own schedule.
    EXPECT_TRUE(co_await eventually([&] { return made_way() == 2; })) << made_way();
  });
}

// Having more streams than can be served at once is no error: the extra one waits its turn and is
// answered when a slot frees.
TEST_F(ControlServiceTest, TheSeventeenthStreamWaitsUntilOneOfSixteenEnds) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto connection = co_await connect(device);
    CO_ASSERT_TRUE(connection);
    // Sixteen streams in service, each waiting for its request.
    std::vector<transport::BiStream> waiting;
    for (std::size_t i = 0; i < STREAMS_PER_CONNECTION; ++i) {
      auto stream = co_await connection->open_bi();
      CO_ASSERT_TRUE(stream);
      // A stream is seen by the peer once it carries a byte: the first of a frame's header.
      const std::uint8_t first = 0;
      CO_ASSERT_TRUE(co_await proto::detail::write_all(*stream, base::ByteView(&first, 1)));
      waiting.push_back(std::move(*stream));
    }
    // An enrolled device's stream costs one wait on the clock and its connection none, so the
    // number of waits equals the number of streams in service.
    EXPECT_TRUE(
        co_await eventually([&] { return clock_.pending_waits() == STREAMS_PER_CONNECTION; }));

    // Tells three states apart: empty while the exchange is still running, an error if it failed,
    // and the answer's bytes if it succeeded.
    std::optional<base::Result<base::Bytes>> seventeenth;
    const base::Bytes version_3 = encoded({3, {proto::ControlRequest::Whoami{}}});
    auto ask = [&]() -> asio::awaitable<void> {
      seventeenth = co_await exchange(*connection, version_3);
    };
    // The exchange has to run beside the test. Awaiting it here would block for good, since the
    // step that frees a slot comes later in this same coroutine.
    base::spawn(
        co_await asio::this_coro::executor, "seventeenth",
        [&]() -> asio::awaitable<base::Result<void>> {
          co_await ask();
          co_return base::ok();
        }(),
        [](base::Result<void>) {});
    co_await settle();
    EXPECT_FALSE(seventeenth);
    // The number of waits is still sixteen, so the extra stream has not been taken into service:
    // it is queued, not merely slow to be answered.
    EXPECT_EQ(clock_.pending_waits(), STREAMS_PER_CONNECTION);

    // One of the sixteen gives up its request; the seventeenth is served.
    waiting.front().send().reset(0);
    // The reset stream leaves the vector because the loop below expects each remaining stream to
    // end by timeout, and this one ended otherwise.
    waiting.erase(waiting.begin());
    EXPECT_TRUE(co_await eventually([&] { return seventeenth.has_value(); }));
    // Both layers need checking, that the exchange finished and that it succeeded, before the
    // double dereference reaches the bytes. Any decodable reply will do, as the request of version
    // 3 is itself refused.
    CO_ASSERT_TRUE(seventeenth && *seventeenth);
    EXPECT_TRUE(proto::decode<proto::ControlReply>(**seventeenth));

    // The rest time out after their wait, unanswered.
    clock_.advance(REQUEST_WAIT);
    for (transport::BiStream& stream : waiting) {
      // No answer frame was written before the stream ended, so reading one fails. It would
      // succeed if the service sent even an error for a request that did not come in time.
      auto answer = co_await proto::read_frame(stream.recv(), proto::MAX_FRAME_LEN);
      EXPECT_FALSE(answer);
    }
  });
}

// Checks the refusal texts word for word, since they tell the reader which side to update, and
// then that a refusal leaves the connection usable.
TEST_F(ControlServiceTest, RequestsThatCannotBeServedAreRefusedWithTheirTexts) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    transport::Endpoint device = co_await client();
    transport::Endpoint unversioned = co_await client();
    enrol(device, "box", "0.9.1 (build 400)");
    enrol(unversioned, "old-box", "");
    auto from_stranger = co_await connect(stranger);
    auto from_device = co_await connect(device);
    auto from_unversioned = co_await connect(unversioned);
    CO_ASSERT_TRUE(from_stranger && from_device && from_unversioned);

    const std::string own = std::string(CONTROL_VERSION);
    struct Case {
      const char* name;
      // Points at the connections above, so these must outlive the table. Several cases share one
      // connection, which also shows that one refusal does not spoil the next request.
      transport::Connection* connection;
      base::Bytes body;
      proto::ControlError want;
    };
    // The first byte of a body is the version and the next the kind. Three texts are told apart: a
    // readable version other than 4 names both numbers; version 4 with the unknown kind 40 says
    // that the control plane is too old; a body that cannot be read otherwise, such as kind 17
    // without its key, asks for an update of the device. The device's version appears where it is
    // on record.
    const std::vector<Case> cases = {
        {"a request of version 3",
         &*from_stranger,
         encoded({3, {proto::ControlRequest::Whoami{}}}),
         {ControlErrorCode::UnsupportedVersion, "control plane speaks version 4, got 3"}},
        {"bytes that are no request, from a stranger",
         &*from_stranger,
         {0xff},
         {ControlErrorCode::UnsupportedVersion,
          fmt::format("the control plane (Quorvel {}) cannot read the control request "
                      "unreadable from this device: update Quorvel on this device (or the "
                      "control plane, if it is the older one)",
                      own)}},
        {"a kind this version does not know, from a device of a known version",
         &*from_device,
         {0x04, 40},
         {ControlErrorCode::UnsupportedVersion,
          fmt::format("the control plane (Quorvel {}) is older than Quorvel 0.9.1 (build 400) "
                      "on this device and does not know its control request #40 (unknown to "
                      "this version): the control plane needs an update",
                      own)}},
        {"a known kind that does not decode",
         &*from_device,
         {0x04, 17},
         {ControlErrorCode::UnsupportedVersion,
          fmt::format("the control plane (Quorvel {}) cannot read the control request "
                      "RevokeKey from Quorvel 0.9.1 (build 400) on this device: update Quorvel "
                      "on this device (or the control plane, if it is the older one)",
                      own)}},
        {"a version that takes two bytes",
         &*from_device,
         encoded({300, {proto::ControlRequest::Whoami{}}}),
         {ControlErrorCode::UnsupportedVersion,
          std::string("control plane speaks version 4, got 300")}},
        {"a version and no kind",
         &*from_device,
         {0x04},
         {ControlErrorCode::UnsupportedVersion,
          fmt::format("the control plane (Quorvel {}) cannot read the control request "
                      "unreadable from Quorvel 0.9.1 (build 400) on this device: update Quorvel "
                      "on this device (or the control plane, if it is the older one)",
                      own)}},
        {"a known kind from a device of no known version",
         &*from_unversioned,
         {0x04, 17},
         {ControlErrorCode::UnsupportedVersion,
          fmt::format("the control plane (Quorvel {}) cannot read the control request "
                      "RevokeKey from this device: update Quorvel on this device (or the "
                      "control plane, if it is the older one)",
                      own)}},
    };
    for (const Case& c : cases) {
      // Names the case in a failure, as the comparison below is the same line for all of them.
      SCOPED_TRACE(c.name);
      auto refusal = co_await error_answer(*c.connection, c.body);
      EXPECT_EQ(refusal, c.want);
    }

    // A watch is refused with a watch event, whether it cannot be read or is of another version.
    std::vector<base::Bytes> watches;
    watches.push_back({0x04, 0x05});
    watches.push_back(encoded({3, {proto::ControlRequest::Watch{}}}));
    // Whoever sends a watch decodes watch events, not ordinary replies, so a refusal in the usual
    // reply type would be unreadable there. The kind must be recognised even when the rest of the
    // request is not.
    for (const base::Bytes& watch : watches) {
      auto answer = co_await exchange(*from_device, watch);
      CO_ASSERT_TRUE(answer);
      auto event = proto::decode<proto::ControlWatchEvent>(*answer);
      CO_ASSERT_TRUE(event);
      const auto* refused = std::get_if<proto::ControlWatchEvent::Refused>(&event->value);
      CO_ASSERT_TRUE(refused != nullptr);
      EXPECT_EQ(refused->error.code, ControlErrorCode::UnsupportedVersion);
    }

    // A frame over the limit is not read, and nothing is answered.
    base::Bytes too_long(MAX_REQUEST_FRAME + 1, 0);
    // One byte over the limit is the smallest frame that must be dropped. The connection survives
    // it, as the next exchange uses the same one.
    auto oversize = co_await exchange(*from_device, std::move(too_long));
    EXPECT_FALSE(oversize);
    // The key is ten bytes shorter than the limit to leave room for the version, the kind and
    // whatever else the encoding adds around it. The size check confirms that the body fits, so
    // the answer below is owed.
    auto at_limit_body =
        encoded({4, {proto::ControlRequest::RevokeKey{std::string(MAX_REQUEST_FRAME - 10, 'k')}}});
    EXPECT_LE(at_limit_body.size(), MAX_REQUEST_FRAME);
    auto at_limit = co_await exchange(*from_device, std::move(at_limit_body));
    EXPECT_TRUE(at_limit);

    // A refusal ends its stream only: each connection is still answered.
    EXPECT_TRUE(co_await knows_itself(*from_device, "box"));
    EXPECT_TRUE(co_await knows_itself(*from_unversioned, "old-box"));
    const proto::ControlError not_enrolled = not_enrolled_error();
    // The stranger is refused for what it is and no longer for how it asked, which shows that its
    // connection outlived the two unreadable requests.
    EXPECT_EQ(co_await error_answer(*from_stranger, whoami()), not_enrolled);
  });
}

// The wait belongs to the stream: when it runs out, that stream ends without an answer and the
// connection goes on serving.
TEST_F(ControlServiceTest, AStreamWithoutARequestEndsUnansweredAfterItsWait) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto connection = co_await connect(device);
    CO_ASSERT_TRUE(connection);
    auto stream = co_await connection->open_bi();
    CO_ASSERT_TRUE(stream);
    const std::uint8_t first = 0;
    CO_ASSERT_TRUE(co_await proto::detail::write_all(*stream, base::ByteView(&first, 1)));
    // The wait must be registered before the clock moves, or it would start after the jump and not
    // run out.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    clock_.advance(REQUEST_WAIT);
    auto answer = co_await proto::read_frame(stream->recv(), proto::MAX_FRAME_LEN);
    EXPECT_FALSE(answer);
    // The connection stays for the next request.
    base::Bytes version_3 = encoded({3, {proto::ControlRequest::Whoami{}}});
    // The version is wrong on purpose and does not matter: a refusal is an answer too, and an
    // answer is all that is needed to show that the connection still serves.
    auto next = co_await exchange(*connection, std::move(version_3));
    EXPECT_TRUE(next);
  });
}

// The bucket belongs to the address, whichever protocol is spoken. If each service kept its own, a
// host could multiply its allowance by switching protocols.
TEST_F(ControlServiceTest, EveryServiceAStrangerReachesDrawsOnItsAddressBucket) {
  run([&]() -> asio::awaitable<void> {
    // Strangers at one address use up its bucket on the control protocol.
    const auto burst = static_cast<std::size_t>(STRANGER_IP_RATE.burst);
    std::vector<transport::Connection> held;
    // The clock is not advanced anywhere in this test, so the bucket stays empty once this loop is
    // done and the later refusals cannot be undone by a refill.
    while (held.size() < burst) {
      transport::Endpoint stranger = co_await client(loopback_address(7));
      for (std::uint64_t i = 0; i < STRANGER_CONNECTIONS_EACH && held.size() < burst; ++i) {
        auto connection = co_await connect(stranger);
        CO_ASSERT_TRUE(connection);
        held.push_back(*connection);
      }
    }
    Limits& limits = control_->limits();
    EXPECT_TRUE(co_await eventually([&] { return limits.connections.strangers() == burst; }));

    // Then every other service refuses that address and admits another.
    const std::vector<std::string_view> protocols = {
        proto::TRUST_PROTOCOL,  proto::NETWORK_PROTOCOL, proto::DNS_SETTINGS_PROTOCOL,
        proto::SUBNET_PROTOCOL, proto::UPDATE_PROTOCOL,  proto::HTTPS_PROTOCOL};
    for (std::string_view protocol : protocols) {
      SCOPED_TRACE(protocol);
      // A fresh endpoint has used none of its own connections, so the address is the only thing
      // left that can cause the refusal.
      transport::Endpoint same = co_await client(loopback_address(7));
      auto refused = co_await connect(same, protocol);
      CO_ASSERT_TRUE(refused);
      EXPECT_TRUE(co_await refused->closed());
      EXPECT_TRUE(closed_with(*refused, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS))
          << refused->close_reason()->to_string();

      // The control for the refusal above: same protocol, same moment, other address. Address 8 is
      // used once for each of the six protocols without a refill, so the burst must be at least
      // six.
      transport::Endpoint other = co_await client(loopback_address(8));
      auto admitted = co_await connect(other, protocol);
      CO_ASSERT_TRUE(admitted);
      EXPECT_TRUE(
          co_await eventually([&] { return limits.connections.count_of(other.id()) == 1; }));
      EXPECT_FALSE(admitted->close_reason());
      held.push_back(*admitted);
    }
  });
}

// Sending something now and then does not keep a stranger connected: a request that arrives too
// slowly costs it the whole connection, while a device gets more patience.
TEST_F(ControlServiceTest, AStrangerWhoseRequestTricklesInIsClosedAfterFiveSeconds) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    auto connection = co_await connect(stranger);
    CO_ASSERT_TRUE(connection);
    auto stream = co_await connection->open_bi();
    CO_ASSERT_TRUE(stream);
    // A frame header announcing a Join, then one byte a second.
    const base::Bytes join = wrong_key_join();
    base::Bytes header(4, 0);
    // The length goes in the last of four header bytes, the lowest one, so the join must be
    // shorter than 256 bytes. It must also be longer than the five bytes sent below, or the
    // request would be complete; its strings alone take 29.
    header[3] = static_cast<std::uint8_t>(join.size());
    CO_ASSERT_TRUE(co_await proto::detail::write_all(*stream, base::ByteView(header)));
    for (int second = 0; second < 5; ++second) {
      EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() >= 2; }));
      // Checked before each step, so the connection is known to be open at 0, 1, 2, 3 and 4
      // seconds. Only the fifth advance may close it.
      EXPECT_FALSE(connection->close_reason()) << second;
      CO_ASSERT_TRUE(
          co_await proto::detail::write_all(*stream, base::ByteView(join.data() + second, 1)));
      // Lets the byte arrive before the second passes; otherwise the service could measure the
      // rate without it.
      co_await settle();
      clock_.advance(std::chrono::seconds(1));
    }
    // Five bytes in five seconds: the connection closes, not only the stream.
    EXPECT_TRUE(co_await eventually([&] { return connection->close_reason().has_value(); }));
    EXPECT_TRUE(closed_with(*connection, 408, "too slow"))
        << connection->close_reason()->to_string();

    // A device's stream may take its time within the request's wait.
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto from_device = co_await connect(device);
    CO_ASSERT_TRUE(from_device);
    auto slow = co_await from_device->open_bi();
    CO_ASSERT_TRUE(slow);
    CO_ASSERT_TRUE(co_await proto::detail::write_all(*slow, base::ByteView(header).first(1)));
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    // Twice the time after which the stranger was closed, with even fewer bytes sent, and the
    // device's connection is still open.
    clock_.advance(std::chrono::seconds(10));
    co_await settle();
    EXPECT_FALSE(from_device->close_reason());
  });
}

// A request that cannot be decoded must be refused without a look at the store, so garbage neither
// waits for it nor adds to its work. This is checked on each service by blocking the store while
// the garbage is sent.
TEST_F(ControlServiceTest, AnUnreadableRequestIsRefusedWithoutWaitingForTheStore) {
  run([&]() -> asio::awaitable<void> {
    const std::vector<std::string_view> protocols = {
        proto::CONTROL_PROTOCOL, proto::NETWORK_PROTOCOL, proto::DNS_SETTINGS_PROTOCOL,
        proto::SUBNET_PROTOCOL, proto::HTTPS_PROTOCOL};
    for (std::string_view protocol : protocols) {
      SCOPED_TRACE(protocol);
      transport::Endpoint stranger = co_await client();
      auto connection = co_await connect(stranger, protocol);
      CO_ASSERT_TRUE(connection);
      Limits& limits = control_->limits();
      // The connection is counted before the store is blocked, so admission is already over and
      // only the handling of the request is under test.
      EXPECT_TRUE(
          co_await eventually([&] { return limits.connections.count_of(stranger.id()) == 1; }));

      // The store's one thread is busy until released.
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      // The handler has its own copy of the shared future and occupies the store's strand until
      // the promise is set, so other work posted there has to queue behind it.
      asio::post(control_->store().strand, [released] { released.wait(); });
      std::optional<base::Result<base::Bytes>> answer;
      // Kept as a named local because the coroutine reaches its captures through this lambda
      // object, and it is still running after spawn has returned.
      auto ask = [&]() -> asio::awaitable<base::Result<void>> {
        base::Bytes garbage(1, 0xff);
        answer = co_await exchange(*connection, std::move(garbage));
        co_return base::ok();
      };
      base::spawn(co_await asio::this_coro::executor, "garbage", ask(), [](base::Result<void>) {});
      // The result is stored and not asserted at once: an early exit here would skip the release
      // and leave the store's thread blocked. It must be taken before the release, as afterwards
      // an answer proves nothing.
      const bool answered = co_await eventually([&] { return answer.has_value(); });
      release.set_value();
      EXPECT_TRUE(answered);
      // Also covers the failing case: the exchange writes to locals of this iteration, so it
      // should finish before they go, even if it answered only after the release.
      EXPECT_TRUE(co_await eventually([&] { return answer.has_value(); }));
      CO_ASSERT_TRUE(answer && *answer && !(*answer)->empty());
      // Only the control protocol's answer is decoded here. For the other services a non-empty
      // answer is enough, as each has reply types of its own.
      if (protocol == proto::CONTROL_PROTOCOL) {
        auto reply = proto::decode<proto::ControlReply>(**answer);
        CO_ASSERT_TRUE(reply);
        const auto* refused = std::get_if<proto::ControlReply::Error>(&reply->value);
        CO_ASSERT_TRUE(refused != nullptr);
        EXPECT_EQ(refused->error.code, ControlErrorCode::UnsupportedVersion);
      }
    }
  });
}

// Whether `connection` opens one more stream within `wait`, as the peer's limit allows.
asio::awaitable<bool> stream_opens_within(transport::Connection& connection,
                                          std::chrono::milliseconds wait,
                                          std::vector<transport::BiStream>& open) {
  // Counts real time, which advancing clock_ does not touch.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  // Whichever finishes first wins and the other is cancelled. Index 0 is the stream and index 1
  // the timer; as_tuple makes the timer hand over its error code as a value instead of throwing
  // it.
  auto raced =
      co_await (connection.open_bi() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() != 0 || !std::get<0>(raced)) {
    co_return false;
  }
  // The stream goes to the caller because it has to stay open to count against the limit; if it
  // ended, the next one could open in its place.
  open.push_back(std::move(*std::get<0>(raced)));
  co_return true;
}

// How many streams a peer may open and how many are served at once are two limits. For a stranger
// they are equal, so the extra stream cannot even be opened; a device may open more, and the
// surplus waits its turn.
TEST_F(ControlServiceTest, AStrangerIsOfferedTheStreamsServedAndADeviceMoreOnceItIsKnown) {
  run([&]() -> asio::awaitable<void> {
    std::vector<transport::BiStream> open;
    transport::Endpoint stranger = co_await client();
    auto from_stranger = co_await connect(stranger);
    CO_ASSERT_TRUE(from_stranger);
    for (std::size_t i = 0; i < STREAMS_PER_CONNECTION; ++i) {
      CO_ASSERT_TRUE(co_await stream_opens_within(*from_stranger, std::chrono::seconds(5), open));
    }
    // The streams before it opened when asked, so 300 milliseconds without one means that the
    // peer's limit is holding it back. Nothing frees a stream in the meantime.
    EXPECT_FALSE(
        co_await stream_opens_within(*from_stranger, std::chrono::milliseconds(300), open));

    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto from_device = co_await connect(device);
    CO_ASSERT_TRUE(from_device);
    // Four times sixteen makes 64 streams open together. The generous five seconds for each leave
    // time for the higher limit to reach the client once the device is recognised.
    for (std::size_t i = 0; i < 4 * STREAMS_PER_CONNECTION; ++i) {
      CO_ASSERT_TRUE(co_await stream_opens_within(*from_device, std::chrono::seconds(5), open));
    }
  });
}

TEST_F(ControlServiceTest, ADevicesRequestsBeyondItsBudgetAreRefusedUntilItRefills) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    auto connection = co_await connect(device);
    CO_ASSERT_TRUE(connection);
    // 200 at once, then 20 a second.
    for (int i = 0; i < 200; ++i) {
      // The manual clock does not move during the loop, so nothing refills and the 200 requests
      // use the budget up exactly, however long they take in real time.
      CO_ASSERT_TRUE(co_await knows_itself(*connection, "box"));
    }
    const proto::ControlError busy{ControlErrorCode::Busy,
                                   "too many requests; try again in a minute"};
    // Request 201 finds the budget empty. It is answered with an error and not by a close, so the
    // same connection can go on.
    EXPECT_EQ(co_await error_answer(*connection, whoami()), busy);
    // A join keeps limits of its own.
    EXPECT_EQ(co_await error_answer(*connection, wrong_key_join()), invalid_key_error());

    clock_.advance(std::chrono::seconds(1));
    for (int i = 0; i < 20; ++i) {
      // One second brings back 20: all of these are served and the next is refused. The refused
      // request above left no debt, or fewer than 20 would pass.
      EXPECT_TRUE(co_await knows_itself(*connection, "box")) << i;
    }
    EXPECT_EQ(co_await error_answer(*connection, whoami()), busy);
  });
}

// Each kind's meter, by the kind's name.
template <std::size_t... Index>
std::vector<std::pair<std::string_view, RequestMeter>>
meters_of_every_kind(std::index_sequence<Index...> /*kinds*/) {
  using Kinds = decltype(proto::ControlRequest::value);
  // Builds each alternative of the variant with default values and asks the visitor for its meter.
  // The name is taken by the same index, so the list of names must be in the variant's order or a
  // meter is reported under the wrong kind.
  return {{proto::CONTROL_REQUEST_KINDS[Index],
           std::visit(REQUEST_METER, Kinds(std::in_place_index<Index>))}...};
}

// No kind falls through to a meter it was not given: something that is no kind has none.
struct NotAControlRequestKind {};
// A catch-all overload in the visitor would accept this type and stop the build here. Without one,
// a new kind has to be given its meter by name before std::visit compiles.
static_assert(!std::is_invocable_v<decltype(REQUEST_METER), const NotAControlRequestKind&>);

TEST(RequestMeter, JoinsAndSignInsKeepLimitsOfTheirOwnAndEveryOtherKindDrawsOnTheBudget) {
  // Kinds missing from this list are expected to draw on the budget, so a new kind with limits of
  // its own must be added here as well.
  const std::vector<std::string_view> own = {"Join", "Login", "EmailStart", "EmailFinish",
                                             "LoginBrowser"};
  const auto meters = meters_of_every_kind(
      std::make_index_sequence<std::variant_size_v<decltype(proto::ControlRequest::value)>>());
  // One meter comes from each alternative of the variant, so a difference in size means that the
  // list of names has entries no kind stands behind.
  ASSERT_EQ(meters.size(), proto::CONTROL_REQUEST_KINDS.size());
  for (const auto& [kind, meter] : meters) {
    const bool has_own = std::find(own.begin(), own.end(), kind) != own.end();
    EXPECT_EQ(meter, has_own ? RequestMeter::OwnLimits : RequestMeter::Budget) << kind;
  }
}

// Uses its own io_context, clock and pair of endpoints, because the wait under test lies in the
// sending function and needs no control plane around it.
TEST(SendAnswer, AnAnswerThePeerDoesNotReadIsGivenUpAfterItsWait) {
  asio::io_context io;
  base::ManualClock clock;
  auto scenario = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> protocols = {"quorvel/test/1"};
    auto server = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config(protocols));
    auto client = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config({}));
    CO_ASSERT_TRUE(server && client);
    auto pair = co_await transport::testing::connect_pair(*client, *server, protocols.front());
    CO_ASSERT_TRUE(pair);
    auto asking = co_await pair->client.open_bi();
    CO_ASSERT_TRUE(asking);
    // accept_bi on the other side completes only once the stream carries something, so a byte is
    // sent even though no request is read.
    const std::uint8_t first = 0;
    CO_ASSERT_TRUE(co_await proto::detail::write_all(*asking, base::ByteView(&first, 1)));
    auto served = co_await pair->server.accept_bi();
    CO_ASSERT_TRUE(served);

    // Far more than the stream's window, so that the write waits for a reader.
    proto::ControlReply large{proto::ControlReply::Error{
        {ControlErrorCode::Internal, std::string(std::size_t{8} * 1024 * 1024, 'x')}}};
    std::optional<base::Result<void>> sent;
    // Runs beside the test, since the send stays blocked until the clock moves and only the test
    // moves it. The outcome is kept in sent, and the coroutine itself reports success either way.
    auto send = [&]() -> asio::awaitable<base::Result<void>> {
      // Only the sending half is handed over; the other stays in halves until the send is over.
      auto halves = std::move(*served).split();
      sent = co_await send_answer_within_300s(std::move(halves.first), std::move(large), clock);
      co_return base::ok();
    };
    base::spawn(executor, "answer", send(), [](base::Result<void>) {});
    // A pending wait shows that the send has begun and its time is running. The empty result right
    // after it shows that the answer did not simply fit into the window.
    EXPECT_TRUE(co_await eventually([&] { return clock.pending_waits() == 1; }));
    EXPECT_FALSE(sent);
    clock.advance(ANSWER_WAIT);
    EXPECT_TRUE(co_await eventually([&] { return sent.has_value(); }));
    CO_ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    // EXPECT_FALSE does not end the test, so the error is read only if there is one; a send that
    // succeeded would have none to give.
    if (!*sent) {
      EXPECT_EQ(sent->error().chain_text(), ANSWER_TIMED_OUT);
    }
    co_await client->close();
    co_await server->close();
  };
  transport::testing::run(io, scenario());
}

} // namespace
} // namespace quorvel::control
