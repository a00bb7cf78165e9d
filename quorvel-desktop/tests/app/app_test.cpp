/*
 * Runs a whole App by hand and checks what comes out of it. A test writes settings files into the
 * fixture's folder, calls start(), feeds in commands, channel events or published session states,
 * and then reads pages, toasts, files or drawn texts. run_logic() takes in events and commands,
 * draw_frame() draws into a headless ImGui context, and work on io_ moves when a test polls or
 * runs it. Calling start() again gives a new App on the same folder, so files from an earlier case
 * stay until they are removed. What an App is to find when it starts has to be in place before
 * start().
 */
#include "app_test_fixture.h"

#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/ports/ports_file.h"
#include "quorvel/desktop/tray/app_icon.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/report/crash.h"
#include "quorvel/mesh/report/record.h"

#include "quorvel/sys/desktop_loop.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace quorvel::desktop {
namespace {

// Gives one title for each tab, the machine name of its first pane, so a tab with several panes
// still counts once.
std::vector<std::string> tab_titles(App& app) {
  std::vector<std::string> titles;
  for (const TerminalTab& tab : app.pages().get<TerminalsPage>().tabs) {
    titles.push_back(tab.panes.at(0).machine_name);
  }
  return titles;
}

// Also expects each toast to be red, so it fits tests where errors are the only toasts. A green
// one such as "Device ID copied" would fail the test here, though its text is still returned.
std::vector<std::string> toast_texts(App& app) {
  std::vector<std::string> texts;
  for (const Toast& toast : app.state().toasts.shown()) {
    texts.push_back(toast.text);
    EXPECT_EQ(toast.colour, kit::RED);
  }
  return texts;
}

// Each text given to open makes a tab of its own, so the repeated id yields two tabs. An id with
// no entry in hosts.toml is titled with its first 8 characters, an ellipsis and what follows from
// character 58 on.
TEST_F(AppTest, OpenTabsAreTitledWithTheSavedNameOrTheShortenedIdAndOpenedOncePerText) {
  const std::string saved = new_id_text();
  const std::string unknown = new_id_text();
  write_settings("hosts.toml", "[[host]]\nname = \"build-server\"\nendpoint = \"" + saved + "\"\n");
  App& app = start({saved, unknown, unknown});
  EXPECT_EQ(tab_titles(app), (std::vector<std::string>{
                                 "build-server", unknown.substr(0, 8) + "…" + unknown.substr(58),
                                 unknown.substr(0, 8) + "…" + unknown.substr(58)}));
  // Numbered among the tabs of the same machine.
  EXPECT_EQ(app.pages().get<TerminalsPage>().tabs[1].number, 1u);
  EXPECT_EQ(app.pages().get<TerminalsPage>().tabs[2].number, 2u);
  EXPECT_EQ(app.page(), Page::Terminals);
  EXPECT_TRUE(app.pages_chosen());
}

// The page and the welcome rule are two separate answers. Saved machines or anything to open count
// as having chosen the pages, even a text that does not parse. A page asked for at start sets
// page() but leaves pages_chosen() as it was, so the welcome screen can still stand in front of
// Settings.
TEST_F(AppTest, TheFirstPageAndWhetherThePagesAreShown) {
  struct Case {
    const char* name;
    bool saved_machines;
    std::vector<std::string> open;
    std::optional<Page> page;
    Page shown;
    bool pages_chosen;
  };
  const Case cases[] = {
      {"nothing", false, {}, std::nullopt, Page::Machines, false},
      {"saved machines", true, {}, std::nullopt, Page::Machines, true},
      {"--page Settings with saved machines", true, {}, Page::Settings, Page::Settings, true},
      {"--page alone keeps the welcome rule", false, {}, Page::Settings, Page::Settings, false},
      {"an --open that does not parse", false, {"not-an-id"}, std::nullopt, Page::Terminals, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder lives through all the cases, so the machine saved by one would otherwise be found
    // by the next. Removing a file that does not exist is no error, which the first case relies
    // on.
    std::filesystem::remove(folder_.path() / "hosts.toml");
    if (c.saved_machines) {
      // The endpoint "b" is no real id. An entry in the file is enough to count as a saved
      // machine.
      write_settings("hosts.toml", "[[host]]\nname = \"a\"\nendpoint = \"b\"\n");
    }
    App& app = start(c.open, c.page);
    EXPECT_EQ(app.page(), c.shown);
    EXPECT_EQ(app.pages_chosen(), c.pages_chosen);
  }
}

TEST_F(AppTest, FilesThatDoNotReadStartEmptyAndABadHostsFileIsOneRedToast) {
  write_settings("hosts.toml", "[[host]\nname = ");
  // TOML forbids giving a key twice, so the whole file is refused and neither 15 nor 16 is taken:
  // the font size stays at 13.5.
  write_settings("terminals.toml", "font_size = 15\nfont_size = 16\n");
  // This one is valid TOML, but port is a number where the App expects [[port]] tables, and that
  // too is reported as a parsing failure.
  write_settings("ports.toml", "port = 3\n");
  App& app = start({"abc"});
  EXPECT_TRUE(app.saved_machines().empty());
  EXPECT_TRUE(app.pages().get<TerminalsPage>().tabs.empty());
  EXPECT_FLOAT_EQ(app.pages().get<TerminalsPage>().font_size, 13.5f);
  const std::vector<std::string> toasts = toast_texts(app);
  // Three toasts for four bad inputs: the terminals file falls back to its defaults silently. The
  // order is that of starting: saved machines, open ports, then the ids to open.
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_TRUE(toasts[0].starts_with("Could not read saved machines: parsing ")) << toasts[0];
  EXPECT_TRUE(toasts[1].starts_with("Could not read the open ports: parsing ")) << toasts[1];
  EXPECT_TRUE(toasts[2].starts_with("invalid endpoint id abc")) << toasts[2];
}

TEST_F(AppTest, CommandsRunInPostingOrderAndOnlyPageChoicesMarkThePagesChosen) {
  App& app = start();
  const crypto::EndpointId machine = mesh::parse_endpoint_id(new_id_text()).value();
  // Both commands stand in one queue. Ending on Terminals shows that OpenTerminal ran after
  // ShowPage, and the mark that ShowPage set is not lost when the later command changes the page.
  app.state().commands = {command::ShowPage{Page::Settings},
                          command::OpenTerminal{"db", std::nullopt, machine}};
  app.handle_app_commands();
  EXPECT_EQ(app.page(), Page::Terminals);
  EXPECT_TRUE(app.pages_chosen());

  struct Case {
    const char* name;
    AppCommand command;
    Page page;
  };
  const Case cases[] = {
      {"OpenScreen", command::OpenScreen{"db", machine}, Page::Screens},
      {"OpenFiles", command::OpenFiles{"db", machine}, Page::Files},
      {"AddPortFor", command::AddPortFor{machine}, Page::Ports},
      {"AddMachine", command::AddMachine{}, Page::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App for each case, because the mark, once set, and the page left by one case would
    // hide what the next command does by itself.
    App& fresh = start();
    fresh.state().commands = {c.command};
    fresh.handle_app_commands();
    EXPECT_EQ(fresh.page(), c.page);
    EXPECT_FALSE(fresh.pages_chosen());
  }
  // app_ is now the App of the last case, which was given AddMachine alone. It has the request to
  // add a machine and no port form, so nothing of the AddPortFor case carried over.
  EXPECT_EQ(app_->pages().get<PortsPage>().form, std::nullopt);
  EXPECT_TRUE(app_->pages().get<NetworkPage>().add_machine_request);

  App& tabs = start();
  // AddPortFor fills in the machine's id and leaves the form's other three fields empty. The form
  // must survive the move to another page that the second command makes at once.
  tabs.state().commands = {command::AddPortFor{machine},
                           command::ShowNetworkTab{NetworkTab::Names}};
  tabs.handle_app_commands();
  EXPECT_EQ(tabs.pages().get<PortsPage>().form,
            (ports::OpenPortForm{machine.to_string(), "", "", ""}));
  EXPECT_EQ(tabs.page(), Page::Network);
  EXPECT_EQ(tabs.pages().get<NetworkPage>().tab, NetworkTab::Names);
  EXPECT_TRUE(tabs.pages_chosen());
}

TEST_F(AppTest, ACommandQueuedWhileHandlingWaitsForTheNextCall) {
  App& app = start();
  app.state().commands = {command::Quit{}};
  app.handle_app_commands();
  EXPECT_FALSE(app.presence().quitting);
  // The quit goes the road of a quit line from the pipe: the next frame's logic.
  app.run_logic();
  EXPECT_TRUE(app.presence().quitting);
  // The quit waits for another frame, so handling it has to ask for a repaint as well. An idle
  // window would otherwise have no reason to run that frame.
  EXPECT_GE(repaints_.load(), 1);
}

TEST_F(AppTest, SessionStepsOfTheQueueLeaveTheirMarkOnTheSessionPhase) {
  App& app = start();
  // Nothing but white space, including the wide space U+3000 that a check for ASCII blanks would
  // let through. The ticket counts as empty and the join fails at once with a hint, before any
  // connection is tried.
  app.state().commands = {command::JoinWithTicket{"  \t\u3000 "}};
  app.handle_app_commands();
  EXPECT_EQ(app.session().snapshot().phase,
            (SessionPhase{SessionPhase::JoinFailed{"paste a join ticket"}}));

  // Connected: starting over changes nothing; the activity views need this device's record.
  const auto shared = app.session().context().state;
  proto::Device self;
  self.id = key_->id();
  self.status = proto::DeviceStatus::Expired;
  shared->publish_connected("office", {}, self, crypto::EndpointId(crypto::EndpointId::Array{7}));
  app.run_logic();
  // While connected, StartOver must not drop the session. The activity command is passed over too,
  // because this device's record says Expired, so the page is still Machines.
  app.state().commands = {command::StartOver{}, command::ShowActivityWithPeer{"laptop"}};
  app.handle_app_commands();
  EXPECT_TRUE(app.session().snapshot().phase.is_connected());
  EXPECT_EQ(app.page(), Page::Machines);

  // The status is all that differs from the step before, so the Active record is what lets the
  // same command open the Activity page, filtered by the named device.
  self.status = proto::DeviceStatus::Active;
  shared->publish_connected("office", {}, self, crypto::EndpointId(crypto::EndpointId::Array{7}));
  app.run_logic();
  app.state().commands = {command::ShowActivityWithPeer{"laptop"}};
  app.handle_app_commands();
  EXPECT_EQ(app.page(), Page::Activity);
  EXPECT_EQ(app.pages().get<ActivityPage>().model.filter,
            (ActivityFilter{.by = {ActivityBy::Device{"laptop"}}}));
}

TEST_F(AppTest, PipeEventsBecomeCommandsOfTheSameFrame) {
  App& app = start();
  // Hidden beforehand, so that the checks below can tell that the events brought the window back.
  app.presence().hidden = true;
  // The text does not parse, so it ends as the single toast counted below and opens no tab. The
  // page request sent after it is still carried out in the same frame.
  app.channel()->send(app_event::Open{"abc"});
  app.channel()->send(app_event::ShowPage{Page::Files});
  app.run_logic();
  EXPECT_EQ(app.page(), Page::Files);
  EXPECT_TRUE(app.pages_chosen());
  EXPECT_FALSE(app.presence().hidden);
  EXPECT_TRUE(app.presence().show_requested);
  EXPECT_EQ(toast_texts(app).size(), 1u);

  const std::string id = new_id_text();
  app.channel()->send(app_event::Open{id});
  app.channel()->send(app_event::Tray{tray_action::ShowAllMachines{}});
  app.run_logic();
  // One tab, from the valid id only. The tray event came second, so its page wins over the
  // Terminals page that opening a tab shows.
  EXPECT_EQ(tab_titles(app).size(), 1u);
  EXPECT_EQ(app.page(), Page::Machines);
  // Four events were sent, and each must ask for at least one repaint so that a sleeping window
  // gets to the frame that reads it.
  EXPECT_GE(repaints_.load(), 4);
}

TEST_F(AppTest, AnOpenPortListensAtStartOnTheFramesLogicAlone) {
  // Binding to port 0 has the system pick a free port. The probe is closed before the App starts,
  // since the App could not listen on a port that the probe still holds.
  boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  write_settings("ports.toml", fmt::format("[[port]]\nmachine = \"db\"\nendpoint = \"{}\"\n"
                                           "port = {}\non = true\n",
                                           new_id_text(), port));
  App& app = start();
  // A hidden window, as at sign-in, runs the frames' logic and draws nothing.
  const PortsPage& ports = app.pages().get<PortsPage>();
  ASSERT_EQ(ports.rows.size(), 1u);
  // At most 2000 turns with 5 ms of sleep in each, so a port that never listens fails the test
  // after some ten seconds instead of hanging it.
  for (int frame = 0; frame < 2000 && !ports.rows[0].listening; ++frame) {
    app.run_logic();
    io_.poll();
    // poll() leaves the io_context stopped once it runs out of work, and a stopped one returns at
    // once from later calls. restart() lets the next turn run handlers again.
    io_.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ports.rows[0].listening);
  EXPECT_EQ(ports.rows[0].listening->local.port(), port);
}

TEST_F(AppTest, LeavingDropsThePortsOfMachinesThatAreNotSavedAndBringsTheWelcomeBack) {
  const std::string saved = new_id_text();
  write_settings("hosts.toml", "[[host]]\nname = \"db\"\nendpoint = \"" + saved + "\"\n");
  const std::string unsaved = new_id_text();
  // One port of a saved machine that is on, and one that is off and whose machine has no entry in
  // hosts.toml. Only the second may go when the network is left.
  write_settings("ports.toml", "[[port]]\nmachine = \"db\"\nendpoint = \"" + saved +
                                   "\"\nport = 5432\non = true\n[[port]]\nmachine = \"gone\"\n"
                                   "endpoint = \"" +
                                   unsaved + "\"\nport = 22\non = false\n");
  App& app = start();
  ASSERT_EQ(app.pages().get<PortsPage>().rows.size(), 2u);
  // ShowPage comes first so that the pages are certainly marked as chosen, and the checks below
  // show that LeaveNetwork takes the mark away.
  app.state().commands = {command::ShowPage{Page::Ports}, command::LeaveNetwork{}};
  app.handle_app_commands();
  ASSERT_EQ(app.pages().get<PortsPage>().rows.size(), 1u);
  EXPECT_EQ(app.pages().get<PortsPage>().rows[0].saved.endpoint, saved);
  // Read back from the folder, because a port dropped only from the page's rows would return at
  // the next start.
  const ports::PortsRead written = ports::read_ports_file(folder_.path());
  ASSERT_EQ(written.ports.size(), 1u);
  EXPECT_EQ(written.ports[0].endpoint, saved);
  EXPECT_EQ(app.page(), Page::Machines);
  // The saved machine is still in hosts.toml, which at a start would choose the pages. Leaving
  // brings the welcome screen back all the same.
  EXPECT_FALSE(app.pages_chosen());
  EXPECT_TRUE(app.welcome_shown());
}

TEST_F(AppTest, ACommandPostedWhileTheFrameDrawsTakesEffectAtItsEnd) {
  testing::HeadlessUi ui;
  int logic_steps = 0;
  App& app = start({}, std::nullopt,
                   {.logic = [&](App&) { ++logic_steps; },
                    .dialogs =
                        [](App& drawn) {
                          // Posted in the middle of drawing. No run_logic() comes between here and
                          // the checks, so draw_frame() itself has to empty the queue before it
                          // returns.
                          drawn.state().commands.push_back(command::ShowPage{Page::Activity});
                        }});
  app.run_logic();
  EXPECT_EQ(logic_steps, 1);
  ui.frame([&] { app.draw_frame(); });
  EXPECT_EQ(app.page(), Page::Activity);
  EXPECT_TRUE(app.state().commands.empty());
  // The first frame had drawn its page before the command took effect, so the Activity page's text
  // can only be looked for in a second one. The hook posts the same command again, which changes
  // nothing.
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("Who did what, where and when"));
}

TEST_F(AppTest, TheWelcomeScreenStandsInFrontOfThePagesAndSettingsIsDrawnWhenChosen) {
  testing::HeadlessUi ui;
  // Settings is the current page from the start, yet the welcome screen is drawn over it because
  // nothing has chosen the pages.
  App& app = start({}, Page::Settings);
  app.run_logic();
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("Your machines, a click away"));
  EXPECT_FALSE(ui.find_text("Quorvel on this computer"));
  // Names the page that is current already. What changes is the mark that the pages were chosen,
  // and that takes the welcome screen away.
  app.state().commands = {command::ShowPage{Page::Settings}};
  app.run_logic();
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("Quorvel on this computer"));
  app.state().commands = {command::ShowPage{Page::Ports}};
  app.run_logic();
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("No open ports"));
  EXPECT_TRUE(app.state().commands.empty());
}

TEST_F(AppTest, ANotificationsPictureIsTheAppsIcon) {
  // Declared before the two variables that point into it, so it is destroyed after them.
  const base::testing::TempFolder data;
  const base::testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  // Nothing answers on this bus: the notification fails once its picture is in place.
  const std::string no_bus = "unix:path=" + (data.path() / "no-bus").string();
  const base::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str());
  const AppIcon icon = make_app_icon().value();
  desktop_loop_ = sys::DesktopLoop::start();
  icon_png_ = icon.png;
  App& app = start();
  ASSERT_NE(app.services().notifier(), nullptr);
  app.services().notifier()->notify_desktop({"desk is offline", ""});
  // The loop runs its work in order: once this runs, the notification's picture was written.
  std::promise<void> done;
  // The lambda refers to the local promise, so the test may not go on before it has run. The wait
  // ends because the loop works on a thread of its own: nothing here runs it.
  desktop_loop_->post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(sys::read_file(data.path() / "Quorvel" / "notification.png").value(), icon.png);
}

TEST_F(AppTest, TheServicesRunAtTheirPlacesInTheFrame) {
  // A report that the last run left is offered over the first page.
  const mesh::report::Crash crash{.program = "app",
                                  .version = "0.5.0-beta",
                                  .build = 314,
                                  .os = "linux",
                                  .arch = "x86_64",
                                  .thread = "main",
                                  .at = 1'772'753'400,
                                  .message = "index out of range",
                                  .location = "./quorvel-desktop/src/app/app.cpp:1:1",
                                  .log = ""};
  // The report has to lie in the folder before start(), since the App already holds it right after
  // starting.
  const std::filesystem::path report = mesh::report::crash_report_path(folder_.path());
  ASSERT_TRUE(mesh::report::store_crash_report(
      report, mesh::report::temporary_report_path(report, 1, 0), crash));
  testing::HeadlessUi ui;
  App& app = start();
  ASSERT_TRUE(app.services().problem_report());

  // The tool asks while the app belongs to no network: the first frame refuses it with why.
  CommandLineConsent& consent = *app.services().consent();
  // The first call puts the question and gets "wait". The App answers it in a frame's logic, and a
  // later call picks up the final text, which begins with "no" and the reason.
  EXPECT_EQ(consent.answer_command_line().text, "wait");
  app.run_logic();
  ui.frame([&] { app.draw_frame(); });
  // A modal window is laid out in its first frame and shown from the second.
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("Quorvel stopped unexpectedly last time"));
  EXPECT_EQ(consent.answer_command_line().text,
            "no the Quorvel app is not connected to your network right now; try again in a "
            "moment");
}

} // namespace
} // namespace quorvel::desktop

namespace quorvel::desktop {
namespace {

// Gives the file's raw text, so that a test can check the keys and values as they are written. A
// file that cannot be opened gives an empty string and no error.
std::string preferences_text(const std::filesystem::path& folder) {
  std::ifstream file(folder / "preferences.toml");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// An action can sit on a plain entry or on one with a check mark, and either counts. Items of
// other kinds are passed over, and only the list given is searched.
bool menu_has_action(const std::vector<TrayMenuItem>& items, const TrayAction& action) {
  for (const TrayMenuItem& item : items) {
    if (const auto* check = std::get_if<tray_item::Check>(&item.value);
        check && check->action == action) {
      return true;
    }
    if (const auto* entry = std::get_if<tray_item::Action>(&item.value);
        entry && entry->action == action) {
      return true;
    }
  }
  return false;
}

TEST_F(AppTest, TrayActionsReachTheirPagesSwitchesAndTheClipboard) {
  // The clipboard and the toasts' drawing want an ImGui context.
  testing::HeadlessUi ui;
  App& app = start();
  app.presence().hidden = true;
  app.channel()->send(app_event::Tray{tray_action::CopyDeviceId{}});
  app.run_logic();
  // Copying needs no window, so it stays hidden. Opening the settings further down does bring it
  // back.
  EXPECT_TRUE(app.presence().hidden);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), key_->id().to_string());
  // Read directly and not through toast_texts(), which expects red toasts: this one reports a
  // success and is green.
  ASSERT_EQ(app.state().toasts.shown().size(), 1u);
  EXPECT_EQ(app.state().toasts.shown()[0].text, "Device ID copied");
  EXPECT_EQ(app.state().toasts.shown()[0].colour, kit::GREEN);

  app.channel()->send(app_event::Tray{tray_action::OpenSettings{}});
  app.run_logic();
  EXPECT_EQ(app.page(), Page::Settings);
  EXPECT_FALSE(app.presence().hidden);

  // Both events carry no value: each turns its switch over from where it stands. keep_running goes
  // from on to off and notify from off to on, in a single frame.
  app.channel()->send(app_event::Tray{tray_action::KeepRunning{}});
  app.channel()->send(app_event::Tray{tray_action::Notify{}});
  app.run_logic();
  EXPECT_FALSE(app.state().preferences.prefs.keep_running);
  EXPECT_TRUE(app.state().preferences.prefs.keep_running_chosen);
  EXPECT_TRUE(app.state().preferences.prefs.notify);
  const std::string written = preferences_text(folder_.path());
  EXPECT_NE(written.find("keep_running = false"), std::string::npos) << written;
  EXPECT_NE(written.find("notify = true"), std::string::npos) << written;
  ASSERT_TRUE(app.tray_menu());
  EXPECT_TRUE(menu_has_action(app.tray_menu()->items, tray_action::Notify{}));

  const crypto::EndpointId machine = mesh::parse_endpoint_id(new_id_text()).value();
  app.channel()->send(app_event::Tray{tray_action::OpenMachine{machine}});
  app.run_logic();
  EXPECT_EQ(app.page(), Page::Terminals);
  ASSERT_EQ(tab_titles(app).size(), 1u);
  // No saved machine or device record names this id, so the tab falls back to the shortened id.
  EXPECT_EQ(tab_titles(app)[0], kit::shorten_id_text(machine.to_string()));

  app.channel()->send(app_event::Tray{tray_action::QuitApp{}});
  app.run_logic();
  EXPECT_TRUE(app.presence().quitting);
}

TEST_F(AppTest, WithoutATrayACloseQuitsAndAHiddenWindowComesBackAfterEightSeconds) {
  clock_in_use_ = &clock_;
  testing::HeadlessUi ui;
  App& app = start();
  app.run_logic();
  // No desktop loop here: the tray fails once and its menu leaves out keeping running.
  EXPECT_FALSE(app.state().preferences.tray_available);
  ASSERT_TRUE(app.tray_menu());
  EXPECT_FALSE(menu_has_action(app.tray_menu()->items, tray_action::KeepRunning{}));
  app.close_requested();
  app.run_logic();
  EXPECT_TRUE(app.presence().quitting);
  EXPECT_EQ(app.presence().question, std::nullopt);

  // A new App, since the first one is already quitting.
  App& hidden = start();
  hidden.run_logic();
  hide_window(hidden.presence());
  hidden.run_logic();
  EXPECT_EQ(hidden.presence().command, WindowCommand::Hide);
  // The frame in which the window is hidden is still drawn in full.
  ui.frame([&] { hidden.draw_frame(); });
  EXPECT_FALSE(ui.texts().empty());
  // From the second hidden frame on nothing is drawn.
  ui.frame([&] { hidden.draw_frame(); });
  EXPECT_TRUE(ui.texts().empty());
  // The test's clock moves only when told to, so the times are exact: 7.9 s of the 8 have passed,
  // the window is still hidden, and the next frame is due in the 100 ms that are left.
  clock_.advance(std::chrono::milliseconds(7'900));
  hidden.run_logic();
  EXPECT_TRUE(hidden.presence().hidden);
  EXPECT_EQ(hidden.logic_repaint_after(), std::chrono::milliseconds(100));
  clock_.advance(std::chrono::milliseconds(100));
  hidden.run_logic();
  EXPECT_FALSE(hidden.presence().hidden);
  EXPECT_TRUE(hidden.presence().show_requested);
  // Three frames ask for the focus, 60 ms apart.
  EXPECT_EQ(hidden.presence().command, WindowCommand::Focus);
  EXPECT_EQ(hidden.logic_repaint_after(), WINDOW_COMMAND_GAP);
  // The clock stands still here, so the requests for focus are counted by frames and not by time.
  // The frame that showed the window made the first, these two make the second and third, and the
  // fourth frame has no command.
  hidden.run_logic();
  hidden.run_logic();
  EXPECT_EQ(hidden.presence().command, WindowCommand::Focus);
  hidden.run_logic();
  EXPECT_EQ(hidden.presence().command, std::nullopt);
}

TEST_F(AppTest, TheKeepRunningQuestionStoresTheAnswerAndHidesOrQuits) {
  struct Case {
    const char* name;
    const char* button;
    bool keep_running;
    bool hidden;
    bool quitting;
  };
  const Case cases[] = {
      {"Keep running", "Keep running", true, true, false},
      {"Quit", "Quit", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessUi ui({1280, 800});
    // The answer of the case before is stored as chosen, and with that in the file closing would
    // no longer ask.
    std::filesystem::remove(folder_.path() / "preferences.toml");
    App& app = start();
    // Has to come before tray_available is set. This first frame tries the tray, fails without a
    // desktop loop and clears the flag; later frames do not try again, so the value set below
    // stays.
    app.run_logic();
    // As with a tray that is still starting: closing asks the first time.
    app.state().preferences.tray_available = true;
    app.close_requested();
    app.run_logic();
    ASSERT_EQ(app.presence().question, LeaveQuestion::KeepRunning);
    EXPECT_FALSE(app.presence().quitting);
    ui.frame([&] { app.draw_frame(); });
    ui.frame([&] { app.draw_frame(); });
    ASSERT_TRUE(ui.find_text("Keep Quorvel running?"));
    const std::optional<testing::DrawnText> button = ui.find_text(c.button);
    ASSERT_TRUE(button);
    // Aims at the middle of the button's text. Pressing and letting go need frames to be drawn,
    // which the callback does.
    ui.click(ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2),
             [&] { app.draw_frame(); });
    EXPECT_EQ(app.presence().question, std::nullopt);
    EXPECT_EQ(app.presence().hidden, c.hidden);
    EXPECT_EQ(app.presence().quitting, c.quitting);
    // Both answers are stored, quitting too, so that the next close need not ask again.
    const PreferencesStore read = read_preferences_file(folder_.path(), std::nullopt);
    EXPECT_EQ(read.prefs.keep_running, c.keep_running);
    EXPECT_TRUE(read.prefs.keep_running_chosen);
  }
}

TEST_F(AppTest, CtrlZoomStepsTheTextSizeWithinItsLimitsAndStoresIt) {
  struct Case {
    std::uint16_t from;
    ZoomKey key;
    std::uint16_t to;
  };
  // A step is 10 and the size stays between 80 and 250. From 100 it grows to 110, and 250 does not
  // grow further. From 82 a full step down would give 72, so it stops at 80. Normal goes to 100
  // from wherever it is.
  const Case cases[] = {
      {100, ZoomKey::Larger, 110}, {240, ZoomKey::Larger, 250}, {250, ZoomKey::Larger, 250},
      {82, ZoomKey::Smaller, 80},  {175, ZoomKey::Normal, 100},
  };
  App& app = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    app.state().preferences.prefs.text_size = c.from;
    app.zoom_text(c.key);
    EXPECT_EQ(app.state().preferences.prefs.text_size, c.to);
    // At a limit the size does not change, and the test leaves open whether the file is written
    // then.
    if (c.to != c.from) {
      EXPECT_EQ(read_preferences_file(folder_.path(), std::nullopt).prefs.text_size, c.to);
    }
  }
}

TEST_F(AppTest, TheRailFollowsThisDevicesRoleAndStatus) {
  testing::HeadlessUi ui({1280, 800});
  App& app = start();
  const auto shared = app.session().context().state;
  const crypto::EndpointId control(crypto::EndpointId::Array{7});
  proto::Device self;
  self.id = key_->id();
  self.name = "laptop";
  auto frame = [&] {
    app.run_logic();
    ui.frame([&] { app.draw_frame(); });
    ui.frame([&] { app.draw_frame(); });
  };

  // Not approved yet: the welcome screen, no rail.
  self.status = proto::DeviceStatus::Pending;
  shared->publish_connected("office", {}, self, control);
  frame();
  EXPECT_TRUE(ui.find_text("Waiting for your approval. This screen continues by itself."));
  EXPECT_FALSE(ui.find_text("Bring here"));

  self.status = proto::DeviceStatus::Active;
  self.role = proto::MemberRole::Admin;
  shared->publish_connected("office", {}, self, control);
  frame();
  EXPECT_TRUE(ui.find_text("Connected"));
  EXPECT_TRUE(ui.find_text("Administration"));
  const std::optional<testing::DrawnText> network = ui.find_text("Network");
  ASSERT_TRUE(network);
  ui.click(ImVec2(network->min.x, (network->min.y + network->max.y) / 2),
           [&] { app.draw_frame(); });
  EXPECT_EQ(app.page(), Page::Network);

  // The Names page is the Network page at its Names tab.
  app.state().commands = {command::ShowPage{Page::Names}};
  frame();
  EXPECT_EQ(app.page(), Page::Network);
  EXPECT_EQ(app.pages().get<NetworkPage>().tab, NetworkTab::Names);

  // A member's device has no administration pages: one shown falls back to Machines.
  self.role = proto::MemberRole::Member;
  // Only the role changes, while the device stays connected and Active. The rail must lose its
  // administration part, and a request for such a page must not get past it.
  shared->publish_connected("office", {}, self, control);
  app.state().commands = {command::ShowPage{Page::People}};
  frame();
  EXPECT_EQ(app.page(), Page::Machines);
  EXPECT_FALSE(ui.find_text("Administration"));
}

// On an admin's device every tab of the Network page, the Names page and the Updates page
// draw a body of their own: none of them says that it is not in this build.
TEST_F(AppTest, TheNetworkTabsAndTheNamesAndUpdatesPagesAreInThisBuild) {
  testing::HeadlessUi ui({1280, 800});
  App& app = start();
  proto::Device self;
  self.id = key_->id();
  self.name = "laptop";
  self.status = proto::DeviceStatus::Active;
  self.role = proto::MemberRole::Admin;
  app.session().context().state->publish_connected(
      "office", {}, self, crypto::EndpointId(crypto::EndpointId::Array{7}));
  const struct {
    const char* what;
    AppCommand command;
    Page page;
    // A sentence from the page's own body. A title would prove little, as it can also stand on the
    // rail or on a tab.
    std::string own_text;
  } cases[] = {
      {"This computer", command::ShowNetworkTab{NetworkTab::ThisComputer}, Page::Network,
       "How this computer takes part in your network: who may reach it and what it uses"},
      {"Map", command::ShowNetworkTab{NetworkTab::Map}, Page::Network,
       "Live communication map of your devices, machines, relays and security posture"},
      {"Joining", command::ShowNetworkTab{NetworkTab::Joining}, Page::Network,
       "How devices come into your network, how long their access lasts, keys, and company "
       "sign-in"},
      {"Relays", command::ShowNetworkTab{NetworkTab::Relays}, Page::Network,
       "Where traffic goes when devices cannot reach each other directly"},
      {"Names", command::ShowNetworkTab{NetworkTab::Names}, Page::Network,
       "DNS for the computers of your network, while their private network is on"},
      {"Who decides", command::ShowNetworkTab{NetworkTab::WhoDecides}, Page::Network,
       "Whether the network's server or the admins' devices decide who may do what"},
      {"the Names page", command::ShowPage{Page::Names}, Page::Network,
       "DNS for the computers of your network, while their private network is on"},
      {"Updates", command::ShowPage{Page::Updates}, Page::Updates, "Look again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app.state().commands = {c.command};
    for (int i = 0; i < 3; ++i) {
      app.run_logic();
      ui.frame([&] { app.draw_frame(); });
    }
    EXPECT_EQ(app.page(), c.page);
    EXPECT_TRUE(ui.find_text(c.own_text)) << c.own_text;
    // texts() holds what the last frame drew, so texts of the case before cannot spoil this check.
    for (const testing::DrawnText& text : ui.texts()) {
      EXPECT_EQ(text.text.find("is not in this build yet"), std::string::npos) << text.text;
    }
  }
}

// An installed copy that found a newer build offers it on the rail; the button opens the update
// prompt.
TEST_F(AppTest, TheRailsUpdateButtonOpensTheUpdatePrompt) {
  // The running file lies in one of the install folders, which makes this an installed copy. Both
  // fields are set before start(), as is the update client below.
  location_ = AppLocation{"/usr/bin/quorvel", std::nullopt};
  install_folders_ = {"/usr/bin"};
  AppUpdateClient client;
  // Answers in place of a real look and offers build 320. The lambda captures nothing, so its
  // coroutine does not depend on the lambda object once it has been called.
  client.check = [](crypto::EndpointId,
                    InstallerIdentity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
    proto::SignedRelease offer;
    offer.release.target = "linux-x86_64";
    offer.release.version = "0.6.0";
    offer.release.build = 320;
    offer.release.size = 2'000'000;
    co_return UpdateLook{offer, 320, std::nullopt};
  };
  client.serve_upgrade_questions =
      [](crypto::EndpointId, std::shared_ptr<const AdminSet>, std::shared_ptr<AppUpdateStatus>,
         RepaintRequest) -> boost::asio::awaitable<base::Result<void>> {
    // Fails at once. The offer from the look must reach the rail regardless.
    co_return base::Error("no upgrade questions here");
  };
  update_client_ = client;
  testing::HeadlessUi ui({1280, 800});
  App& app = start();
  proto::Device self;
  self.id = key_->id();
  self.name = "laptop";
  self.status = proto::DeviceStatus::Active;
  app.session().context().state->publish_connected(
      "office", {}, self, crypto::EndpointId(crypto::EndpointId::Array{7}));
  const auto frame = [&] {
    app.run_logic();
    // Runs the handlers of io_ that are ready, without waiting. The update client's coroutines get
    // their turns here, between a frame's logic and its drawing.
    io_.poll();
    ui.frame([&] { app.draw_frame(); });
  };
  for (int i = 0; i < 4; ++i) {
    frame();
  }
  ASSERT_TRUE(ui.find_text("Update Quorvel")) << "the rail's button";
  EXPECT_FALSE(ui.find_text("Update now")) << "a look alone opens no prompt";
  ASSERT_TRUE(ui.click_text("Update Quorvel", [&] { app.draw_frame(); }));
  frame();
  frame();
  // The prompt is checked twice: the updater wants it shown, and its button is really drawn.
  EXPECT_TRUE(app.services().updater().show_dialog());
  EXPECT_TRUE(ui.find_text("Update now"));
}

TEST_F(AppTest, AMachineThatGoesOfflineIsLookedAtAgainWhenItsNoticeFallsDue) {
  clock_in_use_ = &clock_;
  App& app = start();
  app.state().preferences.prefs.notify = true;
  const auto shared = app.session().context().state;
  proto::Device self;
  self.id = key_->id();
  proto::Device nas;
  nas.id = mesh::parse_endpoint_id(new_id_text()).value();
  nas.name = "nas";
  nas.online = true;
  const crypto::EndpointId control(crypto::EndpointId::Array{7});
  // The machine is first seen online, because a notice is about a change. With nothing pending the
  // App asks for no later frame.
  shared->publish_connected("office", {nas}, self, control);
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), std::nullopt);
  nas.online = false;
  shared->publish_connected("office", {nas}, self, control);
  // These 3 s pass before any frame has seen the machine offline. The wait counts from the frame
  // that notices it and not from the publishing, so the full 10 s are still ahead below, not 7.
  clock_.advance(std::chrono::seconds(3));
  app.run_logic();
  // The window sleeps until the 10 seconds are over, then announces it.
  EXPECT_EQ(app.logic_repaint_after(), std::chrono::seconds(10));
  clock_.advance(std::chrono::seconds(10));
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), std::nullopt);
}

TEST_F(AppTest, ATerminalOpenedAtStartRunsItsShellSessionOverTheAppsNode) {
  App& app = start({new_id_text()});
  const TerminalPane& pane = app.pages().get<TerminalsPage>().tabs.at(0).panes.at(0);
  // No machine of that id can be reached from here: the first open fails and is not retried.
  for (int turn = 0;
       turn < 600 && std::holds_alternative<shell_status::Starting>(read_shell_status(pane));
       ++turn) {
    io_.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::holds_alternative<shell_status::Failed>(read_shell_status(pane)));
}

TEST_F(AppTest, QuittingNamesTheMachinesOfTheRunningShells) {
  App& app = start({new_id_text(), new_id_text()});
  EXPECT_EQ(app.work_that_would_stop(), std::nullopt) << "no shell runs yet";
  TerminalsPage& terminals = app.pages().get<TerminalsPage>();
  ASSERT_EQ(terminals.tabs.size(), 2u);
  const TerminalPane& first = terminals.tabs[0].panes.at(0);
  // Sets the status by hand, with no real shell behind it. The second tab's shell is not running,
  // so the text counts one shell and names the first tab's machine only.
  first.terminal.handle().shared->set_status(shell_status::Running{});
  EXPECT_EQ(app.work_that_would_stop(),
            fmt::format("1 shell is open on {}. It and everything running in it will stop.",
                        first.machine_name));
}

} // namespace
} // namespace quorvel::desktop

namespace quorvel::desktop {
namespace {

// A machine's screen in full screen has the rail step aside; another page shown ends full
// screen, and the rail is back.
TEST_F(AppTest, TheRailStepsAsideWhileAMachinesScreenIsFullScreen) {
  testing::HeadlessUi ui;
  App& app = start({}, Page::Screens);
  ScreensPage& screens = app.pages().get<ScreensPage>();
  // Keeps the receiving ends of the input channels for as long as the test runs. The view holds
  // only the sending end.
  std::vector<mesh::ScreenInputReceiver> receivers;
  // Replaces the start of a real stream, so no machine is contacted. It must be set before
  // start_screen_view(), and it hands back a stream state that is still empty.
  screens.start_stream = [&](const crypto::EndpointId&, ScreenViewOptions, std::function<void()>) {
    auto [sender, receiver] = mesh::make_screen_input_channel(io_.get_executor());
    receivers.push_back(std::move(receiver));
    return StartedScreenStream{std::make_shared<ScreenStreamState>(), std::move(sender)};
  };
  // Starting with a page alone leaves the welcome screen in front, and that has no rail. The
  // command marks the pages as chosen.
  app.state().commands = {command::ShowPage{Page::Screens}};
  app.run_logic();
  start_screen_view(screens, app.state(), "db", crypto::EndpointId(crypto::EndpointId::Array{7}),
                    false, std::nullopt);
  ui.frame([&] { app.draw_frame(); });
  // "Terminals" is an entry of the rail and not a text of this page, so it tells throughout this
  // test whether the rail is drawn.
  EXPECT_TRUE(ui.find_text("Terminals"));
  screens.full_screen_since = ImGui::GetTime();
  app.run_logic();
  ui.frame([&] { app.draw_frame(); });
  EXPECT_FALSE(ui.find_text("Terminals"));
  // The screen's own view is still drawn, so the missing entry means that the rail stepped aside
  // and not that the frame is empty.
  EXPECT_TRUE(ui.find_text("db"));
  app.state().commands = {command::ShowPage{Page::Machines}};
  app.run_logic();
  app.run_logic();
  EXPECT_FALSE(screens.full_screen_since.has_value());
  ui.frame([&] { app.draw_frame(); });
  EXPECT_TRUE(ui.find_text("Terminals"));
  // Ends the view while the receivers and the ImGui context are still there. The App belongs to
  // the fixture and outlives the locals of this test.
  screens.view.reset();
}

} // namespace
} // namespace quorvel::desktop
