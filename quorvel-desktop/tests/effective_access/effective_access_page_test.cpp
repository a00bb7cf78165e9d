/*
 * Draws the view of who can do what on which machine without a window and reads the texts it
 * leaves. The fixture holds machines, rules, people and view state; a test changes these, and the
 * next frame drawn through page() shows the change. Clicks alter the view state, which lasts from
 * frame to frame, so the order of clicks within a test matters. The last test needs no drawing and
 * checks the group headings by themselves.
 */
#include "quorvel/desktop/effective_access/effective_access_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::effective_access_page_test {
namespace {

using testing::HeadlessUi;

// Fills the whole id with one number, so ids differ as long as the numbers do.
proto::Device device(std::uint8_t id, std::string name, proto::DeviceKind kind) {
  proto::Device made;
  crypto::EndpointId::Array bytes;
  bytes.fill(id);
  made.id = crypto::EndpointId(bytes);
  made.name = std::move(name);
  made.kind = kind;
  made.online = true;
  return made;
}

struct EffectiveAccessPageTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1200, 900)};
  std::vector<proto::Device> machines;
  std::vector<proto::Rule> access;
  std::vector<EffectivePerson> people = {
      {"Ann", {device(100, "laptop", proto::DeviceKind::Client)}, "ann@example.com"}};
  EffectiveViewState state;

  // Ids start at 1 and stay clear of the laptop's 100 for counts below 100; names start at m0.
  void machines_named(std::size_t count) {
    machines.clear();
    for (std::size_t i = 0; i < count; ++i) {
      machines.push_back(device(static_cast<std::uint8_t>(i + 1), "m" + std::to_string(i),
                                proto::DeviceKind::Agent));
    }
  }
  // One rule from anyone to anyone puts all machines into a single group with the same access.
  void allow_shell_everywhere() {
    proto::Permissions shell;
    shell.insert(proto::Permission::Shell);
    access = {
        proto::Rule{.id = 1, .spec = {{proto::Selector::Any{}}, {proto::Selector::Any{}}, shell}}};
  }
  // The closure reads the fixture's fields when it is drawn, not when it is made.
  std::function<void()> page() {
    return [this] {
      draw_effective_access(
          state, EffectiveInputs{.access = access, .people = people, .machines = machines}, {});
    };
  }
  bool shows(const std::string& text) {
    ui.frame(page());
    return ui.find_text(text).has_value();
  }
  // Draws once and looks for each name in that one frame, so folded chips are not counted.
  std::size_t chips_shown() {
    ui.frame(page());
    std::size_t count = 0;
    for (std::size_t i = 0; i < machines.size(); ++i) {
      count += ui.find_text(machines[i].name).has_value();
    }
    return count;
  }
};

TEST_F(EffectiveAccessPageTest, SevenChipsShowWholeAndAnEighthFoldsTwoBehindAMoreButton) {
  allow_shell_everywhere();
  machines_named(7);
  EXPECT_EQ(chips_shown(), 7u);
  EXPECT_FALSE(shows("1 more"));
  // Ann counts as an entry: 1 + 7 = 8 shows no search field, while 1 + 8 = 9 does.
  EXPECT_FALSE(shows("Find a person or machine")) << "8 entries";

  machines_named(8);
  // Folding hides two chips at once, 8 - 2 = 6, so the button never stands for a single chip.
  EXPECT_EQ(chips_shown(), 6u);
  EXPECT_TRUE(shows("shell \u00b7 all 8 machines"));
  EXPECT_TRUE(shows("Find a person or machine")) << "9 entries";
  ASSERT_TRUE(ui.click_text("2 more", page()));
  EXPECT_EQ(chips_shown(), 8u);
  ASSERT_TRUE(ui.click_text("Show less", page()));
  EXPECT_EQ(chips_shown(), 6u);
}

TEST_F(EffectiveAccessPageTest, TheGroupWithoutAccessOpensThroughItsHeaderOnly) {
  // No rule is set here, so all three machines fall into the group without access, which starts
  // closed.
  machines_named(3);
  EXPECT_TRUE(shows("No access \u00b7 all 3 machines"));
  EXPECT_EQ(chips_shown(), 0u);
  ASSERT_TRUE(ui.click_text("Show", page()));
  EXPECT_EQ(chips_shown(), 3u);
  // Three chips are too few to fold, so the open group has no button of that kind.
  EXPECT_FALSE(shows("Show less"));
  ASSERT_TRUE(ui.click_text("Hide", page()));
  EXPECT_EQ(chips_shown(), 0u);
}

TEST_F(EffectiveAccessPageTest, WithoutMachinesOrMatchesTheViewSaysSo) {
  EXPECT_TRUE(shows("Who can do what"));
  EXPECT_TRUE(shows("Machines you add to the network appear here."));
  machines_named(1);
  // With a machine present the empty result comes from the search, and the text differs from that
  // of an empty network.
  state.search = "nothing like it";
  EXPECT_TRUE(shows("Nothing matches."));
}

TEST(AccessGroupHeading, NamesTheAccessAndCountsTheMembers) {
  proto::Permissions exec_shell;
  exec_shell.insert(proto::Permission::Exec);
  exec_shell.insert(proto::Permission::Shell);
  // A range from 22 to 22 reads as the single port. The last argument picks machines or people,
  // and "all" needs more than one member: 4 of 4 has it, 1 of 1 does not.
  const mesh::EffectiveAccess both{.ports = {{22, 22}}, .allow = exec_shell};
  EXPECT_EQ(access_group_heading(both, 1, 4, true), "exec, shell \u00b7 ports 22 \u00b7 1 machine");
  EXPECT_EQ(access_group_heading(both, 2, 4, false), "exec, shell \u00b7 ports 22 \u00b7 2 people");
  EXPECT_EQ(access_group_heading({}, 4, 4, true), "No access \u00b7 all 4 machines");
  EXPECT_EQ(access_group_heading({}, 1, 1, false), "No access \u00b7 1 person");
}

} // namespace
} // namespace quorvel::desktop::effective_access_page_test
