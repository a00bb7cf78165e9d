/*
 * Checks the short summary of a machine, first as plain lines and then as a drawn block.
 * machine_summary_lines takes all devices that belong together plus one of them to describe, and
 * leaves out what holds for a single device when there are more. draw_machine_summary puts the
 * name above such lines and adds a note if the machine is this computer.
 */
#include "quorvel/desktop/machines/machine_summary.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::machine_summary_test {
namespace {

// A fixed time is handed in, so the lines do not depend on the clock of the computer running the
// tests.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

proto::Device device(std::string os, std::vector<std::string> tags) {
  proto::Device one;
  one.name = "nas";
  one.online = true;
  // In order: host name, system, processor type and app version. The host name does not appear in
  // the expected lines.
  one.info = {"nas.local", std::move(os), "x86_64", "0.5.0"};
  one.tags = std::move(tags);
  return one;
}

TEST(MachineSummary, LinesTellSystemVersionAndForOneDeviceItsStateAndTags) {
  const proto::Device tagged = device("linux", {"prod", "eu"});
  struct Case {
    const char* name;
    std::vector<proto::Device> devices;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one device with tags",
       {tagged},
       {"Online", "Linux x86_64", "Quorvel 0.5.0", "Tags: prod, eu"}},
      {"one device without tags",
       {device("macos", {})},
       {"Online", "macOS x86_64", "Quorvel 0.5.0"}},
      {"two devices: neither the state nor the tags",
       {tagged, tagged},
       {"Linux x86_64", "Quorvel 0.5.0"}},
      {"only the exact lower-case word is replaced",
       {device("Linux", {})},
       {"Online", "Linux x86_64", "Quorvel 0.5.0"}},
      {"another word stays",
       {device("linux-gnu", {})},
       {"Online", "linux-gnu x86_64", "Quorvel 0.5.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine_summary_lines(c.devices, c.devices.front(), NOW_MS), c.lines);
  }
}

TEST(MachineSummary, TheBlockNamesTheMachineAndSaysWhenItIsThisComputer) {
  testing::HeadlessUi ui(ImVec2(500, 300));
  const proto::Device one = device("windows", {});
  for (const bool here : {false, true}) {
    SCOPED_TRACE(here);
    ui.frame([&] { draw_machine_summary("nas", std::span(&one, 1), one, here, NOW_MS); });
    const auto name = ui.find_text("nas");
    const auto system = ui.find_text("Windows x86_64");
    ASSERT_TRUE(name && system);
    // The name must end above the system line; the extra 1 lets the two boxes touch or overlap by
    // less than a pixel.
    EXPECT_LT(name->max.y, system->min.y + 1);
    EXPECT_EQ(kit::to_string(system->colour), kit::to_string(kit::MUTED));
    const auto note = ui.find_text("This is the device you are using.");
    // Tested in both directions: the note must be absent for another machine as well as present
    // for this one.
    EXPECT_EQ(note.has_value(), here);
    if (note) {
      EXPECT_EQ(kit::to_string(note->colour), kit::to_string(kit::ACCENT));
    }
  }
}

} // namespace
} // namespace quorvel::desktop::machine_summary_test
