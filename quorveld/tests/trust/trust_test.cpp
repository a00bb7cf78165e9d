/*
 * Tests the answers a `Trust` gives about peers and the signals it sends when they change. Rights
 * come from the control plane or from signed rules, and the state "removed" overrides both; tables
 * of cases set these sources and compare the answers for the local id, a peer and an unrelated id.
 * Setters report whether they changed something, and the generation advances by one exactly then.
 * The later tests build on that signal: one changes the `Trust` in the middle of a query, others
 * let coroutines wait until a permission is gone. Time comes from clocks the tests control.
 */
#include "quorvel/agent/trust/trust.h"

#include "quorvel/base/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::Permission;
using proto::Permissions;
using proto::PortRanges;

// Puts `n` in the first byte and leaves the rest zero, so different numbers give different ids and
// the same number the same id in every run.
crypto::EndpointId trusted_id(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

const crypto::EndpointId LOCAL = trusted_id(1);
const crypto::EndpointId PEER = trusted_id(2);
const crypto::EndpointId OTHER = trusted_id(3);

// Two bits, 0x02 and 0x04. `EXEC_ONLY` shares none of them, so replacing one by the other takes
// away everything the peer held.
constexpr Permissions SHELL_READ{0x06};
constexpr Permissions EXEC_ONLY{0x01};
const PortRanges WEB{{80, 80}, {443, 443}};
const PortRanges SSH{{22, 22}};
const PortRanges ALL{{1, 65535}};

// `clock_` comes before `trust_` because the `Trust` is built with it and refers to it; the
// reverse order would hand over a clock not yet constructed.
class TrustTest : public ::testing::Test {
protected:
  std::uint64_t now_ms() const { return clock_.unix_time_ms(); }

  base::ManualClock clock_;
  std::shared_ptr<Trust> trust_ = new_trust({LOCAL}, clock_);
};

// Every source of rights, in the order the queries weigh them.
TEST_F(TrustTest, PermissionsAndPortsFollowTheOrderOfTheirSources) {
  // One row: what to set up, then the answers expected for `LOCAL` and for `PEER`. `LOCAL` is in
  // each row because its own rights must hold whatever the sources say about peers.
  struct Case {
    std::string name;
    std::function<void(Trust&, std::uint64_t now)> setup;
    Permissions local_bits;
    PortRanges local_ports;
    Permissions peer_bits;
    PortRanges peer_ports;
  };
  // The common starting point of several rows, in which the control plane grants `PEER` something
  // that the rest of the row then ends, overrides or leaves.
  const auto control = [](Trust& trust, std::uint64_t) {
    trust.set_trust_control({{PEER, SHELL_READ}});
    trust.set_trust_control_ports({{PEER, WEB}});
  };
  const std::vector<Case> cases = {
      {"nothing granted", [](Trust&, std::uint64_t) {}, proto::ALL_PERMISSIONS, ALL, {}, {}},
      {"control plane", control, proto::ALL_PERMISSIONS, ALL, SHELL_READ, WEB},
      {"control grant ends exactly now",
       [&](Trust& trust, std::uint64_t now) {
         control(trust, now);
         // A grant ends at its expiry, not after it: an expiry equal to now already gives nothing,
         // and the next row, with now + 1, still gives everything.
         trust.set_trust_control_expiries({{PEER, now}});
       },
       proto::ALL_PERMISSIONS,
       ALL,
       {},
       {}},
      {"control grant ends a millisecond later",
       [&](Trust& trust, std::uint64_t now) {
         control(trust, now);
         trust.set_trust_control_expiries({{PEER, now + 1}});
       },
       proto::ALL_PERMISSIONS, ALL, SHELL_READ, WEB},
      {"removed",
       [&](Trust& trust, std::uint64_t now) {
         control(trust, now);
         trust.set_trust_removed(true);
       },
       proto::ALL_PERMISSIONS,
       ALL,
       {},
       {}},
      {"signed rules replace the control plane and ignore expiries",
       [&](Trust& trust, std::uint64_t now) {
         // `LOCAL` is listed with no permissions at all and still keeps every right, so signed
         // rules cannot take them from the machine's own id.
         trust.set_trust_signed(SignedGrants{{{PEER, EXEC_ONLY}, {LOCAL, {}}}, {{PEER, SSH}}});
         // Stored while signed, but ignored by the queries.
         control(trust, now);
         trust.set_trust_control_expiries({{PEER, now}});
       },
       proto::ALL_PERMISSIONS, ALL, EXEC_ONLY, SSH},
      {"signed rules that name nobody",
       [&](Trust& trust, std::uint64_t now) {
         control(trust, now);
         // Engaged but empty grants still replace the control plane: nobody is named, so nobody
         // gets in. Treating "empty" as "not signed" would bring back what `control` granted.
         trust.set_trust_signed(SignedGrants{});
       },
       proto::ALL_PERMISSIONS,
       ALL,
       {},
       {}},
      {"removed while signed",
       [](Trust& trust, std::uint64_t) {
         trust.set_trust_signed(SignedGrants{{{PEER, EXEC_ONLY}}, {{PEER, SSH}}});
         // Removal wins over signed rules too.
         trust.set_trust_removed(true);
       },
       proto::ALL_PERMISSIONS,
       ALL,
       {},
       {}},
      {"port list not known yet",
       [](Trust& trust, std::uint64_t) {
         // Until a port list arrives no ports are given out, not even to `LOCAL`, whose
         // permissions are unaffected.
         trust.set_trust_ports_off();
         trust.set_trust_control({{PEER, SHELL_READ}});
       },
       proto::ALL_PERMISSIONS,
       {},
       SHELL_READ,
       {}},
      {"port list not known yet but the rules are signed",
       [](Trust& trust, std::uint64_t) {
         trust.set_trust_ports_off();
         // Signed rules bring their own port list, so the ports count as known and `LOCAL` has its
         // full range again.
         trust.set_trust_signed(SignedGrants{{}, {{PEER, SSH}}});
       },
       proto::ALL_PERMISSIONS,
       ALL,
       {},
       SSH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new `Trust` for each row, so no row inherits grants from the one before.
    auto trust = new_trust({LOCAL}, clock_);
    c.setup(*trust, now_ms());
    EXPECT_EQ(trust->peer_permissions(LOCAL), c.local_bits);
    EXPECT_EQ(trust->peer_ports(LOCAL), c.local_ports);
    EXPECT_EQ(trust->peer_permissions(PEER), c.peer_bits);
    EXPECT_EQ(trust->peer_ports(PEER), c.peer_ports);
    EXPECT_EQ(trust->peer_permissions(OTHER), Permissions{});
  }
}

TEST_F(TrustTest, AnyAccessNeedsAPermissionOrAPortAndAKnownPortList) {
  trust_->set_trust_ports_off();
  trust_->set_trust_control({{PEER, SHELL_READ}});
  // With the ports unknown the answer is no for everyone, including the local id and a peer that
  // does hold permissions.
  EXPECT_FALSE(trust_->peer_has_any_access(LOCAL));
  EXPECT_FALSE(trust_->peer_has_any_access(PEER));

  // The first port list wakes even when it is empty: ports are known now.
  const std::uint64_t before = trust_->generation();
  // `PEER` is given an empty list, so its access below rests on its permissions, while `OTHER` has
  // ports and no permissions.
  EXPECT_TRUE(trust_->set_trust_control_ports({{OTHER, SSH}, {PEER, {}}}));
  EXPECT_EQ(trust_->generation(), before + 1);
  EXPECT_TRUE(trust_->peer_has_any_access(LOCAL));
  EXPECT_TRUE(trust_->peer_has_any_access(PEER));
  EXPECT_TRUE(trust_->peer_has_any_access(OTHER)); // ports alone
  EXPECT_FALSE(trust_->peer_has_any_access(trusted_id(9)));
  // Leaving out `PEER`'s empty entry is no change: a peer without ports and a peer not listed are
  // the same.
  EXPECT_FALSE(trust_->set_trust_control_ports({{OTHER, SSH}}));
}

TEST_F(TrustTest, RulesOnlyAnswersNeedSignedRulesAndAMember) {
  const auto grant = std::make_shared<const BehindGrant>(
      BehindGrant{{proto::Subnet{base::IpAddress(base::Ipv4Address({10, 0, 0, 0})), 8}}, {}});
  const proto::Subnet offered{base::IpAddress(base::Ipv4Address({192, 168, 1, 0})), 24};
  // Sets all the values that only signed rules may supply, so the same set can be tried before and
  // after signing.
  const auto set_all = [&](Trust& trust) {
    trust.set_trust_behind({{PEER, grant}});
    trust.set_trust_machines({{PEER, MachineGrant{SSH, WEB, 7}}}, 3);
    trust.set_trust_exit_users({PEER});
    trust.set_trust_approved({offered}, {PEER});
  };

  // Not signed: nothing, though the values are stored.
  set_all(*trust_);
  EXPECT_EQ(trust_->behind_for_peer(PEER), nullptr);
  // A peer without an entry gets an empty grant rather than an error, so callers see "no ports" in
  // either case.
  EXPECT_EQ(trust_->machine_for_peer(PEER), MachineGrant{});
  EXPECT_TRUE(trust_->machines_snapshot().empty());
  EXPECT_FALSE(trust_->peer_may_use_exit(PEER));
  EXPECT_TRUE(trust_->approved_subnets_for_peer(PEER).empty());

  trust_->set_trust_signed(SignedGrants{});
  set_all(*trust_);
  // Compares pointers: the query hands out the very object that was stored, not a copy.
  EXPECT_EQ(trust_->behind_for_peer(PEER), grant);
  EXPECT_EQ(trust_->behind_for_peer(OTHER), nullptr);
  EXPECT_EQ(trust_->machine_for_peer(PEER), (MachineGrant{SSH, WEB, 7}));
  EXPECT_EQ(trust_->machines_snapshot().size(), 1u);
  // The host number 3 belongs to this machine and arrives with the machines; the 7 in the grant is
  // the peer's.
  EXPECT_EQ(trust_->own_host(), 3);
  EXPECT_TRUE(trust_->peer_may_use_exit(PEER));
  EXPECT_FALSE(trust_->peer_may_use_exit(OTHER));
  EXPECT_EQ(trust_->approved_subnets_for_peer(PEER), std::vector{offered});
  EXPECT_TRUE(trust_->approved_subnets_for_peer(OTHER).empty());

  // Removal silences these answers while the rules stay signed.
  trust_->set_trust_removed(true);
  EXPECT_EQ(trust_->behind_for_peer(PEER), nullptr);
  EXPECT_EQ(trust_->machine_for_peer(PEER), MachineGrant{});
  EXPECT_FALSE(trust_->peer_may_use_exit(PEER));
  EXPECT_TRUE(trust_->approved_subnets_for_peer(PEER).empty());
  EXPECT_TRUE(trust_->peers_with_permissions().empty());
  trust_->set_trust_removed(false);

  // Rules no longer signed: the machines go with them.
  EXPECT_TRUE(trust_->set_trust_signed(std::nullopt));
  trust_->set_trust_signed(SignedGrants{});
  EXPECT_TRUE(trust_->machines_snapshot().empty());
}

TEST_F(TrustTest, PeersWithPermissionsListsTheSourceInForce) {
  trust_->set_trust_control({{PEER, SHELL_READ}, {OTHER, Permissions{0x80}}});
  // An expiry of 0 lies in the past, yet `PEER` is still listed below. A caller that needs the
  // rights valid right now has to ask `peer_permissions`.
  trust_->set_trust_control_expiries({{PEER, 0}});
  // Bits outside the seven are no grant; expiries are not applied here.
  EXPECT_EQ(trust_->peers_with_permissions(), (PeerPermissions{{PEER, SHELL_READ}}));

  trust_->set_trust_signed(SignedGrants{{{OTHER, EXEC_ONLY}}, {}});
  // Once signed, the list comes from the rules alone: `PEER`, granted by the control plane, is
  // gone from it.
  EXPECT_EQ(trust_->peers_with_permissions(), (PeerPermissions{{OTHER, EXEC_ONLY}}));

  // Signing emptied the control plane's maps for good.
  trust_->set_trust_signed(std::nullopt);
  EXPECT_TRUE(trust_->peers_with_permissions().empty());
  // Going back from signed rules does not restore earlier control grants; the control plane has to
  // deliver them again.
  EXPECT_EQ(trust_->peer_permissions(PEER), Permissions{});
}

// Which calls wake the watchers: only those that change something, never `set_trust_approved`.
TEST_F(TrustTest, OnlyChangingSettersAdvanceTheGeneration) {
  // Makes a new object at each call, so "equal behind grant made anew" has equal contents behind a
  // different pointer. Comparing pointers would wake the watchers for nothing.
  const auto grant = [] {
    return std::make_shared<const BehindGrant>(BehindGrant{{}, {BehindHost{{}, {{22, 22}}}}});
  };
  // `wakes` is checked twice, against the setter's return value and against the generation, so the
  // two cannot drift apart.
  struct Step {
    std::string name;
    std::function<bool(Trust&)> call;
    bool wakes;
  };
  // The steps run in order on one `Trust`, and each "same" step depends on the one before it.
  // Moving or inserting a step changes what counts as a change for those after it.
  const std::vector<Step> steps = {
      {"control", [](Trust& t) { return t.set_trust_control({{PEER, SHELL_READ}}); }, true},
      {"same control", [](Trust& t) { return t.set_trust_control({{PEER, SHELL_READ}}); }, false},
      {"control without bits",
       [](Trust& t) { return t.set_trust_control({{PEER, SHELL_READ}, {OTHER, {}}}); }, false},
      {"expiries", [](Trust& t) { return t.set_trust_control_expiries({{PEER, 5}}); }, true},
      {"same expiries", [](Trust& t) { return t.set_trust_control_expiries({{PEER, 5}}); }, false},
      {"ports", [](Trust& t) { return t.set_trust_control_ports({{PEER, SSH}}); }, true},
      {"same ports", [](Trust& t) { return t.set_trust_control_ports({{PEER, SSH}}); }, false},
      {"no rules again", [](Trust& t) { return t.set_trust_signed(std::nullopt); }, false},
      {"rules", [](Trust& t) { return t.set_trust_signed(SignedGrants{{{PEER, EXEC_ONLY}}, {}}); },
       true},
      {"same rules",
       [](Trust& t) { return t.set_trust_signed(SignedGrants{{{PEER, EXEC_ONLY}}, {}}); }, false},
      {"behind", [&](Trust& t) { return t.set_trust_behind({{PEER, grant()}}); }, true},
      {"equal behind grant made anew",
       [&](Trust& t) { return t.set_trust_behind({{PEER, grant()}}); }, false},
      {"behind of another peer", [&](Trust& t) { return t.set_trust_behind({{OTHER, grant()}}); },
       true},
      {"machines", [](Trust& t) { return t.set_trust_machines({{PEER, {SSH, {}, 2}}}, 1); }, true},
      {"same machines", [](Trust& t) { return t.set_trust_machines({{PEER, {SSH, {}, 2}}}, 1); },
       false},
      {"own host gone", [](Trust& t) { return t.set_trust_machines({{PEER, {SSH, {}, 2}}}, {}); },
       true},
      {"exit users", [](Trust& t) { return t.set_trust_exit_users({PEER, OTHER}); }, true},
      {"same exit users", [](Trust& t) { return t.set_trust_exit_users({OTHER, PEER}); }, false},
      {"approved",
       [](Trust& t) {
         // This setter's result is not used; the row returns false itself, and the unchanged
         // generation is the real check.
         t.set_trust_approved({proto::Subnet{}}, {PEER});
         return false;
       },
       false},
      {"removed", [](Trust& t) { return t.set_trust_removed(true); }, true},
      {"removed again", [](Trust& t) { return t.set_trust_removed(true); }, false},
      {"back", [](Trust& t) { return t.set_trust_removed(false); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = trust_->generation();
    EXPECT_EQ(step.call(*trust_), step.wakes);
    // Exactly one step per change: a setter that woke twice would fail here as well.
    EXPECT_EQ(trust_->generation(), before + (step.wakes ? 1 : 0));
  }
}

TEST_F(TrustTest, PurgeRemovesEndedControlGrantsAndKeepsTheirExpiries) {
  trust_->set_trust_control({{PEER, SHELL_READ}, {OTHER, SHELL_READ}});
  trust_->set_trust_control_ports({{PEER, SSH}, {OTHER, SSH}});
  // The purge below is given its time as an argument: 99 is before both ends, 100 ends `PEER`
  // alone and 150 still lies before `OTHER`'s 200.
  trust_->set_trust_control_expiries({{PEER, 100}, {OTHER, 200}});

  EXPECT_FALSE(trust_->purge_expired_control(99));
  const std::uint64_t before = trust_->generation();
  // The end is inclusive, as in the queries: at 100 a grant that expires at 100 is removed, and
  // its removal wakes the watchers once.
  EXPECT_TRUE(trust_->purge_expired_control(100));
  EXPECT_EQ(trust_->generation(), before + 1);
  EXPECT_EQ(trust_->peers_with_permissions(), (PeerPermissions{{OTHER, SHELL_READ}}));
  // Nothing left to remove for PEER; its expiry stays.
  EXPECT_FALSE(trust_->purge_expired_control(150));
  // A late delivery that repeats the old grant. If the purge had dropped the expiry along with the
  // grant, this would bring the right back.
  trust_->set_trust_control({{PEER, SHELL_READ}, {OTHER, SHELL_READ}});
  // The ended grant's expiry still holds against a new grant.
  EXPECT_EQ(trust_->peer_permissions(PEER), Permissions{});

  // Signed rules leave the control plane's maps alone.
  auto signed_trust = new_trust({}, clock_);
  signed_trust->set_trust_signed(SignedGrants{});
  signed_trust->set_trust_control({{PEER, SHELL_READ}});
  signed_trust->set_trust_control_expiries({{PEER, 1}});
  EXPECT_FALSE(signed_trust->purge_expired_control(now_ms()));
}

// A clock that runs a change of the Trust once, at the first reading of its wall clock: the
// query that reads it sees the Trust change while it answers.
class ClockThatChangesTheTrust final : public base::Clock {
public:
  time_point now() const override { return time_point{}; }
  std::chrono::system_clock::time_point wall_now() const override {
    // The change is taken out before it runs. It calls setters of the `Trust`, and should one of
    // them read the clock, it finds nothing left to run instead of starting the change again.
    if (std::function<void()> change = std::exchange(change_, nullptr)) {
      change();
    }
    return WALL;
  }
  // Completes at once; no test that uses this clock waits for time to pass.
  asio::awaitable<base::Result<void>> wait_until(time_point) override {
    co_return base::Result<void>{};
  }

  // 490,000 hours after the epoch, that is 1'764'000'000'000 ms. It is fixed, so an expiry can be
  // set relative to it in advance.
  static constexpr std::chrono::system_clock::time_point WALL{std::chrono::hours(490'000)};

  void change_at_next_reading(std::function<void()> change) { change_ = std::move(change); }
  // Also true when no change was ever set, so it says something only after
  // `change_at_next_reading`.
  bool changed() const { return change_ == nullptr; }

private:
  // Mutable because `wall_now` is const and still has to use up the change.
  mutable std::function<void()> change_;
};

// Each answer comes from one state: the one before a change made while the query answers (the
// change is only seen by the next query), never parts of both.
TEST_F(TrustTest, AQueryAnswersFromTheStateItBeganWith) {
  // The two predicates ask the same query and differ in the answer they expect: the first is
  // called while the change strikes, the second when it is complete.
  struct Case {
    std::string name;
    std::function<void(Trust&)> before;
    std::function<void(Trust&)> during;
    std::function<bool(const Trust&)> answers_as_before;
    std::function<bool(const Trust&)> answers_as_after;
  };
  // The expiry lies ahead, so every query reads the clock.
  const std::uint64_t ends = base::unix_time_ms(ClockThatChangesTheTrust::WALL) + 60'000;
  const std::vector<Case> cases = {
      {"permissions of a peer removed and granted others at once",
       [&](Trust& trust) {
         trust.set_trust_control({{PEER, SHELL_READ}});
         trust.set_trust_control_expiries({{PEER, ends}});
       },
       [](Trust& trust) {
         // Removal and the new grant together make a mixture visible. Before the change the answer
         // is `SHELL_READ`, after it nothing; `EXEC_ONLY` could come only from the old "not
         // removed" together with the new grant.
         trust.set_trust_removed(true);
         trust.set_trust_control({{PEER, EXEC_ONLY}});
       },
       [](const Trust& trust) { return trust.peer_permissions(PEER) == SHELL_READ; },
       [](const Trust& trust) {
         return trust.peer_permissions(PEER) == Permissions{};
       }},
      {"ports of a peer removed and given others at once",
       [&](Trust& trust) {
         trust.set_trust_control_ports({{PEER, WEB}});
         trust.set_trust_control_expiries({{PEER, ends}});
       },
       [](Trust& trust) {
         // The same trap for ports: `WEB` before, none after, and `SSH` only from a mixture of the
         // two states.
         trust.set_trust_removed(true);
         trust.set_trust_control_ports({{PEER, SSH}});
       },
       [](const Trust& trust) { return trust.peer_ports(PEER) == WEB; },
       [](const Trust& trust) {
         return trust.peer_ports(PEER).empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the `Trust` that refers to it, so it is destroyed after it.
    ClockThatChangesTheTrust clock;
    auto trust = new_trust({LOCAL}, clock);
    c.before(*trust);
    // The setters run on this same thread, in the middle of the query on the next line. A query
    // that held an exclusive lock while reading the clock could not get past this point.
    clock.change_at_next_reading([&] { c.during(*trust); });
    EXPECT_TRUE(c.answers_as_before(*trust));
    // Makes sure that the query did read the clock. Otherwise the change would never have run and
    // the check above would prove nothing.
    EXPECT_TRUE(clock.changed());
    EXPECT_TRUE(c.answers_as_after(*trust));
  }
}

// Runs what is ready; the context stops whenever it runs out of work, so restart it first.
void run_ready(asio::io_context& io) {
  io.restart();
  // Runs the handlers that are ready and returns without blocking, so a coroutine that still waits
  // simply stays suspended.
  io.poll();
}

// A waiter on the permission, run on its own io_context turn by turn.
class RevocationWait {
public:
  // The coroutine writes to `result_` through `this`, so the object must stay where it is while
  // the wait goes on. The `Trust` is held weakly: a waiter must not keep it alive, or its going
  // away could never end the wait.
  RevocationWait(asio::io_context& io, std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                 Permission permission) {
    asio::co_spawn(
        io,
        [this, trust, peer, permission]() -> asio::awaitable<void> {
          result_ = co_await wait_until_permission_revoked(trust, peer, permission);
        },
        asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
  }

  // Two levels: `result_` is empty while the wait goes on, and once it has ended the inner result
  // tells success from an error such as a cancellation.
  bool done() const { return result_.has_value(); }
  const std::optional<base::Result<void>>& result() const { return result_; }
  void cancel() { cancel_.emit(asio::cancellation_type::terminal); }

private:
  asio::cancellation_signal cancel_;
  std::optional<base::Result<void>> result_;
};

TEST_F(TrustTest, RevocationWaitEndsOnlyWhenThePermissionGoes) {
  asio::io_context io;
  trust_->set_trust_control({{PEER, SHELL_READ}, {OTHER, SHELL_READ}});
  RevocationWait shell(io, trust_, PEER, Permission::Shell);
  // The coroutine only reaches its wait when the context runs. Changing the grants before that
  // would test the first look at the permission, not the waking.
  run_ready(io);
  EXPECT_FALSE(shell.done());

  // Changes that keep the bit: another peer, another permission of this peer.
  trust_->set_trust_control({{PEER, SHELL_READ}, {OTHER, EXEC_ONLY}});
  run_ready(io);
  // 0x02 alone keeps the wait going although 0x04 was taken away, so the waiter wakes, looks again
  // and goes back to waiting.
  trust_->set_trust_control({{PEER, Permissions{0x02}}, {OTHER, EXEC_ONLY}});
  run_ready(io);
  EXPECT_FALSE(shell.done());

  // The setter replaces the whole map, so this takes the bit from `PEER` and also drops `OTHER`,
  // which holds nothing when it is asked for below.
  trust_->set_trust_control({{PEER, EXEC_ONLY}});
  run_ready(io);
  ASSERT_TRUE(shell.done());
  // Losing the permission is the expected end, so it comes back as success and not as an error.
  EXPECT_TRUE(*shell.result());

  // A peer that never held it ends at once.
  RevocationWait never(io, trust_, OTHER, Permission::Screen);
  run_ready(io);
  EXPECT_TRUE(never.done());
}

TEST_F(TrustTest, RevocationWaitEndsWhenTheGrantExpiresAndIsPurged) {
  asio::io_context io;
  const std::uint64_t ends = now_ms() + 30'000;
  trust_->set_trust_control({{PEER, SHELL_READ}});
  trust_->set_trust_control_expiries({{PEER, ends}});
  RevocationWait shell(io, trust_, PEER, Permission::Shell);
  run_ready(io);
  clock_.advance(std::chrono::seconds(30));
  // The clock has moved exactly to the end of the grant, where it counts as expired. The purge
  // changes the `Trust` and so wakes the waiter, which then finds the permission gone.
  EXPECT_TRUE(trust_->purge_expired_control(now_ms()));
  run_ready(io);
  EXPECT_TRUE(shell.done());
}

TEST_F(TrustTest, RevocationWaitEndsWhenTheTrustGoesAndWhenCancelled) {
  asio::io_context io;
  trust_->set_trust_control({{PEER, SHELL_READ}});
  RevocationWait dropped(io, trust_, PEER, Permission::Read);
  RevocationWait cancelled(io, trust_, PEER, Permission::Read);
  run_ready(io);
  // Cancelling reaches just this waiter; the other one, on the same `Trust` and peer, is checked
  // below to be still waiting.
  cancelled.cancel();
  run_ready(io);
  ASSERT_TRUE(cancelled.done());
  // Cancelled is an error here, so a caller can tell "stopped waiting" from "the permission is
  // gone".
  ASSERT_FALSE(*cancelled.result());
  EXPECT_EQ(cancelled.result()->error().kind(), base::ErrorKind::Cancelled);

  EXPECT_FALSE(dropped.done());
  // Drops the last owner, as the waiters hold weak pointers. A `Trust` that no longer exists
  // grants nothing, so the wait ends with success, like a revocation.
  trust_.reset();
  run_ready(io);
  ASSERT_TRUE(dropped.done());
  EXPECT_TRUE(*dropped.result());
}

TEST_F(TrustTest, RunAsChangesWakeOnlyTheirOwnWatchers) {
  const std::uint64_t before = trust_->generation();
  trust_->run_as().update([](RunAsInputs& inputs) { inputs.names = {"db"}; });
  // The inputs for commands have a change counter of their own. It stands at 1 after this update
  // and wake, while the generation that watchers of permissions follow stays where it was.
  trust_->run_as().wake();
  EXPECT_EQ(trust_->run_as().changes().current().value, 1u);
  EXPECT_EQ(trust_->run_as().snapshot().names, std::vector<std::string>{"db"});
  EXPECT_EQ(trust_->generation(), before);
}

} // namespace
} // namespace quorvel::agent
