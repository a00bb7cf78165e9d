/*
 * Tests what a machine's card says and does, from its presence line and address chips to the row
 * of a saved machine and the body of the whole card. The parts report in different ways: the chips
 * write to the clipboard, the saved row queues commands and stores the index to forget, and the
 * body returns a request for the logs. A page callback runs again for each frame of a click, so
 * the tests keep the results in variables outside it.
 */
#include "quorvel/desktop/machines/machine_card.h"

#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::machine_card_test {
namespace {

using testing::HeadlessUi;

// A fixed present in milliseconds, so that the ages do not depend on the clock of the machine
// running the tests.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

// An absent last-seen time means that the device never connected.
proto::Device machine(bool online, std::optional<std::uint64_t> last_seen_ms, std::string os) {
  proto::Device device;
  device.name = "nas";
  device.online = online;
  device.last_seen_ms = last_seen_ms;
  device.info.os = std::move(os);
  device.info.version = "0.5.0";
  return device;
}

TEST(MachineCard, PresenceAndSummaryTellOnlineLastSeenOrNeverAndTheExactSystemWords) {
  struct Case {
    const char* name;
    proto::Device device;
    const char* presence;
    const char* summary;
  };
  // A day is 86'400'000 ms, so twice that before NOW_MS reads "2 d ago". Being online outweighs
  // the last-seen time. The words linux, macos and windows get their display names, and another
  // word such as freebsd passes through unchanged.
  const Case cases[] = {
      {"online whatever its last-seen time", machine(true, NOW_MS - 86'400'000, "linux"), "Online",
       "Online \u00b7 Linux 0.5.0"},
      {"seen two days ago", machine(false, NOW_MS - 2 * 86'400'000, "macos"), "Last seen 2 d ago",
       "Last seen 2 d ago \u00b7 macOS 0.5.0"},
      {"never seen", machine(false, std::nullopt, "windows"), "Never connected",
       "Never connected \u00b7 Windows 0.5.0"},
      {"only the exact lower-case words are mapped", machine(true, std::nullopt, "Linux"), "Online",
       "Online \u00b7 Linux 0.5.0"},
      {"another system stays as it is", machine(true, std::nullopt, "freebsd"), "Online",
       "Online \u00b7 freebsd 0.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_presence_text(c.device, NOW_MS), c.presence);
    EXPECT_EQ(machine_summary_line(c.device, NOW_MS), c.summary);
  }
}

TEST(MachineCard, TheChipsShowWhatIsKnownAndCopyTheAddressAlone) {
  HeadlessUi ui(ImVec2(600, 200));
  struct Case {
    const char* name;
    DeviceAddressTexts addresses;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"both", {"100.64.0.7", "203.0.113.9"}, {"100.64.0.7", "public 203.0.113.9"}},
      {"private only", {"100.64.0.7", std::nullopt}, {"100.64.0.7"}},
      {"public only", {std::nullopt, "203.0.113.9"}, {"public 203.0.113.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.frame([&] { show_address_chips(c.addresses); });
    std::vector<std::string> shown;
    for (const auto& drawn : ui.texts()) {
      shown.push_back(drawn.text);
    }
    // The whole list of drawn texts is compared, so an unknown address must leave no empty chip
    // and no placeholder behind.
    EXPECT_EQ(shown, c.shown);
  }
  const DeviceAddressTexts both{"100.64.0.7", "203.0.113.9"};
  const auto page = [&] {
    show_address_chips(both);
  };
  ui.frame(page);
  const auto first = ui.find_text("100.64.0.7");
  const auto second = ui.find_text("public 203.0.113.9");
  ASSERT_TRUE(first && second);
  // Measured from the end of the first text to the start of the second; 1.5 leaves room for
  // rounding.
  EXPECT_NEAR(second->min.x - first->max.x, 10, 1.5);
  ASSERT_TRUE(ui.click_text("public 203.0.113.9", page));
  // The word "public" is there for the reader only: the clipboard must hold an address that can be
  // pasted as it is.
  EXPECT_STREQ(ImGui::GetClipboardText(), "203.0.113.9");
}

TEST(MachineCard, ASavedMachinesButtonsQueueTheirCommandsAndForgetTakesItsOwnRow) {
  HeadlessUi ui(ImVec2(1000, 300));
  const crypto::EndpointId id(crypto::EndpointId::Array{7});
  const std::vector<Host> saved = {{"one", "bad id"}, {"two", "id of two"}, {"three", "id3"}};
  // Runs parallel to saved by index. The first entry is empty because "bad id" is no ID, while the
  // other two rows share one, so only the names tell their commands apart.
  const std::vector<std::optional<crypto::EndpointId>> ids = {std::nullopt, id, id};
  AppCommands commands;
  std::optional<std::size_t> forget;
  const auto page = [&] {
    for (std::size_t i = 0; i < saved.size(); ++i) {
      show_saved_machine_row(saved[i], ids[i], i, commands, forget);
    }
  };
  ui.frame(page);
  // An ID that did not parse leaves its row the name, the copy button and the forget button.
  EXPECT_EQ(ui.find_texts("Terminal").size(), 2u);
  EXPECT_EQ(ui.find_texts("Files").size(), 2u);
  const auto one = ui.find_text("one");
  const auto first_terminal = ui.find_texts("Terminal").front();
  ASSERT_TRUE(one);
  // The first "Terminal" lies below the first row, so it belongs to the second one; that is why
  // the commands below name "two".
  EXPECT_GT(first_terminal.min.y, one->max.y);

  ASSERT_TRUE(ui.click_text("Screen", page));
  // One click takes several frames but must queue exactly one command.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], AppCommand(command::OpenScreen{"two", id}));
  ASSERT_TRUE(ui.click_text("Terminal", page));
  EXPECT_EQ(commands.back(), AppCommand(command::OpenTerminal{"two", std::nullopt, id}));
  ASSERT_TRUE(ui.click_text("Files", page));
  EXPECT_EQ(commands.back(), AppCommand(command::OpenFiles{"two", id}));
  // Opening a screen, a terminal or the files must not mark a row to be forgotten.
  EXPECT_FALSE(forget);

  // The controls in placing order: the first row's copy and forget buttons, then the second
  // row's copy button, its four buttons and its forget button.
  ui.frame(page);
  // Copied because the next click draws new frames with controls of their own; the reference to
  // the forget button below stays valid for the same reason.
  const std::vector<kit::ClickableControl> controls = kit::clickable_controls();
  ASSERT_GE(controls.size(), 8u);
  const auto centre = [](const kit::ClickableControl& control) {
    return ImVec2((control.min.x + control.max.x) / 2, (control.min.y + control.max.y) / 2);
  };
  // Indices 0 and 1 are the first row's buttons, 2 is the second row's copy button and 3 to 6 are
  // its four buttons, so 6 is the last of those and 7 is forget.
  ui.click(centre(controls[6]), page);
  EXPECT_EQ(commands.back(), AppCommand(command::AddPortFor{id}));
  EXPECT_FALSE(forget);
  const kit::ClickableControl& forget_two = controls[7];
  ui.click(centre(forget_two), page);
  // The index counts from 0, so 1 is the machine "two". The row only reports it and leaves the
  // list as it is; removing the entry is up to the caller.
  EXPECT_EQ(forget, std::optional<std::size_t>(1));
}

// The state is declared first because the page is built from it and must not outlive it.
struct MachineCardBodyTest : ::testing::Test {
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  HeadlessUi ui{ImVec2(900, 600)};
  MachineListPage page{state, [](const proto::Device&, const crypto::EndpointId&) {}, {}, {}};
};

TEST_F(MachineCardBodyTest, TheBodyDrawsItsPartsInOrderAndAsksForTheLogsWithTheWriteRight) {
  for (const bool can_write : {true, false}) {
    SCOPED_TRACE(can_write);
    proto::Device device = machine(true, std::nullopt, "linux");
    device.id = crypto::EndpointId(crypto::EndpointId::Array{9});
    // The two texts differ only in the word "write", and that word decides the flag which the
    // request for the logs carries.
    device.access = can_write ? "shell read write screen" : "shell read screen";
    const DeviceAddressTexts addresses{"100.64.0.7", std::nullopt};
    std::optional<MachineLogsAsked> asked;
    const auto body = [&] {
      if (auto logs = show_machine_card_body(state, device, 380, device.id, addresses, page, false,
                                             NOW_MS)) {
        asked = std::move(logs);
      }
    };
    ui.frame(body);
    const auto name = ui.find_text("nas");
    const auto chip = ui.find_text("100.64.0.7");
    const auto summary = ui.find_text("Online \u00b7 Linux 0.5.0");
    const auto terminal = ui.find_text("Terminal");
    // The positions are read through these results, so a part that is missing must stop the test
    // before the comparisons.
    ASSERT_TRUE(name && chip && summary && terminal);
    // Each part has to begin under the one before it: the name, the address, the summary and the
    // buttons. The 1 allows for rounding where two of them touch.
    EXPECT_LT(name->max.y, chip->min.y + 1);
    EXPECT_LT(chip->max.y, summary->min.y + 1);
    EXPECT_LT(summary->max.y, terminal->min.y + 1);
    EXPECT_EQ(kit::to_string(summary->colour), kit::to_string(kit::MUTED));
    // Drawing the body alone must not ask for the logs; only the click below may.
    EXPECT_FALSE(asked);

    // The logs' button is the row's last control.
    const kit::ClickableControl logs = kit::clickable_controls().back();
    ui.click(ImVec2((logs.min.x + logs.max.x) / 2, (logs.min.y + logs.max.y) / 2), body);
    ASSERT_TRUE(asked);
    // The request carries the name, the ID and the write right, the last being true only in the
    // first round of the loop.
    EXPECT_EQ(*asked, (MachineLogsAsked{"nas", device.id, can_write}));
  }
}

} // namespace
} // namespace quorvel::desktop::machine_card_test
