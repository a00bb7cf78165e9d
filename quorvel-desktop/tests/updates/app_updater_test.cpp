/*
 * Steps the updater through looking, downloading and installing against a manual clock and a faked
 * client whose coroutines run only when a test polls the io context. A frame first calls drive(),
 * which takes finished results and starts new work, and then polls, so an outcome produced in one
 * frame shows in the next; hence the many paired frame() calls. A test changes the outcome fields
 * of Fixture before the poll that should use them and afterwards reads what the fake recorded. The
 * first two tests need no updater: they check the shared status and the decision whether a program
 * is an installed copy.
 */
#include "quorvel/desktop/updates/app_updater.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop::app_updater_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppUpdateStatus, StatusTextsLoseControlsAndStopBeforeTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string clean;
  };
  const std::string long_text(299, 'a');
  // The limit counts UTF-8 bytes and a character is not split: 299 letters plus a two-byte
  // character make 301, past 300, so the whole character goes. With the extra b the text has 300
  // bytes and the character would end at 302, past 301. The DEL case is two literals because a hex
  // escape takes in as many hex digits as follow, and c is one.
  const Case cases[] = {
      {"tab and line break", "a\tb\nc\r", 300, "abc"},
      {"C1 control and DEL",
       "a\u0085b\x7f"
       "c",
       300, "abc"},
      {"a two-byte character that does not fit", long_text + "\u00e9", 300, long_text},
      {"one that fits", long_text + "b\u00e9", 301, long_text + "b"},
      {"exactly the limit", std::string(300, 'x') + "y", 300, std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_status_text(c.text, c.limit), c.clean);
  }
  AppUpdateStatus status;
  // The first request moves the status on, so a second is refused until the first has ended. A
  // refusal during a download also leaves the stored 40 percent untouched.
  EXPECT_TRUE(status.ask_to_update());
  EXPECT_FALSE(status.ask_to_update()) << "Looking stays";
  status.set(UpdateStatus{UpdateStatus::Downloading{40}});
  EXPECT_FALSE(status.ask_to_update());
  EXPECT_EQ(status.get(), UpdateStatus{UpdateStatus::Downloading{40}});
  // fail() cleans its text before storing it: 400 letters and a line break come out as 300
  // letters.
  status.fail(std::string(400, 'e') + "\n");
  EXPECT_EQ(std::get<UpdateStatus::Failed>(status.get().value).text, std::string(300, 'e'));
  EXPECT_TRUE(status.ask_to_update()) << "after a failure an admin may ask again";
}

TEST(InstallerIdentity, OnlyACopyInAnInstallFolderByWholeComponents) {
  const base::testing::TempFolder root;
  fs::create_directories(root.path() / "opt" / "quorvel");
  fs::create_symlink(root.path() / "opt" / "quorvel", root.path() / "linked");
  // The list names the link and not its target, so a program under the resolved path matches only
  // if the folders are resolved too. The programs in the temp folder are not created: the answer
  // does not depend on the file being there.
  const std::vector<fs::path> folders{"/usr/bin", root.path() / "linked"};
  const fs::path canonical = fs::canonical(root.path() / "opt" / "quorvel");
  struct Case {
    fs::path program;
    bool installed;
  };
  // "/usr/binary" begins with the text "/usr/bin" but is another component, so a plain prefix
  // comparison would accept it by mistake. "quorvelx" checks the same beside the linked folder.
  const Case cases[] = {
      {"/usr/bin/quorvel", true},
      {"/usr/binary/quorvel", false},
      {"/usr/local/bin/quorvel", false},
      {canonical / "quorvel", true},
      {root.path() / "linked" / "quorvel", true},
      {root.path() / "opt" / "quorvelx" / "quorvel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    const auto identity = installer_identity_for(c.program, folders);
    EXPECT_EQ(identity.has_value(), c.installed);
    if (identity) {
      EXPECT_EQ(*identity, (InstallerIdentity{"linux-x86_64", "quorvel.deb"}));
    }
  }
}

// Only the first byte varies, so ids made from different numbers are different.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

// The digest and signature stay at their defaults because the faked client checks neither. The
// default size makes percentages easy to follow: 1,500,000 received bytes are 75%.
proto::SignedRelease offer(std::uint64_t build, std::uint64_t size = 2'000'000) {
  proto::SignedRelease release;
  release.release.target = "linux-x86_64";
  release.release.version = "0.6.0";
  release.release.build = build;
  release.release.size = size;
  return release;
}

// An installed app in a state folder given with --state-dir, its update client faked: each step
// ends when the test runs the io context, with the outcome the test put in place.
struct Fixture {
  base::testing::TempFolder state;
  base::ManualClock clock;
  boost::asio::io_context io;
  SessionState snapshot;
  // Empty means the app has no endpoint id; the upgrade answers are then not started.
  std::optional<crypto::EndpointId> own_id = crypto::EndpointId{};
  bool busy = false;
  bool hidden = false;

  // The outcomes are read when a fake coroutine runs, not when it is set up, so a test may change
  // them up to that poll. Build 320 is above the running build 314 and therefore counts as an
  // offer.
  base::Result<UpdateLook> look = UpdateLook{offer(320), 319, "notes"};
  base::Result<fs::path> downloaded = fs::path("/tmp/installer");
  base::Result<void> installed = base::ok();
  std::vector<crypto::EndpointId> checks;
  std::vector<fs::path> downloads;
  // The same counter the updater reads for its percentage. Keeping it lets a test set the progress
  // after the faked download has returned.
  std::shared_ptr<ReceivedBytes> counter;
  std::vector<std::vector<std::string>> installs;
  std::vector<crypto::EndpointId> served;
  int quits = 0;
  std::vector<std::chrono::milliseconds> repaints;

  UpdaterServices services;
  // Declared last, so it is destroyed before the clock it follows and the io context its tasks run
  // on.
  std::optional<AppUpdater> updater;

  explicit Fixture(std::optional<fs::path> program = fs::path("/usr/bin/quorvel")) {
    snapshot.phase.value = SessionPhase::Connected{};
    // The state folder goes in twice: as the place that gets the "updates" folder, and as the
    // value of --state-dir that reopen_args() repeats.
    updater.emplace(clock, state.path(), state.path(), program,
                    std::vector<fs::path>{"/usr/bin", "/opt/quorvel"});
    services.runner = ActionRunner{io.get_executor(), {}};
    services.repaint_after = [this](std::chrono::milliseconds delay) {
      repaints.push_back(delay);
    };
    services.post_quit = [this] {
      ++quits;
    };
    services.client.check =
        [this](crypto::EndpointId own,
               InstallerIdentity identity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
      EXPECT_EQ(identity.target, "linux-x86_64");
      checks.push_back(own);
      co_return look;
    };
    services.client.download =
        [this](std::shared_ptr<ReceivedBytes> received, crypto::EndpointId, proto::SignedRelease,
               fs::path installer) -> boost::asio::awaitable<base::Result<fs::path>> {
      counter = received;
      downloads.push_back(installer);
      co_return downloaded;
    };
    services.client.install =
        [this](fs::path, proto::SignedRelease, std::vector<std::string> args,
               std::shared_ptr<AppUpdateStatus>) -> boost::asio::awaitable<base::Result<void>> {
      installs.push_back(args);
      co_return installed;
    };
    services.client.serve_upgrade_questions =
        [this](crypto::EndpointId own, std::shared_ptr<const AdminSet>,
               std::shared_ptr<AppUpdateStatus>,
               RepaintRequest) -> boost::asio::awaitable<base::Result<void>> {
      served.push_back(own);
      // The answers must seem to run on, or a restart could not be told from a normal end. The
      // timer at the largest time point waits until it is cancelled, and as_tuple turns that
      // cancellation into a value, so the coroutine returns an error instead of throwing. The
      // waiting timer also leaves the io context with work, which keeps it from stopping; that is
      // why frame() can poll again without restart().
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return base::Error("stopped", base::ErrorKind::Cancelled);
    };
  }

  // One frame of the App: the updater's step, then the tasks get their turn.
  void frame() {
    // drive() sees what earlier polls finished; what it starts now gets its turn in the poll
    // below.
    updater->drive(UpdateFrame{snapshot, own_id, busy, hidden}, services);
    io.poll();
  }
  UpdateStatus status() const { return updater->status()->get(); }
};

TEST(AppUpdater, ACopyOutsideTheInstallFoldersNeverLooksAndSaysWhy) {
  Fixture f(fs::path("/home/ann/build/quorvel"));
  for (int i = 0; i < 3; ++i) {
    f.frame();
  }
  EXPECT_TRUE(f.checks.empty());
  EXPECT_EQ(f.status(),
            UpdateStatus{UpdateStatus::Cannot{"This copy did not come from a Quorvel installer."}});
  // Without a known program path there is nothing to start again, so the reopen arguments lack the
  // program and keep the two parts of --state-dir.
  Fixture unknown(std::nullopt);
  unknown.frame();
  EXPECT_TRUE(unknown.checks.empty());
  EXPECT_TRUE(unknown.updater->reopen_args().size() == 2) << "only --state-dir and its folder";
}

TEST(AppUpdater, LooksWhenConnectedThenEvery4HoursAnd15MinutesAfterAFailure) {
  Fixture f;
  f.snapshot.phase.value = SessionPhase::Connecting{};
  f.frame();
  EXPECT_TRUE(f.checks.empty()) << "only while connected";
  f.snapshot.phase.value = SessionPhase::Connected{};
  f.look = base::Error("the update service does not answer");
  f.frame();
  ASSERT_EQ(f.checks.size(), 1u);
  // This frame takes the failure. The clock has not moved since the look, so the 15 minutes, 900
  // seconds, count from the same moment: 899 is too early and one more second is due.
  f.frame();
  EXPECT_EQ(f.updater->last_check_error(), "the update service does not answer");
  f.clock.advance(899s);
  f.frame();
  EXPECT_EQ(f.checks.size(), 1u);
  f.clock.advance(1s);
  // The offered build equals the running one, so the look succeeds and clears the old error but
  // keeps no offer.
  f.look = UpdateLook{offer(314), 314, std::nullopt};
  f.frame();
  f.frame();
  ASSERT_EQ(f.checks.size(), 2u);
  EXPECT_FALSE(f.updater->offer()) << "build 314 is no offer";
  EXPECT_TRUE(f.updater->looked_once());
  EXPECT_FALSE(f.updater->last_check_error());
  // An idle window draws no frames, so the updater asks for one itself, a second after the next
  // look is due: 4 hours are 14,400 seconds.
  EXPECT_EQ(f.repaints.back(), std::chrono::milliseconds(14401s));
  f.clock.advance(14399s);
  f.frame();
  EXPECT_EQ(f.checks.size(), 2u);
  f.clock.advance(1s);
  f.frame();
  EXPECT_EQ(f.checks.size(), 3u);
}

TEST(AppUpdater, AnAdminsRequestIsAnsweredNewestAskingOrWithTheUpdate) {
  {
    SCOPED_TRACE("nothing newer");
    Fixture f;
    f.look = UpdateLook{offer(300), 300, std::nullopt};
    // These two frames finish the regular look. The next would be due in 4 hours, so a second
    // check without moving the clock can only come from the request.
    f.frame();
    f.frame();
    ASSERT_TRUE(f.updater->status()->ask_to_update());
    f.frame();
    f.frame();
    EXPECT_EQ(f.checks.size(), 2u) << "the request makes the next look due at once";
    EXPECT_EQ(f.status(), UpdateStatus{UpdateStatus::Newest{}});
    EXPECT_FALSE(f.updater->asked());
  }
  {
    SCOPED_TRACE("somebody works in the app");
    Fixture f;
    // With busy set the offer is found but the download does not start by itself; the dialog asks
    // the person first. defer() then publishes a failure, so the admin gets an answer instead of
    // waiting on Asking.
    f.busy = true;
    ASSERT_TRUE(f.updater->status()->ask_to_update());
    f.frame();
    f.frame();
    EXPECT_EQ(f.status(), UpdateStatus{UpdateStatus::Asking{}});
    EXPECT_TRUE(f.updater->show_dialog());
    EXPECT_TRUE(f.downloads.empty());
    f.updater->defer();
    EXPECT_EQ(f.status(), UpdateStatus{UpdateStatus::Failed{
                              "The person at this computer chose to do it later."}});
  }
  {
    SCOPED_TRACE("disconnected: the request waits");
    Fixture f;
    // The request stays accepted as Looking while no look can start.
    f.snapshot.phase.value = SessionPhase::Reconnecting{"lost"};
    ASSERT_TRUE(f.updater->status()->ask_to_update());
    f.frame();
    f.frame();
    EXPECT_TRUE(f.checks.empty());
    EXPECT_EQ(f.status(), UpdateStatus{UpdateStatus::Looking{}});
  }
}

TEST(AppUpdater, AnUpdateDownloadsInstallsWithTheReopenArgumentsAndQuits) {
  Fixture f;
  f.hidden = true;
  // The fake returns the path without creating a file, as the faked install does not open it.
  f.downloaded = f.state.path() / "updates" / "quorvel.deb";
  ASSERT_TRUE(f.updater->status()->ask_to_update());
  f.frame(); // looks
  f.frame(); // finds a build and starts the download
  ASSERT_EQ(f.downloads.size(), 1u);
  EXPECT_EQ(f.downloads[0], f.state.path() / "updates" / "quorvel.deb");
  EXPECT_TRUE(fs::is_directory(f.state.path() / "updates"));
  EXPECT_FALSE(f.updater->status()->ask_to_update()) << "a download runs";
  f.frame(); // shows the progress, takes the file and hands it on
  ASSERT_EQ(f.installs.size(), 1u);
  EXPECT_EQ(f.installs[0], (std::vector<std::string>{"/usr/bin/quorvel", "--state-dir",
                                                     f.state.path().string(), "--hidden"}));
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Installing);
  // Takes the successful install, which posts the quit and returns the stage to Idle.
  f.frame();
  EXPECT_EQ(f.quits, 1);
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Idle);
}

TEST(AppUpdater, DownloadProgressIsAPercentageOfTheOfferNeverPastTheWhole) {
  struct Case {
    std::uint64_t size;
    std::uint64_t received;
    std::uint8_t percent;
  };
  // A size of 0 must not be divided by: any received byte then counts as 100 and none as 0. 150 of
  // 100 bytes is held at 100, and the largest 64-bit count checks that the calculation does not
  // wrap round to a small percentage.
  const Case cases[] = {
      {2'000'000, 1'000'000, 50},     {2'000'000, 0, 0}, {0, 1, 100}, {0, 0, 0}, {100, 150, 100},
      {1000, ~std::uint64_t{0}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture f;
    f.look = UpdateLook{offer(320, c.size), 320, std::nullopt};
    f.frame();
    f.frame();
    // Called directly and followed by a bare poll, because frame() would drive once more, take the
    // finished download and leave the Downloading stage before the percentage is read.
    f.updater->start_update(UpdateFrame{f.snapshot, f.own_id, false, false}, f.services);
    // The download ran; its end is not taken before the next frame.
    f.io.poll();
    ASSERT_TRUE(f.counter);
    ASSERT_EQ(f.updater->stage(), AppUpdater::Stage::Downloading);
    f.counter->set(c.received);
    EXPECT_EQ(f.updater->download_percent(), c.percent);
  }
}

// The rail's button follows the update from the offer to the installer step.
TEST(AppUpdater, TheRailsButtonOffersTheUpdateThenShowsItsProgress) {
  Fixture f;
  f.look = UpdateLook{offer(300), 300, std::nullopt};
  f.frame();
  f.frame();
  EXPECT_EQ(rail_update_text(*f.updater), std::nullopt) << "nothing newer";
  Fixture g;
  g.frame();
  g.frame();
  EXPECT_EQ(rail_update_text(*g.updater), "Update Quorvel");
  g.updater->start_update(UpdateFrame{g.snapshot, g.own_id, false, false}, g.services);
  g.io.poll();
  ASSERT_TRUE(g.counter);
  g.counter->set(1'500'000);
  EXPECT_EQ(rail_update_text(*g.updater), "Downloading\u2026 75%");
  // drive() takes the download and starts the install, whose end waits for the next drive(), so
  // the stage is still Installing.
  g.frame();
  ASSERT_EQ(g.updater->stage(), AppUpdater::Stage::Installing);
  EXPECT_EQ(rail_update_text(*g.updater), "Installing\u2026");
}

TEST(AppUpdater, AFailedStepIsShownUncutAndPublishedCleaned) {
  Fixture f;
  const std::string failure = "the download is damaged\n" + std::string(400, 'x');
  f.downloaded = base::Error(failure);
  f.frame();
  f.frame();
  f.updater->start_update(UpdateFrame{f.snapshot, f.own_id, false, false}, f.services);
  f.io.poll();
  f.frame();
  EXPECT_EQ(f.updater->dialog_error(), failure);
  EXPECT_TRUE(f.updater->show_dialog());
  // The dialog keeps all 424 characters with the line break. The published text loses the break
  // and is cut to 300: 23 characters of the sentence and 277 of the x's.
  const std::string published = std::get<UpdateStatus::Failed>(f.status().value).text;
  EXPECT_EQ(published.size(), 300u);
  EXPECT_EQ(published.find('\n'), std::string::npos);
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Idle);
}

TEST(AppUpdater, TheUpgradeAnswersFollowTheOwnEndpointIdAndTheAdmins) {
  Fixture f;
  proto::Device admin;
  admin.id = id_of(1);
  admin.user = "ann@example.com";
  admin.role = proto::MemberRole::Admin;
  // The three copies differ from the admin in one respect each besides the id: the role, the
  // expired status, or having no user. Any one of them keeps a device out of the admin set.
  proto::Device member = admin;
  member.id = id_of(2);
  member.role = proto::MemberRole::Member;
  proto::Device expired = admin;
  expired.id = id_of(3);
  expired.status = proto::DeviceStatus::Expired;
  proto::Device machine = admin;
  machine.id = id_of(4);
  machine.user.reset();
  f.snapshot.devices = SharedList<proto::Device>({admin, member, expired, machine});
  f.frame();
  // A second frame with the same id must not start the answers again. A changed id does, and a
  // lost id starts nothing.
  f.frame();
  EXPECT_EQ(f.served.size(), 1u);
  EXPECT_TRUE(f.updater->admins()->contains(admin.id));
  EXPECT_FALSE(f.updater->admins()->contains(member.id));
  EXPECT_FALSE(f.updater->admins()->contains(expired.id));
  EXPECT_FALSE(f.updater->admins()->contains(machine.id));
  const crypto::EndpointId other = id_of(9);
  f.own_id = other;
  f.frame();
  ASSERT_EQ(f.served.size(), 2u);
  EXPECT_EQ(f.served[1], other);
  f.own_id.reset();
  f.frame();
  EXPECT_EQ(f.served.size(), 2u);
}

} // namespace
} // namespace quorvel::desktop::app_updater_test
