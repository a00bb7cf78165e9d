/*
 * Tests the updates page at three levels. Plain functions turn device rows into labels, key lists
 * and progress figures. The request cycle plans what to ask in one call and takes finished
 * outcomes into the page in another, with UpdatesPage holding all that passes between them. The
 * drawn page is clicked through a headless UI, where a click leaves a request in the page or in
 * the returned UpdatesAsked. Time points are passed in by the tests, so intervals are checked
 * without waiting. The last tests cover the What's new window, whose selection lives outside the
 * page, and the notice about an older service.
 */
#include "quorvel/desktop/updates_page/updates_page.h"

#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/updates/service_version_notice.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;
using Status = proto::UpdateStatus;
using namespace std::chrono_literals;

// Makes a row at build 310 with 312 as the newest. The key is the name with "-key" added, so "a"
// is found as "a-key" in the pending sets, batches and expectations below.
mesh::DeviceUpdateRow update_row(std::string name, std::optional<Status> status,
                                 bool can_update = false, bool online = true) {
  mesh::DeviceUpdateRow made;
  // The key has to be built first, because the next line moves name away.
  made.key = name + "-key";
  made.name = std::move(name);
  made.version = "0.5.0-beta (build 310)";
  made.newest = "0.5.0-beta (build 312)";
  made.status = std::move(status);
  made.can_update = can_update;
  made.online = online;
  return made;
}

TEST(UpdateRowLook, EachStateHasItsLabelColourAndExplanation) {
  mesh::DeviceUpdateRow nothing_newer = update_row("c", Status{Status::Newest{}});
  // Without a newest version to hold against, even the status Newest must not read "Up to date".
  nothing_newer.newest.reset();
  // This row and the next differ only in name and error, yet they get different explanations: the
  // first turns into advice about an old Quorvel, the second shows its own error.
  mesh::DeviceUpdateRow old_agent = update_row("i", std::nullopt, false, true);
  old_agent.error = "it does not answer: connection refused";
  mesh::DeviceUpdateRow silent = update_row("j", std::nullopt, false, true);
  silent.error = "the connection timed out";
  struct Case {
    mesh::DeviceUpdateRow row;
    bool pending;
    UpdateRowLook look;
  };
  // Reasons come in as lower-case fragments and are shown as sentences: "the download broke off"
  // becomes "The download broke off." Row l has no status but is pending, so its silence reads as
  // a restart and not as a device that fails to answer. The offline rows m and n differ in
  // can_update, and only m is told that it can be updated later.
  const std::vector<Case> cases = {
      {update_row("a", Status{Status::Ready{}}, true), false, {"Can be updated", kit::AMBER, ""}},
      {update_row("b", Status{Status::Newest{}}), false, {"Up to date", kit::GREEN, ""}},
      {nothing_newer, false, {"Nothing to compare with", kit::MUTED, ""}},
      {update_row("d", Status{Status::Cannot{"this copy came from a package"}}),
       false,
       {"Cannot update itself", kit::AMBER, "This copy came from a package."}},
      {update_row("e", Status{Status::Looking{}}),
       false,
       {"Looks for the new version", kit::ACCENT, ""}},
      {update_row("f", Status{Status::Downloading{40}}), false, {"Downloading", kit::ACCENT, ""}},
      {update_row("g", Status{Status::Asking{}}),
       false,
       {"Asks the person there", kit::ACCENT,
        "Somebody works there, or the system wants an administrator."}},
      {update_row("h", Status{Status::Installing{}}),
       false,
       {"Installing", kit::ACCENT,
        "It is gone for a moment, and comes back with the new version."}},
      {update_row("k", Status{Status::Failed{"the download broke off"}}, true),
       false,
       {"Did not work", kit::RED, "The download broke off."}},
      {update_row("l", std::nullopt, true),
       true,
       {"Restarting", kit::ACCENT, "It comes back with the new version."}},
      {old_agent,
       false,
       {"Does not answer", kit::AMBER,
        "Its Quorvel may be too old for this. Update it there once; after that it works from "
        "here."}},
      {silent, false, {"Does not answer", kit::AMBER, "The connection timed out."}},
      {update_row("m", std::nullopt, true, false),
       false,
       {"Offline", kit::MUTED, "It can be updated when it is back."}},
      {update_row("n", std::nullopt, false, false), false, {"Offline", kit::MUTED, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_row_look(c.row, c.pending), c.look) << c.row.name;
  }
}

TEST(UpdateAll, LeavesOutDevicesAtWorkOfflineOrWithNothingNewer) {
  // can_update alone does not put a device on the list: downloading, installing and offline have
  // it set and are left out all the same. A failed device stays in, so it can be tried again, and
  // so does one without a status.
  const std::vector<mesh::DeviceUpdateRow> rows = {
      update_row("ready", Status{Status::Ready{}}, true),
      update_row("downloading", Status{Status::Downloading{10}}, true),
      update_row("installing", Status{Status::Installing{}}, true),
      update_row("failed", Status{Status::Failed{"no space"}}, true),
      update_row("offline", Status{Status::Ready{}}, true, false),
      update_row("newest", Status{Status::Newest{}}, false),
      update_row("silent", std::nullopt, true),
  };
  // The vectors are compared in order, so the keys must also come out in the order of the rows.
  EXPECT_EQ(list_updatable_devices(rows),
            (std::vector<std::string>{"ready-key", "failed-key", "silent-key"}));
}

TEST(BatchProgress, CountsFinishedDevicesAndTheDownloadsShare) {
  const std::vector<mesh::DeviceUpdateRow> rows = {
      update_row("a", Status{Status::Downloading{40}}, true),
      update_row("b", Status{Status::Ready{}}, true),
      update_row("c", Status{Status::Newest{}}),
  };
  // The second argument holds the pending keys, the third the whole batch. A batch of one device
  // gives no progress, even while its download runs.
  EXPECT_EQ(batch_progress(rows, {"a-key"}, {"a-key"}), std::nullopt);

  // A batch device that is not pending counts as finished whatever its row says. Here a is still
  // at 40 and b is Ready, yet all three count in full.
  const std::optional<BatchProgress> none_pending =
      batch_progress(rows, {}, {"a-key", "b-key", "c-key"});
  ASSERT_TRUE(none_pending);
  EXPECT_EQ(none_pending->finished, 3u);
  EXPECT_EQ(batch_progress_text(*none_pending),
            "3 of 3 finished \u00b7 100% of the downloads arrived");

  // Device c is not pending and counts as 1, a adds 0.4 for its 40 percent, and b is pending with
  // nothing loaded and adds 0, which makes 1.4. Divided by the three devices that is 0.467, shown
  // as 47%.
  const std::optional<BatchProgress> some =
      batch_progress(rows, {"a-key", "b-key"}, {"a-key", "b-key", "c-key"});
  ASSERT_TRUE(some);
  EXPECT_DOUBLE_EQ(some->arrived, 1.4);
  EXPECT_EQ(batch_progress_text(*some), "1 of 3 finished \u00b7 47% of the downloads arrived");
}

// A running question, as the page holds one, whose outcome the test leaves in its slot.
template <class T>
StartedTypedAction<T> finished_question(boost::asio::io_context& io, base::Result<T> outcome) {
  auto slot = std::make_shared<TypedActionSlot<T>>();
  slot->put(std::move(outcome));
  auto state = std::make_shared<ActionTask::State>(io.get_executor());
  // The test marks the task as ended itself, because io is never run and serves only to supply an
  // executor. The slot is filled before that, so whoever sees the ended task also finds its
  // outcome.
  state->ended = true;
  return {slot, ActionTask(state)};
}

// The counterpart for a question still under way: the slot stays empty and nothing marks the state
// as ended.
template <class T> StartedTypedAction<T> running_question(boost::asio::io_context& io) {
  return {std::make_shared<TypedActionSlot<T>>(),
          ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
}

TEST(UpdatesRequests, EnteringAsksEverythingAndStayingAsksOnlyForUpdatingRows) {
  UpdatesPage page;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  // The frame number shows whether the page was just entered. Frame 10 is the first one seen, 11
  // follows directly and is no entry, and 13 comes after a gap at 12 and is an entry again.
  EXPECT_TRUE(enter_updates_frame(page, 10));
  EXPECT_EQ(plan_updates_requests(page, true, t0),
            (UpdatesAsked{.query_all = true, .channel = ChannelAsk::Read}));

  // With rows and channel known and no device pending, staying on the page has nothing to ask.
  page.answers = mesh::UpdatePlan{{update_row("db", Status{Status::Newest{}})}, std::nullopt};
  page.channel = kit::UpdateChannel::Dev;
  EXPECT_FALSE(enter_updates_frame(page, 11));
  EXPECT_EQ(plan_updates_requests(page, false, t0), UpdatesAsked{});

  // Left for a frame and back: asked again.
  EXPECT_TRUE(enter_updates_frame(page, 13));
  EXPECT_EQ(plan_updates_requests(page, true, t0),
            (UpdatesAsked{.query_all = true, .channel = ChannelAsk::Read}));
}

TEST(UpdatesRequests, UpdatingRowsAreAskedEverySecondWhileDownloadingElseEveryThree) {
  UpdatesPage page;
  page.channel = kit::UpdateChannel::Stable;
  page.answers = mesh::UpdatePlan{{update_row("a", Status{Status::Downloading{5}}, true),
                                   update_row("b", Status{Status::Installing{}}, true)},
                                  std::nullopt};
  page.pending = {"a-key", "b-key"};
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  page.last_refresh = t0;
  // One downloading device sets the pace for all pending ones, so the installing b is asked every
  // second too. The limit is inclusive: nothing is due after 900 ms, both keys are due at exactly
  // 1 s.
  EXPECT_EQ(updates_refresh_interval(page), 1s);
  EXPECT_EQ(plan_updates_requests(page, false, t0 + 900ms), UpdatesAsked{});
  EXPECT_EQ(plan_updates_requests(page, false, t0 + 1s).query_few,
            (std::vector<std::string>{"a-key", "b-key"}));

  // Once a is done, only the installing b is left and the interval grows to 3 s. Planning a
  // request does not move last_refresh, so the time still counts from t0: 2 s is too early and 3 s
  // is due.
  page.answers->rows[0].status = Status{Status::Newest{}};
  page.pending = {"b-key"};
  EXPECT_EQ(updates_refresh_interval(page), 3s);
  EXPECT_EQ(plan_updates_requests(page, false, t0 + 2s), UpdatesAsked{});
  EXPECT_EQ(plan_updates_requests(page, false, t0 + 3s).query_few,
            std::vector<std::string>{"b-key"});

  // Frames are asked for only while the page is drawn.
  EXPECT_EQ(take_repaint_after(page), std::nullopt);
  // Taking the repaint time uses up the drawn mark. A page that is no longer drawn therefore stops
  // asking for frames, although b is still pending.
  page.drawn = true;
  EXPECT_EQ(take_repaint_after(page), std::chrono::steady_clock::duration(3s));
  EXPECT_EQ(take_repaint_after(page), std::nullopt) << "not drawn since";
}

TEST(UpdatesRequests, AFailedChannelReadIsNotRetriedUntilThePageIsEntered) {
  UpdatesPage page;
  page.answers = mesh::UpdatePlan{};
  page.channel_error = "the control plane did not answer";
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  // The channel is still unknown here. The stored error is what keeps the page from asking for it
  // again in frame after frame, until an entry gives it a new try.
  EXPECT_EQ(plan_updates_requests(page, false, t0).channel, std::nullopt);
  EXPECT_EQ(plan_updates_requests(page, true, t0).channel, ChannelAsk::Read);
}

TEST(UpdatesOutcomes, AFailedRefreshKeepsTheRowsAndAFinishedDeviceLeavesThePending) {
  boost::asio::io_context io;
  UpdatesPage page;
  Toasts toasts;
  page.answers = mesh::UpdatePlan{{update_row("a", Status{Status::Installing{}}, true),
                                   update_row("b", Status{Status::Newest{}})},
                                  std::nullopt};
  page.pending = {"a-key"};
  page.batch = {"a-key"};
  // A failed question says nothing about the devices, so the known rows stay and a remains
  // pending; only the error is noted.
  page.query_few = finished_question<mesh::UpdatePlan>(
      io, base::Result<mesh::UpdatePlan>(base::Error("the machine did not answer")));
  take_updates_outcomes(page, toasts);
  EXPECT_EQ(page.query_error, "the machine did not answer");
  EXPECT_EQ(page.answers->rows.size(), 2u);
  EXPECT_TRUE(page.pending.contains("a-key"));

  // The next answer covers a alone and replaces its row. The status Newest ends the update, so a
  // leaves the pending set, and with that set empty no further refresh is due.
  mesh::DeviceUpdateRow done = update_row("a", Status{Status::Newest{}});
  done.version = "0.5.0-beta (build 312)";
  page.query_few = finished_question<mesh::UpdatePlan>(io, mesh::UpdatePlan{{done}, std::nullopt});
  take_updates_outcomes(page, toasts);
  EXPECT_EQ(page.answers->rows[0].version, "0.5.0-beta (build 312)");
  EXPECT_TRUE(page.pending.empty());
  EXPECT_EQ(updates_refresh_interval(page), std::nullopt);
}

TEST(UpdatesOutcomes, AChangedChannelIsAnnouncedAndAReadIsNot) {
  boost::asio::io_context io;
  UpdatesPage page;
  Toasts toasts;
  // A read and a change both come back through channel_task with the same type. With announce
  // unset the channel is taken over without a toast.
  page.channel_task = finished_question<proto::UpdateChannel>(io, proto::UpdateChannel::Stable);
  take_updates_outcomes(page, toasts);
  EXPECT_EQ(page.channel, kit::UpdateChannel::Stable);
  EXPECT_TRUE(toasts.shown().empty());

  // announce is the only thing that marks the next outcome as a change worth telling.
  page.announce = true;
  page.channel_task = finished_question<proto::UpdateChannel>(io, proto::UpdateChannel::Dev);
  take_updates_outcomes(page, toasts);
  EXPECT_EQ(page.channel, kit::UpdateChannel::Dev);
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_EQ(toasts.shown()[0].text, "Devices of the network install builds from the Dev channel");
}

TEST(UpdatesPageDrawn, RowsNoticesAndTheConfirmationTitles) {
  HeadlessUi ui({1100, 800});
  UpdatesPage page;
  UpdatesAsked asked;
  // Each frame overwrites asked, so a check after a click sees what the last frame drawn for it
  // returned.
  const auto draw = [&] {
    asked = draw_updates(page);
  };
  ui.frame(draw);
  EXPECT_FALSE(ui.find_text("Updates is not in this build yet"));
  EXPECT_TRUE(ui.find_text("Updates"));
  EXPECT_FALSE(ui.find_text("Machines and apps"));

  // The plan can bring rows and still carry an error about the newest version. That message and
  // the one from query_error must show side by side, without hiding the rows.
  page.answers = mesh::UpdatePlan{{update_row("db", Status{Status::Ready{}}, true),
                                   update_row("web", Status{Status::Installing{}}, true)},
                                  std::string("the update service did not answer")};
  page.query_error = "no route to the control plane";
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Could not ask the devices. No route to the control plane."));
  EXPECT_TRUE(ui.find_text("The newest version is not known: The update service did not answer."));
  EXPECT_TRUE(ui.find_text("db"));
  EXPECT_TRUE(ui.find_text("Can be updated"));
  EXPECT_TRUE(ui.find_text("0.5.0-beta (build 310)"));
  EXPECT_FALSE(ui.find_text("Stable")) << "no chooser before the channel is known";
  // A failed read is not asked again on its own, so it is said where the chooser would be.
  page.channel_error = "the control plane is too old for update channels; update it first";
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("The control plane is too old for update channels; update it first."));
  page.channel_error.reset();

  page.channel = kit::UpdateChannel::Stable;
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Stable"));

  // Update all does not start anything yet. It stores the keys in update_request, the next frame
  // shows the confirmation for them, and the Update button there sets asked.update. The installing
  // web is left out, so the title can name db.
  ASSERT_TRUE(ui.click_text("Update all", draw));
  ASSERT_TRUE(page.update_request);
  EXPECT_EQ(*page.update_request, std::vector<std::string>{"db-key"});
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Update db?"));
  ASSERT_TRUE(ui.click_text("Update", draw));
  EXPECT_TRUE(asked.update);

  // A failed web can be tried again, so two devices are offered and the title gives their number
  // instead of a name. The earlier request is dropped first, so that the dialog opens anew from
  // the button.
  page.answers->rows[1].status = Status{Status::Failed{"no space left"}};
  page.update_request.reset();
  ui.frame(draw);
  ui.frame(draw);
  ASSERT_TRUE(ui.click_text("Update all", draw));
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Update 2 devices?"));
}

TEST(UpdatesPageDrawn, UpdateAllIsDisabledWithoutDevicesAndWhatsNewOpensAtTheFirstRelease) {
  HeadlessUi ui({1100, 800});
  UpdatesPage page;
  page.answers = mesh::UpdatePlan{};
  const auto draw = [&] {
    draw_updates(page);
  };
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("There is no machine and no app yet."));
  // The result of the click is not checked, since the point is that it leaves no request behind.
  ui.click_text("Update all", draw);
  EXPECT_FALSE(page.update_request);

  boost::asio::io_context io;
  // The answers are what to watch here: if they are still present after the click, the button did
  // not start a new look.
  page.query_all = running_question<mesh::UpdatePlan>(io);
  ui.click_text("Look again", draw);
  EXPECT_TRUE(page.answers) << "Look again is disabled while a question runs";
  page.query_all.reset();

  // A later release is chosen and the window closed beforehand, so that index 0 at the end can
  // only come from the link and not from an untouched start.
  choose_whats_new_release(2);
  close_whats_new();
  ASSERT_TRUE(ui.click_text("What's new", draw));
  EXPECT_EQ(read_whats_new_selection(), 0u);
}

TEST(WhatsNewLinks, TheVersionLineOpensTheWindowAtItsFirstRelease) {
  HeadlessUi ui;
  // The selection is shared by the whole process and outlasts a test, so it is put into a known
  // state first. Closing empties it, as the check below confirms.
  choose_whats_new_release(3);
  close_whats_new();
  EXPECT_EQ(read_whats_new_selection(), std::nullopt);
  ui.frame(show_version_line);
  EXPECT_TRUE(ui.find_text("Version 0.5.0-beta (build 314)"));
  ASSERT_TRUE(ui.click_text("What's new", show_version_line));
  EXPECT_EQ(read_whats_new_selection(), 0u);
}

TEST(ServiceVersionNotice, NamesBothVersionsAndAsksForTheUpdate) {
  HeadlessUi ui;
  bool clicked = false;
  // The click is reported by a single frame, and the "or" keeps it over later ones. The call must
  // stay on the left: on the right it would be skipped once clicked is true, and the notice would
  // no longer be drawn.
  const auto draw = [&] {
    clicked = show_service_version_notice("0.4.0 (build 200)", "0.5.0-beta (build 314)") || clicked;
  };
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text(
      "The service is still version 0.4.0 (build 200), and this is 0.5.0-beta (build 314)."));
  ASSERT_TRUE(ui.click_text("Update it", draw));
  EXPECT_TRUE(clicked);
}

} // namespace
} // namespace quorvel::desktop
