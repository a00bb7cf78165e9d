#include "quorvel/agent/https/https_watches.h"

#include "https_network.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsNetwork;

// Runs `io` until `done` holds; the real-time bound only ends a hung test.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.run_for(5ms);
    io.restart();
  }
  return done();
}

// Lets what is due run, including the pool's answers, when nothing is to be waited for.
void settle(asio::io_context& io) {
  for (int i = 0; i < 10; ++i) {
    io.run_for(5ms);
    io.restart();
  }
}

struct WatchFixture {
  asio::io_context io;
  asio::thread_pool pool{1};
  base::ManualClock clock;
  std::optional<base::StopSource> tasks{std::in_place, io.get_executor()};

  void advance(base::Clock::duration by) {
    asio::post(io, [this, by] { clock.advance(by); });
    settle(io);
  }

  ~WatchFixture() {
    base::spawn(
        io.get_executor(), "stopping",
        [](base::StopSource& source) -> asio::awaitable<base::Result<void>> {
          co_await source.stop(base::SystemClock::instance(), 1s);
          co_return base::ok();
        }(*tasks),
        [](base::Result<void>) {});
    io.run_for(1s);
    pool.join();
  }
};

TEST(HttpsTrustChoiceWatch, FollowsTheMarkerWithinItsIntervalAndWakesOnlyOnAChange) {
  HttpsNetwork network;
  WatchFixture fixture;
  auto watching =
      watch_https_trust_choice(network.state.path(), fixture.clock, fixture.pool.get_executor());
  EXPECT_EQ(watching.watch->current().value, HttpsTrust::Off);
  fixture.tasks->spawn("trust choice", std::move(watching.task));
  run_until(fixture.io, [&] { return fixture.clock.pending_waits() == 1; });

  ASSERT_TRUE(set_https_trust_choice(network.state.path(), HttpsTrust::On));
  fixture.advance(TRUST_CHOICE_INTERVAL - 1s);
  EXPECT_EQ(watching.watch->current().value, HttpsTrust::Off);
  fixture.advance(1s);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 1; }));
  EXPECT_EQ(watching.watch->current().value, HttpsTrust::On);

  // Written again, still there: nobody is woken.
  testing::write_text(network.https() / "trust", "touched");
  fixture.advance(TRUST_CHOICE_INTERVAL);
  EXPECT_EQ(watching.watch->current().version, 1u);

  ASSERT_TRUE(set_https_trust_choice(network.state.path(), HttpsTrust::Off));
  fixture.advance(TRUST_CHOICE_INTERVAL);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 2; }));
  EXPECT_EQ(watching.watch->current().value, HttpsTrust::Off);

  auto no_folder =
      watch_https_trust_choice(std::nullopt, fixture.clock, fixture.pool.get_executor());
  EXPECT_EQ(no_folder.watch->current().value, HttpsTrust::Off);
}

TEST(HttpsAuthoritiesWatch, IsEmptyWhileTrustIsOffAndWakesOnlyWhenTheListChanges) {
  HttpsNetwork network;
  WatchFixture fixture;
  mesh::RulesKeeper keeper_object{testing::MACHINE_ID, testing::ADMIN_ID, fixture.pool};
  // The keeper is shared with the task; the fixture's pool outlives it.
  auto keeper = std::shared_ptr<mesh::RulesKeeper>(&keeper_object, [](mesh::RulesKeeper*) {});
  const auto hold = [&keeper](const mesh::Document& document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = document;
    keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
    keeper->signal_change();
  };
  hold(network.document);
  auto choice = std::make_shared<TrustChoiceWatch>(HttpsTrust::Off);
  auto watching = watch_network_https_authorities(keeper, choice);
  EXPECT_TRUE(watching.watch->current().value.empty());
  fixture.tasks->spawn("authorities", std::move(watching.task));
  settle(fixture.io);

  choice->set(HttpsTrust::On);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 1; }));
  EXPECT_EQ(watching.watch->current().value, std::vector<base::Bytes>{network.authority.der});

  // A new version with the same authorities wakes nobody.
  mesh::Document renamed = network.document;
  renamed.devices[1].name = "files";
  hold(renamed);
  settle(fixture.io);
  EXPECT_EQ(watching.watch->current().version, 1u);

  renamed.https.on = false;
  hold(renamed);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 2; }));
  EXPECT_TRUE(watching.watch->current().value.empty());
}

} // namespace
} // namespace quorvel::agent
