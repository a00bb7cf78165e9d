/*
 * Draws the agent's status row, its offered networks and the waiting line headlessly, then checks
 * texts, colours and clicks. A page lambda is drawn through frame(), and clicks draw the same
 * lambda again, so whatever it captures by reference carries state from one frame to the next. For
 * withdrawals, a click puts a StartedAction into `pending`, and its coroutine advances when the
 * test runs the io_context.
 */
#include "quorvel/desktop/kit/agent_rows.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

namespace asio = boost::asio;
using testing::HeadlessUi;

// The address must be a valid literal, because the parse result is dereferenced without a check.
proto::Subnet subnet(const char* address, std::uint8_t length) {
  return {*base::IpAddress::parse(address), length};
}

// A withdrawal that succeeds at once. An asio awaitable is lazy, so even this one ends no earlier
// than the io_context runs.
asio::awaitable<base::Result<void>> withdrawn() {
  co_return base::Result<void>{};
}

TEST(AgentRows, StartItAgainShowsOnlyForAStoppedAgentOfThePersonAndClearsTheError) {
  struct Case {
    const char* what;
    bool whole_computer;
    bool installed_not_running;
    bool button;
  };
  const Case cases[] = {
      {"stopped", false, true, true},
      {"running", false, false, false},
      {"stopped, set up for the whole computer", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    std::optional<std::string> error = "The agent did not answer.";
    bool asked = false;
    bool error_gone_in_frame = false;
    const auto page = [&] {
      // The overload without an error slot offers no button, so installed_not_running plays no
      // part on this path.
      if (c.whole_computer) {
        add_agent_status_row(AMBER, "The agent is installed, but not running.");
        return;
      }
      asked |= add_agent_status_row(AMBER, "The agent is installed, but not running.",
                                    c.installed_not_running, error);
      // `asked` stays true once set, so this turns true in the first frame, from the click
      // onwards, that ends with the error emptied.
      error_gone_in_frame |= asked && !error;
    };
    ui.frame(page);
    const auto status = ui.find_text("The agent is installed, but not running.");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->colour, c.whole_computer ? TEXT : MUTED);
    EXPECT_EQ(ui.find_text("Start it again").has_value(), c.button);
    if (!c.button) {
      continue;
    }
    ASSERT_TRUE(ui.click_text("Start it again", page));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(error_gone_in_frame);
  }
}

TEST(AgentRows, AnOfferIsGreenOnlyWhenExactlyApproved) {
  struct Case {
    const char* status;
    Colour dot;
  };
  // The comparison is exact: a capital letter or a trailing space is enough to turn the dot amber.
  const Case cases[] = {
      {"approved", GREEN}, {"Approved", AMBER}, {"approved ", AMBER}, {"waiting", AMBER}};
  asio::io_context io;
  const ActionRunner runner{io.get_executor(), [] {
                            }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    std::optional<StartedAction> pending;
    const OfferedNetwork offer{subnet("192.168.1.0", 24), c.status};
    ui.frame(
        [&] { add_offer_row(offer, pending, runner, [](proto::Subnet) { return withdrawn(); }); });
    EXPECT_TRUE(ui.bounds_of(c.dot));
    // The opposite colour must be absent too, so a row that drew both dots would fail.
    EXPECT_FALSE(ui.bounds_of(c.dot == GREEN ? AMBER : GREEN));
    EXPECT_TRUE(ui.find_text("192.168.1.0/24"));
  }
}

TEST(AgentRows, StopOfferingWithdrawsThatNetworkAndDisablesEveryRowWhileItRuns) {
  asio::io_context io;
  const ActionRunner runner{io.get_executor(), [] {
                            }};
  const std::vector<OfferedNetwork> offers = {{subnet("10.9.0.7", 32), "approved"},
                                              {subnet("fd00:5::", 64), "waiting"}};
  std::vector<proto::Subnet> withdrawals;
  // The network is recorded when the row calls this, before the coroutine runs. That is why the
  // count can be checked right after the click, with the context still idle.
  const WithdrawOffer withdraw = [&](proto::Subnet network) {
    withdrawals.push_back(network);
    return withdrawn();
  };
  // Both rows share this one slot, which is how an action started from one row disables the button
  // of the other.
  std::optional<StartedAction> pending;
  HeadlessUi ui;
  ui.use_app_style();
  const auto page = [&] {
    for (const OfferedNetwork& offer : offers) {
      add_offer_row(offer, pending, runner, withdraw);
    }
  };
  ui.frame(page);
  // A single address is shown without its prefix length.
  EXPECT_TRUE(ui.find_text("10.9.0.7"));
  EXPECT_TRUE(ui.find_text("fd00:5::/64"));
  ASSERT_TRUE(ui.click_text("Stop offering it", page));
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0], offers[0].network);
  ASSERT_TRUE(pending);

  // While the action is held, neither button starts another, even after it has ended.
  io.run_for(std::chrono::milliseconds(20));
  // The labels are looked up once, before the first of these clicks redraws the page.
  for (const auto& drawn : ui.find_texts("Stop offering it")) {
    ui.click({(drawn.min.x + drawn.max.x) / 2, (drawn.min.y + drawn.max.y) / 2}, page);
  }
  EXPECT_EQ(withdrawals.size(), 1u);
  // The outcome is already Done here, so it is the held pair that blocks the buttons, not a
  // coroutine still at work.
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Done>(pending->slot->outcome()));

  // Once the section lets the pair go, the buttons work again.
  pending.reset();
  ui.frame(page);
  const auto second = ui.find_texts("Stop offering it");
  ASSERT_EQ(second.size(), 2u);
  ui.click({(second[1].min.x + second[1].max.x) / 2, (second[1].min.y + second[1].max.y) / 2},
           page);
  ASSERT_EQ(withdrawals.size(), 2u);
  // The second row passes its own network, not the one withdrawn before.
  EXPECT_EQ(withdrawals[1], offers[1].network);
}

TEST(AgentRows, TheWaitingLineIsASpinnerAndAMutedText) {
  HeadlessUi ui;
  ui.use_app_style();
  ui.frame([] { add_waiting_line("Turning it on. Your system may ask for your password."); });
  const auto text = ui.find_text("Turning it on. Your system may ask for your password.");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->colour, MUTED);
  // The text is MUTED, so anything painted in TEXT must come from the spinner.
  EXPECT_TRUE(ui.bounds_of(TEXT)) << "the spinner";
}

} // namespace
} // namespace quorvel::desktop::kit
