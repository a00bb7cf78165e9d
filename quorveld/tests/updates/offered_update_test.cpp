/*
 * Runs the task that carries out an offered update and checks the status it shows and the audit
 * records it leaves. The updater is scripted, so nothing is downloaded or installed; a test sets
 * its answers before starting the task. Time comes from a manual clock, so the wait for a restart
 * passes only when a test advances it, and the event loop then has to be polled again for the task
 * to notice.
 */
#include "quorvel/agent/updates/offered_update.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

// No file has to exist at this path, because the scripted updater never opens it.
std::optional<FetchedRelease> newer_release() {
  proto::SignedRelease release{{"linux-x86_64", "0.5.1-beta", 320, 1, {}}, {}};
  return FetchedRelease{std::move(release), "/tmp/quorvel.deb"};
}

// An updater whose download and hand-off answer as the test says, counting the calls.
class ScriptedUpdater final : public Updater {
public:
  std::optional<InstallKind> kind = InstallKind{"linux-x86_64", "quorvel.deb"};
  // By default the fetch succeeds without a release, which the task treats as already running the
  // newest version.
  base::Result<std::optional<FetchedRelease>> fetched = std::optional<FetchedRelease>();
  base::Result<void> handed = base::ok();
  int fetches = 0;
  int hand_offs = 0;

  std::optional<InstallKind> install_kind() const override { return kind; }
  asio::awaitable<base::Result<std::optional<FetchedRelease>>> fetch() override {
    ++fetches;
    co_return fetched;
  }
  asio::awaitable<base::Result<void>> hand_off_installer(const FetchedRelease&) override {
    ++hand_offs;
    co_return handed;
  }
};

class OfferedUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    auto audit = Audit::in_memory(clock_);
    ASSERT_TRUE(audit);
    audit_ = std::move(*audit);
  }

  // Starts the task and runs it until it waits or ends; `done` tells which.
  void start() {
    // The lambda below copies these records, so the coroutine keeps its own shared pointers after
    // start returns.
    UpdateRecords records{status_, audit_, peer_, io_.get_executor()};
    asio::co_spawn(
        io_,
        [this, records]() -> asio::awaitable<void> {
          // Named first: g++ 12 destroys a by-value temporary inside a co_await twice.
          auto running = run_offered_update(updater_, records, clock_);
          co_await std::move(running);
          done_ = true;
        },
        asio::detached);
    settle();
  }
  void settle() {
    // An io_context that ran out of work stays stopped, and poll would then return at once without
    // running anything. The restart has to come first. Polling never blocks, so a task waiting on
    // the manual clock simply stays suspended.
    io_.restart();
    io_.poll();
  }

  std::vector<proto::Outcome> audit_outcomes() const {
    return audit_->with_state([](const Audit::State& state) {
      std::vector<proto::Outcome> outcomes;
      for (const RecentRecord& recent : state.recent.records) {
        const proto::AuditRecord& record = recent.record.record;
        const auto* exec = std::get_if<proto::AuditEvent::Exec>(&record.event.value);
        // ASSERT macros need a function returning void, and this lambda returns a vector. The
        // check is therefore an EXPECT, with the null test after it guarding the dereference.
        EXPECT_NE(exec, nullptr);
        if (exec != nullptr) {
          EXPECT_EQ(exec->argv, (std::vector<std::string>{"quorvel", "update"}));
          EXPECT_EQ(record.peer, proto::EndpointId());
          outcomes.push_back(exec->outcome);
        }
      }
      return outcomes;
    });
  }

  UpdateStatus status() const { return get_agent_update_status(*status_); }

  base::ManualClock clock_;
  asio::io_context io_;
  ScriptedUpdater updater_;
  std::shared_ptr<SharedUpdateStatus> status_ =
      std::make_shared<SharedUpdateStatus>(UpdateStatus{UpdateStatus::Looking{}});
  std::shared_ptr<Audit> audit_;
  std::optional<proto::EndpointId> peer_ = proto::EndpointId();
  bool done_ = false;
};

TEST_F(OfferedUpdate, ACopyNoInstallerPutHereFailsBeforeDownloading) {
  // Without an install kind the task must end before fetching, and give the same reason in the
  // status and the audit.
  updater_.kind.reset();
  start();
  EXPECT_TRUE(done_);
  EXPECT_EQ(updater_.fetches, 0);
  EXPECT_EQ(status(), (UpdateStatus{UpdateStatus::Failed{"no installer put this program here"}}));
  EXPECT_EQ(audit_outcomes(), (std::vector<proto::Outcome>{
                                  {proto::Outcome::Failed{"no installer put this program here"}}}));
}

TEST_F(OfferedUpdate, AnOfferOfTheRunningVersionEndsAsNewest) {
  start();
  EXPECT_TRUE(done_);
  EXPECT_EQ(updater_.hand_offs, 0);
  EXPECT_EQ(status(), (UpdateStatus{UpdateStatus::Newest{}}));
  EXPECT_EQ(audit_outcomes(),
            (std::vector<proto::Outcome>{{proto::Outcome::Ok{"already the newest version"}}}));
}

TEST_F(OfferedUpdate, AHandOffAfterWhichTheAgentStillRunsFailsAMinuteLater) {
  updater_.fetched = newer_release();
  start();
  EXPECT_FALSE(done_);
  EXPECT_EQ(updater_.hand_offs, 1);
  EXPECT_EQ(status(), (UpdateStatus{UpdateStatus::Installing{}}));
  EXPECT_EQ(audit_outcomes(), (std::vector<proto::Outcome>{{proto::Outcome::Ok{
                                  "installing version 0.5.1-beta (build 320)"}}}));

  // Stopping one second short shows that the task still waits; the last second then reaches the
  // limit exactly and ends it.
  clock_.advance(UPDATE_RESTART_WAIT - std::chrono::seconds(1));
  settle();
  EXPECT_FALSE(done_);
  clock_.advance(std::chrono::seconds(1));
  settle();
  EXPECT_TRUE(done_);
  EXPECT_EQ(status(), (UpdateStatus{UpdateStatus::Failed{
                          "The new version is installed, but the agent still runs the old one."}}));
  // The late failure appears in the status only. The audit keeps the single record written when
  // the installation began.
  EXPECT_EQ(audit_outcomes().size(), 1u);
}

TEST_F(OfferedUpdate, AFailedHandOffKeepsItsWholeTextInTheAuditAndClipsTheStatus) {
  updater_.fetched = newer_release();
  const std::string reason(500, 'r');
  updater_.handed = base::Error(reason).context("asking the update helper");
  start();
  EXPECT_TRUE(done_);
  const std::string whole = "asking the update helper: " + reason;
  // The context and its separator take 26 characters, so the whole text has 526. The status keeps
  // the first 300: the prefix and 274 of the 500 letters.
  EXPECT_EQ(status(), (UpdateStatus{UpdateStatus::Failed{whole.substr(0, 300)}}));
  const std::vector<proto::Outcome> outcomes = audit_outcomes();
  // A record is already there when the hand-off fails, so the failure is added as the second one
  // instead of replacing it.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], (proto::Outcome{proto::Outcome::Failed{whole}}));
}

} // namespace
} // namespace quorvel::agent
