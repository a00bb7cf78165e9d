/*
 * Draws the update dialogs, the panel and the device rows in a headless ImGui window, then checks
 * the painted texts, colours and positions and what clicks change. Tests with Fixture use a real
 * AppUpdater with a faked client: page() drives the updater and draws the dialog and the panel,
 * while tasks advance only in run(), so a test can stop between the start and the end of a
 * download. The other tests hand plain structs to the draw functions and read the flags these set.
 * Texts are looked up in the last painted frame, so a frame has to come before a lookup or click.
 */
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop::update_dialog_test {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessUi;

TEST(UpdateDialog, UpdateAllReachesAnsweringUpdatableDevicesThatAreFree) {
  const auto row = [](std::uint8_t n, std::optional<UpdateStatus> status, bool answered,
                      bool can_update) {
    crypto::EndpointId::Array bytes{};
    bytes[0] = n;
    return UpdateTargetRow{crypto::EndpointId(bytes), std::move(status), answered, can_update};
  };
  // Rows 1, 7 and 8 qualify and keep their order: a failed, a newest and a ready status all mean
  // that no update is under way. Rows 2 and 6 are in the middle of one, row 3 did not answer, row
  // 4 cannot update and row 5 has no status.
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

// Build 320 is newer than the running 314, and the version, build and size reappear in the texts
// the tests expect.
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
  // What the modal frame returns; false acts as the person closing the dialog.
  bool modal_open = true;
  UpdaterServices services;
  UpdateDialogServices dialog;
  std::optional<AppUpdater> updater;

  Fixture() {
    snapshot.phase.value = SessionPhase::Connected{};
    // No --state-dir is given here, so the updater's arguments for opening again are the program
    // alone.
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
      // Progress moves only once run() lets this coroutine go on; until then a started download
      // stands at 0%.
      received->set(500'000);
      co_return downloaded;
    };
    services.client.install =
        [](fs::path, proto::SignedRelease, std::vector<std::string>,
           std::shared_ptr<AppUpdateStatus>) -> boost::asio::awaitable<base::Result<void>> {
      co_return base::ok();
    };
    // The content is drawn in place even when modal_open is false, so the buttons exist in the
    // frame that closes the dialog.
    dialog.modal = [this](const kit::ModalRequest& request, const std::function<void()>& content) {
      EXPECT_EQ(request.id, "update");
      EXPECT_EQ(request.width, 420.0f);
      content();
      return modal_open;
    };
    // Reaches the updater through the fixture, so it also works after a test has put another
    // updater in its place.
    dialog.start_update = [this] {
      updater->start_update(frame_input(), services);
    };
  }
  // The tasks started so far run to their end.
  void run() {
    // poll() leaves the io context stopped once no work remains, and a stopped context runs
    // nothing until it is restarted. Without this line the second run() of a test would do
    // nothing.
    io.restart();
    io.poll();
  }
  UpdateFrame frame_input() { return UpdateFrame{snapshot, own_id, false, false}; }
  std::function<void()> page(std::optional<std::string> busy = std::nullopt) {
    // busy is captured by value because the returned function is called after page() has returned.
    return [this, busy] {
      // Driving comes first, so what the last run() finished is already in the dialog and the
      // panel drawn below.
      updater->drive(frame_input(), services);
      show_update_dialog(*updater, busy, dialog);
      draw_update_panel(*updater, snapshot);
    };
  }
  // The frame before the lookup paints the button where the click will find it. The click lands
  // two pixels inside the label's corner. A failed ASSERT here ends only this helper, and the
  // calling test goes on with its next line.
  void press(HeadlessUi& ui, const std::string& label) {
    ui.frame(page());
    auto button = ui.find_text(label);
    ASSERT_TRUE(button) << label;
    ui.click({button->min.x + 2, button->min.y + 2}, page());
  }
  // Finds the offer and opens the dialog as "Check now" does.
  void find_offer(HeadlessUi& ui) {
    // check_now() makes the look due and asks for the dialog. The first frame starts the look,
    // run() finishes it, and the second frame takes the offer.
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
  // The warning belongs to this frame alone; press() draws with page() and no busy text.
  ui.frame(f.page(std::string("Your shell on desk would stop.")));
  EXPECT_TRUE(ui.find_text("Update now"));
  EXPECT_TRUE(ui.find_text("Later"));
  EXPECT_TRUE(ui.find_text("Version 0.6.0 (build 320) is ready. You have 0.5.0-beta (build 314)."));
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
  // After "Later" the offer is still kept, and the panel's button opens the dialog again.
  f.press(ui, "Update Quorvel");
  EXPECT_TRUE(f.updater->show_dialog());
}

TEST(UpdateDialog, AFailedDownloadOpensTheDialogAndTryAgainStartsItAgain) {
  Fixture f;
  HeadlessUi ui({900, 700});
  f.find_offer(ui);
  // Set after the offer was found and before the download runs, so only the download fails.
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
  // Starting again clears the old error at once, before the new download has run; otherwise the
  // dialog would show a failure beside the running update.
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
  // The modal now reports that it was closed. During a download this hides the dialog and leaves
  // the stage alone.
  f.modal_open = false;
  ui.frame(f.page());
  EXPECT_FALSE(f.updater->show_dialog());
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Downloading);
  // The panel shows the percentage of the running download.
  f.updater->set_show_dialog(false);
  ui.frame(f.page());
  // run() has not been called since the button was pressed, so the fake has not counted any bytes
  // yet.
  EXPECT_TRUE(ui.find_text("Downloading\u2026 0%"));
}

TEST(UpdateDialog, TheDialogGoesWhenItsOfferWentAndThePanelWaitsForTheConnection) {
  Fixture f;
  HeadlessUi ui({900, 700});
  f.updater->set_show_dialog(true);
  ui.frame(f.page());
  // The frame finds the dialog asked for without an offer and takes the wish back. The same frame
  // starts the first look, which run() below finishes.
  EXPECT_FALSE(f.updater->show_dialog()) << "no offer kept";
  f.run();
  f.snapshot.phase.value = SessionPhase::Reconnecting{"lost"};
  ui.frame(f.page());
  ui.frame(f.page());
  // An offer that was found stays on the panel after the connection is lost.
  EXPECT_TRUE(ui.find_text("Version 0.6.0 (build 320) is available."));

  Fixture newest;
  // Replaced before the first frame, so the very first look already finds no offer.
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
  // Without a connection the panel no longer claims that the version is the newest, since it
  // cannot look.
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
  // Builds the updater again with a program outside the one install folder; the rest of the
  // fixture stays as it was.
  f.updater.emplace(f.clock, f.state.path(), std::nullopt, fs::path("/home/ann/quorvel"),
                    std::vector<fs::path>{"/usr/bin"});
  HeadlessUi ui;
  ui.frame(f.page());
  EXPECT_TRUE(
      ui.find_text("This copy did not come from a Quorvel installer, so it cannot update itself."));
  EXPECT_FALSE(ui.find_text("Check now"));
}

// Keeps the order in which the texts were painted, which one test below compares as a whole list.
std::vector<std::string> painted(const HeadlessUi& ui) {
  std::vector<std::string> texts;
  for (const auto& text : ui.texts()) {
    texts.push_back(text.text);
  }
  return texts;
}

// Compares whole texts, so a sentence inside a longer one is not found: "Update" does not match
// "Update now".
bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::ranges::find(texts, text) != texts.end();
}

// Clicks the text's middle with `page` as the frame.
void click_text(HeadlessUi& ui, const std::string& text, const std::function<void()>& page) {
  ASSERT_TRUE(ui.click_text(text, page)) << text;
}

const std::string READY = "Version 0.6.0 (build 320) is ready. You have 0.5.0-beta (build 314).";
// The size is in decimal megabytes: 2,000,000 bytes are 2.0 MB, where units of 1,048,576 bytes
// would give 1.9.
const std::string DOWNLOADS =
    "Quorvel downloads it (2.0 MB), installs it and opens again. Your system may ask for an "
    "administrator the first time.";

// A modal frame's request, kept past the frame.
struct SeenRequest {
  std::string id;
  std::string title;
  float width = 0.0f;
};

// A modal frame that keeps each dialog's request in `requests` and draws its content in place.
kit::ModalFrame recording_modal(std::vector<SeenRequest>& requests) {
  // The returned function refers to the caller's vector, which must therefore live as long as the
  // function. Returning true keeps the dialog open.
  return [&requests](const kit::ModalRequest& request, const std::function<void()>& content) {
    requests.push_back({std::string(request.id), std::string(request.title), request.width});
    content();
    return true;
  };
}

// Sets the release alone. Without an error, a status or an admin's request this is the plain
// offer.
UpdatePrompt sample_prompt() {
  return UpdatePrompt{.release = offer().release};
}

TEST(UpdatePrompt, EachFormOffersItsButtonsAndItsTexts) {
  struct Case {
    const char* form;
    UpdatePrompt prompt;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  UpdatePrompt failed = sample_prompt();
  failed.error = "the connection stalled";
  UpdatePrompt asked = sample_prompt();
  asked.asked = true;
  // The error is set on purpose although an update runs: a status decides the form, so the
  // failure, the offer and their buttons must all be absent.
  UpdatePrompt running = sample_prompt();
  running.status = "Downloading\u2026 42%";
  running.error = "the connection stalled";
  // Texts that other devices and failures bring are shown as they are, never read as formats.
  UpdatePrompt foreign = sample_prompt();
  foreign.error = "100% {} %s {:>9} failed";
  foreign.note = "%n %s {0}";
  const Case cases[] = {
      {"offer",
       sample_prompt(),
       {READY, "What's new", DOWNLOADS, "Update now", "Later"},
       {"Try again", "Hide", "An admin of your network asks this computer to update Quorvel."}},
      {"failed",
       failed,
       {"The update was not installed: the connection stalled", READY, "Try again", "Later"},
       {"Update now"}},
      {"asked by an admin",
       asked,
       {"An admin of your network asks this computer to update Quorvel.", READY, "Update now"},
       {}},
      {"running",
       running,
       {"Downloading\u2026 42%",
        "Quorvel closes and opens again by itself. This takes a minute or less.", "Hide"},
       {"Update now", "Try again", "Later", "What's new", READY,
        "The update was not installed: the connection stalled"}},
      {"foreign texts",
       foreign,
       {"The update was not installed: 100% {} %s {:>9} failed", "%n %s {0}"},
       {}},
  };
  HeadlessUi ui({1400, 700});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // Drawing writes the prompt's flags, so it gets a copy and the table stays constant.
    UpdatePrompt prompt = c.prompt;
    ui.frame([&] { draw_update_prompt_body(prompt); });
    const std::vector<std::string> texts = painted(ui);
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(has(texts, text)) << text;
    }
    for (const std::string& text : c.absent) {
      EXPECT_FALSE(has(texts, text)) << text;
    }
  }
}

TEST(UpdatePrompt, TheErrorBoxStandsAboveTheOfferAndTheNoteIsAWarning) {
  UpdatePrompt prompt = sample_prompt();
  prompt.error = "the connection stalled";
  prompt.note = "Quitting now would end your shell on desk.";
  HeadlessUi ui({1400, 700});
  ui.frame([&] { draw_update_prompt_body(prompt); });
  const auto error = ui.find_text("The update was not installed: the connection stalled");
  const auto ready = ui.find_text(READY);
  // The box has no text of its own and is found by its fill colour. Its top lies above the error
  // and its bottom below it, yet still above the offer's line.
  const auto box = ui.bounds_of(kit::shade(kit::RED, kit::TINT));
  ASSERT_TRUE(error && ready && box);
  EXPECT_EQ(error->colour, kit::RED);
  EXPECT_LT(box->min.y, error->min.y);
  EXPECT_GT(box->max.y, error->max.y);
  EXPECT_LT(box->max.y, ready->min.y);
  EXPECT_EQ(ui.find_text(DOWNLOADS)->colour, kit::MUTED);
  EXPECT_EQ(ui.find_text("Quitting now would end your shell on desk.")->colour,
            kit::Colour(kit::opaque(240, 191, 108)));
  EXPECT_EQ(ui.find_text("What's new")->colour, kit::ACCENT);
}

// The flags follow two rules. start and later are written anew in each frame and hold only for the
// frame of the click; whats_new is only ever raised here, so whoever opens the notes has to clear
// it.
TEST(UpdatePrompt, ButtonsSetTheirFlagsAndTheLinkRaisesWhatsNew) {
  HeadlessUi ui({1400, 700});
  UpdatePrompt prompt = sample_prompt();
  const auto page = [&] {
    draw_update_prompt_body(prompt);
  };
  click_text(ui, "Update now", page);
  EXPECT_TRUE(prompt.start);
  EXPECT_FALSE(prompt.later);
  ui.frame(page);
  EXPECT_FALSE(prompt.start) << "set afresh each frame";
  click_text(ui, "Later", page);
  EXPECT_TRUE(prompt.later);
  EXPECT_FALSE(prompt.start);
  EXPECT_FALSE(prompt.whats_new);
  click_text(ui, "What's new", page);
  EXPECT_TRUE(prompt.whats_new);
  ui.frame(page);
  EXPECT_TRUE(prompt.whats_new) << "raised: it stays until the opener takes it";

  // A status leaves "Hide" as the button, and it sets the same flag as "Later". The caller has to
  // tell hiding from putting off by whether an update runs.
  prompt.status = "Installing\u2026";
  prompt.later = false;
  click_text(ui, "Hide", page);
  EXPECT_TRUE(prompt.later);
  EXPECT_FALSE(prompt.start);
}

TEST(UpdatePrompt, TheLinkReachesTheAppWithoutEndingThePrompt) {
  Fixture f;
  int opened = 0;
  f.dialog.open_whats_new = [&] {
    ++opened;
  };
  HeadlessUi ui({1400, 700});
  f.find_offer(ui);
  click_text(ui, "What's new", f.page());
  // The dialog passes the click on exactly once and neither hides itself nor starts a download.
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(f.updater->show_dialog());
  EXPECT_EQ(f.updater->stage(), AppUpdater::Stage::Idle);
}

TEST(UpdateInstalled, ItsTwoTextsTheNoteAndItsButtons) {
  struct Case {
    std::optional<std::string> note;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {std::nullopt,
       {"A new version of Quorvel is installed on this computer.",
        "Quorvel closes and opens again. It does this by itself once nothing is open in it.",
        "Open it now", "Later"}},
      {"Your shell on desk would stop.",
       {"A new version of Quorvel is installed on this computer.",
        "Quorvel closes and opens again. It does this by itself once nothing is open in it.",
        "Your shell on desk would stop.", "Open it now", "Later"}},
  };
  HeadlessUi ui({1400, 700});
  for (const Case& c : cases) {
    UpdateInstalled installed{.note = c.note};
    ui.frame([&] { draw_update_installed_body(installed); });
    // Compares the complete list, so an additional text fails as well as a missing one. The note
    // must stand between the explanation and the buttons, and without a note nothing may take its
    // place.
    EXPECT_EQ(painted(ui), c.texts);
    EXPECT_NE(ui.find_text(c.texts[0])->colour, kit::MUTED);
    EXPECT_EQ(ui.find_text(c.texts[1])->colour, kit::MUTED);
    if (c.note) {
      EXPECT_EQ(ui.find_text(*c.note)->colour, kit::AMBER);
    }
  }

  UpdateInstalled installed;
  std::vector<SeenRequest> requests;
  const kit::ModalFrame modal = recording_modal(requests);
  const auto page = [&] {
    show_update_installed_dialog(installed, modal);
  };
  click_text(ui, "Open it now", page);
  EXPECT_TRUE(installed.open_now);
  EXPECT_FALSE(installed.later);
  // This click also clears open_now from the one before, since both flags are written anew as the
  // dialog is drawn.
  click_text(ui, "Later", page);
  EXPECT_FALSE(installed.open_now);
  EXPECT_TRUE(installed.later);
  ASSERT_FALSE(requests.empty());
  // The id is the one the update dialog uses too; only the title differs.
  EXPECT_EQ(requests.back().id, "update");
  EXPECT_EQ(requests.back().title, "Open the new version");
  EXPECT_EQ(requests.back().width, 420.0f);
}

TEST(UpdateDevices, TheTitleCountsTheDevices) {
  // One alone takes the singular, and zero reads as a plural.
  EXPECT_EQ(update_devices_title(0), "Update 0 devices?");
  EXPECT_EQ(update_devices_title(1), "Update 1 device?");
  EXPECT_EQ(update_devices_title(12), "Update 12 devices?");
}

TEST(UpdateDevices, WhileTheRequestRunsUpdateIsGreyedAndTheSpinnerFollows) {
  HeadlessUi ui({900, 600});
  UpdateDevicesDialog dialog{.count = 3};
  bool running = false;
  std::vector<SeenRequest> requests;
  const kit::ModalFrame modal = recording_modal(requests);
  // Reads running by reference, so changing the variable switches the same page between its two
  // states.
  const auto page = [&] {
    show_update_devices_dialog(dialog, running, modal);
  };
  click_text(ui, "Update", page);
  EXPECT_TRUE(dialog.confirm);
  EXPECT_FALSE(dialog.cancel);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().id, "update-devices");
  EXPECT_EQ(requests.back().title, "Update 3 devices?");
  EXPECT_EQ(requests.back().width, 440.0f);
  // What the update does, top to bottom, over the row.
  const auto signed_only = ui.find_text("Each one gets the newest Quorvel from your own server "
                                        "and installs it only when Quorvel signed it.");
  const auto unreachable = ui.find_text(
      "Machines are unreachable for about a minute, and open terminals on them end. Where "
      "somebody works in the app, the app asks them first.");
  const auto update = ui.find_text("Update");
  ASSERT_TRUE(signed_only && unreachable && update);
  EXPECT_LT(signed_only->max.y, unreachable->min.y);
  EXPECT_LT(unreachable->max.y, update->min.y);

  running = true;
  click_text(ui, "Update", page);
  EXPECT_FALSE(dialog.confirm) << "a greyed button takes no click";
  const auto cancel = ui.find_text("Cancel");
  // The spinner is looked up by colour. That works only because the greyed "Update" has lost its
  // accent colour; otherwise the bounds would take in the button too.
  const auto spinner = ui.bounds_of(kit::ACCENT);
  ASSERT_TRUE(cancel && spinner) << "the spinner is the only accent while running";
  EXPECT_GT(spinner->min.x, cancel->max.x);
  // Cancel still takes clicks while the request runs.
  click_text(ui, "Cancel", page);
  EXPECT_TRUE(dialog.cancel);
  EXPECT_FALSE(dialog.confirm);
}

TEST(WhatsNew, TheNoticeBoxOnlyForABuildWithoutNotes) {
  HeadlessUi ui({1400, 800});
  const std::string notice =
      "Release notes for build 321 are not published yet; showing notes up to this build.";
  std::vector<SeenRequest> requests;
  const kit::ModalFrame modal = recording_modal(requests);
  WhatsNewWindow window{.available_height = 300};
  const auto page = [&] {
    show_whats_new_window(window, modal, [] { ImGui::TextUnformatted("Ports open from the app"); });
  };
  // No unpublished build is set yet, so neither the sentence nor its box may appear, while the
  // notes are drawn by the function the page passes in.
  ui.frame(page);
  EXPECT_FALSE(ui.find_text(notice));
  EXPECT_FALSE(ui.bounds_of(kit::Colour{21, 23, 25, 36}));
  EXPECT_TRUE(ui.find_text("Ports open from the app"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().id, "whats-new-window");
  EXPECT_EQ(requests.back().title, "What's new");
  EXPECT_EQ(requests.back().width, 760.0f);

  window.unpublished_build = 321;
  ui.frame(page);
  const auto shown = ui.find_text(notice);
  const auto box = ui.bounds_of(kit::Colour{21, 23, 25, 36});
  ASSERT_TRUE(shown && box);
  EXPECT_EQ(shown->colour, kit::MUTED);
  // The text starts 12 pixels inside the box, give or take one.
  EXPECT_NEAR(shown->min.x - box->min.x, 12, 1);
  const auto notes = ui.find_text("Ports open from the app");
  const auto close = ui.find_text("Close");
  ASSERT_TRUE(notes && close);
  EXPECT_LT(box->max.y, notes->min.y);
  // The single line of notes is at the top of an area 300 high, so "Close" has to start well below
  // it. The 30 taken off allows for the height of that line and the spacing, which leaves a gap of
  // at least 270.
  EXPECT_GT(close->min.y, notes->max.y + 300 - 30) << "the notes' area is as high as asked";
  EXPECT_FALSE(window.close);
  click_text(ui, "Close", page);
  EXPECT_TRUE(window.close);
}

TEST(AppUpdateButton, NothingWithoutATextAndAClickRaisesThePrompt) {
  HeadlessUi ui;
  std::optional<std::string> text;
  bool open_prompt = false;
  const auto page = [&] {
    draw_app_update_button(text, open_prompt);
  };
  ui.frame(page);
  // An empty optional draws nothing at all, not even an empty button.
  EXPECT_TRUE(ui.texts().empty());
  EXPECT_FALSE(ui.bounds_of(kit::ACCENT));
  text = "Downloading\u2026 42%";
  click_text(ui, "Downloading\u2026 42%", page);
  // Drawing only raises this flag and does not lower it, so the owner clears it after opening the
  // prompt.
  EXPECT_TRUE(open_prompt);
  ui.frame(page);
  EXPECT_TRUE(open_prompt) << "raised: a frame without a click leaves it set";
}

// The number gives both the id and the name: 1 becomes "desk-1".
DeviceUpdateEntry device(std::uint8_t n, bool online, bool can_update, std::uint8_t state) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return DeviceUpdateEntry{crypto::EndpointId(bytes),
                           "desk-" + std::to_string(n),
                           "Machine",
                           "linux",
                           online,
                           can_update,
                           state};
}

TEST(UpdateRow, UpdateIsOfferedOnlyOnlineWithANewerVersionAndNoUpdateUnderWay) {
  struct Case {
    bool online;
    bool can_update;
    std::uint8_t state;
    bool offered;
  };
  // Online and updatable, a device gets the button in states 0, 6, 7, 8 and 254 but not in 1 to 5
  // or 255. State 7 is also tried offline and without a newer version: either one removes the
  // button from a state that otherwise allows it.
  const Case cases[] = {
      {true, true, 0, true},   {true, true, 6, true},    {true, true, 7, true},
      {true, true, 8, true},   {true, true, 254, true},  {true, true, 1, false},
      {true, true, 2, false},  {true, true, 3, false},   {true, true, 4, false},
      {true, true, 5, false},  {true, true, 255, false}, {false, true, 7, false},
      {false, true, 0, false}, {true, false, 7, false},  {false, true, 255, false},
  };
  HeadlessUi ui({900, 300});
  for (const Case& c : cases) {
    // The state is turned into an int because a stream prints an 8-bit number as a character.
    SCOPED_TRACE(::testing::Message() << "online " << c.online << ", can update " << c.can_update
                                      << ", state " << int(c.state));
    const DeviceUpdateEntry entry = device(1, c.online, c.can_update, c.state);
    std::optional<DeviceUpdateEntry> pending;
    ui.frame([&] { draw_update_row(entry, "Ready", kit::GREEN, pending); });
    EXPECT_EQ(ui.find_text("Update").has_value(), c.offered);
    // The pill and the name are drawn whether or not the button is.
    EXPECT_TRUE(ui.find_text("Ready"));
    EXPECT_TRUE(ui.find_text("desk-1"));
  }
}

TEST(UpdateRow, TheButtonAtTheRightEdgeThePillBesideItAndTheLastClickWins) {
  HeadlessUi ui({900, 300});
  const DeviceUpdateEntry first = device(1, true, true, 0);
  const DeviceUpdateEntry second = device(2, true, true, 7);
  // Both rows write to this one request, so it holds a single device at a time.
  std::optional<DeviceUpdateEntry> pending;
  const auto page = [&] {
    draw_update_row(first, "Ready", kit::GREEN, pending);
    draw_update_row(second, "Did not work", kit::RED, pending);
  };
  ui.frame(page);
  const auto buttons = ui.find_texts("Update");
  ASSERT_EQ(buttons.size(), 2u);
  const auto pill = ui.find_text("Ready");
  const auto name = ui.find_text("desk-1");
  ASSERT_TRUE(pill && name);
  EXPECT_LT(pill->max.x, buttons[0].min.x);
  // The layout's right edge: the display less the window's padding.
  EXPECT_NEAR(buttons[0].max.x + 13, 900 - ImGui::GetStyle().WindowPadding.x, 2);
  EXPECT_NEAR((pill->min.y + pill->max.y) / 2, (buttons[0].min.y + buttons[0].max.y) / 2, 1.5);
  // The name has to end before 640, which leaves the last 260 pixels to the pill and the button.
  EXPECT_LT(name->max.x, 900 - 260);
  EXPECT_GT(buttons[1].min.y, buttons[0].max.y);

  // The click goes to the middle of the first label, using positions from the frame above; they
  // still hold because the page draws the same rows again.
  ui.click({(buttons[0].min.x + buttons[0].max.x) / 2, (buttons[0].min.y + buttons[0].max.y) / 2},
           page);
  EXPECT_EQ(pending, first);
  ui.click({(buttons[1].min.x + buttons[1].max.x) / 2, (buttons[1].min.y + buttons[1].max.y) / 2},
           page);
  EXPECT_EQ(pending, second) << "the second click replaces the first request";
}

} // namespace
} // namespace quorvel::desktop::update_dialog_test
