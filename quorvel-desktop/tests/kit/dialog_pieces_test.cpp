#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <imgui_internal.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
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

TEST(ScreenCard, ShowsASpinnerWhileBusyElseTheWarningAndItsButtons) {
  HeadlessUi ui;
  bool busy = true;
  ScreenCardAction action = ScreenCardAction::None;
  auto page = [&] {
    action = show_screen_connect_card(500, busy, "Reaching build-server…",
                                      std::string("It has been offline for a day."));
  };
  auto built = ui.frame(page);
  EXPECT_TRUE(built.requests.repaint_now);
  EXPECT_FALSE(ui.find_text("Try again"));
  EXPECT_TRUE(ui.find_text("It has been offline for a day."));
  busy = false;
  built = ui.frame(page);
  EXPECT_FALSE(built.requests.repaint_now);
  EXPECT_FALSE(ui.vertices_in(RED).empty());
  auto close = ui.find_text("Close");
  ASSERT_TRUE(close);
  ui.click({close->min.x + 2, close->min.y + 2}, page);
  EXPECT_EQ(action, ScreenCardAction::Close);
}

TEST(ReleaseColumns, AReleasePastTheListShowsAnEmptyColumn) {
  HeadlessUi ui;
  const std::vector<ReleaseNotes> releases = {{"Quorvel 2.4", {}}, {"Quorvel 2.3", {}}};
  std::size_t chosen = 1;
  auto page = [&] {
    show_release_notes_columns(300, chosen, releases, [] {});
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Quorvel 2.3"));
  chosen = 2;
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
}

TEST(HelpColumns, EachTopicKeepsItsOwnScrollPosition) {
  HeadlessUi ui;
  int topic = 0;
  auto page = [&] {
    show_help_columns(
        200, topic, [] {},
        [] {
          for (int i = 0; i < 100; ++i) {
            ImGui::Text("line %d", i);
          }
        });
  };
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  auto find = [](const char* part) {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find(part) != std::string_view::npos) {
        return window;
      }
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  ImGuiWindow* first = find("help-text-0");
  ASSERT_NE(first, nullptr);
  ImGui::SetScrollY(first, 300);
  ui.frame(page);
  topic = 1;
  ui.frame(page);
  ImGuiWindow* second = find("help-text-1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Scroll.y, 0);
  EXPECT_EQ(first->Scroll.y, 300);
}

namespace asio = boost::asio;

// A decision that waits until it is aborted, and one that ends at once; both note their calls.
struct DecisionLog {
  std::vector<std::pair<OfferDecision, std::string>> calls;
};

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

  io.poll();
  const StartedAction first = *slot;
  start_subnet_decision(slot, context, offer, OfferDecision::Refuse);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(first.task.ended());
  EXPECT_EQ(first.slot->outcome(),
            ActionSlot::Outcome{ActionSlot::Failed{"the decision was stopped"}});
  EXPECT_FALSE(slot->task.ended());
  EXPECT_EQ(log.calls.back().first, OfferDecision::Refuse);
  slot->task.abort();
  io.run_for(std::chrono::seconds(5));
}

TEST(OfferDecisions, WithoutANetworkSessionNothingStarts) {
  asio::io_context io;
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

asio::awaitable<base::Result<std::string>> ticket_text() {
  co_return std::string("tk_4f9a2c1e7b");
}

TEST(TicketRow, CreatesWithTheReusableChoiceAndSpinsUntilThePageTakesTheOutcome) {
  asio::io_context io;
  const ActionRunner runner{io.get_executor(), {}};
  std::vector<bool> asked;
  const std::optional<CreateTicket> create = [&](bool reusable) {
    asked.push_back(reusable);
    return ticket_text();
  };
  TicketCreation state;
  state.error = "the control plane does not answer";
  state.reusable = true;
  HeadlessUi ui;
  auto page = [&] {
    show_create_ticket_row(state, runner, create);
  };
  auto built = ui.frame(page);
  EXPECT_FALSE(built.requests.repaint_now);
  auto button = ui.find_text("Create ticket");
  ASSERT_TRUE(button);
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(state.error);
  ASSERT_TRUE(state.slot);
  // The spinner asks for frames while the creation runs; the button takes no click.
  built = ui.frame(page);
  EXPECT_TRUE(built.requests.repaint_now);
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  EXPECT_EQ(asked.size(), 1u);
  io.run();
  EXPECT_EQ(state.slot->slot->outcome(), ActionSlot::Outcome{ActionSlot::Done{"tk_4f9a2c1e7b"}});

  auto link = ui.find_text("Add one by ID instead");
  ASSERT_TRUE(link);
  ui.click({link->min.x + 2, link->min.y + 2}, page);
  EXPECT_TRUE(state.add_by_id);
}

ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find(part) != std::string_view::npos) {
      return window;
    }
  }
  return nullptr;
}

TEST(ScrollAreas, TheMachineDetailsGrowWithTheirContentUpToTheWindowLess110) {
  HeadlessUi ui({800, 600});
  int lines = 3;
  auto page = [&] {
    show_machine_details_body(520, "Edit build-server", [&] {
      for (int i = 0; i < lines; ++i) {
        ImGui::Text("detail %d", i);
      }
    });
  };
  ui.frame(page);
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  ImGuiWindow* details = window_named("machine-details");
  ASSERT_NE(details, nullptr);
  EXPECT_LT(details->Size.y, 150);
  lines = 200;
  ui.frame(page);
  ui.frame(page);
  EXPECT_FLOAT_EQ(details->Size.y, 600 - 110);
}

TEST(ScrollAreas, TheReportPreviewStopsAt320AndEachMachinesLogScrollsOnItsOwn) {
  HeadlessUi ui({800, 900});
  std::string report;
  for (int i = 0; i < 80; ++i) {
    report += "line of the report\n";
  }
  auto page = [&] {
    show_problem_report_preview(report);
    show_log_view("build-server", 150, [] {
      for (int i = 0; i < 50; ++i) {
        ImGui::Text("log line %d", i);
      }
    });
    show_log_view("printer", 150, [] { ImGui::TextUnformatted("one line"); });
  };
  ui.frame(page);
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  ImGuiWindow* preview = window_named("problem-report-preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_FLOAT_EQ(preview->Size.y, 320);
  ImGuiWindow* server = window_named("log-build-server");
  ImGuiWindow* printer = window_named("log-printer");
  ASSERT_TRUE(server && printer);
  EXPECT_FLOAT_EQ(server->Size.y, 150);
  EXPECT_LT(printer->Size.y, 150);
}

} // namespace
} // namespace quorvel::desktop::kit
