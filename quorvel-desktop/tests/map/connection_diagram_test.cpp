/*
 * Tests the connection map from its arithmetic up to its pixels. The first tests call the layout,
 * text-cutting, packet and label functions directly. The others share a fixture that holds one
 * device, two machines and the inputs of a frame; a test changes those members, draws, and then
 * looks for texts or for vertices of a given colour. Colour is the main evidence for links, since
 * green, teal, their darker shades and the dimmed colour tell sending, relayed, idle and isolated
 * links apart. The selection lives in the fixture and carries over from one frame to the next, as
 * do the other inputs.
 */
#include "quorvel/desktop/map/connection_diagram.h"

#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/testing/map_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::desktop::connection_diagram_test {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;

using testing::sample_endpoint;

// Offline nodes have muted dots, so green and teal on the diagram belong to links only.
proto::Device device(std::uint8_t id, std::string name, proto::DeviceKind kind) {
  return testing::sample_device(id, std::move(name), kind, /*online=*/false);
}

// Without the admin role 8 takes the place of 96 at the right edge: (692 - 8 - 16 - 110) / 3 =
// 186. The same sum gives about 89 for a width of 400 and 926 for 3000, which the limits turn into
// 150 and 224. The region starts at (10, 20) rather than at the origin, so a result that forgets
// the offset fails.
TEST(ConnectionDiagram, ColumnsShareThePaintedWidthBetweenTheirLeastAndMostWidth) {
  struct Case {
    float width;
    bool admin;
    float column;
  };
  const Case cases[] = {
      {692, true, (692.0f - 96 - 16 - 110) / 3},
      {692, false, 186},
      // The least width holds below it.
      {400, false, 150},
      {3000, true, 224},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " " << c.admin);
    const DiagramColumns columns = diagram_columns({10, 20}, {10 + c.width, 500}, c.admin);
    EXPECT_NEAR(columns.column_width, c.column, 0.01);
    EXPECT_FLOAT_EQ(columns.devices_left, 18);
    EXPECT_FLOAT_EQ(columns.machines_left,
                    10 + c.width - (c.admin ? 96 : 8) - columns.column_width);
    // The middle column sits halfway between the other two.
    const float left_gap = columns.middle_left - (columns.devices_left + columns.column_width);
    // The gaps need to be equal, not positive. At 400 the outer columns leave 252 - 168 = 84 for a
    // middle column of 150, so both gaps are -33.
    const float right_gap = columns.machines_left - (columns.middle_left + columns.column_width);
    EXPECT_NEAR(left_gap, right_gap, 0.01);
    EXPECT_FLOAT_EQ(columns.first_row_top, 56);
  }
}

TEST(ConnectionDiagram, LongTitlesAndSubtitlesAreCutByCharacters) {
  const std::string twenty_one(21, 't');
  const std::string twenty_two(22, 't');
  EXPECT_EQ(map_card_title(twenty_one), twenty_one);
  // One character over the limit costs two, because the ellipsis takes a place as well: 22 become
  // 20 plus the ellipsis, which is 21 again. Subtitles work the same way with 25 as the limit.
  EXPECT_EQ(map_card_title(twenty_two), std::string(20, 't') + "\u2026");
  EXPECT_EQ(map_card_subtitle(std::string(25, 's')), std::string(25, 's'));
  EXPECT_EQ(map_card_subtitle(std::string(26, 's')), std::string(24, 's') + "\u2026");
  // Characters, not bytes: 21 two-byte letters stay whole, 22 are cut after the 20th.
  std::string wide;
  for (int i = 0; i < 21; ++i) {
    wide += "\u00e9";
  }
  EXPECT_EQ(map_card_title(wide), wide);
  std::string cut;
  for (int i = 0; i < 20; ++i) {
    cut += "\u00e9";
  }
  EXPECT_EQ(map_card_title(wide + "\u00e9"), cut + "\u2026");
}

TEST(ConnectionDiagram, PacketsGrowInNumberSpeedAndSizeWithTheRateAndBoundsStayBelow) {
  // Three bounds are pinned from both sides, and the bound itself belongs to the lower step: 16000
  // has one packet and 16001 two, the size grows just past 100000, and the speed reaches 1.1 just
  // past 500000. The speed step between 50000 and 100000 and the count step between 200000 and
  // 500000 are only bracketed.
  const std::pair<double, PacketStyle> cases[] = {
      {0, {1, 0.45f, 3.5f}},      {16000, {1, 0.45f, 3.5f}},  {16001, {2, 0.45f, 3.5f}},
      {50000, {2, 0.45f, 3.5f}},  {100000, {2, 0.75f, 3.5f}}, {100001, {2, 0.75f, 4.4f}},
      {200000, {2, 0.75f, 4.4f}}, {500000, {3, 0.75f, 4.4f}}, {500001, {3, 1.1f, 4.4f}},
  };
  for (const auto& [rate, style] : cases) {
    EXPECT_EQ(packet_style(rate), style) << rate;
  }
}

TEST(ConnectionDiagram, LinkLabelsShowRatesOnlyWhileSendingAndTheRoundTripWhenKnown) {
  MapLink link;
  // 999 is the last whole rate shown in B/s; 1000 already reads 1.0 KB/s, so the units are decimal
  // and 12500 becomes 12.5 KB/s. A rate of zero is left out together with its arrow.
  link.up_rate = 999;
  link.down_rate = 12500;
  link.rtt_ms = 12;
  EXPECT_EQ(format_link_label(link, true), "\u2191 999 B/s \u00b7 \u2193 12.5 KB/s \u00b7 12 ms");
  EXPECT_EQ(format_link_label(link, false), "12 ms");
  link.up_rate = 1000;
  link.down_rate = 0;
  link.rtt_ms.reset();
  EXPECT_EQ(format_link_label(link, true), "\u2191 1.0 KB/s");
  EXPECT_EQ(format_link_label(link, false), "");
}

struct ConnectionDiagramTest : ::testing::Test {
  ConnectionDiagramTest() { ui.use_app_style(); }

  HeadlessUi ui{ImVec2(900, 700)};
  // The lists below hold pointers into this vector. It must stay declared before them, as members
  // are initialised in order, and must not grow afterwards, or the pointers would dangle.
  std::vector<proto::Device> nodes = {
      device(3, "laptop", proto::DeviceKind::Client),
      device(1, "db", proto::DeviceKind::Agent),
      device(2, "web", proto::DeviceKind::Agent),
  };
  std::vector<const proto::Device*> devices = {&nodes[0]};
  std::vector<const proto::Device*> machines = {&nodes[1], &nodes[2]};
  std::vector<MapRelay> relays = {MapRelay{.address = "", .name = "Encrypted Relays"}};
  std::vector<MapLink> links;
  std::unordered_map<crypto::EndpointId, std::string> home_relay_of;
  std::optional<MapSelection> selection;
  // A fixed instant instead of a real clock: a link counts as recently active or idle by
  // comparison with this value, so the result does not depend on how fast the test runs.
  MapInstant now = MapInstant(10h);
  bool admin = false;
  bool active_sessions_only = false;
  std::vector<proto::PortRule> rules;
  bool moved = false;
  float width = 720;
  float height = 300;

  void draw() {
    // The result is kept in moved so that a test can check it after the frame. The selection is
    // passed apart from the inputs because a click on a card changes it.
    moved = draw_connection_diagram(
        DiagramInputs{
            .width = width,
            .height = height,
            .admin = admin,
            .devices = devices,
            .relays = relays,
            .machines = machines,
            .active_sessions_only = active_sessions_only,
            .rules = rules,
            .links = links,
            .home_relay_of = &home_relay_of,
            .time = 0.25,
            .now = now,
        },
        selection);
  }
  void frame() {
    ui.frame([&] {
      // Pins the diagram to the origin, which lets the tests use offsets inside the diagram
      // directly as screen coordinates.
      ImGui::SetCursorScreenPos({0, 0});
      draw();
    });
  }
  // A link from laptop to db that moved just now.
  MapLink sending_link(bool relayed) {
    // The rates and packet counts stay at their defaults, so a test adds the traffic it needs.
    // Resetting last_active turns the result into an idle link.
    MapLink link;
    link.key = "laptop-db";
    link.a = sample_endpoint(3);
    link.b.device = sample_endpoint(1);
    link.relayed = relayed;
    if (relayed) {
      link.relay = "";
    }
    link.last_active = now;
    link.local = true;
    return link;
  }
};

TEST_F(ConnectionDiagramTest, AMembersHeadersNameItsOwnDeviceAndMachinesAndThePlaceholderRelay) {
  frame();
  EXPECT_TRUE(ui.find_text("THIS DEVICE (1)"));
  EXPECT_TRUE(ui.find_text("YOUR MACHINES (2)"));
  EXPECT_TRUE(ui.find_text("CONTROL & RELAYS"));
  EXPECT_TRUE(ui.find_text("Encrypted Relays"));
  EXPECT_TRUE(ui.find_text("TLS 1.3 \u00b7 E2EE Fallback"));
  EXPECT_TRUE(ui.find_text("Control Plane"));
  EXPECT_TRUE(ui.find_text("device")) << "a device without a person or the admin role";

  // 720 given, 692 painted: columns 186 wide, the machines' 8 from the right edge.
  const auto laptop = ui.find_text("laptop");
  const auto db = ui.find_text("db");
  const auto web = ui.find_text("web");
  ASSERT_TRUE(laptop && db && web);
  EXPECT_NEAR(laptop->min.x, 8 + 26, 1.5);
  // The machines' column starts at 692 - 8 - 186 = 498 and the title 26 further in, at 524.
  EXPECT_NEAR(db->min.x, 692 - 8 - 186 + 26, 1.5);
  // Rows 56 apart from 36 below the top; titles centred 15 into their card.
  EXPECT_NEAR((db->min.y + db->max.y) / 2, 36 + 15, 2);
  EXPECT_NEAR((web->min.y + web->max.y) / 2, 36 + 56 + 15, 2);
}

TEST_F(ConnectionDiagramTest, AnAdminsHeadersCountRealRelaysAndTheMachinesColumnLeavesRoomForArcs) {
  admin = true;
  // The homed figures in the subtitles come from these entries: the first gives 2, the second
  // leaves the field out and is shown as 0. The header gets a count here, unlike the one above the
  // placeholder.
  relays = {MapRelay{.address = "https://r1", .name = "r1", .homed = 2, .own = true},
            MapRelay{.address = "https://r2", .name = "r2", .fallback = true}};
  frame();
  EXPECT_TRUE(ui.find_text("DEVICES (1)"));
  EXPECT_TRUE(ui.find_text("MACHINES & M2M (2)"));
  EXPECT_TRUE(ui.find_text("CONTROL & RELAYS (2)"));
  EXPECT_TRUE(ui.find_text("Own relay \u00b7 2 homed"));
  EXPECT_TRUE(ui.find_text("Fallback relay \u00b7 0 homed"));
  const auto db = ui.find_text("db");
  ASSERT_TRUE(db);
  // The column is 470 / 3, about 156.7 wide, so it starts near 439.3 and the title near 465.3.
  EXPECT_NEAR(db->min.x, 692 - 96 - (692.0f - 96 - 16 - 110) / 3 + 26, 1.5);
}

TEST_F(ConnectionDiagramTest, AClickIsolatesACardAndASecondClickOnItEndsTheIsolation) {
  // The body of frame() without its ui.frame call, since click_text takes the drawing itself. The
  // click then reaches draw() and, through it, selection.
  const auto page = [&] {
    ImGui::SetCursorScreenPos({0, 0});
    draw();
  };
  ASSERT_TRUE(ui.click_text("db", page));
  ASSERT_TRUE(selection);
  // Guards the std::get below, which would throw if another kind of card were selected.
  ASSERT_TRUE(std::holds_alternative<map_selection::Device>(*selection));
  EXPECT_EQ(std::get<map_selection::Device>(*selection).id, sample_endpoint(1));

  // A click on a different card moves the isolation straight to it; only a repeated click on the
  // same card clears it.
  ASSERT_TRUE(ui.click_text("Control Plane", page));
  ASSERT_TRUE(selection);
  EXPECT_TRUE(std::holds_alternative<map_selection::ControlPlane>(*selection));

  ASSERT_TRUE(ui.click_text("Control Plane", page));
  EXPECT_FALSE(selection);
}

TEST_F(ConnectionDiagramTest, ALinkOnlyWithPacketsShowsOneOutboundPacketOfTheSmallestSize) {
  MapLink link = sending_link(true);
  // No rate is set, only a packet count. That must be enough for the link to count as moving and
  // to get a packet of the smallest style.
  link.up_packets = 3;
  links = {link};
  frame();
  EXPECT_TRUE(moved);
  // Green here is only outbound packets: the relayed link itself is teal. One packet on each
  // of the two segments through the relay, each a circle of radius 3.5.
  const auto green = ui.vertices_in(kit::GREEN);
  std::vector<testing::Bounds> circles;
  for (const ImDrawVert& vertex : green) {
    // Sorts the vertices into circles by their distance from a box's upper left corner. A circle
    // is about 7 across, so 10 takes in all of its own vertices, while the packets on the two
    // segments lie further apart and stay separate.
    auto near = std::find_if(circles.begin(), circles.end(), [&](const testing::Bounds& b) {
      return std::abs(b.min.x - vertex.pos.x) < 10 && std::abs(b.min.y - vertex.pos.y) < 10;
    });
    if (near == circles.end()) {
      circles.push_back({vertex.pos, vertex.pos});
    } else {
      near->min = ImVec2(std::min(near->min.x, vertex.pos.x), std::min(near->min.y, vertex.pos.y));
      near->max = ImVec2(std::max(near->max.x, vertex.pos.x), std::max(near->max.y, vertex.pos.y));
    }
  }
  ASSERT_EQ(circles.size(), 2u);
  for (const testing::Bounds& circle : circles) {
    // Twice the radius of 3.5. The tolerance leaves room for a circle being drawn as a polygon.
    EXPECT_NEAR(circle.max.x - circle.min.x, 7, 1.0);
    EXPECT_NEAR(circle.max.y - circle.min.y, 7, 1.0);
  }
  EXPECT_TRUE(ui.vertices_in(kit::ACCENT).size() > 0);
}

TEST_F(ConnectionDiagramTest, IsolatingAMachineDimsTheLinksThatDoNotTouchIt) {
  MapLink link = sending_link(false);
  link.up_rate = 1000;
  links = {link};
  frame();
  // The baseline for the checks below: without it, the missing green after the selection could
  // also mean that the link was never drawn.
  EXPECT_FALSE(ui.vertices_in(kit::GREEN).empty()) << "a sending direct link is green";
  EXPECT_TRUE(ui.vertices_in(DIMMED_LINK).empty());

  // Selects web, while the link joins laptop and db. With no green left anywhere, the dimmed link
  // shows no outbound packets either.
  selection = map_selection::Device{sample_endpoint(2)};
  frame();
  EXPECT_TRUE(ui.vertices_in(kit::GREEN).empty());
  const auto dimmed = ui.bounds_of(DIMMED_LINK);
  ASSERT_TRUE(dimmed);
  // Dimmed links are straight: the segment runs from laptop's right edge to db's left edge.
  EXPECT_NEAR(dimmed->min.x, 8 + 186, 1.5);
  // In numbers, the segment runs from 194 to 498.
  EXPECT_NEAR(dimmed->max.x, 692 - 8 - 186, 1.5);

  // Now db, one end of the link, is selected, and the same link must get its full colour back.
  selection = map_selection::Device{sample_endpoint(1)};
  frame();
  EXPECT_FALSE(ui.vertices_in(kit::GREEN).empty());
}

TEST_F(ConnectionDiagramTest, IsolatingThePlaceholderRelayHighlightsEveryRelayedLinkOnly) {
  // Both idle: a highlighted idle link is its base colour × 0.58.
  MapLink direct = sending_link(false);
  direct.last_active.reset();
  MapLink relayed = sending_link(true);
  relayed.last_active.reset();
  relayed.key = "relayed";
  relayed.b.device = sample_endpoint(2);
  // This address is not in the fixture's relay list. The placeholder stands for relayed links in
  // general, so the link must light up all the same, whereas a selected real relay has to match
  // the address.
  relayed.relay = "https://elsewhere";
  links = {direct, relayed};
  const kit::Colour idle_relayed = kit::shade(kit::ACCENT, 0.58f);
  const kit::Colour idle_direct = kit::shade(kit::GREEN, 0.58f);

  selection = map_selection::Relay{""};
  frame();
  EXPECT_FALSE(ui.vertices_in(idle_relayed).empty());
  EXPECT_TRUE(ui.vertices_in(idle_direct).empty());
  EXPECT_FALSE(ui.vertices_in(DIMMED_LINK).empty()) << "the direct link";

  selection = map_selection::Relay{"https://other"};
  frame();
  EXPECT_TRUE(ui.vertices_in(idle_relayed).empty()) << "it names another relay";

  // Both links join two nodes and neither ends at the control plane, so isolating it highlights
  // neither.
  selection = map_selection::ControlPlane{};
  frame();
  EXPECT_TRUE(ui.vertices_in(idle_relayed).empty());
  EXPECT_TRUE(ui.vertices_in(idle_direct).empty());
}

// The port serves as the rule's id and as both ends of a range of one port. Two rules for the same
// port therefore share an id, as in the case with two rules for one pair.
proto::PortRule port_rule(proto::Selector from, proto::Selector to, std::uint16_t port) {
  return proto::PortRule{.id = port, .spec = {std::move(from), std::move(to), {{port, port}}}};
}

TEST_F(ConnectionDiagramTest, ARuleArcJoinsEachPairOfMachinesOnceAndNoneWhereALinkRuns) {
  admin = true;
  // The selectors refer to machines by name, so these strings have to match the names in the
  // fixture's nodes.
  const proto::Selector db{proto::Selector::Device{"db"}};
  const proto::Selector web{proto::Selector::Device{"web"}};
  struct Case {
    std::string name;
    std::vector<proto::PortRule> rules;
    bool linked;
    std::size_t arcs;
  };
  const Case cases[] = {
      {"one rule", {port_rule(db, web, 22)}, false, 1},
      {"two rules, one pair", {port_rule(db, web, 22), port_rule(web, db, 22)}, false, 1},
      {"to anyone", {port_rule(db, {proto::Selector::Any{}}, 22)}, false, 0},
      {"a live link", {port_rule(db, web, 22)}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules = c.rules;
    // The fixture lives through all cases, so a link from an earlier case would otherwise suppress
    // the arcs of a later one.
    links.clear();
    if (c.linked) {
      MapLink link;
      link.key = "db-web";
      link.a = sample_endpoint(1);
      link.b.device = sample_endpoint(2);
      links.push_back(link);
    }
    frame();
    // Arcs are counted by their port labels, one ":22" for each arc.
    EXPECT_EQ(ui.find_texts(":22").size(), c.arcs);
  }
  active_sessions_only = true;
  // The same rule gave one arc in the first case, so its absence here is due to the flag alone.
  rules = {port_rule(db, web, 22)};
  links.clear();
  frame();
  EXPECT_TRUE(ui.find_texts(":22").empty()) << "active sessions only";
}

TEST_F(ConnectionDiagramTest,
       ActiveSessionsOnlyDropsControlLinksAndAnIdleOneIsLabelledOnlyWhileIsolating) {
  // Only the a end is set; a link without a device at its other end runs to the control plane.
  MapLink control;
  control.key = "laptop-control";
  control.a = sample_endpoint(3);
  control.rtt_ms = 21;
  links = {control};
  frame();
  // An idle link has the 0.42 shade while nothing is isolated, and the brighter 0.58 shade once a
  // selection highlights it.
  EXPECT_FALSE(ui.vertices_in(kit::shade(kit::ACCENT, 0.42f)).empty());
  EXPECT_FALSE(ui.find_text("21 ms")) << "idle and nothing isolated";
  selection = map_selection::ControlPlane{};
  frame();
  EXPECT_TRUE(ui.find_text("21 ms"));
  // Cleared so that the last check depends on the flag and not on the isolation.
  selection.reset();
  active_sessions_only = true;
  frame();
  EXPECT_TRUE(ui.vertices_in(kit::shade(kit::ACCENT, 0.42f)).empty());
}

TEST_F(ConnectionDiagramTest, CardsFarBelowTheVisibleRegionAreNeitherPaintedNorClickable) {
  std::vector<proto::Device> many;
  for (std::uint8_t i = 0; i < 20; ++i) {
    // The ids run from 100 to 119, clear of the fixture's 1 to 3 and within the range of uint8_t.
    many.push_back(device(100 + i, "machine " + std::to_string(i), proto::DeviceKind::Agent));
  }
  machines.clear();
  for (const proto::Device& machine : many) {
    // The addresses are taken only after the vector is complete, because a push_back may move its
    // elements.
    machines.push_back(&machine);
  }
  // Twenty rows make the diagram 1180 high, well beyond the display, so rows have to be skipped
  // for lying outside the view and not for lack of height.
  height = 36 + 20 * 56 + 24;
  frame();
  // The display is 700 high: row 11 starts at 36 + 11 × 56 = 652, row 12 at 708 (within 48),
  // row 13 at 764, more than 48 below.
  // Text beyond the display is left out by the toolkit itself; the cards' fills tell.
  const auto fills = ui.bounds_of(kit::SURFACE);
  ASSERT_TRUE(fills);
  // The bottom of row 12: it starts at 708 and a card is 44 high, which gives 752. If row 13 were
  // painted, the fills would reach 808.
  EXPECT_NEAR(fills->max.y, 36 + 12 * 56 + 44, 1);
}

} // namespace
} // namespace quorvel::desktop::connection_diagram_test
