#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <imgui_internal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop::update_dialog_test {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessUi;

TEST(UpdateDialog, OfferSizesReadAsPeopleWriteThem) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {14'604, "14.6 KB"},
      {2'000'000, "2.0 MB"},
      {999'999'999, "1000.0 MB"},
      {3'500'000'000, "3.5 GB"},
      {7'000'000'000'000'000, "7000.0 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer_size_text(c.bytes), c.text);
  }
}

TEST(UpdateDialog, UpdateAllReachesAnsweringUpdatableDevicesThatAreFree) {
  const auto row = [](std::uint8_t n, std::optional<UpdateStatus> status, bool answered,
                      bool can_update) {
    crypto::EndpointId::Array bytes{};
    bytes[0] = n;
    return UpdateTargetRow{crypto::EndpointId(bytes), std::move(status), answered, can_update};
  };
  const std::vector<UpdateTargetRow> rows{
      row(1, UpdateStatus{UpdateStatus::Failed{"x"}}, true, true),
      row(2, UpdateStatus{UpdateStatus::Asking{}}, true, true),
      row(3, UpdateStatus{UpdateStatus::Ready{}}, false, true),
      row(4, UpdateStatus{UpdateStatus::Newest{}}, true, false),
      row(5, std::nullopt, true, true),
      row(6, UpdateStatus{UpdateStatus::Downloading{3}}, true, true),
      row(7, UpdateStatus{UpdateStatus::Newest{}}, true, true),
      row(8, UpdateStatus{UpdateStatus::Ready{}}, true, true),
  };
  const std::vector<UpdateTargetRow> expected{rows[0], rows[6], rows[7]};
  EXPECT_EQ(update_all_targets(rows), expected);
}

proto::SignedRelease offer() {
  proto::SignedRelease release;
  release.release.version = "0.6.0";
  release.release.build = 320;
  release.release.size = 2'000'000;
  return release;
}

// An installed, connected app whose update client answers at once when the io context runs.
struct Fixture {
  base::testing::TempFolder state;
  base::ManualClock clock;
  boost::asio::io_context io;
  SessionState snapshot;
  std::optional<crypto::EndpointId> own_id = crypto::EndpointId{};
  base::Result<fs::path> downloaded = fs::path("/tmp/installer");
  int downloads = 0;
  bool modal_open = true;
  UpdaterServices services;
  UpdateDialogServices dialog;
  std::optional<AppUpdater> updater;

  Fixture() {
    snapshot.phase.value = SessionPhase::Connected{};
    updater.emplace(clock, state.path(), std::nullopt, fs::path("/usr/bin/quorvel"),
                    std::vector<fs::path>{"/usr/bin"});
    services.runner = ActionRunner{io.get_executor(), {}};
    services.repaint_after = [](std::chrono::milliseconds) {
    };
    services.post_quit = [] {
    };
    services.client.check =
        [](crypto::EndpointId,
           InstallerIdentity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
      co_return UpdateLook{offer(), 320, std::nullopt};
    };
    services.client.download = [this](std::shared_ptr<ReceivedBytes> received, crypto::EndpointId,
                                      proto::SignedRelease,
                                      fs::path) -> boost::asio::awaitable<base::Result<fs::path>> {
      ++downloads;
      received->set(500'000);
      co_return downloaded;
    };
    services.client.install =
        [](fs::path, proto::SignedRelease, std::vector<std::string>,
           std::shared_ptr<AppUpdateStatus>) -> boost::asio::awaitable<base::Result<void>> {
      co_return base::ok();
    };
    dialog.modal = [this](const kit::ModalRequest& request, const std::function<void()>& content) {
      EXPECT_EQ(request.id, "update");
      EXPECT_EQ(request.width, 420.0f);
      content();
      return modal_open;
    };
    dialog.start_update = [this] {
      updater->start_update(frame_input(), services);
    };
  }
  // The tasks started so far run to their end.
  void run() {
    io.restart();
    io.poll();
  }
  UpdateFrame frame_input() { return UpdateFrame{snapshot, own_id, false, false}; }
  std::function<void()> page(std::optional<std::string> busy = std::nullopt) {
    return [this, busy] {
      updater->drive(frame_input(), services);
      show_update_dialog(*updater, busy, dialog);
      draw_update_panel(*updater, snapshot);
    };
  }
  void press(HeadlessUi& ui, const std::string& label) {
    ui.frame(page());
    auto button = ui.find_text(label);
    ASSERT_TRUE(button) << label;
    ui.click({button->min.x + 2, button->min.y + 2}, page());
  }
  // Finds the offer and opens the dialog as "Check now" does.
  void find_offer(HeadlessUi& ui) {
    updater->check_now();
    ui.frame(page());
    run();
    ui.frame(page());
    ASSERT_TRUE(updater->offer());
    ASSERT_TRUE(updater->show_dialog());
  }
};

TEST(UpdateDialog, AnOfferFoundOnRequestOpensTheDialogAndThePanelOffersIt) {
  Fixture f;
  EXPECT_EQ(f.updater->reopen_args(), std::vector<std::string>{"/usr/bin/quorvel"})
      << "without --state-dir the app opens again with its program alone";
  HeadlessUi ui({900, 700});
  f.find_offer(ui);
  ui.frame(f.page(std::string("Your shell on desk would stop.")));
  EXPECT_TRUE(ui.find_text("Update now"));
  EXPECT_TRUE(ui.find_text("Later"));
  EXPECT_TRUE(ui.find_text("Version 0.6.0 (build 320)"));
  auto busy = ui.find_text("Your shell on desk would stop.");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->colour, kit::AMBER);
  auto available = ui.find_text("Version 0.6.0 (build 320) is available.");
  ASSERT_TRUE(available);
  EXPECT_EQ(available->colour, kit::ACCENT);
  f.press(ui, "Later");
  ui.frame(f.page());
  EXPECT_FALSE(f.updater->show_dialog());
  EXPECT_FALSE(ui.find_text("Update now"));
  f.press(ui, "Update Quorvel");
  EXPECT_TRUE(f.updater->show_dialog());
}

TEST(UpdateDialog, AFailedDownloadOpensTheDialogAndTryAgainStartsItAgain) {
  Fixture f;
  HeadlessUi ui({900, 700});
  f.find_offer(ui);
  f.downloaded = base::Error("the connection stalled");
  f.press(ui, "Update now");
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Downloading);
  f.run();
  ASSERT_EQ(f.downloads, 1);
  ui.frame(f.page());
  ui.frame(f.page());
  auto notice = ui.find_text("The update was not installed: the connection stalled");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->colour, kit::RED);
  f.press(ui, "Try again");
  EXPECT_EQ(f.downloads, 1) << "the io context has not run";
  EXPECT_FALSE(f.updater->dialog_error());
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Downloading);
  ui.frame(f.page());
  EXPECT_TRUE(ui.find_text("Hide"));
  EXPECT_FALSE(ui.find_text("The update was not installed: the connection stalled"));
}

TEST(UpdateDialog, ClosingTheDialogWhileDownloadingOnlyHidesIt) {
  Fixture f;
  HeadlessUi ui({900, 700});
  f.find_offer(ui);
  f.press(ui, "Update now");
  f.modal_open = false;
  ui.frame(f.page());
  EXPECT_FALSE(f.updater->show_dialog());
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Downloading);
  // The panel shows the percentage of the running download.
  f.updater->set_show_dialog(false);
  ui.frame(f.page());
  EXPECT_TRUE(ui.find_text("Downloading\u2026 0%"));
}

TEST(UpdateDialog, TheDialogGoesWhenItsOfferWentAndThePanelWaitsForTheConnection) {
  Fixture f;
  HeadlessUi ui({900, 700});
  f.updater->set_show_dialog(true);
  ui.frame(f.page());
  EXPECT_FALSE(f.updater->show_dialog()) << "no offer kept";
  f.run();
  f.snapshot.phase.value = SessionPhase::Reconnecting{"lost"};
  ui.frame(f.page());
  ui.frame(f.page());
  EXPECT_TRUE(ui.find_text("Version 0.6.0 (build 320) is available."));

  Fixture newest;
  newest.services.client.check =
      [](crypto::EndpointId,
         InstallerIdentity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
    co_return UpdateLook{};
  };
  ui.frame(newest.page());
  newest.run();
  ui.frame(newest.page());
  EXPECT_TRUE(ui.find_text("This is the newest version."));
  newest.snapshot.phase.value = SessionPhase::Reconnecting{"lost"};
  ui.frame(newest.page());
  EXPECT_TRUE(
      ui.find_text("Quorvel looks for new versions while it is connected to your network."));
  EXPECT_FALSE(ui.find_text("This is the newest version."));
  auto check = ui.find_text("Check now");
  ASSERT_TRUE(check);
  ui.click({check->min.x + 2, check->min.y + 2}, newest.page());
  ui.frame(newest.page());
  EXPECT_EQ(newest.updater->looking(), false) << "a disabled button starts nothing";
}

TEST(UpdateDialog, ACopyOutsideTheInstallFoldersShowsOnlyWhy) {
  Fixture f;
  f.updater.emplace(f.clock, f.state.path(), std::nullopt, fs::path("/home/ann/quorvel"),
                    std::vector<fs::path>{"/usr/bin"});
  HeadlessUi ui;
  ui.frame(f.page());
  EXPECT_TRUE(
      ui.find_text("This copy did not come from a Quorvel installer, so it cannot update itself."));
  EXPECT_FALSE(ui.find_text("Check now"));
}

} // namespace
} // namespace quorvel::desktop::update_dialog_test
