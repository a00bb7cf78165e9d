/*
 * Drives a SystemOwner one turn at a time on the test's own thread, with a clock that moves by
 * hand and fakes for the system, the applier and the pumps. A test connects a caller, sends its
 * wishes and then reads the effects in three places: the owner's accessors, the counters and call
 * list of the fakes, and the replies queued in the caller's outbox. A turn without a message
 * stands for time passing, which is how the periodic passes and the questions to the names caller
 * are reached. The last test instead runs the owner on a thread of its own, fed through an inbox.
 */
#include "quorvel/net/network/owner/system_owner.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"

#include "../../addresses.h"
#include "quorvel/net/testing/fake_net_system.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ip::NetCallerRole;
using ip::NetReply;
using testing::address;
using testing::FakeNetSystem;
using testing::net;
using testing::v4;
using testing::v6;

// Applies the names of a names caller that answered within 6 seconds, as the real applier does.
struct FakeApplier final : SystemApplier {
  explicit FakeApplier(base::ManualClock& clock) : clock(clock) {}
  // Works out the names afresh in each pass: they are cleared first and set again only if some
  // holder wants them and has been heard from lately. A holder that fell silent thus loses them
  // without a separate step.
  void apply_system_changes(AdapterRecord& adapter, Holders& holders, ChangeJournal&,
                            SharedAdapterState&, base::Clock::time_point now) override {
    ++passes;
    adapter.outcomes = outcomes;
    adapter.names.reset();
    for (auto& [part, claim] : holders) {
      // Each holder's claim gets the range, which the owner then reports as `ipv4_range` in the
      // status.
      claim.ipv4_range = range;
      // The bound is inclusive: a caller last seen exactly 6 seconds ago keeps its names, one seen
      // 8 seconds ago does not.
      if (claim.wishes.adapter_plan && claim.wishes.adapter_plan->names &&
          now - claim.last_seen <= NAMES_CALLER_SILENCE) {
        adapter.names = sys::NameRuleSettings{};
      }
    }
    // Moves the clock after `now` was taken, so the pass seems to last this long to the owner.
    clock.advance(takes);
  }
  void remove_adapter_settings(AdapterRecord&, ChangeJournal&) override { ++removed; }

  base::ManualClock& clock;
  int passes = 0;
  int removed = 0;
  std::vector<ip::NetworkOutcome> outcomes;
  std::optional<base::Ipv4Address> range = v4("198.18.16.0");
  base::Clock::duration takes{};
};

// Hands out pumps that do nothing but count their stops. The count lives here and not in the pump,
// so it can still be read after the owner has destroyed the pump; this object must therefore
// outlive its pumps.
struct FakePumps final : PacketPumps {
  struct Pump final : RunningPump {
    explicit Pump(int& stopped) : stopped(stopped) {}
    void stop() override { ++stopped; }
    int& stopped;
  };
  std::unique_ptr<RunningPump> start(std::shared_ptr<SharedAdapterState>,
                                     std::shared_ptr<AdapterHandle>,
                                     AdapterGeneration generation) override {
    started.push_back(generation);
    return std::make_unique<Pump>(stopped);
  }
  std::vector<AdapterGeneration> started;
  int stopped = 0;
};

ip::AdapterPlan network_plan(bool names = true) {
  return {v4("198.18.16.0"), v6("fd12:3456:789a::"), v4("198.18.16.7"), v6("fd12:3456:789a::7"),
          names};
}

CallerWishes wanting_adapter(bool names = true) {
  CallerWishes wishes;
  wishes.adapter_plan = network_plan(names);
  return wishes;
}

class SystemOwnerTest : public ::testing::Test {
protected:
  // A derived fixture can pass a journal, as if an earlier run had left changes behind. The owner
  // is made in the body, when the fakes it is given already exist.
  explicit SystemOwnerTest(std::vector<Change> journal = {}) : applier_(clock_) {
    owner_.emplace(OwnerParts{system_, applier_, pumps_, clock_},
                   ChangeJournal{"", std::move(journal)});
  }

  // A caller's outbox; the test reads what the owner put in it.
  struct Caller {
    CallerNumber number;
    CallerOutbox outbox;
  };
  // The owner gets a copy of the sender while the test keeps the channel, so replies can be read
  // without running `io_`. A small capacity lets a test fill the outbox.
  Caller connect(CallerNumber number, NetCallerRole part, std::size_t capacity = OUTBOX_CAPACITY) {
    Caller caller{number, make_caller_outbox(io_.get_executor(), capacity)};
    owner_->turn(OwnerMessage{OwnerMessage::Connected{caller.outbox.sender, number, part, true}});
    return caller;
  }
  void wish(const Caller& caller, CallerWishes wishes) {
    owner_->turn(OwnerMessage{OwnerMessage::Wishes{std::move(wishes), permit(), caller.number}});
  }
  void alive(const Caller& caller) {
    owner_->turn(OwnerMessage{OwnerMessage::Alive{permit(), caller.number}});
  }
  void gone(const Caller& caller) {
    owner_->turn(OwnerMessage{OwnerMessage::Gone{permit(), caller.number}});
  }
  // Time passes without a message.
  void idle(base::Clock::duration time) {
    clock_.advance(time);
    owner_->turn(std::nullopt);
  }
  // Wishes, Alive and Gone each carry a permit from a pool of 64; a free one must be left for
  // `value()` to succeed.
  base::Permit permit() { return permits_->try_take().value(); }

  // Empties the outbox without waiting, so a second call returns just what was sent since the
  // first. Tests also call it to throw away replies they do not care about. An item that is not a
  // reply makes `std::get` throw and fails the test.
  static std::vector<NetReply> replies(Caller& caller) {
    std::vector<NetReply> got;
    while (std::optional<ip::NetOutboxItem> item = queued_outbox_item(*caller.outbox.channel)) {
      got.push_back(std::get<NetReply>(std::move(*item)));
    }
    return got;
  }
  static std::size_t count_of(const std::vector<NetReply>& replies, std::size_t kind) {
    return static_cast<std::size_t>(
        std::count_if(replies.begin(), replies.end(),
                      [&](const NetReply& r) { return r.value.index() == kind; }));
  }
  // Reply kinds by their place in the reply variant (3 is Ping).
  static constexpr std::size_t STATUS = 1, FAILURE = 2, OUTCOMES = 4, EXIT_STATUS = 5;

  asio::io_context io_;
  base::ManualClock clock_;
  FakeNetSystem system_;
  FakeApplier applier_;
  FakePumps pumps_;
  std::shared_ptr<base::Permits> permits_ = base::Permits::create(io_.get_executor(), 64);
  // Declared last and so destroyed first, while the clock and the fakes it was given still exist.
  std::optional<SystemOwner> owner_;
};

// A part has one holder at a time. Later callers of the same part queue up with their own claims,
// and the head of the queue moves up with the wishes it has already sent.
TEST_F(SystemOwnerTest, APartGoesToTheFirstCallerAndTheNextWaitsUntilItIsGone) {
  Caller first = connect(1, NetCallerRole::Client);
  Caller second = connect(2, NetCallerRole::Client);
  ASSERT_EQ(owner_->holders().size(), 1u);
  EXPECT_EQ(owner_->holders().at(NetCallerRole::Client).caller, 1u);
  ASSERT_EQ(owner_->waiting().size(), 1u);
  EXPECT_EQ(owner_->waiting()[0].second.caller, 2u);

  wish(first, wanting_adapter());
  // Wishes sent while waiting are kept, but bring no reports.
  CallerWishes later = wanting_adapter(false);
  later.strict = true;
  wish(second, later);
  EXPECT_EQ(count_of(replies(first), STATUS), 1u);
  EXPECT_TRUE(replies(second).empty());

  // A third that only waited leaves without a pass.
  Caller third = connect(3, NetCallerRole::Client);
  // Read after the third has connected, so that the comparison covers its leaving alone.
  const int passes = applier_.passes;
  gone(third);
  EXPECT_EQ(applier_.passes, passes);

  gone(first);
  ASSERT_EQ(owner_->holders().size(), 1u);
  const CallerClaim& holder = owner_->holders().at(NetCallerRole::Client);
  EXPECT_EQ(holder.caller, 2u);
  EXPECT_TRUE(holder.wishes.strict);
  EXPECT_TRUE(owner_->waiting().empty());
  // The second gets its first status on moving up, without sending its wishes again.
  EXPECT_EQ(count_of(replies(second), STATUS), 1u);
}

TEST_F(SystemOwnerTest, MessagesOfCallersItDoesNotKnowChangeNothing) {
  Caller caller = connect(1, NetCallerRole::Client);
  wish(caller, wanting_adapter());
  gone(caller);
  const std::vector<std::string> calls = system_.calls;
  const int passes = applier_.passes;
  // Number 1 is no longer known after Gone, so a late message under it must neither make an
  // adapter nor start a pass.
  wish(caller, wanting_adapter());
  alive(caller);
  EXPECT_EQ(system_.calls, calls);
  EXPECT_EQ(applier_.passes, passes);
  EXPECT_TRUE(owner_->holders().empty());
}

// With the service installed the Client caller is the names caller, although the agent's plan asks
// for names too. The whole test spans 8 seconds, less than the 15 after which a pass would run
// anyway, so the passes counted here come from the silence and the answer.
TEST_F(SystemOwnerTest, TheNamesCallerIsAskedEveryTwoSecondsAndLosesItsNamesAfterSixOfSilence) {
  system_.service_installed = true;
  Caller agent = connect(1, NetCallerRole::Machine);
  wish(agent, wanting_adapter(true)); // the agent may serve names only without the service
  Caller service = connect(2, NetCallerRole::Client);
  wish(service, wanting_adapter(true));
  // Drops the replies to the wishes, so that the lists compared below hold nothing but what the
  // ticks bring.
  replies(agent);
  replies(service);
  ASSERT_TRUE(owner_->adapter()->names.has_value());
  const int passes = applier_.passes;

  // The questions fall at 2, 4 and 6 seconds. At 6 the silence equals the limit, which is still
  // allowed.
  for (int tick = 1; tick <= 3; ++tick) {
    idle(2s);
    EXPECT_EQ(replies(service), std::vector<NetReply>{NetReply{NetReply::Ping{}}}) << tick;
  }
  EXPECT_TRUE(replies(agent).empty()) << "only the names caller is asked";
  EXPECT_EQ(applier_.passes, passes) << "6 seconds are no silence yet";

  // At 8 seconds the silence is past the limit. The same turn first asks again and then runs the
  // pass that takes the names away, hence a ping followed by a status.
  idle(2s);
  EXPECT_EQ(applier_.passes, passes + 1);
  EXPECT_FALSE(owner_->adapter()->names.has_value());
  // Its status tells it that the names are no longer its own.
  std::vector<NetReply> got = replies(service);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(std::get<NetReply::Status>(got[1].value).names);

  // An answer after a silence brings a pass at once instead of waiting for the next periodic one.
  alive(service);
  EXPECT_EQ(applier_.passes, passes + 2);
  EXPECT_TRUE(owner_->adapter()->names.has_value());
  got = replies(service);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<NetReply::Status>(got[0].value).names);
}

TEST_F(SystemOwnerTest, WithoutTheNetworkServiceTheAgentServesTheNames) {
  system_.service_installed = false;
  Caller agent = connect(1, NetCallerRole::Machine);
  wish(agent, wanting_adapter(true));
  replies(agent);
  idle(2s);
  EXPECT_EQ(replies(agent), std::vector<NetReply>{NetReply{NetReply::Ping{}}});
}

// The answer comes at 15 seconds and its pass ends at 25. At 27 the answer is 12 seconds old by
// the clock, but 10 of those went by inside the pass, when the owner could not read messages, so
// just 2 count as silence.
TEST_F(SystemOwnerTest, TimeSpentInAPassIsNoSilence) {
  Caller service = connect(1, NetCallerRole::Client);
  wish(service, wanting_adapter(true));
  applier_.takes = 10s;
  clock_.advance(15s);
  alive(service); // its answer starts a pass of 10 seconds
  const int passes = applier_.passes;
  applier_.takes = 0s;
  idle(2s);
  EXPECT_EQ(applier_.passes, passes);
  EXPECT_TRUE(owner_->adapter()->names.has_value());
}

// With the wish at 0, passes are due at 15 and 30 and not yet at 14 or 29. The plan leaves names
// out, so no silence of a names caller can add a pass.
TEST_F(SystemOwnerTest, APassRunsAtTheLatestFifteenSecondsAfterTheLastOne) {
  Caller caller = connect(1, NetCallerRole::Machine);
  wish(caller, wanting_adapter(false));
  const int passes = applier_.passes;
  idle(14s);
  EXPECT_EQ(applier_.passes, passes);
  idle(1s);
  EXPECT_EQ(applier_.passes, passes + 1);
  idle(14s);
  EXPECT_EQ(applier_.passes, passes + 1);
  idle(1s);
  EXPECT_EQ(applier_.passes, passes + 2);
}

// The generation tells the present adapter from earlier ones. A report for the present one stops
// the pump, removes the settings and makes generation 2, all in the same turn.
TEST_F(SystemOwnerTest, AStoppedAdapterIsMadeAgainAndAnOldGenerationsReportIsIgnored) {
  Caller caller = connect(1, NetCallerRole::Client);
  wish(caller, wanting_adapter());
  ASSERT_TRUE(owner_->adapter());
  EXPECT_EQ(owner_->adapter()->generation, 1u);
  EXPECT_TRUE(owner_->shared().adapter);

  owner_->turn(OwnerMessage{OwnerMessage::AdapterStopped{1}});
  EXPECT_EQ(pumps_.stopped, 1);
  EXPECT_EQ(applier_.removed, 1);
  ASSERT_TRUE(owner_->adapter());
  EXPECT_EQ(owner_->adapter()->generation, 2u);
  EXPECT_EQ(pumps_.started, (std::vector<AdapterGeneration>{1, 2}));

  // The second report still names generation 1. Acting on it would tear down the healthy
  // generation 2.
  const std::vector<std::string> calls = system_.calls;
  owner_->turn(OwnerMessage{OwnerMessage::AdapterStopped{1}});
  EXPECT_EQ(owner_->adapter()->generation, 2u);
  EXPECT_EQ(pumps_.stopped, 1);
  EXPECT_EQ(system_.calls, calls);
}

TEST_F(SystemOwnerTest, TheAdapterExistsExactlyWhileAHolderWantsIt) {
  Caller agent = connect(1, NetCallerRole::Machine);
  wish(agent, CallerWishes{});
  EXPECT_FALSE(owner_->adapter()) << "an agent without a plan wants no adapter";
  wish(agent, wanting_adapter(false));
  ASSERT_TRUE(owner_->adapter());
  wish(agent, CallerWishes{});
  EXPECT_FALSE(owner_->adapter());
  EXPECT_FALSE(owner_->shared().adapter);
  EXPECT_EQ(pumps_.stopped, 1);
  // The fake applier journals nothing, so taking the adapter down needs no "undo" call.
  EXPECT_EQ(system_.calls, (std::vector<std::string>{"create adapter"}))
      << "nothing journalled, nothing undone";
}

// The failure goes to both holders, even to the agent, which has sent no wishes. The third caller
// is not told of it: it waited behind the service for the same part and takes its place.
TEST_F(SystemOwnerTest, AnAdapterThatCannotBeMadeSendsItsHoldersAwayAndTheWaitingComeNext) {
  system_.create_fails = "/dev/net/tun is not available on this system";
  Caller agent = connect(1, NetCallerRole::Machine);
  Caller service = connect(2, NetCallerRole::Client);
  Caller next = connect(3, NetCallerRole::Client);
  // Sent while waiting, so no adapter is tried yet; the service's wishes below bring the attempt
  // that fails.
  wish(next, wanting_adapter(false));
  wish(service, wanting_adapter());
  const NetReply failure{NetReply::Failure{"/dev/net/tun is not available on this system"}};
  std::vector<NetReply> got = replies(agent);
  EXPECT_EQ(count_of(got, FAILURE), 1u);
  EXPECT_EQ(got.back(), failure);
  EXPECT_EQ(replies(service).back(), failure);

  system_.create_fails.reset();
  idle(15s);
  ASSERT_EQ(owner_->holders().size(), 1u);
  EXPECT_EQ(owner_->holders().at(NetCallerRole::Client).caller, 3u);
  EXPECT_TRUE(owner_->adapter());
  EXPECT_EQ(count_of(replies(next), STATUS), 1u);
}

// The owner remembers for each caller what it last sent and compares before sending again. The
// steps build on each other, and each one first empties the outbox so that the next sees its own
// replies alone.
TEST_F(SystemOwnerTest, ReportsAreSentOnlyWhenTheyChange) {
  Caller service = connect(1, NetCallerRole::Client);
  Caller agent = connect(2, NetCallerRole::Machine);
  CallerWishes wishes = wanting_adapter(false);
  // `exit_told` with no `exit` says that no exit is wanted, which differs from not having spoken
  // of one.
  wishes.exit_told = true;
  wish(service, wishes);
  std::vector<NetReply> got = replies(service);
  EXPECT_EQ(count_of(got, OUTCOMES), 0u) << "an empty list was never sent";
  EXPECT_EQ(count_of(got, EXIT_STATUS), 1u);
  ASSERT_EQ(count_of(got, STATUS), 1u);
  EXPECT_EQ(std::get<NetReply::Status>(got.back().value).ipv4_range, v4("198.18.16.0"));
  EXPECT_TRUE(replies(agent).empty()) << "the agent has sent no wishes";

  // A pass does run here, but it finds the same reports as before and sends nothing.
  idle(15s);
  EXPECT_TRUE(replies(service).empty());

  applier_.outcomes = {ip::NetworkOutcome{net("10.1.0.0", 16), ip::NetworkOutcome::NotRouted{}}};
  idle(15s);
  EXPECT_EQ(replies(service),
            std::vector<NetReply>{NetReply{NetReply::NetworkOutcomes{applier_.outcomes}}});

  // The same wishes again: the status goes out once more, nothing else.
  wish(service, wishes);
  got = replies(service);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value.index(), STATUS);

  // The agent's plan reaches every holder's status.
  wish(agent, wanting_adapter(false));
  got = replies(service);
  ASSERT_EQ(got.size(), 1u);
  const auto& status = std::get<NetReply::Status>(got[0].value);
  ASSERT_TRUE(status.machine);
  EXPECT_EQ(status.machine->v6, v6("fd12:3456:789a::7"));

  // Without an adapter the service learns once that its networks have no outcome any more.
  wish(agent, CallerWishes{});
  replies(service);
  wish(service, CallerWishes{});
  EXPECT_FALSE(owner_->adapter());
  got = replies(service);
  // An empty list is sent this time, because the last list sent was not empty and would otherwise
  // stay in force at the service.
  EXPECT_EQ(got.front(), NetReply{NetReply::NetworkOutcomes{}});
  EXPECT_EQ(count_of(got, OUTCOMES), 1u);
  idle(15s);
  EXPECT_TRUE(replies(service).empty());
}

// The one place is taken by a ping, so the status cannot be queued. It must not be remembered as
// sent, or the pass at 15 seconds would see no change and the service would never get it; the pass
// at 30 shows that it goes out once.
TEST_F(SystemOwnerTest, AReportThatFindsTheOutboxFullIsTriedAgainInTheNextPass) {
  Caller service = connect(1, NetCallerRole::Client, 1);
  ASSERT_TRUE(service.outbox.sender.try_send(NetReply{NetReply::Ping{}}));
  wish(service, wanting_adapter(false));
  EXPECT_EQ(replies(service), std::vector<NetReply>{NetReply{NetReply::Ping{}}});
  idle(15s);
  EXPECT_EQ(count_of(replies(service), STATUS), 1u);
  idle(15s);
  EXPECT_TRUE(replies(service).empty());
}

// Follows one kill switch through being put on, checked, repaired, changed, kept without its
// service and finally taken off. The allowed addresses come from the wish, the two networks from
// the ranges of the adapter plan.
TEST_F(SystemOwnerTest, TheKillSwitchFollowsTheServicesExit) {
  Caller service = connect(1, NetCallerRole::Client);
  CallerWishes wishes = wanting_adapter(false);
  wishes.exit_told = true;
  wishes.exit = ip::ExitWish{false, {address("192.0.2.1"), address("2001:db8::1")}};
  wish(service, wishes);
  ASSERT_EQ(system_.put_on.size(), 1u);
  const KillSwitchSettings on{false,
                              {address("192.0.2.1"), address("2001:db8::1")},
                              {net("fd12:3456:789a::", 48), net("198.18.16.0", 20)}};
  EXPECT_EQ(system_.put_on[0], on);
  EXPECT_EQ(owner_->kill_switch(), on);

  idle(15s);
  EXPECT_EQ(system_.put_on.size(), 1u) << "in force: nothing is run";
  // The fake now says that the rules are missing, so the next pass puts the same settings on
  // again.
  system_.kill_switch_rules = false; // somebody deleted a rule
  idle(15s);
  EXPECT_EQ(system_.put_on.size(), 2u);
  system_.kill_switch_rules = true;

  // An exit told without addresses keeps the allowed ones.
  wishes.exit = ip::ExitWish{true, {}};
  wish(service, wishes);
  ASSERT_EQ(system_.put_on.size(), 3u);
  EXPECT_TRUE(system_.put_on.back().lan);
  EXPECT_EQ(system_.put_on.back().allow, on.allow);

  // The service goes: the wish stays, and with it the kill switch and its own ranges.
  gone(service);
  // The plan left with the service. Had the ranges gone with it, the settings would differ and the
  // count would be 4.
  idle(15s);
  EXPECT_EQ(system_.put_on.size(), 3u);
  EXPECT_TRUE(owner_->kill_switch());

  Caller again = connect(2, NetCallerRole::Client);
  // With `exit_told` still true, a missing exit is a clear answer: the kill switch goes off in the
  // same turn.
  wishes.exit.reset();
  wish(again, wishes);
  EXPECT_EQ(system_.calls.back(), "kill switch off");
  EXPECT_FALSE(owner_->kill_switch());
  const std::vector<NetReply> got = replies(again);
  ASSERT_EQ(count_of(got, EXIT_STATUS), 1u);
  EXPECT_FALSE(std::get<NetReply::ExitStatus>(got[0].value).kill_switch_on);
}

TEST_F(SystemOwnerTest, AKillSwitchThatCannotBePutOnIsReportedAndTriedAgain) {
  system_.put_on_fails = "nftables is not available on this system";
  Caller service = connect(1, NetCallerRole::Client);
  CallerWishes wishes = wanting_adapter(false);
  wishes.exit_told = true;
  wishes.exit = ip::ExitWish{false, {address("192.0.2.1")}};
  wish(service, wishes);
  std::vector<NetReply> got = replies(service);
  ASSERT_EQ(count_of(got, EXIT_STATUS), 1u);
  const auto& status = std::get<NetReply::ExitStatus>(got[0].value);
  EXPECT_FALSE(status.kill_switch_on);
  EXPECT_EQ(status.problem, "the kill switch: nftables is not available on this system");
  idle(15s);
  // One attempt came with the wish and one with the pass at 15 seconds; the call list holds failed
  // attempts too.
  EXPECT_EQ(std::count(system_.calls.begin(), system_.calls.end(), "kill switch on"), 2);
  EXPECT_TRUE(replies(service).empty()) << "the same problem is not reported twice";
}

// Starts the owner with a journal of two leftovers: a name rule, which is to be undone, and a kill
// switch, which is to stay.
class SystemOwnerAfterAKillSwitchTest : public SystemOwnerTest {
protected:
  SystemOwnerAfterAKillSwitchTest()
      : SystemOwnerTest({Change{Change::NameRule{}},
                         Change{Change::KillSwitch{KillSwitchSettings{
                             true, {address("192.0.2.1")}, {net("fd12:3456:789a::", 48)}}}}}) {}
};

TEST_F(SystemOwnerAfterAKillSwitchTest, TheJournalsKillSwitchStaysWantedAndSurvivesTheStop) {
  // The wish is rebuilt from the journal before any caller has connected.
  ASSERT_TRUE(owner_->exit_wish());
  EXPECT_TRUE(owner_->exit_wish()->lan);
  idle(15s);
  // Nobody wants the adapter: leftovers go, the kill switch is only checked.
  EXPECT_EQ(system_.calls, std::vector<std::string>{"undo"});
  EXPECT_TRUE(owner_->kill_switch());

  Caller service = connect(1, NetCallerRole::Client);
  // These wishes leave `exit_told` false, so the journal's exit stays in force instead of being
  // read as no exit wanted.
  wish(service, wanting_adapter());
  EXPECT_EQ(owner_->exit_wish()->allow, std::vector<base::IpAddress>{address("192.0.2.1")})
      << "the service has told no exit yet";

  // `turn` returns false to end the owner's loop. Stopping undoes the changes but leaves the kill
  // switch in place and in the journal, where the next start finds it.
  EXPECT_FALSE(owner_->turn(OwnerMessage{OwnerMessage::Stop{}}));
  EXPECT_TRUE(owner_->stop_result());
  EXPECT_EQ(system_.calls.back(), "undo");
  EXPECT_FALSE(owner_->adapter());
  EXPECT_EQ(pumps_.stopped, 1);
  ASSERT_EQ(owner_->journal().changes.size(), 1u);
  EXPECT_EQ(owner_->journal().changes[0].kind(), ChangeKind::KillSwitch);
}

TEST(SystemOwnerThread, RunsUntilStopAndThenRefusesMessages) {
  asio::io_context io;
  base::ManualClock clock;
  FakeNetSystem system;
  FakeApplier applier(clock);
  FakePumps pumps;
  // The owner waits on the real clock here; the manual one serves the fake applier alone.
  SystemOwner owner(OwnerParts{system, applier, pumps, base::SystemClock::instance()},
                    ChangeJournal{});
  OwnerInbox inbox;
  std::optional<base::Result<void>> result;
  // `result` is written on this thread, so the test may read it only after the join.
  std::thread settings([&] { result = run_system_owner(owner, inbox); });
  CallerOutbox outbox = make_caller_outbox(io.get_executor());
  ASSERT_TRUE(inbox.send(
      OwnerMessage{OwnerMessage::Connected{outbox.sender, 1, NetCallerRole::Machine, true}}));
  ASSERT_TRUE(inbox.send(OwnerMessage{OwnerMessage::Stop{}}));
  settings.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // Once the owner has ended, `send` fails instead of queueing a message that nobody would read.
  EXPECT_FALSE(inbox.send(OwnerMessage{OwnerMessage::Stop{}}));
}

} // namespace
} // namespace quorvel::net
