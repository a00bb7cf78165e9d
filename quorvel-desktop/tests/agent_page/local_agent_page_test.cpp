#include "quorvel/desktop/agent_page/local_agent_page.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessUi;

// What the stand-in services were asked and what they answer.
struct AgentStandIn {
  // Without a value there is no agent program on this computer.
  std::optional<fs::path> program = fs::path("/usr/bin/quorveld");
  base::Result<LocalAgent> answer = LocalAgent{ServiceState::Running, true};
  // A read waits until this is false again.
  bool hang = false;
  int reads = 0;
  std::vector<AgentChange> changes;
  base::Result<void> change_outcome = base::ok();
};

asio::awaitable<base::Result<LocalAgent>> read_from(std::shared_ptr<AgentStandIn> agent) {
  // Counted at the start, so a read that hangs is counted too.
  ++agent->reads;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Waiting on a timer hands control back to the context, so a frame can end while the read hangs.
  // The answer is fetched only after the loop, so a test may still change it meanwhile.
  while (agent->hang) {
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return agent->answer;
}

asio::awaitable<base::Result<void>> change_of(std::shared_ptr<AgentStandIn> agent,
                                              AgentChange change) {
  // Noted before the outcome is returned, so a change that fails is recorded as well.
  agent->changes.push_back(change);
  co_return agent->change_outcome;
}

AgentServices services_of(const std::shared_ptr<AgentStandIn>& agent) {
  return {[agent] { return agent->program; }, [agent](fs::path) { return read_from(agent); },
          [agent](AgentChange change) {
            return change_of(agent, std::move(change));
          }};
}

// How long a toast stays is not kept. The comparison lets whole lists of toasts be checked at
// once.
struct AgentToast {
  std::string text;
  kit::Colour colour;
  friend bool operator==(const AgentToast&, const AgentToast&) = default;
};

// Members are built in the order written: the services need the agent, and the runner needs the
// context.
struct AgentSection {
  std::shared_ptr<AgentStandIn> agent = std::make_shared<AgentStandIn>();
  AgentServices services = services_of(agent);
  asio::io_context io;
  ActionRunner runner{io.get_executor(), [] {
                      }};
  AgentPanelState state;
  PrivateAddress address = PrivateAddressUnknown{};
  std::vector<AgentToast> toasts;
  HeadlessUi ui{ImVec2(800, 900)};
  std::chrono::steady_clock::time_point now{};

  void draw() {
    show_local_agent_page(state, address, services, runner,
                          [this](std::string text, kit::Colour colour, std::chrono::seconds) {
                            toasts.push_back({std::move(text), colour});
                          });
  }
  // One frame of the tab: results taken, reads started, the runtime turned.
  void frame() {
    drive_agent_panel(state, services, runner, now);
    // The context stops whenever it runs out of work, and without a restart later frames would run
    // nothing.
    io.restart();
    // The limit matters for a hanging read, whose timer would otherwise keep the context busy
    // without end.
    io.run_for(std::chrono::milliseconds(20));
    ui.frame([this] { draw(); });
  }
  // The first frame starts the read and lets it finish, the second takes its result and draws it.
  void shown() {
    on_agent_tab_shown(state, services);
    frame();
    frame();
  }
  bool click(const std::string& text) {
    return ui.click_text(text, [this] { draw(); });
  }
  // The bar after each text keeps a search from matching across two texts and lets a comparison
  // with the whole string prove that nothing else was drawn.
  std::string painted() const {
    std::string all;
    for (const testing::DrawnText& text : ui.texts()) {
      all += text.text + '|';
    }
    return all;
  }
  bool shows(const std::string& text) const { return painted().find(text) != std::string::npos; }
};

TEST(LocalAgentPage, ShowsOneStateInItsOrder) {
  {
    AgentSection page;
    page.agent->program.reset();
    page.shown();
    // One text and one bar: no switch, button or other section may be drawn beside it.
    EXPECT_EQ(page.painted(),
              "The agent (quorveld) is missing, so this computer cannot be reached. Install "
              "Quorvel with its package to get it.|")
        << "only the missing text";
    // Without a program there is nothing to ask, so no read may start.
    EXPECT_EQ(page.agent->reads, 0);
  }
  {
    AgentSection page;
    page.agent->hang = true;
    page.shown();
    EXPECT_TRUE(page.shows("Looking at the agent\u2026"));
    page.agent->hang = false;
  }
  {
    AgentSection page;
    // The context is put before the error it was added to, so the page shows "no reason given:
    // quorveld gave no status".
    page.agent->answer = base::Error("quorveld gave no status").context("no reason given");
    page.shown();
    EXPECT_TRUE(
        page.shows("Could not ask about the agent. no reason given: quorveld gave no status"));
    EXPECT_FALSE(page.shows("Let my network reach this computer"));
  }
  {
    AgentSection page;
    page.agent->answer = LocalAgent{ServiceState::NotInstalled, false};
    page.shown();
    EXPECT_TRUE(page.shows("Off. The Quorvel service is not installed."));
    EXPECT_FALSE(page.shows("Let my devices use this computer\u2019s internet"));
    // Set by hand with no change running, to look at the drawing alone: the text for the pending
    // change has to replace the "Off." line.
    page.state.pending = AgentPending::TurningOn;
    page.frame();
    EXPECT_TRUE(page.shows("Turning it on. Your system may ask for your password."));
    EXPECT_FALSE(page.shows("Off."));
  }
  {
    AgentSection page;
    page.address = *base::IpAddress::parse("100.64.0.7");
    page.shown();
    EXPECT_TRUE(page.shows("On. The agent is running."));
    EXPECT_TRUE(page.shows("reach it at 100.64.0.7, on the ports"));
    EXPECT_TRUE(page.shows("Let my devices use this computer\u2019s internet"));
    // Without a known address only the sentence that names it goes. The offer of the exit stays.
    page.address = PrivateAddressUnknown{};
    page.frame();
    EXPECT_FALSE(page.shows("reach it at"));
    EXPECT_TRUE(page.shows("Offer it"));
  }
}

TEST(LocalAgentPage, OpensTheTurnOnDialogToStartAStoppedAgentAndTheTurnOffOneFromTheSwitch) {
  AgentSection page;
  page.agent->answer = LocalAgent{ServiceState::Installed, true};
  page.shown();
  EXPECT_TRUE(page.shows("The agent is installed, but not running."));
  // Put in by hand to show that an old failure is drawn, and that opening the dialog then clears
  // it.
  page.state.last_error = "an old failure";
  page.frame();
  EXPECT_TRUE(page.shows("an old failure"));
  ASSERT_TRUE(page.click("Start it again"));
  ASSERT_TRUE(std::holds_alternative<AgentOnForm>(page.state.dialog));
  EXPECT_EQ(std::get<AgentOnForm>(page.state.dialog), AgentOnForm{});
  EXPECT_FALSE(page.state.last_error);

  // Closes the dialog by hand so that the next click meets the bare page.
  page.state.dialog = std::monostate{};
  // An installed but stopped service counts as on for the switch, so the switch leads to turning
  // it off, while "Start it again" leads to turning it on.
  ASSERT_TRUE(page.click("Let my network reach this computer"));
  EXPECT_TRUE(std::holds_alternative<AgentOffDialog>(page.state.dialog));

  page.agent->answer = LocalAgent{ServiceState::NotInstalled, true};
  // The clock has not moved, so the new answer is read only because this asks for it. The two
  // frames below start that read and take its result.
  read_agent_again(page.state);
  page.state.dialog = std::monostate{};
  page.frame();
  page.frame();
  ASSERT_TRUE(page.click("Let my network reach this computer"));
  EXPECT_TRUE(std::holds_alternative<AgentOnForm>(page.state.dialog));
}

TEST(LocalAgentPage, AnExitChangeDisablesBothButtonsAndASuccessReadsAgain) {
  AgentSection page;
  page.shown();
  ASSERT_EQ(page.agent->reads, 1);
  ASSERT_TRUE(page.click("Offer it"));
  // The click only hands the change to the runner. It runs when a later frame turns the context.
  ASSERT_TRUE(page.state.exit_task);
  // Its outcome shows on a later frame: the green "Saved", and a read at once.
  page.frame();
  page.frame();
  page.frame();
  ASSERT_EQ(page.agent->changes.size(), 1u);
  EXPECT_EQ(page.agent->changes[0], AgentChange(AgentExit{true}));
  EXPECT_EQ(page.toasts, (std::vector<AgentToast>{{"Saved", kit::GREEN}}));
  // The clock stands still in this test, so the second read comes from the successful change and
  // not from the interval.
  EXPECT_EQ(page.agent->reads, 2);

  page.agent->change_outcome = base::Error("this machine is not offered as an exit");
  ASSERT_TRUE(page.click("Stop offering it"));
  page.frame();
  page.frame();
  EXPECT_EQ(page.agent->changes.back(), AgentChange(AgentExit{false}));
  // The error text "this machine is not offered as an exit" is shown as a sentence, with a capital
  // letter and a full stop.
  EXPECT_EQ(page.toasts.back(), (AgentToast{"This machine is not offered as an exit.", kit::RED}));
  EXPECT_EQ(page.agent->reads, 2) << "a failure reads nothing again";
}

TEST(AgentPanel, ReadsWhenDueAndNeverTwiceAtOnce) {
  AgentSection page;
  page.agent->hang = true;
  page.shown();
  EXPECT_EQ(page.agent->reads, 1);
  page.now += 30s;
  page.frame();
  EXPECT_EQ(page.agent->reads, 1) << "a hanging read holds the next one back";
  page.agent->hang = false;
  // This frame lets the held read finish. The next one takes its result and, since 30 s have
  // passed since that read began, starts the second at once.
  page.frame();
  page.frame();
  EXPECT_TRUE(std::holds_alternative<LocalAgent>(page.state.agent));
  // The interval counts from a read's start: the one that hung began 30 s ago.
  EXPECT_EQ(page.agent->reads, 2);
  // The second read began at 30 s. At 39 s nothing is due yet, at 40 s the full 10 s have passed
  // and the third read starts.
  page.now += 9s;
  page.frame();
  EXPECT_EQ(page.agent->reads, 2);
  page.now += 1s;
  page.frame();
  EXPECT_EQ(page.agent->reads, 3);

  // While a change runs nothing is read; its end reads at once and keeps its failure.
  page.frame();
  page.agent->change_outcome = base::Error("The service could not be started").context("denied");
  start_agent_change(page.state, page.services, page.runner, AgentOff{});
  // Set by the call itself, before any frame has run.
  EXPECT_EQ(page.state.pending, AgentPending::TurningOff);
  // The clock is now at 60 s, 20 s after the last read began, so only the running change holds the
  // next read back.
  page.now += 20s;
  page.frame();
  page.frame();
  EXPECT_EQ(page.state.pending, AgentPending::None);
  // The outcome has been taken: nothing is pending any more and the failure is kept as text, again
  // with the context first.
  EXPECT_EQ(page.state.last_error, "denied: The service could not be started");
  page.frame();
  EXPECT_EQ(page.agent->reads, 4);
}

} // namespace
} // namespace quorvel::desktop
