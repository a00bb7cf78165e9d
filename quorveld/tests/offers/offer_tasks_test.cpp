#include "quorvel/agent/offers/offer_tasks.h"

#include "../file_text.h"
#include "offered_net.h"

#include "quorvel/agent/offers/offer_files.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::net;
using testing::read_text;

// The offer tasks of one machine on the manual clock, beside a control plane that answers
// from a script (an empty script fails every question).
class OfferTasks : public ::testing::Test {
protected:
  // The announcers wait on the offer watches they hold: stop them, or their frames and the
  // watches keep each other alive.
  ~OfferTasks() override {
    asio::co_spawn(io_, tasks_->stop(clock_, 1s), asio::detached);
    settle();
    tasks_.reset();
    io_.restart();
    io_.poll();
  }

  OfferTasksSetup setup() {
    OfferTasksSetup setup;
    setup.state_folder = folder_.path();
    setup.clock = &clock_;
    setup.ask =
        [this](proto::SubnetRequest request) -> asio::awaitable<base::Result<proto::SubnetReply>> {
      asked_.push_back({clock_.now() - start_, std::move(request)});
      if (answers_.empty()) {
        co_return base::Error("no route to the control plane");
      }
      proto::SubnetReply answer = std::move(answers_.front());
      answers_.pop_front();
      co_return answer;
    };
    return setup;
  }

  void start_subnets(std::vector<proto::Subnet> offers = {}) {
    subnets_ = std::make_shared<SubnetOffersWatch>(std::move(offers));
    tasks_->spawn("announcing", announce_subnet_offers(setup(), subnets_));
  }
  void start_exit(bool offered) {
    exit_ = std::make_shared<ExitOfferWatch>(offered);
    tasks_->spawn("announcing", announce_exit_offer(setup(), exit_));
  }

  // Lets the tasks run, then moves the clock on by `by` in steps of `step`, letting them run
  // after each.
  void pass(base::Clock::duration by, base::Clock::duration step = 100ms) {
    settle();
    for (base::Clock::duration gone{}; gone < by; gone += step) {
      clock_.advance(step);
      settle();
    }
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

  struct Asked {
    base::Clock::duration at;
    proto::SubnetRequest request;
  };

  base::testing::TempFolder folder_;
  base::ManualClock clock_;
  const base::Clock::time_point start_ = clock_.now();
  asio::io_context io_;
  std::optional<base::StopSource> tasks_{std::in_place, io_.get_executor()};
  std::shared_ptr<SubnetOffersWatch> subnets_;
  std::shared_ptr<ExitOfferWatch> exit_;
  std::vector<Asked> asked_;
  std::deque<proto::SubnetReply> answers_;
};

TEST_F(OfferTasks, AMachineThatOffersNothingNeverAsks) {
  start_subnets();
  start_exit(false);
  pass(2h, 1min);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(OfferTasks, OffersAreToldAtOnceAndTheAnswerKeptUntilTheLastIsWithdrawn) {
  start_subnets();
  pass(1s);
  answers_.push_back({proto::SubnetReply::Offered{}});
  subnets_->set({net("192.168.1.0/24")});
  pass(100ms);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].request,
            (proto::SubnetRequest{proto::SubnetRequest::Offer{{net("192.168.1.0/24")}}}));
  // Nothing refused: the file holds its header alone, and says that the offers are known.
  EXPECT_EQ(read_text(folder_.path() / SUBNET_REFUSED_FILE), "# An admin said no to these.\n");

  // An admin refused one: the next announcement, an hour on, records it.
  answers_.push_back({proto::SubnetReply::Offered{{net("192.168.1.0/24")}}});
  pass(OFFER_REPEAT_INTERVAL, 1min);
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(read_subnet_refused(folder_.path()),
            std::optional(std::vector<proto::Subnet>{net("192.168.1.0/24")}));

  answers_.push_back({proto::SubnetReply::Offered{}});
  subnets_->set({});
  pass(100ms);
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[2].request, (proto::SubnetRequest{proto::SubnetRequest::Offer{}}));
  EXPECT_FALSE(fs::exists(folder_.path() / SUBNET_REFUSED_FILE));
  // Quiet again.
  pass(2h, 1min);
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(OfferTasks, AnUnreachableControlPlaneIsAskedAgainAfterLongerPausesAndAtOnceOnAChange) {
  start_subnets({net("10.1.0.0/16")});
  pass(60s);
  std::vector<base::Clock::duration> at;
  for (const Asked& asked : asked_) {
    at.push_back(asked.at);
  }
  // 0, then pauses of 0.5, 1, 2, 4 and 8 s.
  ASSERT_GE(at.size(), 8u);
  EXPECT_EQ(std::vector(at.begin(), at.begin() + 8),
            (std::vector<base::Clock::duration>{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms,
                                                23500ms, 31500ms}));
  pass(10min, 1s);
  const std::size_t slow = asked_.size();
  // The tenth failure in a row and later wait 300 s; a change cuts the pause short.
  EXPECT_EQ(asked_[slow - 1].at - asked_[slow - 2].at, OFFER_SLOW_RETRY);
  answers_.push_back({proto::SubnetReply::Offered{}});
  subnets_->set({net("10.2.0.0/16")});
  pass(100ms);
  ASSERT_EQ(asked_.size(), slow + 1);
  // Answered: the next one comes an hour later.
  pass(OFFER_REPEAT_INTERVAL - 1min, 1min);
  EXPECT_EQ(asked_.size(), slow + 1);
}

TEST_F(OfferTasks, TheExitMarkersFollowTheAnswers) {
  const fs::path known = folder_.path() / EXIT_KNOWN_FILE;
  const fs::path refused = folder_.path() / EXIT_REFUSED_FILE;
  // The answer's flag: whether an admin refused the offer.
  answers_.push_back({proto::SubnetReply::ExitOffered{true}});
  start_exit(true);
  pass(100ms);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].request, (proto::SubnetRequest{proto::SubnetRequest::OfferExit{true}}));
  EXPECT_TRUE(fs::exists(refused));
  EXPECT_FALSE(fs::exists(known));

  answers_.push_back({proto::SubnetReply::ExitOffered{false}});
  pass(OFFER_REPEAT_INTERVAL, 1min);
  EXPECT_TRUE(fs::exists(known));
  EXPECT_FALSE(fs::exists(refused));

  answers_.push_back({proto::SubnetReply::ExitOffered{false}});
  exit_->set(false);
  pass(100ms);
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[2].request, (proto::SubnetRequest{proto::SubnetRequest::OfferExit{false}}));
  EXPECT_FALSE(fs::exists(known));
  EXPECT_FALSE(fs::exists(refused));
}

TEST_F(OfferTasks, AnAnswerOfTheWrongKindIsAFailureAndRecordsNothing) {
  answers_.push_back({proto::SubnetReply::Offered{}});
  start_exit(true);
  pass(100ms);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_FALSE(fs::exists(folder_.path() / EXIT_KNOWN_FILE));
  // Retried after the first pause.
  pass(500ms);
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(OfferTasks, TheWatchersPublishWhatTheFilesSayWhenItChanged) {
  auto subnets = std::make_shared<SubnetOffersWatch>();
  auto exit = std::make_shared<ExitOfferWatch>(false);
  tasks_->spawn("subnets", watch_subnet_offers_file(folder_.path(), subnets, clock_));
  tasks_->spawn("exit", watch_exit_offer_file(folder_.path(), exit, clock_));
  pass(5s);
  EXPECT_EQ(subnets->current().version, 0u);
  EXPECT_EQ(exit->current().version, 0u);

  ASSERT_TRUE(add_subnet_offer(folder_.path(), net("192.168.1.0/24")).value());
  ASSERT_TRUE(offer_exit(folder_.path()).value());
  pass(OFFER_POLL_INTERVAL);
  EXPECT_EQ(subnets->current(), (SubnetOffersWatch::Seen{{net("192.168.1.0/24")}, 1}));
  EXPECT_EQ(exit->current(), (ExitOfferWatch::Seen{true, 1}));
  pass(10s);
  EXPECT_EQ(subnets->current().version, 1u);

  // A file that does not read offers nothing.
  std::ofstream(folder_.path() / SUBNET_OFFERS_FILE) << "not a network\n";
  ASSERT_TRUE(withdraw_exit_offer(folder_.path()).value());
  pass(OFFER_POLL_INTERVAL);
  EXPECT_EQ(subnets->current(), (SubnetOffersWatch::Seen{{}, 2}));
  EXPECT_EQ(exit->current(), (ExitOfferWatch::Seen{false, 2}));
}

TEST(OfferRetryPause, DoublesFourTimesThenWaitsLong) {
  const std::vector<base::Clock::duration> want = {500ms, 1s, 2s, 4s,   8s,  8s,
                                                   8s,    8s, 8s, 300s, 300s};
  for (std::uint32_t failures = 0; failures < want.size(); ++failures) {
    EXPECT_EQ(offer_retry_pause(failures), want[failures]) << failures;
  }
  EXPECT_EQ(offer_retry_pause(UINT32_MAX), OFFER_SLOW_RETRY);
}

} // namespace
} // namespace quorvel::agent
