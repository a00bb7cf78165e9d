/*
 * Checks the texts and the green dot derived from a connection check, and which controls the
 * machine details offer to whom. The plain tests feed hand-made ways and reports straight to the
 * describing functions. The fixture tests go through drawing: machine_details_of turns a device
 * into editable state, and show_machine_details draws it from that state, the device and a view
 * holding the app state, the rules asker and the admin flag.
 */
#include "quorvel/desktop/machines/machine_details.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::machine_details_test {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;

TEST(MachineDetailsLines, WaysShowTheirMarkerKindWholeMillisecondsAddressAndAdapter) {
  // A way holds its address, whether it is a relay, whether it is in use, its delay and its
  // adapter if known. Only the relay here is in use, so only its line gets the star.
  const std::vector<mesh::ConnectionWay> ways{
      {"https://relay.example/", true, true, 12700us, std::nullopt},
      {"192.0.2.7:7842", false, false, 3ms, proto::Adapter{"eth0", proto::AdapterKind::Network}},
      {"198.51.100.4:7842", false, false, 40ms,
       proto::Adapter{"wg0", proto::AdapterKind::OtherVpn}},
      {"10.0.0.9:7842", false, false, 1ms, proto::Adapter{"qv0", proto::AdapterKind::Quorvel}},
  };
  // Delays are cut to whole milliseconds, not rounded: 12700us reads 12 ms, not 13. A plain
  // network adapter shows just its name, while the other kinds add a word in brackets, and a way
  // without an adapter ends after its address.
  EXPECT_EQ(describe_connection_ways(ways),
            (std::vector<std::string>{
                "* relay   12 ms  https://relay.example/",
                "  direct  3 ms  192.0.2.7:7842  (eth0)",
                "  direct  40 ms  198.51.100.4:7842  (wg0 (another VPN))",
                "  direct  1 ms  10.0.0.9:7842  (qv0 (Quorvel's exit))",
            }));

  // The line over them: the first way decides its words, a direct way and no VPN its dot.
  EXPECT_EQ(kit::describe_reachability("nas", reachability_ways(ways)),
            "nas: through a relay, 12 ms");
  // One nanosecond short of a second still reads 999 ms, which again shows the cut; rounding would
  // give 1000.
  const std::vector<mesh::ConnectionWay> slow_direct{
      {"192.0.2.7:7842", false, true, 999'999'999ns, std::nullopt}};
  EXPECT_EQ(kit::describe_reachability("nas", reachability_ways(slow_direct)),
            "nas: direct, 999 ms");
  EXPECT_EQ(kit::describe_reachability("nas", reachability_ways({})), "nas: no way open");

  // A fresh report knows no adapter on either side and gives no lines at all, so a caller can draw
  // the result without testing for that first.
  mesh::ConnectionCheckReport report;
  EXPECT_TRUE(describe_internet_routes(report, "nas").empty());
  report.here_internet = proto::Adapter{"wlan0", proto::AdapterKind::Network};
  report.machine_internet = proto::Adapter{"tun1", proto::AdapterKind::OtherVpn};
  EXPECT_EQ(describe_internet_routes(report, "nas"),
            (std::vector<std::string>{"this computer's internet: wlan0",
                                      "nas's internet: tun1 (another VPN)"}));
}

// The summary's dot: green only while the way in use is direct and no note warns about another
// VPN; a VPN on a way not in use, or a direct way open beside the relay in use, does not make it
// green or amber on its own.
TEST(MachineDetailsLines, TheSummaryDotIsGreenForADirectWayInUseWithoutAVpnNote) {
  const proto::Adapter eth0{"eth0", proto::AdapterKind::Network};
  const proto::Adapter wg0{"wg0", proto::AdapterKind::OtherVpn};
  // The two flags are relay and in use. The spare variants differ from their partners only in the
  // second flag, so a case that swaps them tests the way in use and nothing else.
  const mesh::ConnectionWay relay_in_use{"https://relay.example/", true, true, 12ms, std::nullopt};
  const mesh::ConnectionWay relay_spare{"https://relay.example/", true, false, 12ms, std::nullopt};
  const mesh::ConnectionWay direct_in_use{"192.0.2.7:7842", false, true, 3ms, eth0};
  const mesh::ConnectionWay direct_spare{"192.0.2.7:7842", false, false, 3ms, eth0};
  const mesh::ConnectionWay vpn_in_use{"198.51.100.4:7842", false, true, 4ms, wg0};
  const mesh::ConnectionWay vpn_spare{"198.51.100.4:7842", false, false, 4ms, wg0};
  struct Case {
    const char* name;
    std::vector<mesh::ConnectionWay> ways;
    std::optional<proto::Adapter> here_internet;
    bool green;
  };
  // The fourth case keeps the direct way over eth0 in use and changes only here_internet to wg0,
  // which is enough to lose the green. The second case has wg0 on a spare way, and there it does
  // no harm.
  const std::vector<Case> cases = {
      {"direct in use", {relay_spare, direct_in_use}, eth0, true},
      {"direct in use, another VPN on a way not used", {direct_in_use, vpn_spare}, eth0, true},
      {"the way in use leaves through another VPN", {relay_spare, vpn_in_use}, eth0, false},
      {"this computer's internet goes through another VPN", {direct_in_use}, wg0, false},
      {"the relay in use beside an open direct way", {relay_in_use, direct_spare}, eth0, false},
      {"no way in use", {direct_spare}, eth0, false},
  };
  for (const Case& c : cases) {
    mesh::ConnectionCheckReport report;
    report.ways = c.ways;
    report.here_internet = c.here_internet;
    EXPECT_EQ(connection_summary_is_green(report), c.green) << c.name;
  }
}

// Gives each test a fresh app state with a known own id, and a window to draw in. A test that
// changes the session changes it only for itself, but the cases looped over inside one test share
// it.
struct MachineDetailsTest : ::testing::Test {
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  HeadlessUi ui{ImVec2(700, 600)};

  // This device's own entry, which tells the app its own id.
  MachineDetailsTest() {
    proto::Device self;
    self.id = crypto::EndpointId(crypto::EndpointId::Array{9});
    self.name = "desk";
    state.session.this_device = self;
  }

  // The id starts with 3 where this device's starts with 9, so the machine is never taken for the
  // computer the app runs on.
  proto::Device machine(bool online) const {
    proto::Device device;
    device.id = crypto::EndpointId(crypto::EndpointId::Array{3});
    device.name = "nas";
    device.online = online;
    device.tags = {"prod"};
    return device;
  }
};

TEST_F(MachineDetailsTest, AMemberClosesWhatAnAdminEditsAndAnOfflineMachineIsNotChecked) {
  // The view needs something that can make a rules asker. This one answers with an error, so no
  // rules can be read or changed through it.
  const RulesAskerMaker no_asking = []() -> boost::asio::awaitable<base::Result<mesh::RulesAsker>> {
    co_return base::Error(std::string("not in this test"), base::ErrorKind::NotFound);
  };
  struct Case {
    const char* name;
    bool admin;
    bool online;
    bool close;
    bool tags;
    bool check;
    // The default keeps the first three cases short; only the last one names it.
    bool own_id_known = true;
  };
  const Case cases[] = {
      {"member, online", false, true, true, false, true},
      {"admin, online", true, true, false, true, true},
      {"admin, offline", true, false, false, true, false},
      // Until the app knows its own id an admin's changes could not be made: it only closes.
      {"admin, own id not known", true, true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing puts this_device back afterwards, so a case with an unknown own id must stay last; a
    // case added after it would run without an id too.
    if (!c.own_id_known) {
      state.session.this_device.reset();
    }
    const proto::Device device = machine(c.online);
    // Made anew for each case, so no edit or open question carries over from the case before.
    MachineDetails details = machine_details_of(device);
    const MachineDetailsView view{state, nullptr, no_asking, c.admin};
    ui.frame([&] { show_machine_details(details, device, view); });
    EXPECT_EQ(ui.find_text("Close").has_value(), c.close);
    EXPECT_EQ(ui.find_text("Tags, separated by commas").has_value(), c.tags);
    EXPECT_EQ(ui.find_text("Save tags").has_value(), c.tags);
    EXPECT_EQ(ui.find_text("Remove machine").has_value(), c.tags);
    EXPECT_EQ(ui.find_text("Check the connection").has_value(), c.check);
    // Drawing alone must not touch the tag text, whether or not the field is shown to this viewer.
    EXPECT_EQ(details.tags, "prod");
  }
}

TEST_F(MachineDetailsTest, RemoveMachineAsksFirstAndWarnsThatNobodyReachesItAfterwards) {
  const RulesAskerMaker no_asking = []() -> boost::asio::awaitable<base::Result<mesh::RulesAsker>> {
    co_return base::Error(std::string("not in this test"), base::ErrorKind::NotFound);
  };
  // The machine is offline, yet an admin can still remove it: removing does not depend on reaching
  // it.
  const proto::Device device = machine(false);
  MachineDetails details = machine_details_of(device);
  const MachineDetailsView view{state, nullptr, no_asking, true};
  const auto body = [&] {
    show_machine_details(details, device, view);
  };
  // This first frame shows that the warning is absent until the button is pressed, so finding it
  // later is due to the press.
  ui.frame(body);
  EXPECT_FALSE(ui.find_text("Nobody in the network can reach it afterwards."));
  ASSERT_TRUE(ui.click_text("Remove machine", body));
  // The press is handled inside click_text; the question and its warning are looked for in the
  // frame drawn after it.
  ui.frame(body);
  EXPECT_TRUE(ui.find_text("Yes, remove it"));
  const auto warning = ui.find_text("Nobody in the network can reach it afterwards.");
  ASSERT_TRUE(warning);
  EXPECT_EQ(kit::to_string(warning->colour), kit::to_string(kit::AMBER));
}

} // namespace
} // namespace quorvel::desktop::machine_details_test
