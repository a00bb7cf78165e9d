#include "paths/way.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string_view>

// The choice among a connection's ways, driven by pings, pongs and the time alone.
namespace quorvel::transport::detail {
namespace {
using namespace std::chrono_literals;

class NullSender final : public WaySender {
public:
  PathKind kind() const override { return PathKind::Direct; }
  sys::SocketAddress local_address() const override { return {}; }
  bool supports_segmentation() const override { return false; }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return batch.size();
  }
  boost::asio::awaitable<base::Result<void>> wait_writable() override { co_return base::ok(); }
};

class NullRelaySender final : public WaySender {
public:
  PathKind kind() const override { return PathKind::Relay; }
  sys::SocketAddress local_address() const override { return {}; }
  bool supports_segmentation() const override { return false; }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return batch.size();
  }
  boost::asio::awaitable<base::Result<void>> wait_writable() override { co_return base::ok(); }
};

class WaySelectorTest : public ::testing::Test {
protected:
  Way way(std::string_view address) { return Way{&sender_, *sys::SocketAddress::parse(address)}; }
  // Sends every ping that is due at `now_`; the transaction id of each is the way's index.
  void ping_due(WaySelector& selector) {
    for (const Way& due : selector.due_pings(now_)) {
      selector.on_ping_sent(due, tx_for(selector, due), now_);
    }
  }
  static ProbeTx tx_for(const WaySelector& selector, const Way& w) {
    ProbeTx tx{};
    const auto& ways = selector.ways();
    tx[0] = static_cast<std::uint8_t>(std::ranges::find(ways, w, &WayInfo::way) - ways.begin());
    return tx;
  }
  // The pong of the latest ping on `w`, `rtt` after it was sent.
  bool answer(WaySelector& selector, const Way& w, base::Clock::duration rtt) {
    base::Clock::time_point at = now_ + rtt;
    return selector.on_pong(w, tx_for(selector, w), at);
  }
  // One round: every due way pinged, the given ways answering after their round trips.
  void round(WaySelector& selector,
             std::initializer_list<std::pair<Way, base::Clock::duration>> answers) {
    ping_due(selector);
    for (const auto& [w, rtt] : answers) {
      EXPECT_TRUE(answer(selector, w, rtt));
    }
    now_ += 100ms;
    (void)selector.update(now_);
  }
  void pass(base::Clock::duration time, WaySelector& selector) {
    base::Clock::time_point until = now_ + time;
    while (now_ < until) {
      now_ = std::min(until, selector.next_deadline(now_).value_or(until));
      ping_due(selector);
      (void)selector.update(now_);
      if (now_ < until && !selector.next_deadline(now_)) {
        now_ = until;
      }
    }
  }

  // Runs the selector's deadlines for `time`: every due ping sent, and answered after its
  // round trip on the ways that `answers` says answer.
  template <class Answers>
  void run(base::Clock::duration time, WaySelector& selector, Answers answers) {
    const base::Clock::time_point until = now_ + time;
    while (now_ < until) {
      for (const Way& due : selector.due_pings(now_)) {
        selector.on_ping_sent(due, tx_for(selector, due), now_);
        if (std::optional<base::Clock::duration> rtt = answers(due)) {
          EXPECT_TRUE(answer(selector, due, *rtt));
        }
      }
      (void)selector.update(now_);
      now_ = std::min(until, selector.next_deadline(now_).value_or(until));
    }
  }

  NullSender sender_;
  NullRelaySender relay_sender_;
  base::Clock::time_point now_ = base::Clock::time_point(1000s);
  Way a_ = way("10.0.0.1:1");
  Way b_ = way("10.0.0.2:1");
  Way c_ = way("10.0.0.3:1");
};

TEST_F(WaySelectorTest, MovesToTheFastestWayThatAnswers) {
  WaySelector selector = WaySelector::dialling({a_, b_, c_});
  EXPECT_EQ(selector.send_ways().size(), 3u);
  selector.on_authenticated(a_);
  ASSERT_EQ(selector.selected(), a_);
  selector.start_probing(now_);
  round(selector, {{c_, 30ms}, {b_, 5ms}, {a_, 20ms}});
  EXPECT_EQ(selector.selected(), b_);
  EXPECT_EQ(selector.ways()[1].rtt, std::chrono::nanoseconds(5ms));
  EXPECT_EQ(selector.send_ways().size(), 1u);
}

TEST_F(WaySelectorTest, MovesOnlyForAClearGain) {
  struct Case {
    const char* name;
    std::chrono::microseconds current;
    std::chrono::microseconds other;
    bool moves;
  };
  const Case cases[] = {
      {"equal", 10ms, 10ms, false},
      {"a little faster", 10ms, 9500us, false},
      {"much faster", 10ms, 5ms, true},
      {"slower", 10ms, 50ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaySelector selector = WaySelector::dialling({a_, b_});
    selector.on_authenticated(a_);
    selector.start_probing(now_);
    round(selector, {{a_, c.current}, {b_, c.other}});
    EXPECT_EQ(selector.selected(), c.moves ? b_ : a_);
  }
}

// A pong that waited in a busy endpoint's queue makes the way that carries the load look slow:
// only a way slow in each of its recent round trips is left.
TEST_F(WaySelectorTest, LeavesTheSelectedWayOnlyWhenItsRecentRoundTripsAreAllSlow) {
  struct Case {
    const char* name;
    int slow_rounds;
    bool moves;
  };
  const Case cases[] = {
      {"one slow answer", 1, false},
      {"all but one of the compared answers slow", static_cast<int>(ROUND_TRIPS_COMPARED) - 1,
       false},
      {"every compared answer slow", static_cast<int>(ROUND_TRIPS_COMPARED), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaySelector selector = WaySelector::dialling({a_, b_});
    selector.on_authenticated(a_);
    selector.start_probing(now_);
    round(selector, {{a_, 1ms}, {b_, 20ms}});
    for (int i = 0; i < c.slow_rounds; ++i) {
      now_ += PING_EVERY - 100ms;
      round(selector, {{a_, 300ms}, {b_, 20ms}});
    }
    EXPECT_EQ(selector.selected(), c.moves ? b_ : a_);
    // The latest round trip is still what the way shows.
    EXPECT_EQ(selector.ways()[0].rtt, std::chrono::nanoseconds(300ms));
  }
}

TEST_F(WaySelectorTest, FallsBackToAWayThatStillAnswersWhenTheSelectedOneGoesQuiet) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(a_);
  selector.start_probing(now_);
  round(selector, {{a_, 40ms}, {b_, 4ms}});
  ASSERT_EQ(selector.selected(), b_);
  // From now on only a answers.
  for (int i = 0; i < 4; ++i) {
    now_ += PING_EVERY - 100ms;
    round(selector, {{a_, 40ms}});
  }
  EXPECT_EQ(selector.selected(), a_);
  EXPECT_FALSE(selector.ways()[1].is_answering(now_));
}

TEST_F(WaySelectorTest, StaysOnTheSelectedWayWhenNothingAnswers) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(b_);
  selector.start_probing(now_);
  round(selector, {{b_, 4ms}});
  pass(1min, selector);
  EXPECT_EQ(selector.selected(), b_);
}

TEST_F(WaySelectorTest, OnlyThePongOfTheLatestPingOnItsOwnWayCounts) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(a_);
  selector.start_probing(now_);
  ping_due(selector);
  struct Case {
    const char* name;
    Way way;
    ProbeTx tx;
  };
  const Case refused[] = {
      {"a's transaction on b", b_, tx_for(selector, a_)},
      {"a transaction never sent", b_, ProbeTx{9}},
      {"a way that is no candidate", c_, tx_for(selector, b_)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(selector.on_pong(c.way, c.tx, now_ + 1ms));
  }
  EXPECT_EQ(selector.selected(), a_);
  // A late answer to a ping that a newer one replaced is no answer either.
  ProbeTx first = tx_for(selector, b_);
  now_ += PING_EVERY;
  selector.on_ping_sent(b_, ProbeTx{7}, now_);
  EXPECT_FALSE(selector.on_pong(b_, first, now_ + 1ms));
  EXPECT_TRUE(selector.on_pong(b_, ProbeTx{7}, now_ + 1ms));
}

TEST_F(WaySelectorTest, PingsAWayThatNeverAnswersLessOftenUntilItAnswers) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(a_);
  selector.start_probing(now_);
  pass(2min, selector);
  const WayInfo& quiet = selector.ways()[1];
  // Pinged every PING_EVERY until MISSES_BEFORE_QUIET misses, then every QUIET_PING_EVERY.
  std::uint64_t expected =
      MISSES_BEFORE_QUIET + 1 + (2min - (MISSES_BEFORE_QUIET + 1) * PING_EVERY) / QUIET_PING_EVERY;
  EXPECT_NEAR(static_cast<double>(quiet.pings_sent), static_cast<double>(expected), 1.0);
  ASSERT_TRUE(quiet.next_ping - quiet.pending_since == QUIET_PING_EVERY);
  EXPECT_TRUE(answer(selector, b_, 5ms));
  EXPECT_EQ(selector.ways()[1].next_ping - selector.ways()[1].pending_since, PING_EVERY);
}

TEST_F(WaySelectorTest, ANetworkChangeMakesEveryWayDueAtOnceAndAQuietWayPacedAsANewOne) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(a_);
  selector.start_probing(now_);
  pass(1min, selector); // b has gone quiet
  ASSERT_GE(selector.ways()[1].misses, MISSES_BEFORE_QUIET);
  ping_due(selector);
  ASSERT_TRUE(selector.due_pings(now_).empty());

  selector.probe_again(now_);
  EXPECT_EQ(selector.due_pings(now_), (std::vector<Way>{a_, b_}));
  ping_due(selector);
  EXPECT_EQ(selector.ways()[1].next_ping - now_, PING_EVERY);
}

TEST_F(WaySelectorTest, APeersPingOnAWayThatDoesNotAnswerPingsItAgainAtOnceButNotFaster) {
  WaySelector selector = WaySelector::dialling({a_, b_});
  selector.on_authenticated(a_);
  WaySelector unprobed = selector; // the peer's ping here would say its router is open to us
  EXPECT_FALSE(unprobed.ping_back(b_, now_)); // not probing yet
  selector.start_probing(now_);
  ping_due(selector); // both pinged; the ping on b is lost
  now_ += 10ms;
  EXPECT_TRUE(selector.ping_back(b_, now_));
  ASSERT_EQ(selector.due_pings(now_), std::vector<Way>{b_});
  ping_due(selector);
  now_ += 10ms;
  EXPECT_FALSE(selector.ping_back(b_, now_)); // once per PING_EVERY
  EXPECT_TRUE(answer(selector, b_, 3ms));
  EXPECT_FALSE(selector.ping_back(b_, now_ + 5ms)); // answering
  EXPECT_FALSE(selector.ping_back(c_, now_));       // unknown
  now_ += PING_EVERY + ANSWERING_FOR;
  EXPECT_TRUE(selector.ping_back(b_, now_));
  // This ping leaves after the peer's ping came: the peer's router lets it in, so while it
  // awaits its pong a further ping of the peer is no reason to ping again.
  ping_due(selector);
  now_ += PING_EVERY;
  EXPECT_FALSE(selector.ping_back(b_, now_));
}

// Beside a direct way that answers, the relay is only the way back: pinged seldom, yet pinged
// at once when the direct way misses, so that the connection moves to it as soon as the direct
// way stops counting as answering. While the relay carries the connection, it is pinged at the
// usual pace.
TEST_F(WaySelectorTest, PingsARelayBesideAnAnsweringDirectWaySeldomYetMovesToItInTime) {
  const Way relay{&relay_sender_, *sys::SocketAddress::parse("10.0.0.9:1")};
  struct Case {
    const char* name;
    Way selected;
    std::chrono::seconds relay_pace;
  };
  const Case cases[] = {
      {"direct way selected", a_, SPARE_RELAY_PING_EVERY},
      {"relay selected", relay, PING_EVERY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A direct way much slower than the relay, so that the relay stays selected once chosen.
    const auto direct_rtt = c.selected == relay ? 200ms : 1ms;
    WaySelector selector = WaySelector::dialling({a_, relay});
    selector.on_authenticated(c.selected);
    selector.start_probing(now_);
    auto both_answer = [&](const Way& way) -> std::optional<base::Clock::duration> {
      return way == relay ? base::Clock::duration(20ms) : base::Clock::duration(direct_rtt);
    };
    run(5s, selector, both_answer); // past the first pings, which go out together
    const std::uint64_t relay_pings = selector.ways()[1].pings_sent;
    const std::uint64_t direct_pings = selector.ways()[0].pings_sent;
    run(1min, selector, both_answer);
    ASSERT_EQ(selector.selected(), c.selected);
    EXPECT_NEAR(static_cast<double>(selector.ways()[1].pings_sent - relay_pings),
                static_cast<double>(1min / c.relay_pace), 1.0);
    EXPECT_NEAR(static_cast<double>(selector.ways()[0].pings_sent - direct_pings),
                static_cast<double>(1min / PING_EVERY), 1.0);
  }

  // The direct way stops answering: the relay answers again before the direct way's last
  // pong is ANSWERING_FOR old, and the connection moves to it then.
  WaySelector selector = WaySelector::dialling({a_, relay});
  selector.on_authenticated(a_);
  selector.start_probing(now_);
  auto both_answer = [&](const Way& way) -> std::optional<base::Clock::duration> {
    return way == relay ? base::Clock::duration(20ms) : base::Clock::duration(1ms);
  };
  // Ends a little after a ping of the relay, so that its last pong is too old by the time the
  // direct way stops counting as answering, unless it is pinged again meanwhile.
  run(35s, selector, both_answer);
  ASSERT_EQ(selector.selected(), a_);
  const base::Clock::time_point last_direct_pong = *selector.ways()[0].last_pong;
  auto relay_answers = [&](const Way& way) -> std::optional<base::Clock::duration> {
    return way == relay ? std::optional<base::Clock::duration>(20ms) : std::nullopt;
  };
  run(last_direct_pong + ANSWERING_FOR - 1ms - now_, selector, relay_answers);
  EXPECT_EQ(selector.selected(), a_);
  run(100ms, selector, relay_answers);
  EXPECT_EQ(selector.selected(), relay);
}

TEST_F(WaySelectorTest, ASingleWayIsNotProbedUntilASecondOneIsKnown) {
  WaySelector selector = WaySelector::answering(a_);
  selector.start_probing(now_);
  EXPECT_TRUE(selector.due_pings(now_).empty());
  EXPECT_FALSE(selector.next_deadline(now_));
  EXPECT_TRUE(selector.add(b_, WayOrigin::PeerPinged, now_));
  EXPECT_FALSE(selector.add(b_, WayOrigin::PeerPinged, now_));
  EXPECT_EQ(selector.due_pings(now_).size(), 2u);
  EXPECT_EQ(selector.next_deadline(now_), now_);
}

TEST_F(WaySelectorTest, KeepsAtMostSoManyWaysAndMakesRoomOnlyFromQuietOnes) {
  WaySelector selector = WaySelector::answering(a_);
  selector.start_probing(now_);
  for (std::size_t i = 1; i < MAX_WAYS; ++i) {
    EXPECT_TRUE(selector.add(way("10.1.0." + std::to_string(i) + ":1"), WayOrigin::CallMe, now_));
  }
  Way late = way("10.2.0.1:1");
  EXPECT_FALSE(selector.add(late, WayOrigin::CallMe, now_));
  // Only the selected way answers; the others go quiet and make room.
  for (std::uint32_t i = 0; i <= MISSES_BEFORE_QUIET; ++i) {
    round(selector, {{a_, 1ms}});
    now_ += PING_EVERY;
  }
  EXPECT_TRUE(selector.add(late, WayOrigin::CallMe, now_));
  EXPECT_EQ(selector.ways().size(), MAX_WAYS);
  EXPECT_EQ(selector.selected(), a_);
}

// Two ends probing each other's ways at once, as every connection does when it is established:
// each ping is answered by a pong and makes the other end ping that way back when its rules say
// so. Over a minute, each end pings each way at its pace (one ping back at most on a way that
// neither end had heard on), and every pong that arrives answers a ping: pinging back over a
// ping still on its way must not make its pong count for nothing.
TEST_F(WaySelectorTest, TwoEndsPingingEachOtherPingAtTheirPaceAndEveryPongAnswers) {
  struct Case {
    const char* name;
    base::Clock::duration one_way;
    bool handshake_came_by_first_way; // the peer's packets had come by way a before probing
    int lose_every;                   // every this-many-th probe of either end is lost; 0: none
  };
  const Case cases[] = {
      {"a near peer on a way both ends had heard on", 5ms, true, 0},
      {"a loaded peer on a way both ends had heard on", 600ms, true, 0},
      {"a near peer on ways neither had heard on", 5ms, false, 0},
      {"a loaded peer on ways neither had heard on", 600ms, false, 0},
      {"a loaded peer on a lossy network", 300ms, true, 4},
  };
  constexpr auto TIME = 60s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Clock::time_point start = now_;
    WaySelector ends[2] = {WaySelector::dialling({a_, b_}), WaySelector::answering(a_)};
    ends[0].on_authenticated(a_);
    ASSERT_TRUE(ends[1].add(b_, WayOrigin::CallMe, start));
    if (c.handshake_came_by_first_way) {
      for (WaySelector& end : ends) {
        end.count_received(a_, 1200);
      }
    }
    for (WaySelector& end : ends) {
      end.start_probing(start);
    }
    struct Probe {
      int to;
      Way way;
      bool is_ping;
      ProbeTx tx;
    };
    std::multimap<base::Clock::time_point, Probe> in_flight;
    int probes_sent = 0;
    std::uint64_t pongs_arrived[2] = {0, 0};
    std::uint8_t next_tx = 0;
    auto send = [&](base::Clock::time_point at, Probe probe) {
      ++probes_sent;
      if (c.lose_every == 0 || probes_sent % c.lose_every != 0) {
        in_flight.emplace(at + c.one_way, probe);
      }
    };
    base::Clock::time_point now = start;
    while (now < start + TIME) {
      for (int side = 0; side < 2; ++side) {
        for (const Way& due : ends[side].due_pings(now)) {
          ProbeTx tx{};
          tx[0] = ++next_tx;
          ends[side].on_ping_sent(due, tx, now);
          send(now, Probe{1 - side, due, true, tx});
        }
        (void)ends[side].update(now);
      }
      while (!in_flight.empty() && in_flight.begin()->first <= now) {
        const Probe probe = in_flight.begin()->second;
        in_flight.erase(in_flight.begin());
        WaySelector& end = ends[probe.to];
        if (probe.is_ping) {
          send(now, Probe{1 - probe.to, probe.way, false, probe.tx});
          (void)end.ping_back(probe.way, now);
        } else {
          ++pongs_arrived[probe.to];
          EXPECT_TRUE(end.on_pong(probe.way, probe.tx, now)) << "a pong at " << (now - start);
        }
      }
      base::Clock::time_point next = start + TIME;
      for (const WaySelector& end : ends) {
        next = std::min(next, end.next_deadline(now).value_or(next));
      }
      if (!in_flight.empty()) {
        next = std::min(next, in_flight.begin()->first);
      }
      now = std::max(next, now + 1ms);
    }
    const std::uint64_t paced = TIME / PING_EVERY + 1;
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side == 0 ? "the dialling end" : "the answering end");
      std::uint64_t pongs = 0;
      for (const WayInfo& info : ends[side].ways()) {
        SCOPED_TRACE(info.way.remote.to_string());
        EXPECT_LE(info.pings_sent, paced + 1);
        pongs += info.pongs_received;
      }
      EXPECT_EQ(pongs, pongs_arrived[side]);
    }
  }
}

} // namespace
} // namespace quorvel::transport::detail
