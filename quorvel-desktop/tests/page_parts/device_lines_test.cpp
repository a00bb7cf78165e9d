/*
 * Checks how a device record turns into words and drawn lines: its kind, status and description,
 * the line in a person's list, and the title row with its dot. The table tests call the text
 * functions with a fixed current time, so an age such as "3 h ago" is the same on each run. The
 * drawing tests render a line in a headless UI and read back texts, colours and positions. Both
 * rest on one rule: a client's kind follows from its host name and from whether it was ever
 * online, while an agent has no client kind.
 */
#include "quorvel/desktop/page_parts/device_lines.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/session/device_choices.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::device_lines_test {
namespace {

using testing::HeadlessUi;

// The fixed "now" of these tests, in milliseconds. Ages are made by subtracting from it: NOW_MS -
// 3 * HOUR_MS reads as "Last seen 3 h ago".
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;
constexpr std::uint64_t HOUR_MS = 3'600'000;

// The display name is the same for each record, so differences between cases come from the other
// fields. An empty last_seen_ms means the device was never seen, which is not the same as seen
// long ago.
proto::Device device(proto::DeviceKind kind, std::string hostname, bool online,
                     std::optional<std::uint64_t> last_seen_ms,
                     std::vector<std::string> tags = {}) {
  proto::Device record;
  record.name = "ada-laptop";
  record.kind = kind;
  record.info.hostname = std::move(hostname);
  record.online = online;
  record.last_seen_ms = last_seen_ms;
  record.tags = std::move(tags);
  return record;
}

TEST(DeviceLines, APersonsDeviceNamesItsProgramStateAndTags) {
  using K = proto::DeviceKind;
  struct Case {
    const char* name;
    proto::Device device;
    const char* tag;
    const char* text;
  };
  // The host name is looked at first: an ending of "-cli" gives the command line, and
  // "ada-network" gives the network service, seen or not. Any other client is the command line if
  // it was never online, else the app. So "ada-desk" without a last-seen time is "Command line"
  // while offline but "App" while online, since being online now counts as having been seen.
  const Case cases[] = {
      {"the command-line tool, seen or not, leaves its state out",
       device(K::Client, "ada-cli", true, NOW_MS - HOUR_MS), "Command line", "ada-laptop"},
      {"a network service shows its state",
       device(K::Client, "ada-network", false, NOW_MS - 3 * HOUR_MS), "Private network",
       "ada-laptop \u00b7 Last seen 3 h ago"},
      {"a network service never seen is still one",
       device(K::Client, "ada-network", false, std::nullopt), "Private network",
       "ada-laptop \u00b7 Not seen online yet"},
      {"a device never online is the command line, whatever its host name",
       device(K::Client, "ada-desk", false, std::nullopt), "Command line", "ada-laptop"},
      {"the app online with two tags in their order",
       device(K::Client, "ada-desk", true, std::nullopt, {"travel", "design"}), "App",
       "ada-laptop \u00b7 Online \u00b7 travel, design"},
      {"a command-line device keeps its tags",
       device(K::Client, "ada-cli", true, std::nullopt, {"ops"}), "Command line",
       "ada-laptop \u00b7 ops"},
      {"a host name too short to end with -cli", device(K::Client, "cli", true, std::nullopt),
       "App", "ada-laptop \u00b7 Online"},
      {"a host name too short to end with -cli, never seen",
       device(K::Client, "cli", false, std::nullopt), "Command line", "ada-laptop"},
      {"a host name of -cli alone ends with it", device(K::Client, "-cli", true, std::nullopt),
       "Command line", "ada-laptop"},
      {"a machine has no tag and always its state",
       device(K::Agent, "build-cli", false, std::nullopt, {"ci"}), "",
       "ada-laptop \u00b7 Not seen online yet \u00b7 ci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(person_device_tag(c.device), c.tag);
    // The text joins name, state and tags with a middle dot, and a part left out takes its
    // separator with it: a command-line client tagged "ops" gives the name, one dot and "ops".
    EXPECT_EQ(person_device_text(c.device, NOW_MS), c.text);
  }
  // The state alone, as other lines use it.
  EXPECT_EQ(device_status_text(device(K::Client, "ada-cli", true, std::nullopt), NOW_MS),
            "Command line");
  EXPECT_EQ(device_status_text(device(K::Agent, "ada-cli", true, std::nullopt), NOW_MS), "Online");
  EXPECT_EQ(device_description(device(K::Client, "ada-network", true, std::nullopt), NOW_MS),
            "Lets all programs on the computer use private names and addresses. Online");
}

TEST(DeviceLines, TheLineDrawsTheTagWithItsDescriptionOnHoverAndTheTextInMuted) {
  // Wide enough for the line to stay in one piece, which the search for its whole text needs.
  HeadlessUi ui(ImVec2(900, 200));
  const proto::Device service =
      device(proto::DeviceKind::Client, "ada-network", true, std::nullopt, {"home"});
  const auto page = [&] {
    draw_person_device_line(service, 600);
  };
  ui.frame(page);
  const auto tag = ui.find_text("Private network");
  ASSERT_TRUE(tag);
  const auto text = ui.find_text("ada-laptop \u00b7 Online \u00b7 home");
  ASSERT_TRUE(text);
  EXPECT_EQ(kit::to_string(text->colour), kit::to_string(kit::MUTED));
  EXPECT_GT(text->min.x, tag->max.x);
  // The description must be absent before the mouse moves, or finding it afterwards would not show
  // that hovering brought it up.
  EXPECT_FALSE(ui.find_text(std::string(NETWORK_SERVICE_DESCRIPTION)));

  ui.move_mouse(ImVec2((tag->min.x + tag->max.x) / 2, (tag->min.y + tag->max.y) / 2));
  // The first frame takes in the new mouse position, and the second gives the tooltip a chance to
  // appear.
  ui.frame(page);
  ui.frame(page);
  bool described = false;
  for (const testing::DrawnText& drawn : ui.texts()) {
    // Only the beginning is compared, because a text that wraps can come back as several drawn
    // pieces.
    described = described || drawn.text.starts_with("Lets all programs on the computer");
  }
  EXPECT_TRUE(described);

  // A machine's line is its text alone, from the row's left edge.
  const proto::Device machine = device(proto::DeviceKind::Agent, "nas", true, std::nullopt);
  // Taken inside the frame just before the draw, when the cursor still stands at the row's left
  // edge. The check below allows 1 for rounding.
  ImVec2 left;
  ui.frame([&] {
    left = ImGui::GetCursorScreenPos();
    draw_person_device_line(machine, 600);
  });
  const auto machine_text = ui.find_text("ada-laptop \u00b7 Online");
  ASSERT_TRUE(machine_text);
  EXPECT_NEAR(machine_text->min.x, left.x, 1);
  // A client with this host name and state would carry the "App" tag; an agent gets none, so
  // nothing pushes its text to the right.
  EXPECT_FALSE(ui.find_text("App"));
}

TEST(DeviceLines, ALongLineWrapsInsideTheRowsWidth) {
  HeadlessUi ui(ImVec2(900, 300));
  const proto::Device busy =
      device(proto::DeviceKind::Client, "ada-desk", true, std::nullopt,
             {"design", "travel", "finance", "printing", "kitchen", "garden", "office"});
  ImVec2 left;
  ui.frame([&] {
    left = ImGui::GetCursorScreenPos();
    draw_person_device_line(busy, 260);
  });
  // Each wrapped line comes back as its own MUTED piece, so counting the pieces counts the lines.
  // The width check alone would also pass for a single line cut off at 260, which is why at least
  // two are required.
  std::size_t lines = 0;
  for (const testing::DrawnText& drawn : ui.texts()) {
    if (drawn.colour == kit::MUTED) {
      ++lines;
      EXPECT_LE(drawn.max.x, left.x + 260 + 1) << drawn.text;
    }
  }
  EXPECT_GE(lines, 2u);
}

TEST(DeviceLines, TheTitleRowsDotFollowsOnlineAlone) {
  // One UI serves both rounds, and each check reads the frame just drawn, so green from the online
  // round must be gone in the offline one.
  HeadlessUi ui(ImVec2(600, 200));
  for (const bool online : {true, false}) {
    SCOPED_TRACE(online);
    // Everything else says the device is the command line and was seen; only `online` counts.
    // No tags: their line would be MUTED too.
    const proto::Device shown = device(proto::DeviceKind::Client, "ada-cli", online, NOW_MS);
    ui.frame([&] { draw_device_title_row(shown); });
    // An online dot uses two greens, the tinted shade and the full colour. An offline one uses
    // neither and is MUTED instead.
    EXPECT_EQ(!ui.vertices_in(kit::shade(kit::GREEN, kit::TINT)).empty(), online);
    EXPECT_EQ(!ui.vertices_in(kit::GREEN).empty(), online);
    EXPECT_EQ(!ui.vertices_in(kit::MUTED).empty(), !online);
  }
}

TEST(DeviceLines, TheTitleRowPutsTheTagsInTheirOrderUnderTheName) {
  HeadlessUi ui(ImVec2(600, 200));
  const proto::Device tagged =
      device(proto::DeviceKind::Agent, "", true, std::nullopt, {"prod", "eu", "db"});
  ui.frame([&] { draw_device_title_row(tagged); });
  const auto name = ui.find_text("ada-laptop");
  const auto tags = ui.find_text("prod, eu, db");
  ASSERT_TRUE(name);
  ASSERT_TRUE(tags);
  // The tags start below the name; the 1 allows the two text boxes to touch or overlap slightly.
  EXPECT_GT(tags->min.y, name->max.y - 1);
  EXPECT_EQ(kit::to_string(tags->colour), kit::to_string(kit::MUTED));
  // The dot stands before the texts, on the row's middle.
  const auto dot = ui.bounds_of(kit::GREEN);
  ASSERT_TRUE(dot);
  EXPECT_LT(dot->max.x, name->min.x);
  // The middle is that of the whole block, from the top of the name to the bottom of the tags. A
  // dot centred on the name alone would sit too high.
  EXPECT_NEAR((dot->min.y + dot->max.y) / 2, (name->min.y + tags->max.y) / 2, 3);

  // Without tags the name alone stands on the row's middle, with no text under it.
  const proto::Device bare = device(proto::DeviceKind::Agent, "", true, std::nullopt);
  ui.frame([&] { draw_device_title_row(bare); });
  const auto alone = ui.find_text("ada-laptop");
  ASSERT_TRUE(alone);
  // Exactly one text shows that no empty tag line is drawn. The block is then the name alone, and
  // the dot has to line up with that single line.
  EXPECT_EQ(ui.texts().size(), 1u);
  const auto bare_dot = ui.bounds_of(kit::GREEN);
  ASSERT_TRUE(bare_dot);
  EXPECT_NEAR((bare_dot->min.y + bare_dot->max.y) / 2, (alone->min.y + alone->max.y) / 2, 3);
}

TEST(DeviceLines, ATitleRowWiderThanItsColumnIsCutWithinIt) {
  HeadlessUi ui(ImVec2(600, 200));
  proto::Device wide = device(proto::DeviceKind::Agent, "", true, std::nullopt,
                              {"a-rather-long-tag", "another-long-tag", "and-a-third-one"});
  wide.name = "a-machine-whose-name-is-far-too-long-for-its-column";
  ImVec2 left;
  ui.frame([&] {
    // The row is given no width of its own. The child window makes the column 180 wide inside a
    // window of 600, so the row has to find its limit from the space around it.
    ImGui::BeginChild("column", ImVec2(180, 80));
    left = ImGui::GetCursorScreenPos();
    draw_device_title_row(wide);
    ImGui::EndChild();
  });
  const std::vector<testing::DrawnText> texts = ui.texts();
  // The two texts are the name and the joined tags. Each is shortened separately, so each must end
  // in an ellipsis and stay inside the column.
  ASSERT_EQ(texts.size(), 2u);
  for (const testing::DrawnText& drawn : texts) {
    EXPECT_TRUE(drawn.text.ends_with("\u2026")) << drawn.text;
    EXPECT_LE(drawn.max.x, left.x + 180) << drawn.text;
  }
}

TEST(DeviceTexts, KindStatusAndDescriptionFollowTheHostNameAndTheLastSeenTime) {
  using K = proto::DeviceKind;
  // Spelled out here and not taken from the header, so a change of the wording has to be made in
  // the test as well.
  constexpr std::string_view COMMAND_LINE =
      "The command line of a computer (qv), also for scripts and AI assistants. It is there only "
      "while a command runs. Activity shows what it does.";
  struct Case {
    const char* name;
    proto::Device device;
    // Empty for an agent, because only clients are sorted into kinds.
    std::optional<ClientKind> kind;
    std::string status;
    std::string description;
  };
  // The description is the status unless the kind has a sentence of its own. The command line's
  // sentence replaces the status, while the network service's comes before it. Ages below an hour
  // are given in minutes: 20 * 60'000 ms reads as "20 min ago". The agent "nas-cli" shows that the
  // "-cli" ending counts for clients only.
  const Case cases[] = {
      {"a -cli client is the command line even while online",
       device(K::Client, "ada-cli", true, NOW_MS), ClientKind::CommandLine, "Command line",
       std::string(COMMAND_LINE)},
      {"a client never seen and offline is the command line whatever its name",
       device(K::Client, "ada-desk", false, std::nullopt), ClientKind::CommandLine, "Command line",
       std::string(COMMAND_LINE)},
      {"the network service says what it does, then its state",
       device(K::Client, "ada-network", true, std::nullopt), ClientKind::NetworkService, "Online",
       "Lets all programs on the computer use private names and addresses. Online"},
      {"the network service never seen", device(K::Client, "ada-network", false, std::nullopt),
       ClientKind::NetworkService, "Not seen online yet",
       "Lets all programs on the computer use private names and addresses. Not seen online yet"},
      {"the app seen three hours ago", device(K::Client, "ada-desk", false, NOW_MS - 3 * HOUR_MS),
       ClientKind::App, "Last seen 3 h ago", "Last seen 3 h ago"},
      {"a machine named like the command line is a machine", device(K::Agent, "nas-cli", true, {}),
       std::nullopt, "Online", "Online"},
      {"a machine seen 20 minutes ago", device(K::Agent, "nas", false, NOW_MS - 20 * 60'000),
       std::nullopt, "Last seen 20 min ago", "Last seen 20 min ago"},
      {"a machine never seen", device(K::Agent, "nas", false, std::nullopt), std::nullopt,
       "Not seen online yet", "Not seen online yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_kind_of(c.device), c.kind);
    EXPECT_EQ(device_status_text(c.device, NOW_MS), c.status);
    EXPECT_EQ(device_description(c.device, NOW_MS), c.description);
  }
}

TEST(DeviceTexts, TheDotLineShowsTheDotTheNameInSemiboldAndTheStatusInMuted) {
  HeadlessUi ui(ImVec2(600, 200));
  for (const bool online : {true, false}) {
    SCOPED_TRACE(online);
    // Online comes without a last-seen time and offline with one. Seen at NOW_MS and drawn with a
    // current time 5 hours later, the offline device reads "Last seen 5 h ago".
    const proto::Device shown = device(proto::DeviceKind::Agent, "nas", online,
                                       online ? std::nullopt : std::optional(NOW_MS));
    ui.frame([&] { show_device_dot_line(shown, NOW_MS + 5 * HOUR_MS); });
    const auto name = ui.find_text("ada-laptop");
    const auto status = ui.find_text(online ? "Online" : "Last seen 5 h ago");
    ASSERT_TRUE(name);
    ASSERT_TRUE(status);
    EXPECT_EQ(kit::to_string(name->colour), kit::to_string(kit::TEXT));
    EXPECT_EQ(kit::to_string(status->colour), kit::to_string(kit::MUTED));
    EXPECT_GT(status->min.x, name->max.x);
    // Name and status share one row, so their middles may differ by no more than 2.
    EXPECT_NEAR((status->min.y + status->max.y) / 2, (name->min.y + name->max.y) / 2, 2);
    // The dot comes first, green only while online (offline it shares MUTED with the status).
    EXPECT_EQ(!ui.vertices_in(kit::GREEN).empty(), online);
    // Offline, these bounds also take in the status text on the far side of the name, so their
    // right edge says nothing about the dot. The left edge is the dot's in both rounds, and the 12
    // keeps room for it before the name.
    const auto dot = ui.bounds_of(online ? kit::GREEN : kit::MUTED);
    ASSERT_TRUE(dot);
    EXPECT_LT(dot->min.x + 12, name->min.x);
  }
}

} // namespace
} // namespace quorvel::desktop::device_lines_test
