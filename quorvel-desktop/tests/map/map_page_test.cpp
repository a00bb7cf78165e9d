/*
 * Draws the Map tab without a real window and checks the texts, the clicks and the state the page
 * keeps. A test signs in with join(), puts a map or relay settings into the page, and calls
 * frame(), which draws once at the time in `now`. The page rebuilds its model only when 500 ms
 * have passed or a choice such as "Online only" changed, so a test that alters the data moves
 * `now` or resets rebuilt_at if the links or relays have to follow. The tests at the end do
 * without the fixture and run the fetch and two small drawing functions by themselves.
 */
#include "quorvel/desktop/map/map_page.h"

#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/testing/map_samples.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::map_page_test {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;

using testing::sample_connection;
using testing::sample_device;
using testing::sample_endpoint;

// The control plane's id stays unknown, so the page starts no fetch: what it shows comes from
// what the test puts into the page as a fetch would.
struct MapTabTest : ::testing::Test {
  // The order of these members matters, as C++ initialises them in the order of declaration:
  // `state` takes the path of `folder`, and `context` is made from `state`, `shown` and `saved`.
  base::testing::TempFolder folder;
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  PageContext context{state, shown, saved, sample_endpoint(3), 0};
  MapPage page;
  HeadlessUi ui{ImVec2(1400, 800)};
  MapInstant now = MapInstant(100h);

  // Id 3, the laptop, is the id that `context` names as this device. Two clients and one machine
  // are online, and the numbers in the summary texts follow from that.
  void join(bool admin) {
    std::vector<proto::Device> devices = {
        sample_device(3, "laptop", proto::DeviceKind::Client, true),
        sample_device(4, "phone", proto::DeviceKind::Client, true),
        sample_device(1, "db", proto::DeviceKind::Agent, true),
        sample_device(2, "web", proto::DeviceKind::Agent, false),
    };
    // devices[2] is db. The flag gives a member one machine to see, while web has none and stays
    // hidden from members.
    devices[2].access = "shell";
    testing::hold_sample_session(state, std::move(devices), admin);
  }
  // Returns the drawing as a function because click_text needs it as well as frame(). It reads
  // `now` when it runs, so a time changed in between is respected.
  std::function<void()> tab() {
    return [this] {
      show_map_tab(page, context, now);
    };
  }
  void frame() { ui.frame(tab()); }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST_F(MapTabTest, AMemberFetchesNothingAndSeesItsOwnScope) {
  join(false);
  // Stands for what is left over from a session with admin rights. A member's frame has to clear
  // both the map and the old error and must start no fetch.
  page.map = proto::ConnectionMap{};
  page.map_error = "old";
  frame();
  EXPECT_FALSE(page.map);
  EXPECT_FALSE(page.map_error);
  EXPECT_FALSE(page.fetch);
  EXPECT_TRUE(shows("Scoped to your access"));
  // Itself and the one machine it has access on, both online.
  EXPECT_TRUE(shows("1 machine \u00b7 1 device online"));
  EXPECT_TRUE(shows("0 live connections (0 sending)"));
  EXPECT_TRUE(shows("THIS DEVICE (1)"));
  // Only db is counted, as web is neither online nor open to this member. The phone is missing
  // too, because a member sees no client other than its own.
  EXPECT_TRUE(shows("YOUR MACHINES (1)"));
  EXPECT_TRUE(shows("Control links"));
  EXPECT_FALSE(shows("Home relays"));
  EXPECT_FALSE(shows("Machine rules"));
  EXPECT_FALSE(shows("Turn on connection reports"));
}

TEST_F(MapTabTest, TheChoicesWrapInANarrowWindowInsteadOfBeingCutOff) {
  join(true);
  page.map = proto::ConnectionMap{};
  for (const float width : {1400.0f, 900.0f, 640.0f}) {
    // The fixture's window is fixed at 1400 wide, so each width gets a window of its own, while
    // the page and its data are shared.
    HeadlessUi narrow{ImVec2(width, 800)};
    narrow.frame(tab());
    for (const std::string label : {"Online only", "Active sessions only", "Animate packets",
                                    "Control links", "Home relays", "Machine rules"}) {
      const std::optional<testing::DrawnText> drawn = narrow.find_text(label);
      ASSERT_TRUE(drawn) << label << " at " << width;
      // max.x is the right edge of the drawn label. A value above the window's width would mean
      // that the row ran on instead of wrapping.
      EXPECT_LE(drawn->max.x, width) << label << " at " << width;
    }
  }
}

TEST_F(MapTabTest, AnAdminSeesTheNoticeThatFitsWhatTheLastFetchBrought) {
  join(true);
  struct Case {
    std::string name;
    std::optional<proto::ConnectionMap> map;
    std::optional<std::string> error;
    std::vector<std::string> shown;
  };
  proto::ConnectionMap off;
  proto::ConnectionMap on_empty;
  on_empty.reports.on = true;
  // The three cases exclude each other: a failed fetch leaves an error and no map, a map with
  // reports off asks to turn them on, and a map with reports on but no connections says that no
  // machine has sent one.
  const Case cases[] = {
      {"failed", std::nullopt, "unexpected response: Refused", {"Network-wide live flows"}},
      {"reports off", off, std::nullopt, {"Turn on connection reports"}},
      {"no flows", on_empty, std::nullopt, {"Connection reports are on, but no machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `now` stands still through all cases, so the model is not rebuilt between them. The notice
    // must come straight from page.map and page.map_error.
    page.map = c.map;
    page.map_error = c.error;
    frame();
    bool found = false;
    for (const auto& text : ui.texts()) {
      found = found || text.text.find(c.shown[0]) != std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(shows("Turn on connection reports"), c.name == "reports off");
    EXPECT_TRUE(shows("Home relays"));
    EXPECT_TRUE(shows("Machine rules"));
    EXPECT_FALSE(shows("Scoped to your access"));
  }
}

TEST_F(MapTabTest, TheSummaryCountsOnlineNodesAndLinksAndTheRelaysOfTheNetwork) {
  join(true);
  page.map = proto::ConnectionMap{};
  page.map->reports.on = true;
  // Connection 7 joins db (1) and the laptop (3), so one link is live. It is not sending, because
  // a single rebuild has no earlier sample to measure growth against.
  page.map->connections = {sample_connection(1, 3, 7)};
  page.map->devices = {proto::MapDevice{.id = sample_endpoint(1), .relays = {"https://r.example"}}};
  frame();
  EXPECT_TRUE(shows("1 machine \u00b7 2 devices online"));
  EXPECT_TRUE(shows("1 live connection (0 sending)"));
  EXPECT_TRUE(shows("1 regional relay"));

  page.relay_settings = proto::NetworkRelays{.relays = {"https://r.example"}, .fallback = false};
  // The time has not moved since the last frame, so without this reset the model of that frame
  // would stay in use.
  page.rebuilt_at.reset();
  frame();
  EXPECT_TRUE(shows("1 own relay only (strict)"));
  // No reset is needed this time: the wording from "only (strict)" to "+ Quorvel fallback" follows
  // the settings in the next frame.
  page.relay_settings->fallback = true;
  frame();
  EXPECT_TRUE(shows("1 own relay + Quorvel fallback"));
}

TEST_F(MapTabTest, OnlineOnlyChangesTheLinksAtOnceAndActiveSessionsHideTheirSwitches) {
  join(true);
  page.map = proto::ConnectionMap{};
  page.map->reports.on = true;
  page.map->connections = {sample_connection(2, 3, 7)}; // web, offline, to laptop
  frame();
  ASSERT_EQ(page.model.links.size(), 1u);
  // The clock stands still: no 500 ms pass, yet the next frame rebuilds.
  ASSERT_TRUE(ui.click_text("Online only", tab()));
  frame();
  EXPECT_TRUE(page.online_only);
  EXPECT_TRUE(page.model.links.empty());

  ASSERT_TRUE(ui.click_text("Active sessions only", tab()));
  frame();
  EXPECT_TRUE(page.active_sessions_only);
  EXPECT_FALSE(shows("Control links"));
  EXPECT_FALSE(shows("Home relays"));
  EXPECT_FALSE(shows("Machine rules"));
  // The switches are only hidden. Their values stay on, so they hold again once "Active sessions
  // only" is turned off.
  EXPECT_TRUE(page.control_links);
  EXPECT_TRUE(page.home_relays);
}

TEST_F(MapTabTest, TheModelIsRebuiltAtMostEvery500Milliseconds) {
  join(true);
  page.map = proto::ConnectionMap{};
  frame();
  EXPECT_TRUE(page.model.links.empty());
  // Added after the first rebuild, so the link can only appear with the second one. It is still
  // missing after 499 ms and there after exactly 500 ms.
  page.map->connections = {sample_connection(1, 3, 7)};
  now += 499ms;
  frame();
  EXPECT_TRUE(page.model.links.empty());
  now += 1ms;
  frame();
  EXPECT_EQ(page.model.links.size(), 1u);
}

TEST_F(MapTabTest, AnIsolatedMachineGetsItsLabelAndThePanelUnderTheDiagram) {
  join(true);
  page.map = proto::ConnectionMap{};
  page.map->reports.on = true;
  frame();
  // The click on the machine's name sets the selection, and the frame after it draws with that
  // selection in place.
  ASSERT_TRUE(ui.click_text("web", tab()));
  frame();
  ASSERT_TRUE(page.selection);
  EXPECT_TRUE(shows("Machine"));
  EXPECT_TRUE(shows("Offline"));
}

// Fails with a cause and a context around it. The chain is written with the context first, which
// gives "reaching the control plane: not signed in".
boost::asio::awaitable<base::Result<mesh::RulesAsker>> no_asker() {
  co_return base::Error("not signed in").context("reaching the control plane");
}

TEST(MapFetchRun, AnAskerThatCannotBeMadeLeavesItsFailureAsTheMapsError) {
  boost::asio::io_context io;
  auto cell = std::make_shared<MapFetchCell>();
  boost::asio::co_spawn(io, run_map_fetch(no_asker, cell), boost::asio::detached);
  // run() returns when no work is left, so the fetch has ended by the next line. The cell is
  // shared between the coroutine and the test, which keeps it alive for both.
  io.run();
  ASSERT_TRUE(cell->result);
  // A failure still fills the cell: the map's place holds the error text instead of a map, the
  // rules are empty and the relays unset.
  const auto* failure = std::get_if<std::string>(&cell->result->map);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "reaching the control plane: not signed in");
  EXPECT_TRUE(cell->result->rules.empty());
  EXPECT_FALSE(cell->result->relays);
}

TEST(MapNodeLabel, TheOnlineBadgeWarnsInAmberOrRedByTheAlert) {
  struct Case {
    MapNodeLabel node;
    std::string badge;
    kit::Colour colour;
  };
  // For an online node the alert picks the colour: 0 is green, 1 amber and 2 red. An offline node
  // is muted.
  const Case cases[] = {
      {{"db", true, true, 1}, "Online", kit::AMBER},
      {{"db", true, true, 2}, "Online", kit::RED},
      {{"db", true, true, 0}, "Online", kit::GREEN},
      {{"laptop", false, false, 0}, "Offline", kit::MUTED},
  };
  for (const Case& c : cases) {
    HeadlessUi ui;
    ui.frame([&] { show_map_node_label(c.node); });
    const auto badge = ui.find_text(c.badge);
    ASSERT_TRUE(badge) << c.badge;
    EXPECT_EQ(badge->colour, c.colour) << c.badge;
    EXPECT_TRUE(ui.find_text(c.node.is_machine ? "Machine" : "Device"));
  }
}

TEST(MapNotes, TheFlowsUnavailableNoteQuotesTheFailureAsItStands) {
  // The window is 3000 wide so that the note does not wrap and the quoted failure stands within a
  // single drawn text. The braces in it must come out unchanged instead of being read as a format
  // placeholder.
  HeadlessUi ui{ImVec2(3000, 200)};
  ui.frame([] { show_map_flows_unavailable_note("timed out: {x}"); });
  bool found = false;
  for (const auto& text : ui.texts()) {
    found = found || text.text.find("control plane (timed out: {x}).") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

} // namespace
} // namespace quorvel::desktop::map_page_test
