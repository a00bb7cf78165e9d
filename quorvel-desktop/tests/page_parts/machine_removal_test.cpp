/*
 * Drives the remove-machine dialog through a headless UI and checks when it calls the remover and
 * what becomes of the running action. A click draws the page, aims at the middle of a label and
 * then polls the io_context, so what the click started has run before the checks look. The remover
 * waits on an hour-long timer, so a removal stays running until something stops it. Dialog,
 * runner, io_context and recorded calls live in the fixture, fresh for each test.
 */
#include "quorvel/desktop/page_parts/machine_removal.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

struct MachineRemovalTest : ::testing::Test {
  asio::io_context io;
  int repaints = 0;
  // Built from io's executor, so io must stay declared above it.
  ActionRunner runner{io.get_executor(), [this] {
                        ++repaints;
                      }};
  MachineRemoval dialog{.name = "nas", .id = crypto::EndpointId(crypto::EndpointId::Array{9})};
  struct Call {
    std::string name;
    crypto::EndpointId id;
  };
  std::vector<Call> calls;
  // A removal that waits for the control plane until it is stopped.
  MachineRemover remover =
      [this](std::string name,
             crypto::EndpointId id) -> asio::awaitable<base::Result<std::string>> {
    // Recorded before the first suspension, so a call counts once the coroutine starts, not when
    // the removal ends.
    calls.push_back({name, id});
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple hands back the error code as a value instead of throwing, so a cancelled wait
    // reaches the branch below and ends as a Cancelled error.
    const auto [waited] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) {
      co_return base::Error("stopped", base::ErrorKind::Cancelled);
    }
    co_return name + " removed from the network";
  };
  testing::HeadlessUi ui;

  void page() { draw_remove_machine_button(dialog, remover, runner); }
  void click(const std::string& label) {
    const auto frame = [this] {
      page();
    };
    ui.frame(frame);
    const auto text = ui.find_text(label);
    ASSERT_TRUE(text) << label;
    ui.click(ImVec2((text->min.x + text->max.x) / 2, (text->min.y + text->max.y) / 2), frame);
    // poll runs only what is ready and does not block on the hour timer. restart comes first
    // because an io_context that ran out of work stays stopped and would run nothing.
    io.restart();
    io.poll();
  }
};

TEST_F(MachineRemovalTest, OnlyTheConfirmationRemovesAndASecondOneStopsTheFirst) {
  click("Remove machine");
  EXPECT_TRUE(dialog.armed);
  EXPECT_FALSE(dialog.busy);
  EXPECT_FALSE(dialog.removal);
  EXPECT_TRUE(calls.empty());
  ui.frame([this] { page(); });
  EXPECT_FALSE(ui.find_text("Remove machine"));
  // The danger colours: the text in red on its tint.
  EXPECT_TRUE(ui.bounds_of(kit::RED));

  click("Yes, remove it");
  EXPECT_TRUE(dialog.busy);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "nas");
  EXPECT_EQ(calls[0].id, dialog.id);
  ASSERT_TRUE(dialog.removal);
  // This copy keeps the first slot readable after the second click puts another one in
  // dialog.removal.
  const std::shared_ptr<ActionSlot> first = dialog.removal->slot;
  EXPECT_EQ(first->outcome(), ActionSlot::Outcome(ActionSlot::Running{}));

  // Nothing goes back to the first button on its own.
  click("Yes, remove it");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(dialog.removal);
  EXPECT_NE(dialog.removal->slot, first);
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Failed>(first->outcome()));
  EXPECT_EQ(dialog.removal->slot->outcome(), ActionSlot::Outcome(ActionSlot::Running{}));
  EXPECT_GE(repaints, 1);
  EXPECT_TRUE(dialog.armed);
}

TEST_F(MachineRemovalTest, TheConfirmationTakesEnterFromTheKeyboard) {
  const auto frame = [this] {
    page();
  };
  ui.frame(frame);
  // The first Tab and Enter arm the dialog, the second Tab and Space press the confirmation. Each
  // key is down for one frame and up for two, so ImGui sees press and release apart.
  for (ImGuiKey_ key : {ImGuiKey_Tab, ImGuiKey_Enter, ImGuiKey_Tab, ImGuiKey_Space}) {
    for (bool down : {true, false, false}) {
      ui.press_key(key, down);
      ui.frame(frame);
    }
  }
  // The keys bypass click(), so io is polled here to run what the last key started.
  io.restart();
  io.poll();
  EXPECT_TRUE(dialog.armed);
  EXPECT_EQ(calls.size(), 1u);
}

} // namespace
} // namespace quorvel::desktop
