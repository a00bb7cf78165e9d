/*
 * Checks the Approve and Refuse buttons for offers, first as plain buttons that return a decision,
 * then as buttons that start it. In the second form a click calls the context's decide function,
 * and the running action is kept in a slot owned by the caller. A filled slot makes the buttons
 * busy, while a direct start replaces the action and aborts the old one. The coroutines advance
 * only when the test runs the io context.
 */
#include "quorvel/desktop/machine_views/offer_buttons.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(OfferButtons, ApproveNeedsRulesSignedByAdminsAndNeitherWorksWhileADecisionRuns) {
  struct Case {
    const char* name;
    bool running;
    bool admins_sign;
    OfferDecision approve_click;
    OfferDecision refuse_click;
  };
  // Both buttons are drawn in each case; what changes is whether a click counts. Refuse needs no
  // signature by admins, Approve does.
  const Case cases[] = {
      {"free, signed by admins", false, true, OfferDecision::Approve, OfferDecision::Refuse},
      {"free, decided by the server", false, false, OfferDecision::None, OfferDecision::Refuse},
      {"a decision runs", true, true, OfferDecision::None, OfferDecision::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    OfferDecision decision = OfferDecision::None;
    auto page = [&] {
      decision = show_offer_buttons(c.running, c.admins_sign);
    };
    ui.frame(page);
    auto approve = ui.find_text("Approve");
    auto refuse = ui.find_text("Refuse");
    ASSERT_TRUE(approve && refuse);
    ui.click({approve->min.x + 2, approve->min.y + 2}, page);
    EXPECT_EQ(decision, c.approve_click);
    ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
    EXPECT_EQ(decision, c.refuse_click);
  }
}

namespace asio = boost::asio;

// A decision that waits until it is aborted, and one that ends at once; both note their calls.
struct DecisionLog {
  std::vector<std::pair<OfferDecision, std::string>> calls;
};

// The hour is far longer than the test runs, so only an abort ends the wait. as_tuple hands the
// cancellation back as a value instead of throwing, so the last line is reached and its text
// becomes the outcome.
asio::awaitable<base::Result<void>> wait_until_aborted() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return base::Error("the decision was stopped", base::ErrorKind::Cancelled);
}

TEST(OfferDecisions, AClickStartsTheDecisionAndANewOneAbortsTheOneStillRunning) {
  asio::io_context io;
  DecisionLog log;
  OfferContext<SubnetOffer> context{{io.get_executor(), {}}, {}};
  context.decide = [&](OfferDecision choice, SubnetOffer offer) {
    log.calls.emplace_back(choice, offer.text);
    return wait_until_aborted();
  };
  const SubnetOffer offer{proto::EndpointId{},
                          {*proto::IpAddress::parse("10.1.0.0"), 16},
                          "build-server offers 10.1.0.0/16"};
  std::optional<StartedAction> slot;
  HeadlessUi ui;
  auto page = [&] {
    show_subnet_offer_buttons(offer, slot, context, true);
  };
  ui.frame(page);
  auto approve = ui.find_text("Approve");
  ASSERT_TRUE(approve);
  ui.click({approve->min.x + 2, approve->min.y + 2}, page);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, OfferDecision::Approve);
  EXPECT_EQ(log.calls[0].second, "build-server offers 10.1.0.0/16");
  ASSERT_TRUE(slot);
  // Busy: a second click is not taken.
  ui.click({approve->min.x + 2, approve->min.y + 2}, page);
  EXPECT_EQ(log.calls.size(), 1u);

  // Lets the first decision reach its timer without blocking, so that the abort meets a wait in
  // progress.
  io.poll();
  // The next start overwrites the slot, so a copy is kept to watch the first action end.
  const StartedAction first = *slot;
  // Called directly because the buttons take no click while a decision runs.
  start_subnet_decision(slot, context, offer, OfferDecision::Refuse);
  // Bounded in time, since the second decision is still waiting and a plain run would last the
  // whole hour.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(first.task.ended());
  EXPECT_EQ(first.slot->outcome(),
            ActionSlot::Outcome{ActionSlot::Failed{"the decision was stopped"}});
  EXPECT_FALSE(slot->task.ended());
  EXPECT_EQ(log.calls.back().first, OfferDecision::Refuse);
  // Ends the second decision while the log and the context it was started from still exist.
  slot->task.abort();
  io.run_for(std::chrono::seconds(5));
}

TEST(OfferDecisions, WithoutANetworkSessionNothingStarts) {
  asio::io_context io;
  // The decide function is unset, as without a session. Refuse is then drawn but its click leaves
  // the slot empty.
  const OfferContext<ExitOffer> context{{io.get_executor(), {}}, std::nullopt};
  std::optional<StartedAction> slot;
  HeadlessUi ui;
  auto page = [&] {
    show_exit_offer_buttons({proto::EndpointId{}, "gateway offers to be an exit"}, slot, context,
                            true);
  };
  ui.frame(page);
  auto refuse = ui.find_text("Refuse");
  ASSERT_TRUE(refuse);
  ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
  EXPECT_FALSE(slot);
}

} // namespace
} // namespace quorvel::desktop
