#include "../control_service_fixture.h"

#include "quorvel/control/doors/relay_doors.h"
#include "quorvel/control/relays/relays.h"

#include "quorvel/base/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::control::testing {
namespace {

using ::testing::ElementsAre;
using RelayList = std::vector<std::string>;

TEST(DoorRelaysText, AccessKeysAreLeftOut) {
  const RelayList relays = {"https://relay.example#secret-key", "http://other.example:8080"};
  EXPECT_EQ(door_relays_text(relays), "https://relay.example, http://other.example:8080");
}

// The door task with doors that only note their opening and closing.
class RelayDoorsTest : public ControlServiceFixture {
protected:
  // Announces a change of the office, as the control service does.
  void changed() { control_->live()->changes.send(std::string(OFFICE)); }

  RelayDoorsSetup setup(std::vector<std::string> defaults = {}) {
    DoorOpener open = [this](RelayList relays) -> boost::asio::awaitable<base::Result<Door>> {
      ++attempts_[relays.front()];
      if (broken_.contains(relays.front())) {
        co_return base::Error("the relay does not answer");
      }
      opened_.push_back(relays);
      Door door;
      door.close = [this, relays]() -> boost::asio::awaitable<void> {
        closed_.push_back(relays);
        co_return;
      };
      co_return door;
    };
    return RelayDoorsSetup{RelayDoorsParts{control_->store(), control_->clock(), control_->live()},
                           std::move(open), std::move(defaults)};
  }

  // As above, asking the relays whether the control plane is on them already: those in
  // `served_` say so, those in `unanswered_` cannot be asked, the others say no.
  RelayDoorsSetup asking_setup() {
    RelayDoorsSetup asking = setup();
    asking.present = [this](std::string relay) -> boost::asio::awaitable<base::Result<bool>> {
      ++asks_[relay];
      if (unanswered_.contains(relay)) {
        co_return base::Error("the relay does not answer");
      }
      co_return served_.contains(relay);
    };
    return asking;
  }

  std::vector<RelayList> opened_;
  std::vector<RelayList> closed_;
  std::map<std::string, int> attempts_;
  std::set<std::string> broken_;
  std::map<std::string, int> asks_;
  std::set<std::string> served_;
  std::set<std::string> unanswered_;
};

TEST_F(RelayDoorsTest, EachRelayOfANetworkGetsOneDoorForAsLongAsItIsUsed) {
  run([&]() -> boost::asio::awaitable<void> {
    const std::vector<std::string> own = {"https://relay.control.example"};
    CO_ASSERT_TRUE(set_relay_urls(store_, own));
    // The control plane's own relay, in other letters and with its default port, gets no door;
    // of two texts for one relay, that of the network whose relays sort first wins.
    relays_of(OFFICE, "https://RELAY.control.example:443\nhttps://relay.office.example#k1");
    relays_of(HOME, "https://relay.office.example:443#other");
    base::StopSource tasks(co_await boost::asio::this_coro::executor);
    tasks.spawn("relay doors", run_relay_doors(setup()));
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 1; }));
    EXPECT_EQ(opened_[0], RelayList{"https://relay.office.example#k1"});

    // A new access key is another door: the old one closes 5 seconds after the pass.
    relays_of(OFFICE, "https://relay.office.example#k2");
    relays_of(HOME, "");
    changed();
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_[1], RelayList{"https://relay.office.example#k2"});
    co_await settle();
    EXPECT_TRUE(closed_.empty());
    clock_.advance(DOOR_CLOSE_GRACE);
    CO_ASSERT_TRUE(co_await eventually([&] { return closed_.size() == 1; }));
    EXPECT_EQ(closed_[0], opened_[0]);

    // A relay whose door cannot open is tried again in each pass, also without a change.
    broken_.insert("https://broken.example");
    relays_of(OFFICE, "https://relay.office.example#k2\nhttps://broken.example");
    changed();
    CO_ASSERT_TRUE(co_await eventually([&] { return attempts_["https://broken.example"] == 1; }));
    broken_.clear();
    clock_.advance(DOOR_PASS_INTERVAL);
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 3; }));
    EXPECT_EQ(opened_[2], RelayList{"https://broken.example"});
    EXPECT_EQ(attempts_["https://relay.office.example#k2"], 1);

    // The relay becomes the control plane's own: its door closes in the next pass.
    const std::vector<std::string> now_own = {"https://relay.control.example",
                                              "https://broken.example"};
    CO_ASSERT_TRUE(set_relay_urls(store_, now_own));
    changed();
    co_await settle();
    clock_.advance(DOOR_CLOSE_GRACE);
    CO_ASSERT_TRUE(co_await eventually([&] { return closed_.size() == 2; }));
    EXPECT_EQ(closed_[1], RelayList{"https://broken.example"});

    // Stopping the task closes the doors it holds and, without waiting out their grace, those
    // that no network uses any more.
    relays_of(OFFICE, "https://relay.office.example#k3");
    changed();
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 4; }));
    EXPECT_EQ(co_await tasks.stop(base::SystemClock::instance(), std::chrono::seconds(1)), 0u);
    EXPECT_THAT(closed_, ElementsAre(opened_[0], opened_[2], opened_[1], opened_[3]));
  });
}

boost::asio::awaitable<base::Result<std::size_t>> stop_within_a_second(base::StopSource& tasks) {
  co_return co_await tasks.stop(base::SystemClock::instance(), std::chrono::seconds(1));
}

TEST_F(RelayDoorsTest, AStopThatComesWhileAPassReadsTheStoreEndsTheTaskAfterThatPass) {
  run([&]() -> boost::asio::awaitable<void> {
    relays_of(OFFICE, "https://relay.office.example");
    // The store is busy, so the first pass waits for it when the stop comes.
    std::promise<void> release;
    std::shared_future<void> busy = release.get_future().share();
    boost::asio::post(control_->store().strand, [busy] { busy.wait(); });
    auto executor = co_await boost::asio::this_coro::executor;
    base::StopSource tasks(executor);
    tasks.spawn("relay doors", run_relay_doors(setup()));
    std::optional<std::size_t> abandoned;
    base::spawn(executor, "stopping the doors", stop_within_a_second(tasks),
                [&abandoned](base::Result<std::size_t> left) { abandoned = left.value(); });
    co_await settle();
    release.set_value();
    CO_ASSERT_TRUE(co_await eventually([&] { return abandoned.has_value(); }));
    EXPECT_EQ(*abandoned, 0u);
    EXPECT_THAT(opened_, ElementsAre(RelayList{"https://relay.office.example"}));
    EXPECT_EQ(closed_, opened_);
  });
}

TEST_F(RelayDoorsTest, WithoutOwnRelaysTheDefaultPublicRelaysGetNoDoor) {
  run([&]() -> boost::asio::awaitable<void> {
    relays_of(OFFICE, "https://public.example\nhttps://relay.office.example");
    base::StopSource tasks(co_await boost::asio::this_coro::executor);
    tasks.spawn("relay doors", run_relay_doors(setup({"https://PUBLIC.example:443"})));
    CO_ASSERT_TRUE(co_await eventually([&] { return !opened_.empty(); }));
    co_await settle();
    EXPECT_THAT(opened_, ElementsAre(RelayList{"https://relay.office.example"}));
    co_await tasks.stop(base::SystemClock::instance(), std::chrono::seconds(1));
  });
}

TEST_F(RelayDoorsTest, ARelayTheControlPlaneIsOnUnderAnotherNameGetsNoDoorWhileItIsThere) {
  run([&]() -> boost::asio::awaitable<void> {
    const std::string same = "http://localhost:8080";
    const std::string office = "https://relay.office.example";
    relays_of(OFFICE, fmt::format("{}\n{}", same, office));
    served_.insert(same);
    // A relay that cannot be asked still gets its door.
    unanswered_.insert(office);
    base::StopSource tasks(co_await boost::asio::this_coro::executor);
    tasks.spawn("relay doors", run_relay_doors(asking_setup()));
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 1; }));
    EXPECT_EQ(opened_[0], RelayList{office});
    EXPECT_EQ(asks_[same], 1);

    // The passes of the next minute take the answer as it was.
    changed();
    co_await settle();
    EXPECT_EQ(asks_[same], 1);
    EXPECT_EQ(opened_.size(), 1u);

    // Asked again after that, the relay no longer holds the control plane: it gets its door.
    served_.clear();
    clock_.advance(DOOR_PASS_INTERVAL);
    CO_ASSERT_TRUE(co_await eventually([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_[1], RelayList{same});
    EXPECT_EQ(asks_[same], 2);
    EXPECT_EQ(asks_[office], 1);
    co_await tasks.stop(base::SystemClock::instance(), std::chrono::seconds(1));
  });
}

} // namespace
} // namespace quorvel::control::testing
