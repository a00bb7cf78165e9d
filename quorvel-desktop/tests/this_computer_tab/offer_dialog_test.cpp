/*
 * Clicks through the tab's offer dialog in a headless UI, with agent services that record each
 * change and end as the test chooses. Drawing starts work on io, and its handlers run only when
 * the fixture polls after the draw, so a result shows in the next frame. A failed change leaves
 * the dialog open with the error, and a successful one closes it and adds a toast. A separate test
 * covers the check of the typed text.
 */
#include "quorvel/desktop/this_computer_tab/this_computer_tab.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::offer_dialog_test {
namespace {

namespace asio = boost::asio;
using testing::HeadlessUi;

asio::awaitable<base::Result<LocalAgent>> agent_read(std::filesystem::path) {
  co_return LocalAgent{ServiceState::Running, true};
}

// The failure is taken by value: the coroutine owns its copy, so a test may reset the fixture's
// field while this is still pending.
asio::awaitable<base::Result<void>> change_ends(std::optional<std::string> failure) {
  if (failure) {
    co_return base::Error(std::move(*failure));
  }
  co_return base::ok();
}

struct OfferDialogTest : ::testing::Test {
  asio::io_context io;
  base::testing::TempFolder folder;
  AppState state{.runtime = io.get_executor(),
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  ThisComputerTab tab;
  HeadlessUi ui{ImVec2(1400, 1000)};
  std::vector<AgentChange> changes;
  std::optional<std::string> failure;

  OfferDialogTest() {
    proto::Device device;
    device.role = proto::MemberRole::Admin;
    state.session.this_device = device;
    tab.services = AgentServices{
        .find_program = [] { return std::optional<std::filesystem::path>("/opt/q/quorveld"); },
        .read = agent_read,
        .change =
            [this](AgentChange change) {
              // The change is noted as soon as the tab asks; the outcome follows when io is
              // polled.
              changes.push_back(change);
              return change_ends(failure);
            },
    };
  }
  void frame() {
    ui.frame([&] { show_this_computer_tab(tab, context); });
    ++context.frame;
    // poll() leaves the context stopped once it runs out of work, and a stopped context would run
    // nothing next time without restart().
    io.restart();
    io.poll();
  }
  bool click(const std::string& text) {
    const bool clicked = ui.click_text(text, [&] { show_this_computer_tab(tab, context); });
    context.frame += 3;
    io.restart();
    io.poll();
    return clicked;
  }
  std::vector<std::string> toast_texts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
};

TEST(OfferText, SaysWhyATypedTextCannotBeOfferedOnlyOnceSomethingIsTyped) {
  EXPECT_EQ(offer_text_problem(""), std::nullopt);
  // Blank text counts as nothing typed, so it gives no message either.
  EXPECT_EQ(offer_text_problem("   "), std::nullopt);
  EXPECT_EQ(offer_text_problem("192.168.1.0/24"), std::nullopt);
  EXPECT_EQ(offer_text_problem("192.168.1.7"), std::nullopt);
  // No address at all, a prefix longer than the 32 bits of IPv4, and the loopback range.
  for (const char* text : {"printer", "192.168.1.0/40", "127.0.0.0/8"}) {
    SCOPED_TRACE(text);
    const std::optional<std::string> problem = offer_text_problem(text);
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->ends_with(".")) << *problem;
  }
}

TEST_F(OfferDialogTest, AnOfferRunsElevatedAndItsSuccessClosesTheDialogWithAToast) {
  // What the first frame starts is polled after its draw, so the second frame can show it.
  frame();
  frame();
  ASSERT_TRUE(click("Offer a network"));
  frame();
  ASSERT_TRUE(tab.offer);
  EXPECT_EQ(ui.find_text("is not in this build yet"), std::nullopt);
  EXPECT_TRUE(ui.find_text("Network or address"));
  // Nothing typed: "Offer" asks for nothing.
  ASSERT_TRUE(click("Offer"));
  EXPECT_TRUE(changes.empty());
  tab.offer->network_text = "192.168.1.7";
  frame();
  failure = "The system did not get your permission, so nothing changed.";
  ASSERT_TRUE(click("Offer"));
  ASSERT_EQ(changes.size(), 1u);
  // A bare address is offered as a network of one, with prefix 32.
  const proto::Subnet single{proto::IpAddress::parse("192.168.1.7").value(), 32};
  EXPECT_EQ(changes[0], AgentChange{AgentOffer{single}});
  frame();
  ASSERT_TRUE(tab.offer) << "a failure keeps the dialog open";
  EXPECT_EQ(tab.offer->error,
            std::optional<std::string>("The system did not get your permission, so nothing "
                                       "changed."));
  EXPECT_TRUE(toast_texts().empty());
  // The dialog kept its text, so a second click can repeat the offer without typing.
  failure.reset();
  ASSERT_TRUE(click("Offer"));
  frame();
  EXPECT_FALSE(tab.offer);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Saved. Admins see new offers under Machines"});
}

} // namespace
} // namespace quorvel::desktop::offer_dialog_test
