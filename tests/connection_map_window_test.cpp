// The Network page's Map tab in the app's real window against a running control plane, its
// relay and two `quorveld run` machines, and the "Who can do what" view drawn from the same
// signed rules. The suite runs in a network namespace of its own, so that its firewall
// touches nothing else on the computer: there every UDP packet between the machine "bravo" and
// anything but the control plane and the relay is dropped, as a router that lets no direct path
// through would, and bravo is reached only through the relay; "alpha" is reached directly. The
// shells the apps open on the machines print without end, so their links carry packets. What the
// windows show is saved as <build>/screenshots/activity-map-{admin,isolated,member}.png and
// activity-access-who-can.png.

#include "admin_window_fixture.h"

#include "quorvel/desktop/effective_access/effective_access_page.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include <fmt/format.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t SHELL = 0x02;

// What an interactive shell on a machine runs first: it counts itself, then prints the time
// over and over, so that the connection it runs on keeps moving data.
constexpr const char* PRINTING_SHELL = R"sh(echo started >> "$HOME/shells-started"
while :; do date; sleep 0.3; done
)sh";

std::string text_of(const base::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The process whose command line names `word` (a state folder), or none.
std::optional<pid_t> process_naming(const std::string& word) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(word) != std::string::npos && line.find(" run") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The UDP ports process `pid` has bound, as `ss` lists them.
std::set<std::uint16_t> udp_ports_of(pid_t pid) {
  std::set<std::uint16_t> ports;
  const std::optional<base::Bytes> listed = base::testing::command_output("ss -Hunap");
  if (!listed) {
    return ports;
  }
  std::istringstream lines(text_of(*listed));
  const std::string owner = fmt::format("pid={},", pid);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) {
      continue;
    }
    std::istringstream fields(line);
    std::string state, received, sent, local;
    fields >> state >> received >> sent >> local;
    const std::size_t colon = local.rfind(':');
    if (colon != std::string::npos) {
      ports.insert(static_cast<std::uint16_t>(std::stoi(local.substr(colon + 1))));
    }
  }
  return ports;
}

class ConnectionMapTest : public MachinesPeopleWindow {
protected:
  // The namespace comes before the relay and the control plane, which start in it.
  static void SetUpTestSuite() {
    // Besides loopback, an address that devices offer each other for direct paths.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
        !base::testing::command_output(
            "ip link set lo up && ip link add qvmap0 type veth peer name qvmap1 && "
            "ip addr add 10.231.7.1/24 dev qvmap0 && ip link set qvmap0 up && "
            "ip link set qvmap1 up && command -v nft")) {
      return;
    }
    own_network_ = true;
    MachinesPeopleWindow::SetUpTestSuite();
  }

  static void TearDownTestSuite() {
    if (plane_ != nullptr) {
      MachinesPeopleWindow::TearDownTestSuite();
    }
  }

  void SetUp() override {
    if (!own_network_) {
      GTEST_SKIP() << "the suite needs root, a network namespace of its own and nftables";
    }
    MachinesPeopleWindow::SetUp();
    if (IsSkipped()) {
      return;
    }
    ada_.name_pictures_after("activity");
  }

  void TearDown() override {
    bob_.stop();
    MachinesPeopleWindow::TearDown();
  }

  // The shells of `machine` print without end.
  static void printing_shells(const Machine& machine) {
    for (const char* start : {".bashrc", ".profile"}) {
      std::ofstream(machine.home / start) << PRINTING_SHELL;
    }
  }

  // Drops every UDP packet between `machine` and anything but the control plane and the relay;
  // false when the firewall could not be set.
  static bool only_relayed(const Machine& machine) {
    const std::optional<pid_t> agent = process_naming(machine.state.string());
    const std::set<std::uint16_t> own = agent ? udp_ports_of(*agent) : std::set<std::uint16_t>{};
    std::set<std::uint16_t> servers = udp_ports_of(plane_->server->pid());
    servers.merge(udp_ports_of(plane_->relay->pid()));
    if (own.empty() || servers.empty()) {
      ADD_FAILURE() << "no UDP ports of the machine or of the control plane";
      return false;
    }
    const std::string machine_ports = fmt::format("{{ {} }}", fmt::join(own, ", "));
    const std::string server_ports = fmt::format("{{ {} }}", fmt::join(servers, ", "));
    const std::string rules = fmt::format(
        "nft add table inet quorvel_map && "
        "nft add chain inet quorvel_map out '{{ type filter hook output priority 0; }}' && "
        "nft add rule inet quorvel_map out udp sport '{0}' udp dport != '{1}' drop && "
        "nft add rule inet quorvel_map out udp dport '{0}' udp sport != '{1}' drop",
        machine_ports, server_ports);
    if (!base::testing::command_output(rules)) {
      ADD_FAILURE() << "setting the firewall: " << rules;
      return false;
    }
    return true;
  }

  // Waits until `machine`'s cached access list lets `device` open shells, whatever else it may.
  static bool lets_open_shells(const Machine& machine, const Member& device) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const agent::ControlPeers peers = agent::read_control_peers_file(machine.state);
      const auto found = peers.permissions.find(device.node.endpoint.id());
      if (found != peers.permissions.end() && (found->second & SHELL) != 0) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the machine never let " << device.device.name
                  << " open shells: " << machine.agent->log();
    return false;
  }

  // How many shells started on `machine`.
  static std::size_t shells_started(const Machine& machine) {
    std::ifstream in(machine.home / "shells-started");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      ++count;
    }
    return count;
  }

  // Whether `window`'s pane on `machine` runs the machine's `count`th shell, once the pane, chosen
  // by its tab, was tried again where it failed.
  static bool shell_runs(AppWindow& window, const Machine& machine, std::size_t count) {
    const std::string tab = machine.id.to_string().substr(0, 8);
    for (int attempt = 0; attempt < 4 && shells_started(machine) < count; ++attempt) {
      if (!window.click_text(tab)) {
        return false;
      }
      std::this_thread::sleep_for(1s);
      if (window.texts_text().find("Try again") != std::string::npos &&
          !window.click("Try again")) {
        return false;
      }
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (shells_started(machine) < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
      }
    }
    return shells_started(machine) >= count;
  }

  // Until the window's texts hold a match of `pattern`, within the window's wait.
  static bool paints_match(const AppWindow& window, const std::string& pattern) {
    const std::regex wanted(pattern);
    const auto until = std::chrono::steady_clock::now() + AppWindow::WINDOW_WAIT;
    while (!std::regex_search(window.texts_text(), wanted)) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The network's devices as the control plane lists them to an admin's `device`.
  std::vector<proto::Device> listed_devices(TestDevice& device) {
    const Reply reply = ask(device, Request{Request::ListDevices{}});
    const auto* listed = std::get_if<Reply::Devices>(&reply.value);
    if (listed == nullptr) {
      ADD_FAILURE() << describe(reply);
      return {};
    }
    return listed->devices;
  }

  inline static bool own_network_ = false;
  AppWindow bob_;
};

TEST_F(ConnectionMapTest, TheMapShowsDirectAndRelayedLinksAndAMemberOnlyItsOwn) {
  Machine* alpha = nullptr;
  Machine* bravo = nullptr;
  Member* bob = nullptr;
  TestDevice* rules_desk = nullptr;
  // Before the admin's app takes the laptop over: the machines, a member's desk, the rule that
  // lets the desk open shells on alpha (an admin may do everything), and bravo's firewall.
  ASSERT_TRUE(admin_app_on_new_network("map", desktop::Page::Terminals, [&](Member& laptop) {
    alpha = serving_machine("map", "alpha");
    bravo = serving_machine("map", "bravo");
    const std::optional<std::string> desk_ticket = command({"key", "create", "map"});
    bob = desk_ticket ? joined(*desk_ticket, "bob-desk", /*save_key=*/true) : nullptr;
    // The rule is added from another admin's device while the rules are not signed yet.
    const std::optional<std::string> admin_ticket = command({"key", "create", "map", "--admin"});
    rules_desk = admin_ticket ? enrolled(*admin_ticket, device_info("rules-desk")) : nullptr;
    if (alpha == nullptr || bravo == nullptr || bob == nullptr || rules_desk == nullptr) {
      return false;
    }
    // Connection reports start off, for the notice's button to turn them on.
    auto reports_off = run(mesh::change_network_settings(laptop.target(), {.reports = false}));
    if (!reports_off) {
      ADD_FAILURE() << "turning connection reports off: " << reports_off.error().chain_text();
      return false;
    }
    printing_shells(*alpha);
    printing_shells(*bravo);
    add_rule(*rules_desk, "bob-desk", "alpha", SHELL);
    if (!lets_open_shells(*alpha, laptop) || !lets_open_shells(*bravo, laptop) ||
        !lets_open_shells(*alpha, *bob)) {
      return false;
    }
    // The rules are signed from here on, as the admin's device turns them on.
    auto signing = run(mesh::turn_on_signed_rules(laptop.asker(), Member::LIMIT, std::nullopt));
    if (!signing) {
      ADD_FAILURE() << "turning signed rules on: " << signing.error().chain_text();
      return false;
    }
    ada_.add_arguments({"--open", alpha->id.to_string(), "--open", bravo->id.to_string(),
                        "--network-tab",
                        std::to_string(static_cast<int>(desktop::NetworkTab::Map))});
    return only_relayed(*bravo);
  }));
  ASSERT_TRUE(fs::exists(alpha->home) && fs::exists(bravo->home));
  // Both shells run and print. The panes opened at the start, before the app had its network's
  // addresses, may have failed: each is tried again from its tab.
  EXPECT_TRUE(shell_runs(ada_, *alpha, 1)) << ada_.texts_text() << alpha->agent->log();
  ASSERT_TRUE(shell_runs(ada_, *bravo, 1)) << ada_.texts_text() << bravo->agent->log();

  // The Map tab of the Network page: connection reports are off until the notice's button.
  ASSERT_TRUE(ada_.click("Network")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Network-wide connection reports are currently off")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Turn on connection reports"));
  EXPECT_TRUE(ada_.shows("Connection reports turned on. Devices will start reporting live flows."))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("Network-wide connection reports are currently off"))
      << ada_.texts_text();
  // Both links carry the shells' output.
  ASSERT_TRUE(paints_match(ada_, R"(live connections \([2-9]\d* sending\))")) << ada_.texts_text();
  EXPECT_TRUE(paints_match(ada_, "2 machines \u00b7 [1-9]\\d* devices? online"))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("1 regional relay")) << ada_.texts_text();
  ada_.save_picture("map-admin");

  // A click on a machine isolates it: its panel tells the direct path from the relayed one.
  ASSERT_TRUE(ada_.click_text("bravo"));
  EXPECT_TRUE(ada_.shows("Live connections (")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("\u2022 laptop \u2014 relayed via ")) << ada_.texts_text();
  ada_.save_picture("map-isolated");
  ASSERT_TRUE(ada_.click_text("alpha"));
  EXPECT_TRUE(ada_.shows("\u2022 laptop \u2014 peer \u00b7 open")) << ada_.texts_text();

  // "Who can do what" from the signed rules as the member's desk verified them, in the window of
  // the pieces that pages host, since no page hosts the view in this build.
  auto rules = run(mesh::sync_rules_with_control(bob->asker(), Member::LIMIT));
  ASSERT_TRUE(rules) << rules.error().chain_text();
  const std::vector<proto::Device> devices = listed_devices(*rules_desk);
  std::vector<proto::Device> machines;
  desktop::EffectivePerson ada_person{"ada@example.com", {}, "ada@example.com"};
  desktop::EffectivePerson nobody{std::string(desktop::BELONGS_TO_NOBODY), {}, std::nullopt};
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Agent) {
      machines.push_back(device);
    } else {
      (device.user == "ada@example.com" ? ada_person : nobody).devices.push_back(device);
    }
  }
  const std::vector<desktop::EffectivePerson> people{ada_person, nobody};
  desktop::EffectiveViewState view;
  const auto who_can = [&] {
    desktop::draw_effective_access(view,
                                   desktop::EffectiveInputs{.access = (*rules)->document.access,
                                                            .ports = (*rules)->document.ports,
                                                            .people = people,
                                                            .machines = machines},
                                   {});
  };
  {
    desktop::testing::HeadlessUi ui(ImVec2(1280, 800));
    ui.use_app_style();
    ui.frame(who_can);
    // The admin may do everything everywhere; the member's desk may open shells on alpha alone.
    for (const char* text : {"Who can do what", "ada@example.com", "Belongs to nobody",
                             "shell \u00b7 1 machine", "No access \u00b7 1 machine"}) {
      EXPECT_TRUE(ui.find_text(text).has_value()) << text;
    }
  }
  const std::unique_ptr<desktop::testing::XvfbScreen> screen =
      desktop::testing::XvfbScreen::start("1280x800x24");
  ASSERT_NE(screen, nullptr);
  ::setenv("DISPLAY", screen->display().c_str(), 1);
  const std::string picture =
      (desktop::testing::screenshots_folder() / "activity-access-who-can.png").string();
  const desktop::testing::GalleryWindow window{.title = "Who can do what",
                                               .width = 1280,
                                               .height = 800,
                                               .frames = 4,
                                               .screenshot = picture.c_str(),
                                               .style = desktop::kit::apply_app_style};
  const desktop::testing::GalleryPiece pieces[] = {{"access-who-can", who_can}};
  char program[] = "who-can";
  char* arguments[] = {program, nullptr};
  EXPECT_EQ(desktop::testing::run_gallery_piece(window, 1, arguments, pieces), 0);

  // The member's desk in a window of its own, with a shell on alpha: its map is scoped to its
  // access and shows no machine it may not reach.
  run(mesh::close_mesh_endpoint(bob->node.endpoint, base::SystemClock::instance()));
  ASSERT_TRUE(bob_.start_screen());
  bob_.name_pictures_after("activity");
  bob_.add_arguments({"--open", alpha->id.to_string(), "--network-tab",
                      std::to_string(static_cast<int>(desktop::NetworkTab::Map))});
  ASSERT_TRUE(bob_.start(bob->state, desktop::Page::Terminals));
  ASSERT_TRUE(shell_runs(bob_, *alpha, 2)) << bob_.texts_text() << alpha->agent->log();
  ASSERT_TRUE(bob_.click("Network")) << bob_.labels_text();
  EXPECT_TRUE(bob_.shows("Scoped to your access")) << bob_.texts_text();
  EXPECT_TRUE(paints_match(bob_, R"(live connections? \([1-9]\d* sending\))")) << bob_.texts_text();
  EXPECT_TRUE(bob_.shows("alpha")) << bob_.texts_text();
  EXPECT_EQ(bob_.texts_text().find("bravo"), std::string::npos) << bob_.texts_text();
  EXPECT_EQ(bob_.texts_text().find("Turn on connection reports"), std::string::npos);
  bob_.save_picture("map-member");
  ASSERT_TRUE(bob_.click_text("alpha"));
  EXPECT_TRUE(bob_.shows("\u2022 bob-desk \u2014 peer \u00b7 open")) << bob_.texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
