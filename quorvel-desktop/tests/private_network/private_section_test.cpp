/*
 * Drives the private network section through a fake service, with time and asynchronous work both
 * moved by hand. An upkeep call starts loads and takes up the outcomes of earlier work, while the
 * coroutines advance when the test polls the io_context. An outcome therefore shows one upkeep
 * call after the poll that produced it, which is why many tests call keep() twice. Drawing is
 * separate from upkeep, so tests of the texts set the section's fields directly and draw. The
 * tests without the fixture cover plain functions on exits and addresses.
 */
#include "quorvel/desktop/private_network/private_section.h"

#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::private_section_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HeadlessUi;
using Request = ip::NetworkPipeRequest;
using Reply = ip::NetworkPipeReply;

// Two networks that differ in the first byte of their identity. The session's own network is
// CONTROL unless a test says otherwise.
const crypto::EndpointId CONTROL(crypto::EndpointId::Array{7});
const crypto::EndpointId OTHER_CONTROL(crypto::EndpointId::Array{9});

// The fakes take their arguments by value because an awaitable starts later than the call that
// made it. A reference could be dangling by then.
asio::awaitable<base::Result<NetworkServiceView>> view_of(NetworkServiceView view) {
  co_return view;
}

asio::awaitable<base::Result<void>> change_done() {
  co_return base::ok();
}

asio::awaitable<base::Result<void>> change_failed(std::string text) {
  co_return base::Error(std::move(text));
}

asio::awaitable<base::Result<std::optional<Reply>>> reply_of(Reply reply) {
  co_return std::optional<Reply>(std::move(reply));
}

// Stands in for services.ask where a test needs a request to fail.
asio::awaitable<base::Result<std::optional<Reply>>> refusing(Request) {
  co_return base::Error("the service refuses");
}

asio::awaitable<base::Result<mesh::IssuedTicket>> no_invite(mesh::InviteRequest,
                                                            std::chrono::milliseconds) {
  co_return base::Error("no invitations here");
}

ip::ServiceStatus status_in(std::optional<crypto::EndpointId> control, bool on, bool running) {
  ip::ServiceStatus status;
  // The app's own version, so that only the tests of the version notice see it.
  status.version = std::string(APP_VERSION);
  status.on = on;
  status.running = running;
  // Without a control the status is that of a service that belongs to no network, so it has no
  // member names either.
  if (control) {
    status.control = control->to_string();
    status.member = ip::MemberNames{control == CONTROL ? "home" : "work", "laptop"};
  }
  return status;
}

struct PrivateSectionTest : ::testing::Test {
  // Declared first because state takes its executor from it, and destroyed last, after everything
  // that may still hold work on it.
  asio::io_context io;
  base::testing::TempFolder folder;
  AppState state{.runtime = io.get_executor(),
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  // Works on the fixture's own state, so a test can change state between calls and the section
  // sees it.
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  PrivateSection section;
  HeadlessUi ui{ImVec2(1600, 1400)};
  // Tests add to this fixed point and pass the result in, so no test waits for real time.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point(100h);

  // What the fake service answers, and what it was asked.
  NetworkServiceView view{ip::ServiceStatus{}, std::nullopt, std::nullopt, std::nullopt};
  int loads = 0;
  std::vector<NetworkSetUpMode> changes;
  std::vector<std::optional<TurnOnSession>> sessions;
  std::optional<std::string> change_failure;
  std::vector<Request> asked;
  // Has to be set before anything is asked: the fake calls value(), which throws on an empty
  // optional.
  std::optional<Reply> reply;
  bool helper = true;

  PrivateSectionTest() {
    // Saves made by the section go to the temporary folder.
    state.preferences.folder = folder.path();
    state.session.control_id = CONTROL;
    proto::Device device;
    // A device with a user and the plain member role is the ordinary case in which the app may act
    // by itself. The tests take away one part at a time.
    device.user = "ada@example.com";
    device.role = proto::MemberRole::Member;
    state.session.this_device = device;
    context.create_invite = mesh::CreateInvite(no_invite);
    // The callbacks capture the fixture, so tests that start over with a new section hand these
    // services on to it.
    section.services = PrivateNetworkServices{
        .load =
            [this] {
              ++loads;
              // The view is copied when a load starts, so a later change to it is seen by the next
              // load.
              return view_of(view);
            },
        .change =
            [this](NetworkSetUpMode mode, std::optional<TurnOnSession> session) {
              // Noted when the change is started, before its outcome is known, so tests can look
              // at it without polling.
              changes.push_back(std::move(mode));
              sessions.push_back(std::move(session));
              return change_failure ? change_failed(*change_failure) : change_done();
            },
        .ask =
            [this](Request request) {
              asked.push_back(std::move(request));
              return reply_of(reply.value());
            },
        .helper_program = [this]() -> std::optional<std::filesystem::path> {
          if (!helper) {
            return std::nullopt;
          }
          return std::filesystem::path("/opt/quorvel/quorvel_net");
        },
    };
  }

  // One frame's upkeep at `now`, then whatever the runtime has to do.
  std::chrono::steady_clock::duration keep(std::chrono::steady_clock::time_point now) {
    // Upkeep comes before the poll, so work that ends in this poll is taken up by the next keep().
    // Swapping the two would make every outcome one call early.
    const auto period = keep_private_network_current(section, context, now);
    // An io_context that ran out of work stays stopped, and poll() would then return at once
    // without running newly added work.
    io.restart();
    io.poll();
    return period;
  }
  void draw() {
    ui.frame([&] { show_private_network_section(section, context); });
    // The frame count moves on by hand, as nothing else here advances it.
    ++context.frame;
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::vector<std::string> toast_texts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  void answered(ip::ServiceStatus status) { view.status = std::move(status); }
};

TEST_F(PrivateSectionTest, TheStatusIsLoadedEachSecondForTenSecondsAfterAChangeElseEachTenSeconds) {
  answered(status_in(CONTROL, true, true));
  // Frames come often; only the period decides when a load starts.
  const struct {
    std::chrono::milliseconds at;
    int loads;
  } quiet[] = {{0ms, 1}, {500ms, 1}, {9'999ms, 1}, {10'000ms, 2}, {19'000ms, 2}, {20'000ms, 3}};
  // Counted from the last load: the first is at 0 ms, so 9'999 ms is still too early and 10'000 ms
  // starts the second. The third is then due at 20'000 ms, not at 19'000 ms.
  for (const auto& step : quiet) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(keep(start + step.at), 10s);
    EXPECT_EQ(loads, step.loads);
  }
  // A names change finishes at 21 s: from then on each second, for ten whole seconds.
  reply = Reply{ip::NamesReport{}};
  // The poll below finishes the change, but its outcome waits in the section until the keep() at
  // 21 s. The fast period is counted from that call.
  start_names_change(section, context, true);
  io.restart();
  io.poll();
  const auto changed = start + 21s;
  EXPECT_EQ(keep(changed), 1s);
  EXPECT_EQ(loads, 4) << "the change's outcome stops the running load and the next one is due";
  const struct {
    std::chrono::milliseconds after;
    int loads;
    std::chrono::seconds period;
  } busy[] = {{999ms, 4, 1s},     {1'000ms, 5, 1s},   {2'000ms, 6, 1s},  {9'999ms, 7, 1s},
              {10'000ms, 7, 10s}, {19'000ms, 7, 10s}, {19'999ms, 8, 10s}};
  // At most one load starts per call, so the jump from 2'000 to 9'999 ms adds one and not seven.
  // At 10'000 ms the period is back to ten seconds, counted from the load at 9'999 ms, so the next
  // is due at 19'999 ms.
  for (const auto& step : busy) {
    SCOPED_TRACE(step.after.count());
    EXPECT_EQ(keep(changed + step.after), step.period);
    EXPECT_EQ(loads, step.loads);
  }
}

TEST_F(PrivateSectionTest, AnOnOffChangeLoadsTheStatusAgainAtOnceAndRemembersTheNetwork) {
  answered(status_in(std::nullopt, false, false));
  keep(start);
  ASSERT_EQ(loads, 1);
  state.preferences.prefs.private_network = CONTROL.to_string();
  start_private_network_change(section, context, false, SkipSetUp{});
  // While the change runs nothing else is loaded.
  EXPECT_EQ(loads, 1);
  // Overwritten while the change is under way, so that finding CONTROL at the end proves that the
  // outcome stored it, not the start.
  state.preferences.prefs.private_network = OTHER_CONTROL.to_string();
  // The outcome does not exist yet when this call's upkeep runs; the poll after it ends the
  // change. The next call reads it and loads the status straight away, long before the ten seconds
  // are up.
  keep(start + 100ms);
  EXPECT_EQ(loads, 1) << "the outcome is read in the frame after the change ended";
  keep(start + 200ms);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Programs on this computer no longer use your "
                                                    "network"});
  EXPECT_EQ(state.preferences.prefs.private_network, CONTROL.to_string());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0]) << "turning off takes no session";
}

TEST_F(PrivateSectionTest, TheAppTurnsThePrivateNetworkOnByItselfAtMostOnceAndNeverWithAPrompt) {
  struct Case {
    const char* what;
    std::variant<NetworkServiceView::NotRunning, ip::ServiceStatus, std::string> status;
    std::function<void(PrivateSectionTest&)> arrange;
    std::optional<NetworkSetUpMode> mode;
  };
  const auto nothing = [](PrivateSectionTest&) {
  };
  // A case without a mode expects no attempt. A service that cannot be reached needs HelperOnly,
  // one that answers but has no network needs SkipSetUp, and one that serves another network is
  // left alone. A stored choice stops the app only if it names the present network.
  const Case cases[] = {
      {"no service runs", NetworkServiceView::NotRunning{}, nothing, HelperOnly{}},
      {"asking failed", std::string("the pipe broke"), nothing, HelperOnly{}},
      {"a service of no network", status_in(std::nullopt, false, false), nothing, SkipSetUp{}},
      {"a service of another network", status_in(OTHER_CONTROL, true, true), nothing, std::nullopt},
      {"the person chose for this network before", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) {
         t.state.preferences.prefs.private_network = CONTROL.to_string();
       },
       std::nullopt},
      {"a choice for another network is no choice here", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) {
         t.state.preferences.prefs.private_network = OTHER_CONTROL.to_string();
       },
       HelperOnly{}},
      {"no session yet", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) { t.state.session.this_device.reset(); }, std::nullopt},
      {"a member's device of nobody", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) { t.state.session.this_device->user.reset(); }, std::nullopt},
      {"an admin's device of nobody", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) {
         t.state.session.this_device->user.reset();
         t.state.session.this_device->role = proto::MemberRole::Admin;
       },
       HelperOnly{}},
      {"in no network", NetworkServiceView::NotRunning{},
       [](PrivateSectionTest& t) { t.state.session.control_id.reset(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new section forgets that an attempt was made, which would otherwise keep the later cases
    // from trying. The preferences and the session are put back for the same reason.
    section = PrivateSection{.services = section.services};
    state.preferences.prefs.private_network.reset();
    state.session.control_id = CONTROL;
    state.session.this_device = proto::Device{};
    state.session.this_device->user = "ada@example.com";
    changes.clear();
    c.arrange(*this);
    view.status = c.status;
    // Each attempt fails, so an app that tried again would show up as a second change during the
    // thirty seconds.
    change_failure = "Turn it on here to set it up.";
    // Before the first status there is nothing to decide on.
    keep(start);
    EXPECT_TRUE(changes.empty());
    // The status arrives, a failed attempt ends, and many frames follow.
    for (int second = 1; second <= 30; ++second) {
      keep(start + std::chrono::seconds(second));
    }
    // One attempt at most, however many status loads follow the failure.
    ASSERT_EQ(changes.size(), c.mode ? 1u : 0u);
    if (c.mode) {
      EXPECT_EQ(changes[0], *c.mode);
      EXPECT_FALSE(section.error) << "a failure of the app's own attempt is only logged";
      EXPECT_TRUE(toast_texts().empty());
    }
  }
}

TEST_F(PrivateSectionTest, AServiceFoundServingThisNetworkIsRememberedAndNotTurnedOnAgain) {
  // The service is off on purpose: belonging to this network is enough to be remembered, and a
  // network that was switched off stays off.
  answered(status_in(CONTROL, false, false));
  keep(start);
  keep(start + 1s);
  EXPECT_EQ(state.preferences.prefs.private_network, CONTROL.to_string());
  EXPECT_TRUE(changes.empty());
}

TEST_F(PrivateSectionTest, TurningOnWithoutASessionSaysSoAndStartsNothing) {
  state.session.this_device.reset();
  start_private_network_change(section, context, true, SkipSetUp{});
  // The error appears at once, without a frame in between, and no change is left running that
  // would block a later try.
  EXPECT_EQ(section.error, std::string(NOT_CONNECTED_NOW));
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(section.change);
}

TEST_F(PrivateSectionTest, ThePersonsFailedChangeStaysInRedUntilTheNextChange) {
  answered(status_in(OTHER_CONTROL, false, false));
  keep(start);
  change_failure = "The network service does not run.";
  start_private_network_change(section, context, true, SkipSetUp{});
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0]);
  // The session carries the app's own network, not the one the service serves at the moment,
  // together with the user of this device.
  EXPECT_EQ(sessions[0]->control, CONTROL);
  EXPECT_EQ(sessions[0]->person, std::optional<std::string>("ada@example.com"));
  // The first call runs the change to its failure, the second takes the failure up. Unlike one of
  // the app's own attempts, this failure is kept in the section for the person to read.
  keep(start + 1s);
  keep(start + 2s);
  EXPECT_EQ(section.error, std::string("The network service does not run."));
  draw();
  draw();
  const auto line = ui.find_text("The network service does not run.");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, kit::RED);
  change_failure.reset();
  start_private_network_change(section, context, false, SkipSetUp{});
  // Cleared as the next change starts, without waiting for its outcome, so an old failure does not
  // stand beside a running change.
  EXPECT_FALSE(section.error);
}

TEST_F(PrivateSectionTest, TheSectionShowsWhatTheServiceSays) {
  ip::ServiceStatus own = status_in(CONTROL, true, true);
  own.dns_name = "laptop.home.quorvel";
  own.addresses = ip::NetworkAddresses{base::Ipv4Address{{100, 80, 16, 0}}, {}};
  own.own_ipv4 = base::Ipv4Address{{100, 80, 17, 5}};
  own.link.ipv4_range = base::Ipv4Address{{10, 200, 0, 0}};
  own.link.problems = {"another resolver answers on port 53"};
  // On but not running: the reason and "Connect again" are shown, and the address is held back
  // although the service reports one.
  ip::ServiceStatus cut_off = status_in(CONTROL, true, false);
  cut_off.own_ipv4 = base::Ipv4Address{{100, 80, 17, 5}};
  cut_off.status_text = "the control plane does not answer";
  struct Case {
    const char* what;
    PrivateStatus status;
    bool helper;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // The helper counts only while no service answers: the case of this network working has none and
  // still shows everything. Another network is mentioned only if its service is on.
  const Case cases[] = {
      {"no service and no helper",
       {PrivateStatus::NotSetUp{}},
       false,
       {"The network service (quorvel_net) is missing. Install Quorvel with its setup to get it."},
       {"Let all programs on this computer use my network"}},
      {"no service",
       {PrivateStatus::NotSetUp{}},
       true,
       {"Let all programs on this computer use my network",
        "The network service is not set up. Turning this on sets it up. Your system may ask for "
        "an administrator once."},
       {}},
      {"another network, on",
       {PrivateStatus::Answered{
           std::make_shared<const ip::ServiceStatus>(status_in(OTHER_CONTROL, true, true))}},
       true,
       {"It is connected to work now. Turning it on here moves it to this network."},
       {"Off."}},
      {"another network, off",
       {PrivateStatus::Answered{
           std::make_shared<const ip::ServiceStatus>(status_in(OTHER_CONTROL, false, false))}},
       true,
       {"Let all programs on this computer use my network"},
       {"It is connected to work now. Turning it on here moves it to this network.", "Off."}},
      {"this network, working, in a range of its own here",
       {PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(own)}},
       false,
       {"On. This computer is laptop in home.", "another resolver answers on port 53",
        "laptop.home.quorvel", "10.200.1.5"},
       {"100.80.17.5", "Connect again"}},
      {"this network, cut off from its control plane",
       {PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(cut_off)}},
       true,
       {"On, but not working yet.", "the control plane does not answer", "Connect again"},
       {"100.80.17.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper = c.helper;
    // Set directly and never followed by upkeep, so no load replaces the status before it is
    // drawn.
    section.private_status = c.status;
    draw();
    draw();
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(shows(text)) << text;
    }
    for (const std::string& text : c.hidden) {
      EXPECT_FALSE(shows(text)) << text;
    }
  }
}

TEST_F(PrivateSectionTest, TheSwitchSetsTheServiceUpWithPermissionOnlyWhenNoServiceAnswers) {
  const struct {
    const char* what;
    PrivateStatus status;
    NetworkSetUpMode mode;
  } cases[] = {
      {"no service", {PrivateStatus::NotSetUp{}}, HelperOrElevate{"/opt/quorvel/quorvel_net"}},
      {"a service of another network",
       {PrivateStatus::Answered{
           std::make_shared<const ip::ServiceStatus>(status_in(OTHER_CONTROL, true, true))}},
       SkipSetUp{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The change started by the case before is still running, as nothing polls it, and the new
    // section drops it.
    section = PrivateSection{.services = section.services};
    section.private_status = c.status;
    changes.clear();
    // The label has to be on screen before it can be found and clicked.
    draw();
    ASSERT_TRUE(ui.click_text("Let all programs on this computer use my network",
                              [&] { show_private_network_section(section, context); }));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], c.mode);
    draw();
    // The change was started but not polled, so the section is still in the middle of it.
    EXPECT_TRUE(shows("One moment. Your system may ask for an administrator."));
  }
}

// A service of another version than this app offers "Update it", which sets the service up
// again from this app's helper and keeps the switch where it shows: on for this network's
// service that is on, off for one that is off or serves another network.
TEST_F(PrivateSectionTest, AServiceOfAnotherVersionIsSetUpAgainFromThisAppsVersion) {
  const auto older = [](std::optional<crypto::EndpointId> control, bool on) {
    // Running follows on, so these services differ from up-to-date ones only in their version.
    ip::ServiceStatus status = status_in(control, on, on);
    status.version = "0.4.0 (build 200)";
    return status;
  };
  // The second version is written out here while the section takes it from the app, so this text
  // has to change along with APP_VERSION.
  const std::string notice = "The service is still version 0.4.0 (build 200), and this is "
                             "0.5.0-beta (build 314).";
  // The offer needs both another version and a helper. Another network's service is on and still
  // gives turns_on false, because the switch shows off for this network.
  const struct {
    const char* what;
    ip::ServiceStatus status;
    bool helper;
    bool offered;
    bool turns_on;
  } cases[] = {
      {"this network's service, on", older(CONTROL, true), true, true, true},
      {"this network's service, off", older(CONTROL, false), true, true, false},
      {"another network's service", older(OTHER_CONTROL, true), true, true, false},
      {"the same version", status_in(CONTROL, true, true), true, false, false},
      {"no helper to set it up from", older(CONTROL, true), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    section = PrivateSection{.services = section.services};
    section.private_status = {
        PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(c.status)}};
    helper = c.helper;
    changes.clear();
    sessions.clear();
    draw();
    draw();
    EXPECT_EQ(shows(notice), c.offered);
    EXPECT_EQ(shows("Update it"), c.offered);
    // Without the offer there is nothing to click, and the missing notice was the whole check.
    if (!c.offered) {
      continue;
    }
    ASSERT_TRUE(
        ui.click_text("Update it", [&] { show_private_network_section(section, context); }));
    ASSERT_EQ(changes.size(), 1u);
    // The service already answers, yet the full set-up is needed here, since skipping it would
    // leave the old version in place.
    EXPECT_EQ(changes[0], NetworkSetUpMode{HelperOrElevate{"/opt/quorvel/quorvel_net"}});
    // A session goes along only when the update ends with the network on; turning off needs none.
    EXPECT_EQ(sessions[0].has_value(), c.turns_on);
    EXPECT_EQ(section.change_direction,
              c.turns_on ? PrivateChange::TurningOn : PrivateChange::TurningOff);
  }
}

TEST(ExitChoices, OfferDirectlyAnyEachExitAndAChoiceThatIsNoLongerAllowed) {
  using Picks = std::vector<ExitChoice>;
  // The direct way is offered first and in every case, "any" only if there are exits. A current
  // choice that is not among these is added last and marked, so that the picker can still show
  // what is set. "any" without exits takes that path too.
  const struct {
    const char* what;
    std::string choice;
    std::vector<std::string> exits;
    Picks picks;
  } cases[] = {
      {"no exits", "off", {}, Picks{{"off", "Directly (no exit)"}}},
      {"two exits",
       "any",
       {"berlin", "paris"},
       Picks{{"off", "Directly (no exit)"},
             {"any", "Any exit that is there"},
             {"berlin", "berlin"},
             {"paris", "paris"}}},
      {"a machine no longer an exit",
       "rome",
       {"berlin"},
       Picks{{"off", "Directly (no exit)"},
             {"any", "Any exit that is there"},
             {"berlin", "berlin"},
             {"rome", "rome (not allowed now)"}}},
      {"any without exits",
       "any",
       {},
       Picks{{"off", "Directly (no exit)"}, {"any", "any (not allowed now)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ip::ExitReport exit;
    exit.choice = c.choice;
    exit.exits = c.exits;
    EXPECT_EQ(build_exit_choices(exit), c.picks);
  }
}

TEST(ExitChoices, TheStateLineSaysWhereInternetTrafficLeaves) {
  const struct {
    std::string choice;
    std::optional<std::string> through;
    bool kill_switch;
    // Whether the exit part shows for a report with no exits. It does as soon as something still
    // affects traffic: a choice other than "off", or a kill switch that is on.
    bool shown_without_exits;
    ToneLine line;
  } cases[] = {
      {"off",
       std::nullopt,
       false,
       false,
       {"Internet traffic leaves this computer directly.", LineTone::Plain}},
      {"off",
       std::nullopt,
       true,
       true,
       {"The kill switch is still on: internet traffic stops.", LineTone::Warning}},
      {"any", std::nullopt, false, true, {"No exit can be used now.", LineTone::Warning}},
      {"any",
       std::nullopt,
       true,
       true,
       {"No exit can be used now, so the kill switch stops internet traffic until one is back or "
        "you choose Directly.",
        LineTone::Warning}},
      {"berlin", "berlin", true, true, {"Internet traffic leaves through berlin.", LineTone::Good}},
  };
  // The exit list is left empty in each case. The line follows the exit in use if there is one,
  // and otherwise the choice and the kill switch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.text);
    ip::ExitReport exit;
    exit.choice = c.choice;
    exit.through = c.through;
    exit.kill_switch_on = c.kill_switch;
    EXPECT_EQ(exit_state_line(exit), c.line);
    EXPECT_EQ(internet_through_shown(exit), c.shown_without_exits);
  }
  // No report yet means there is nothing to show.
  EXPECT_FALSE(internet_through_shown(std::nullopt));
}

TEST_F(PrivateSectionTest, PickingAnExitAsksTheServiceAndItsAnswerIsWhatShows) {
  ip::ServiceStatus own = status_in(CONTROL, true, true);
  section.private_status = {
      PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(own)}};
  ip::ExitReport exit;
  exit.choice = "off";
  exit.exits = {"berlin"};
  section.exit_state = exit;
  const auto page = [&] {
    show_private_network_section(section, context);
  };
  draw();
  EXPECT_TRUE(shows("Internet through"));
  EXPECT_FALSE(shows("Reach my local network directly")) << "hidden while the choice is off";
  // The current choice is the closed picker's label. Clicking it opens the list, which the next
  // draw lays out so that "berlin" can be clicked.
  ASSERT_TRUE(ui.click_text("Directly (no exit)", page));
  draw();
  ip::ExitReport chosen = exit;
  chosen.choice = "berlin";
  chosen.through = "berlin";
  // Set before the click, because the click starts the request and the fake needs a reply to give.
  reply = Reply{chosen};
  ASSERT_TRUE(ui.click_text("berlin", page));
  EXPECT_EQ(section.exit_state->choice, "off") << "the choice shows only once the service answers";
  io.restart();
  io.poll();
  ASSERT_EQ(asked, (std::vector<Request>{Request{Request::SetExit{"berlin"}}}));
  // The answer has arrived with the poll above, but it becomes the section's state only in this
  // upkeep.
  keep(start);
  EXPECT_EQ(section.exit_state, chosen);
  draw();
  draw();
  EXPECT_TRUE(shows("Internet traffic leaves through berlin."));
  EXPECT_TRUE(shows("Reach my local network directly"));
}

TEST_F(PrivateSectionTest, AnExitAskedForElsewhereWaitsForTheRunningChange) {
  // One reply serves both requests, as the test looks at their order and not at their answers.
  reply = Reply{ip::ExitReport{"any", false, {"berlin"}, "berlin", true, false, std::nullopt}};
  start_exit_change(section, context, Request{Request::SetLan{true}});
  section.pending_exit_choice = "berlin";
  // Called directly instead of through keep(), which would poll and let the LAN change finish too
  // early.
  keep_private_network_current(section, context, start);
  EXPECT_TRUE(section.pending_exit_choice) << "it waits while the LAN change runs";
  io.restart();
  io.poll();
  // This upkeep takes up the LAN change's outcome, which frees the way, and then starts the
  // waiting exit choice within the same call.
  keep(start + 1ms);
  EXPECT_EQ(asked, (std::vector<Request>{Request{Request::SetLan{true}},
                                         Request{Request::SetExit{"berlin"}}}));
  EXPECT_FALSE(section.pending_exit_choice);
}

TEST_F(PrivateSectionTest, AFailedSwitchChangeIsARedToastAndTheSwitchKeepsTheServicesValue) {
  ip::NamesReport names;
  names.network_names = true;
  names.own_dns = true;
  names.blocked = 12;
  // Put in place as if loaded, so that there is a known value for the failed change to leave
  // alone.
  section.names = names;
  section.services.ask = refusing;
  start_names_change(section, context, false);
  io.restart();
  io.poll();
  keep(start);
  // The toast makes a sentence of the error: a capital letter in front and a full stop behind.
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"The service refuses."});
  // The report changes only through an answer from the service, so a failed request has nothing to
  // undo.
  EXPECT_EQ(section.names, names);
  EXPECT_EQ(names_in_use_line(names),
            "In use. Names that they are not about are asked of this computer\u2019s own servers. "
            "12 names are blocked.");
}

TEST(PrivateAddresses, AnIpv4AddressMovesIntoTheLocalRangeOnlyFromTheNetworksSlash20) {
  ip::ServiceStatus status;
  status.addresses = ip::NetworkAddresses{base::Ipv4Address{{100, 80, 16, 0}}, {}};
  status.link.ipv4_range = base::Ipv4Address{{10, 200, 0, 0}};
  const struct {
    base::Ipv4Address address;
    base::Ipv4Address shown;
  } cases[] = {
      {{{100, 80, 16, 0}}, {{10, 200, 0, 0}}},
      {{{100, 80, 31, 255}}, {{10, 200, 15, 255}}},
      {{{100, 80, 32, 1}}, {{100, 80, 32, 1}}},
      {{{100, 80, 15, 255}}, {{100, 80, 15, 255}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_ipv4(status, c.address), c.shown);
  }
  // With no local range of its own the network keeps its addresses, even those inside the /20.
  status.link.ipv4_range.reset();
  EXPECT_EQ(shown_ipv4(status, {{100, 80, 17, 1}}), (base::Ipv4Address{{100, 80, 17, 1}}));
  EXPECT_EQ(subnet_text({base::Ipv4Address{{192, 168, 1, 0}}, 24}), "192.168.1.0/24");
  // A /32 is a single address and is shown without its length.
  EXPECT_EQ(subnet_text({base::Ipv4Address{{192, 168, 1, 7}}, 32}), "192.168.1.7");
}

// The pages' addresses follow the range the service runs the network in here.
TEST(PrivateNetworkHereOf, OnlyARunningServiceWithItsNetworksAddressesTellsTheRangeHere) {
  ip::ServiceStatus moved = status_in(CONTROL, true, true);
  // Both the network's own range and the range used here are in the result, so a page can move an
  // address from one to the other.
  moved.addresses = ip::NetworkAddresses{base::Ipv4Address{{100, 80, 0, 0}},
                                         base::Ipv6Address{{0xfd, 0x51, 0x7a, 0, 0, 1}}};
  moved.link.ipv4_range = base::Ipv4Address{{100, 90, 16, 0}};
  // Both variants keep the local range, so it is the missing run state or the missing addresses
  // alone that empties the result.
  ip::ServiceStatus stopped = moved;
  stopped.running = false;
  ip::ServiceStatus without_addresses = moved;
  without_addresses.addresses.reset();
  const auto answered = [](const ip::ServiceStatus& status) {
    return PrivateStatus{
        PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(status)}};
  };
  EXPECT_EQ(private_network_here_of(answered(moved)),
            (PrivateNetworkHere{true, moved.addresses->v6, moved.addresses->v4,
                                base::Ipv4Address{{100, 90, 16, 0}}}));
  // Whatever the reason, the answer is the same default value, so callers need not tell a failed
  // load from a stopped service.
  for (const PrivateStatus& nothing :
       {PrivateStatus{PrivateStatus::NotLoaded{}}, PrivateStatus{PrivateStatus::NotSetUp{}},
        PrivateStatus{PrivateStatus::Failed{"no pipe"}}, answered(stopped),
        answered(without_addresses)}) {
    EXPECT_EQ(private_network_here_of(nothing), PrivateNetworkHere{});
  }
}

} // namespace
} // namespace quorvel::desktop::private_section_test
