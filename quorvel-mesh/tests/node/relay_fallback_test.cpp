/*
 * Covers the move between a network's own relays and the fallback relays, and the settings around
 * it. The state machine is driven by hand with a manual clock, first as tables of checks and then
 * at the exact millisecond of its limit. Further tests parse relay URLs out of custom addresses
 * and probe a silent listener. The rest deals with post-quantum-only routing, a process-wide
 * switch: what it logs and when it is saved in the membership file. Because that switch outlives a
 * test, those tests set it to a known value first and their fixture turns it off at the end.
 */
#include "quorvel/mesh/node/relay_fallback.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include "quorvel/transport/addresses/relay_url.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

// One check of the fallback task, as the task sees the world at that moment.
struct Check {
  // Wins over good on the fallback relays, where run_checks then calls a method that takes no
  // probe result.
  bool pq_only = false;
  // On the own relays: an own relay is among the endpoint's addresses. On the fallback
  // relays: an own relay answered the probe.
  bool good = false;
};

constexpr Check SERVED{false, true};
constexpr Check NOT_SERVED{false, false};
constexpr Check PQ_ONLY{true, false};

// The moves of a run of checks FALLBACK_CHECK_EVERY apart, and the state after each.
struct Run {
  std::vector<FallbackMove> moves;
  std::vector<bool> on_fallback;
};

// Plays the checks against a fresh state, so cases cannot influence each other. Entry i of both
// result lists belongs to check i.
Run run_checks(const std::vector<Check>& checks) {
  FallbackState state;
  base::ManualClock clock;
  Run run;
  for (const Check& check : checks) {
    clock.advance(FALLBACK_CHECK_EVERY);
    // The state before the check picks the method: check_own needs the time for its give-up limit,
    // while the two fallback checks go without a clock.
    FallbackMove move = !state.on_fallback()
                            ? state.check_own(check.pq_only, check.good, clock.now())
                        : check.pq_only ? state.check_fallback_pq_only()
                                        : state.check_fallback(check.good);
    run.moves.push_back(move);
    run.on_fallback.push_back(state.on_fallback());
  }
  return run;
}

constexpr FallbackMove STAY = FallbackMove::Stay;
constexpr FallbackMove TO_FALLBACK = FallbackMove::ToFallback;
constexpr FallbackMove BACK = FallbackMove::BackAnswering;
constexpr FallbackMove BACK_PQ = FallbackMove::BackForPqOnly;

TEST(FallbackState, MovesByItsChecks) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    std::vector<FallbackMove> moves;
  };
  // Checks come 30 s apart. In the case that is served again, failures at 30 and 60 s are wiped
  // out at 90 s; the new stretch starts at 120 s and moves at 180 s. Answers on the fallback are
  // counted, not timed: answer, none, answer, none, answer, answer gives 1, 0, 1, 0, 1, 2, and
  // only the 2 moves back. In the last case one answer is counted before the switch forces the
  // move; had it survived, the first answer of the second stay would already move back.
  const std::vector<Case> cases = {
      {"served throughout", {SERVED, SERVED, SERVED, SERVED}, {STAY, STAY, STAY, STAY}},
      // The first failing check starts the stretch; the third, 60 s after it, moves.
      {"the third failing check in a row moves",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED},
       {STAY, STAY, TO_FALLBACK}},
      {"served again before the give-up time: the stretch starts over",
       {NOT_SERVED, NOT_SERVED, SERVED, NOT_SERVED, NOT_SERVED, NOT_SERVED},
       {STAY, STAY, STAY, STAY, STAY, TO_FALLBACK}},
      {"post-quantum-only routing never moves",
       {PQ_ONLY, PQ_ONLY, PQ_ONLY, PQ_ONLY, PQ_ONLY},
       {STAY, STAY, STAY, STAY, STAY}},
      {"switched on and off again: the give-up time starts anew",
       {NOT_SERVED, NOT_SERVED, PQ_ONLY, NOT_SERVED, NOT_SERVED, NOT_SERVED},
       {STAY, STAY, STAY, STAY, STAY, TO_FALLBACK}},
      {"two answering probes in a row move back",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED, SERVED, SERVED},
       {STAY, STAY, TO_FALLBACK, STAY, BACK}},
      {"a probe without answer resets the count",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED, SERVED, NOT_SERVED, SERVED, NOT_SERVED, SERVED, SERVED},
       {STAY, STAY, TO_FALLBACK, STAY, STAY, STAY, STAY, STAY, BACK}},
      {"post-quantum-only routing on the fallback moves back at once",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED, PQ_ONLY},
       {STAY, STAY, TO_FALLBACK, BACK_PQ}},
      // Back on the own relays, the give-up time counts from the next failing check.
      {"after moving back, a new stretch is needed",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED, SERVED, SERVED, NOT_SERVED, NOT_SERVED, NOT_SERVED},
       {STAY, STAY, TO_FALLBACK, STAY, BACK, STAY, STAY, TO_FALLBACK}},
      {"the answer count starts over after a move",
       {NOT_SERVED, NOT_SERVED, NOT_SERVED, SERVED, PQ_ONLY, NOT_SERVED, NOT_SERVED, NOT_SERVED,
        SERVED, SERVED},
       {STAY, STAY, TO_FALLBACK, STAY, BACK_PQ, STAY, STAY, TO_FALLBACK, STAY, BACK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_checks(c.checks).moves, c.moves);
  }
}

TEST(FallbackState, GivesUpAtSixtySecondsNotBefore) {
  FallbackState state;
  base::ManualClock clock;
  // The first failure only marks the start of the stretch, here at the clock's starting time.
  EXPECT_EQ(state.check_own(false, false, clock.now()), STAY);
  clock.advance(FALLBACK_GIVE_UP_AFTER - 1ms);
  EXPECT_EQ(state.check_own(false, false, clock.now()), STAY);
  // Served at 59 s: no move, and the next failure starts from scratch.
  EXPECT_EQ(state.check_own(false, true, clock.now()), STAY);
  // The new stretch starts 59.999 s in. The next check, at 119.998 s, is again 1 ms short, and the
  // one at 119.999 s moves. Had the first start been kept, the check at 119.998 s would already
  // have moved.
  EXPECT_EQ(state.check_own(false, false, clock.now()), STAY);
  clock.advance(FALLBACK_GIVE_UP_AFTER - 1ms);
  EXPECT_EQ(state.check_own(false, false, clock.now()), STAY);
  clock.advance(1ms);
  EXPECT_EQ(state.check_own(false, false, clock.now()), TO_FALLBACK);
  EXPECT_TRUE(state.on_fallback());
  // The count of answering probes begins at zero on arrival, so two new answers are needed to go
  // back.
  EXPECT_EQ(state.good_checks(), 0);
}

crypto::Ed25519PublicKey some_key() {
  auto key = crypto::Ed25519SecretKey::generate();
  return key->public_key();
}

// Lays out the address data as the key's bytes with the text directly behind, without a separator
// or a length. The reader can split the two only because the key has a fixed size.
transport::CustomAddress custom(std::uint64_t kind, const std::vector<std::uint8_t>& key,
                                std::string_view text) {
  transport::CustomAddress address{kind, key};
  address.data.insert(address.data.end(), text.begin(), text.end());
  return address;
}

TEST(RelayUrlFromCustomAddr, ReadsOnlyAValidKeyFollowedByAUrl) {
  const auto key = some_key().bytes();
  const std::vector<std::uint8_t> valid(key.begin(), key.end());
  // Not a point on the curve.
  std::vector<std::uint8_t> invalid(32, 0xff);
  // Clears the top bit of the last byte, where Ed25519 keeps the sign of x, and leaves the other
  // 255 bits set.
  invalid[31] = 0x7f;
  struct Case {
    const char* name;
    transport::CustomAddress address;
    std::optional<std::string> url;
  };
  // Each failing case departs from the valid first one in a single respect, so a nullopt can be
  // put down to that one check.
  const std::vector<Case> cases = {
      {"a key and a URL", custom(RELAY_LINE_ADDRESS_KIND, valid, "https://relay.example.net/"),
       "https://relay.example.net/"},
      {"another kind", custom(RELAY_LINE_ADDRESS_KIND + 1, valid, "https://relay.example.net/"),
       std::nullopt},
      {"a key and nothing after it", custom(RELAY_LINE_ADDRESS_KIND, valid, ""), std::nullopt},
      {"shorter than a key", transport::CustomAddress{RELAY_LINE_ADDRESS_KIND, {1, 2, 3}},
       std::nullopt},
      {"no valid key", custom(RELAY_LINE_ADDRESS_KIND, invalid, "https://relay.example.net/"),
       std::nullopt},
      {"no URL", custom(RELAY_LINE_ADDRESS_KIND, valid, "relay.example.net"), std::nullopt},
      {"no UTF-8 text", custom(RELAY_LINE_ADDRESS_KIND, valid, "https://relay\xff.example.net/"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = relay_url_from_custom_addr(c.address);
    // An address that is not accepted becomes nullopt on this side too, so one comparison covers
    // both outcomes.
    EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.url);
  }
  // The kind's eight bytes, as the wire carries them.
  EXPECT_EQ(RELAY_LINE_ADDRESS_KIND, (std::uint64_t{'q'} << 40) | (std::uint64_t{'v'} << 32) |
                                         (std::uint64_t{'l'} << 24) | (std::uint64_t{'i'} << 16) |
                                         (std::uint64_t{'n'} << 8) | std::uint64_t{'e'});
}

// A relay that takes the connection and then says nothing: the probe gives up at its limit,
// on the node's clock.
TEST(RelayAnswers, ARelayThatSaysNothingDoesNotAnswerWithinTheLimit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::thread_pool pool(1);
  base::ManualClock clock;
  // Port 0 lets the system pick a free port, which is read back below for the URL.
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  // Holds the accepted connection open without reading or writing. If it were closed, the probe
  // would end on the broken connection and not on its limit.
  asio::ip::tcp::socket taken(io);
  listener.async_accept(taken, [](boost::system::error_code) {});
  NodeRuntime runtime;
  runtime.executor = io.get_executor();
  runtime.blocking = pool.get_executor();
  runtime.clock = &clock;
  auto url = transport::RelayUrl::parse(
      fmt::format("http://127.0.0.1:{}/", listener.local_endpoint().port()));
  ASSERT_TRUE(url);

  auto probe =
      asio::co_spawn(io, relay_answers(transport::relay_config(*url), runtime), asio::use_future);
  // Runs the io_context until the condition holds or 10 s of real time are gone. That limit only
  // keeps a broken test from hanging; the probe's own limit is on the manual clock.
  auto run_until = [&](const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.run_one_for(10ms);
    }
    return done();
  };
  auto ended = [&] {
    return probe.wait_for(0s) == std::future_status::ready;
  };
  // Connected, and waiting for the relay's answer on the clock.
  ASSERT_TRUE(run_until([&] { return taken.is_open() && clock.pending_waits() > 0; }));
  // This may only happen once the probe's wait is on the clock, as asserted above. A wait that
  // began after the advance would end later, and the last millisecond would not reach it.
  clock.advance(RELAY_PROBE_LIMIT - 1ms);
  io.restart();
  // Runs all handlers that are ready, so a probe that gave up too early would have finished before
  // the next line looks.
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(ended());
  clock.advance(1ms);
  ASSERT_TRUE(run_until(ended));
  // Running into the limit is an ordinary false, not an exception out of the future.
  EXPECT_FALSE(probe.get());
  pool.join();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Captures what the fallback's log target writes at info level and above.
class FallbackLog : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    // Other targets stay at error, which keeps their info lines out of the captured text.
    base::log::set_filter(
        *base::log::Filter::parse(fmt::format("error,{}=info", RELAY_FALLBACK_LOG_TARGET)));
  }
  void TearDown() override {
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
    // Leave the process-wide switch as other tests expect to find it.
    set_pq_only_routing(false);
  }

  // Returns what the work wrote to stderr. GoogleTest allows one stderr capture at a time, so
  // calls must not be nested.
  template <class F> std::string written(F work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(FallbackLog, TheSwitchLogsOnlyChanges) {
  // Both calls stand outside the capture: they settle the relay choice and the switch, and
  // whatever they log is not counted.
  warn_pq_only_without_own_relay(RelayChoice::OwnOnly);
  set_pq_only_routing(false);
  const std::string log = written([] {
    set_pq_only_routing(true);
    set_pq_only_routing(true);
    set_pq_only_routing(false);
  });
  // Three calls but two changes, off to on and on to off; the repeated true in between logs
  // nothing.
  EXPECT_EQ(count_of(log, PQ_ONLY_ROUTING_TEXT), 2u) << log;
  EXPECT_EQ(count_of(log, PQ_ONLY_WITHOUT_RELAY_TEXT), 0u) << log;
  EXPECT_EQ(pq_only_routing(), std::optional<bool>(false));
}

TEST_F(FallbackLog, TurningOnWithoutAnyRelayRepeatsTheWarning) {
  set_pq_only_routing(false);
  struct Case {
    RelayChoice choice;
    std::size_t warnings_at_bind;
    std::size_t warnings_when_on;
  };
  const std::vector<Case> cases = {
      {RelayChoice::None, 1, 1},
      {RelayChoice::OwnOnly, 0, 0},
      {RelayChoice::OwnWithFallback, 0, 0},
      {RelayChoice::Public, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.choice));
    // The case before left the switch on. Without this reset, turning it on would be no change and
    // would log nothing.
    set_pq_only_routing(false);
    // With no relay at all the warning comes here although the switch is off, and again when it is
    // turned on. The second one shows that the relay choice given here is remembered.
    const std::string at_bind = written([&] { warn_pq_only_without_own_relay(c.choice); });
    EXPECT_EQ(count_of(at_bind, PQ_ONLY_WITHOUT_RELAY_TEXT), c.warnings_at_bind);
    const std::string when_on = written([] { set_pq_only_routing(true); });
    EXPECT_EQ(count_of(when_on, PQ_ONLY_WITHOUT_RELAY_TEXT), c.warnings_when_on);
    EXPECT_EQ(pq_only_routing(), std::optional<bool>(true));
  }
}

class SaveOwnRelaysOnly : public FallbackLog {
protected:
  // All fields but own_routes are fixed, so comparing whole memberships also shows that saving the
  // setting left the others alone.
  Membership membership(bool own_routes) {
    Membership m;
    m.control = std::string(64, 'a');
    m.network = "home";
    m.name = "laptop";
    m.relays = {"https://relay.example.net/#key"};
    m.own_routes = own_routes;
    return m;
  }

  base::testing::TempFolder folder_;
};

TEST_F(SaveOwnRelaysOnly, WritesTheMembershipOnlyWhenTheSettingChanges) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    bool on;
    bool written;
  };
  const std::vector<Case> cases = {
      {"turned on", false, true, true},
      {"turned off", true, false, true},
      {"already on", true, true, false},
      {"off, and absent from the file", false, false, false},
      {"no membership file", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    const auto path = folder.path() / MEMBERSHIP_FILE;
    std::optional<std::filesystem::file_time_type> before;
    if (c.stored) {
      ASSERT_TRUE(save_control_toml(membership(*c.stored), folder.path()));
      // An old time, so that any rewrite shows.
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
      // Read back from the file instead of reusing the computed value, since a file system may
      // store times more coarsely.
      before = std::filesystem::last_write_time(path);
    }
    save_own_relays_only_setting(c.on, folder.path());
    // The switch follows the call in every case, also where the file is left alone or does not
    // exist.
    EXPECT_EQ(pq_only_routing(), std::optional<bool>(c.on));
    auto loaded = load_control_toml(folder.path());
    ASSERT_TRUE(loaded);
    // Saving the setting must not create a membership: loading still succeeds and finds none.
    if (!c.stored) {
      EXPECT_FALSE(*loaded);
      continue;
    }
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(loaded.value().value(), membership(c.written ? c.on : c.stored.value()));
    // Checks both directions: a changed setting has to touch the file, and an unchanged one must
    // leave its old time in place.
    EXPECT_EQ(std::filesystem::last_write_time(path) != *before, c.written);
  }
}

TEST_F(SaveOwnRelaysOnly, AFailureIsLoggedAndTheSwitchStillSet) {
  // A folder where the membership file should be: it cannot be read.
  std::filesystem::create_directories(folder_.path() / MEMBERSHIP_FILE);
  // Starts from off, so the true at the end can only come from the call that failed to save.
  set_pq_only_routing(false);
  const std::string log = written([&] { save_own_relays_only_setting(true, folder_.path()); });
  EXPECT_EQ(count_of(log, SAVING_OWN_RELAYS_ONLY_FAILED_TEXT), 1u) << log;
  EXPECT_EQ(pq_only_routing(), std::optional<bool>(true));
}

TEST_F(SaveOwnRelaysOnly, WithoutAStateFolderOnlyTheSwitchIsSet) {
  // Starts from on, so the false below shows that the call took effect without a folder to save
  // in.
  set_pq_only_routing(true);
  save_own_relays_only_setting(false, std::nullopt);
  EXPECT_EQ(pq_only_routing(), std::optional<bool>(false));
}

} // namespace
} // namespace quorvel::mesh
