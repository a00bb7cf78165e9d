// The app's Devices page, drawn headless, asks a real `quorveld run` in a network of a running
// `quorvel_control run` for its serial ports: refused until a rule gives the phone the device
// permission, then the machine's own list.

#include "running_agent_fixture.h"

#include "quorvel/desktop/devices/devices_page.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t DEVICE_PERMISSION = 0x20;

class DevicesPageOnAMachine : public RunningAgentTest {
protected:
  static constexpr float WIDTH = 1000;
  static constexpr float HEIGHT = 900;

  // The page of `phone`, offering `machine` as "nas".
  void open_page(const Member& phone, const Machine& machine) {
    ui_.use_app_style();
    page_.links =
        desktop::mesh_device_links(std::make_shared<desktop::NodeSlot>(phone.node), phone.key);
    proto::Device nas;
    nas.id = machine.id;
    nas.name = "nas";
    nas.online = true;
    nas.access = "device";
    state_.session.devices =
        desktop::SharedList<proto::Device>(std::vector<proto::Device>{std::move(nas)});
    page_.machine = machine.id.to_string();
  }

  void frame() { ui_.frame(draw_); }
  void click(const std::string& text) { ASSERT_TRUE(ui_.click_text(text, draw_)) << text; }
  // Runs the loop with a frame of the page between turns until `done`, for up to a minute.
  bool page_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      io_.restart();
      io_.run_for(20ms);
      frame();
    }
    return true;
  }
  // "Find ports" once, to its outcome.
  const desktop::PortListing& find_ports() {
    page_.port_listing.reset();
    click("Find ports");
    EXPECT_TRUE(page_until([&] { return page_.port_listing.has_value() && !page_.listing; }));
    frame();
    return *page_.port_listing;
  }

  desktop::testing::HeadlessUi ui_{ImVec2(WIDTH, HEIGHT)};
  desktop::AppState state_{.runtime = io_.get_executor(),
                           .repaint = [] {},
                           .here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                      [] { return desktop::HerePlaces{}; })};
  desktop::PageChoice shown_;
  std::vector<desktop::Host> saved_;
  desktop::DevicesPage page_;
  std::function<void()> draw_ = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    desktop::PageContext context{state_, shown_, saved_, crypto::EndpointId{},
                                 static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page_, context);
    ImGui::EndChild();
  };
};

TEST_F(DevicesPageOnAMachine, FindPortsIsRefusedWithoutTheDevicePermissionThenListsTheMachines) {
  TestDevice* admin = network_with_admin_laptop("devices");
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine("devices", "nas");
  ASSERT_NE(machine, nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "devices"});
  ASSERT_TRUE(ticket);
  Member* phone = joined(*ticket, "phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(finds(*phone, *machine));
  open_page(*phone, *machine);

  // The machine turns the phone away, closing the connection as one it does not let in; the
  // page says so in red.
  const desktop::PortListing& refused = find_ports();
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  const std::string refusal = desktop::kit::make_sentence(std::get<std::string>(refused));
  EXPECT_EQ(refusal, "This device may not use the machine.");
  const auto shown = ui_.find_text(refusal);
  ASSERT_TRUE(shown) << refusal;
  EXPECT_EQ(shown->colour, desktop::kit::RED);
  EXPECT_FALSE(ui_.find_text("This machine has no serial ports."));

  // A rule lets the phone use the machine's devices; the access list is saved before it is in
  // force, so the page asks again until the answer is a list.
  add_rule(*admin, "phone", "nas", DEVICE_PERMISSION);
  ASSERT_TRUE(allows(*machine, *phone, DEVICE_PERMISSION)) << machine->agent->log();
  const desktop::PortListing* listed = nullptr;
  for (int attempt = 0; attempt < 50; ++attempt) {
    listed = &find_ports();
    if (std::holds_alternative<std::vector<proto::SerialPortInfo>>(*listed)) {
      break;
    }
    io_.restart();
    io_.run_for(100ms);
  }
  ASSERT_TRUE(std::holds_alternative<std::vector<proto::SerialPortInfo>>(*listed))
      << std::get<std::string>(*listed);
  const auto& ports = std::get<std::vector<proto::SerialPortInfo>>(*listed);
  EXPECT_FALSE(ui_.find_text(refusal));
  if (ports.empty()) {
    EXPECT_TRUE(ui_.find_text("This machine has no serial ports."));
  } else {
    EXPECT_FALSE(ui_.find_text("This machine has no serial ports."));
    for (const proto::SerialPortInfo& port : ports) {
      EXPECT_TRUE(ui_.find_text(port.name)) << port.name;
    }
    EXPECT_EQ(ui_.find_texts("Attach").size(), ports.size());
  }
}

} // namespace
} // namespace quorvel::control::e2e
