/*
 * Compares the texts that the map's selection panel paints with the lines expected for a device, a
 * relay and the control plane. The fixture holds one set of machines, devices, connections and
 * relays; view() joins them with a selection, and drawn() paints one frame and returns its texts
 * in the order of painting. The button test also clicks and reads the command queue, which the
 * panel fills and the test empties between cases.
 */
#include "quorvel/desktop/page_parts/map_selection_panel.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::desktop::map_selection_panel_test {
namespace {

using testing::HeadlessUi;

// Equal fills give equal ids and different fills different ones, so id_of(9) names a device that
// none of the fixture's lists holds.
crypto::EndpointId id_of(std::uint8_t fill) {
  crypto::EndpointId::Array bytes;
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}

const crypto::EndpointId DB = id_of(1);
const crypto::EndpointId WEB = id_of(2);
const crypto::EndpointId LAPTOP = id_of(3);
const std::string OWN_RELAY = "https://relay.home.example";
const std::string FALLBACK_RELAY = "https://fallback.example";

struct MapPanelTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1400, 700)};
  // db has its optional facts filled in, while web has no address, tags, ports or rules, so the
  // tests see both the long and the short form of the panel.
  std::vector<MapPanelDevice> machines = {
      {.id = DB,
       .name = "db",
       .os = "linux",
       .arch = "x86_64",
       .version = "0.5.0",
       .private_v4 = proto::Ipv4Address{{100, 64, 0, 9}},
       .remapped = true,
       .home_relay = MapHomeRelay{OWN_RELAY, "home", true},
       .tags = {"prod", "eu"},
       .allowed_ports = "22, 5432",
       .rules = {{"web", "db", "5432"}}},
      {.id = WEB,
       .name = "web",
       .os = "linux",
       .arch = "aarch64",
       .version = "0.5.0",
       .home_relay = MapHomeRelay{FALLBACK_RELAY, "fallback", false}},
  };
  std::vector<MapPanelDevice> devices = {
      {.id = LAPTOP,
       .name = "ada-laptop",
       .os = "macos",
       .arch = "arm64",
       .version = "0.5.0-beta",
       .person = "ada@example.com",
       .home_relay = MapHomeRelay{OWN_RELAY, "home", true}},
  };
  // The first connection joins the laptop and db over the relay; the second has neither id nor
  // name at its far end, which the panel shows as Control Plane. The byte counts try the units:
  // 999 stays in bytes, 1000 becomes 1.0 KB, 1,500,000 becomes 1.5 MB, and 7,000,000,000,000,000
  // still reads in TB, as 7000.0.
  std::vector<MapLiveConnection> connections = {{.a = LAPTOP,
                                                 .a_name = "ada-laptop",
                                                 .b = {DB, "db"},
                                                 .relay = OWN_RELAY,
                                                 .sent_bytes = 1'500'000,
                                                 .received_bytes = 999,
                                                 .sent_datagrams = 20,
                                                 .received_datagrams = 10,
                                                 .rtt_ms = 12},
                                                {.a = DB,
                                                 .a_name = "db",
                                                 .b = {std::nullopt, ""},
                                                 .sent_bytes = 1000,
                                                 .received_bytes = 7'000'000'000'000'000}};
  // The fallback relay is not listed, though web names it as its home; the relay test builds on
  // that difference.
  std::vector<MapRelay> relays = {{OWN_RELAY, "Home relay"}};
  AppCommands commands;

  MapPanelView view(MapSelection selection, bool page_actions = true) {
    // Page actions are on unless a test turns them off. The device tests leave them on and still
    // expect no button among the texts.
    return {.selection = std::move(selection),
            .machines = machines,
            .devices = devices,
            .connections = connections,
            .relays = relays,
            .page_actions = page_actions};
  }
  // Nothing is filtered out, so in the exact comparisons a line too many fails as surely as a
  // missing one.
  std::vector<std::string> drawn(const MapPanelView& shown) {
    ui.frame([&] { draw_map_selection_panel(shown, commands); });
    std::vector<std::string> texts;
    for (const testing::DrawnText& text : ui.texts()) {
      texts.push_back(text.text);
    }
    return texts;
  }
};

TEST_F(MapPanelTest, AMachineShowsItsFactsConnectionsAndRules) {
  // db is an end of both connections, hence the count of 2, and each line names the other end. 30
  // datagrams is 20 sent plus 10 received. Without a relay the line reads "peer", and without a
  // round-trip time it ends after the datagrams.
  EXPECT_EQ(
      drawn(view(map_selection::Device{DB})),
      (std::vector<std::string>{
          "db",
          "System: linux x86_64 \u00b7 Version: 0.5.0",
          "Private IPv4: 100.64.0.9 (local remapped)",
          "Home relay: home (own private relay)",
          "Tags: prod, eu",
          "Allowed ports for this device: 22, 5432",
          "Live connections (2)",
          "\u2022 ada-laptop \u2014 relayed via https://relay.home.example \u00b7 open (1.5 MB "
          "sent, 999 B recv) \u00b7 30 datagrams (20 / 10) \u00b7 12 ms",
          "\u2022 Control Plane \u2014 peer \u00b7 open (1.0 KB sent, 7000.0 TB recv) \u00b7 0 "
          "datagrams (0 / 0)",
          "Machine-to-machine rules",
          "\u2022 web \u2192 db (ports 5432)",
      }));
}

TEST_F(MapPanelTest, ADeviceWithoutConnectionsSaysSoAndAPersonsDeviceNamesThePerson) {
  // Facts that web lacks are left out, not painted blank. The two headings stay: no connections
  // gives a sentence under the first, no rules gives nothing under the second.
  EXPECT_EQ(drawn(view(map_selection::Device{WEB})),
            (std::vector<std::string>{
                "web",
                "System: linux aarch64 \u00b7 Version: 0.5.0",
                "Home relay: fallback (regional / fallback relay)",
                "Live connections (0)",
                "No active QUIC connection reported right now.",
                "Machine-to-machine rules",
            }));
  const std::vector<std::string> laptop = drawn(view(map_selection::Device{LAPTOP}));
  // Guards the index below, since reading past the end of the vector would be undefined.
  ASSERT_GE(laptop.size(), 3u);
  EXPECT_EQ(laptop[2], "Person: ada@example.com");
  // Seen from the laptop, the other end of the relayed connection is the machine.
  EXPECT_NE(std::ranges::find(laptop, "\u2022 db \u2014 relayed via https://relay.home.example "
                                      "\u00b7 open (1.5 MB sent, 999 B recv) \u00b7 30 datagrams "
                                      "(20 / 10) \u00b7 12 ms"),
            laptop.end());
  // A device the map no longer holds draws nothing.
  EXPECT_TRUE(drawn(view(map_selection::Device{id_of(9)})).empty());
}

TEST_F(MapPanelTest, ARelayCountsItsHomedDevicesAndFlows) {
  // Homed devices are gathered from both lists, machines before devices: db and ada-laptop name
  // this relay, web does not. Of the two connections only the laptop's goes through it, so the
  // flows come to 1.
  const std::vector<std::string> listed = drawn(view(map_selection::Relay{OWN_RELAY}, false));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "Home relay");
  EXPECT_NE(std::ranges::find(listed, "Homed here (2): db, ada-laptop"), listed.end());
  EXPECT_NE(std::ranges::find(listed, "Active relayed flows through this relay: 1"), listed.end());

  // An unlisted relay gets the general title, but its counts still work because they come from the
  // devices and connections, not from the relay list.
  const std::vector<std::string> unlisted =
      drawn(view(map_selection::Relay{FALLBACK_RELAY}, false));
  ASSERT_FALSE(unlisted.empty());
  EXPECT_EQ(unlisted.front(), "Encrypted Relays");
  EXPECT_NE(std::ranges::find(unlisted, "Homed here (1): web"), unlisted.end());
  EXPECT_NE(std::ranges::find(unlisted, "Active relayed flows through this relay: 0"),
            unlisted.end());
}

TEST_F(MapPanelTest, TheButtonsChangeThePageOnlyWhereTheMapAllowsIt) {
  struct Case {
    MapSelection selection;
    std::string button;
    AppCommand command;
  };
  const Case cases[] = {
      {map_selection::ControlPlane{}, "View network logs", command::ShowPage{Page::Activity}},
      {map_selection::Relay{OWN_RELAY}, "Manage relays",
       command::ShowNetworkTab{NetworkTab::Relays}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    commands.clear();
    // With page actions off the button must be gone altogether, not just do nothing when clicked.
    const std::vector<std::string> without = drawn(view(c.selection, false));
    EXPECT_EQ(std::ranges::find(without, c.button), without.end());
    // Kept in a variable because the click below draws the same view again through a reference.
    const MapPanelView shown = view(c.selection, true);
    const std::vector<std::string> with = drawn(shown);
    EXPECT_NE(std::ranges::find(with, c.button), with.end());
    // Drawing alone must queue nothing, so that the command found at the end can only come from
    // the click.
    EXPECT_TRUE(commands.empty());
    const auto button = ui.find_text(c.button);
    ASSERT_TRUE(button);
    ui.click(ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2),
             [&] { draw_map_selection_panel(shown, commands); });
    EXPECT_EQ(commands, AppCommands{c.command});
  }
  // The exact list also proves that no button text remains when page actions are off.
  EXPECT_EQ(drawn(view(map_selection::ControlPlane{}, false)),
            (std::vector<std::string>{
                "Control Plane",
                "Handles enrollment, signed-rule distribution, and the audit log index. Never "
                "sees terminal, file, or screen traffic.",
                "Transport: QUIC with TLS 1.3 · X25519MLKEM768 · AES-256-GCM",
            }));
}

} // namespace
} // namespace quorvel::desktop::map_selection_panel_test
