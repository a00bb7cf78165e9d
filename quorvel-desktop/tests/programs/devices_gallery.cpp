// The Devices page with sample data in a real GLFW window with OpenGL 3.3, as under Xvfb in the
// tests; no machine is reached. One piece at a time with `--piece NAME`:
//   attached    four attached ports, connecting, open with bytes carried, waiting and declined,
//               above the form with a machine's listed ports
//   no-machine  the form of a device that no machine lends its devices to
// Draws `--frames N` frames (default 3), fails when OpenGL reports an error, and with
// `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/devices/devices_page.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/mesh/node/device_key.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace desktop = quorvel::desktop;
namespace mesh = quorvel::mesh;
namespace proto = quorvel::proto;

namespace {

// Never run: the sample links connect nowhere, and their stops wait here.
asio::io_context& idle_loop() {
  static asio::io_context* const loop = new asio::io_context; // NOLINT
  return *loop;
}

proto::Device lending_machine(std::string name) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.online = true;
  device.access = "device";
  return device;
}

struct DevicesSample {
  desktop::AppState state{.runtime = idle_loop().get_executor(),
                          .repaint = [] {},
                          .here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::PageChoice shown;
  std::vector<desktop::Host> saved;
  desktop::DevicesPage page;

  // "Find ports" can be pressed; nothing presses it here.
  DevicesSample() {
    page.links.list_ports = [](quorvel::crypto::EndpointId)
        -> asio::awaitable<quorvel::base::Result<std::vector<proto::SerialPortInfo>>> {
      co_return std::vector<proto::SerialPortInfo>{};
    };
  }

  void attach(std::string machine, std::string port, proto::SerialSettings settings,
              std::string where, mesh::LinkStatus status, std::uint64_t sent,
              std::uint64_t received) {
    auto watch = std::make_shared<mesh::LinkStatusWatch>(idle_loop().get_executor());
    watch->publish(std::move(status));
    auto counters = std::make_shared<mesh::LinkCounters>();
    counters->bytes_sent = sent;
    counters->bytes_received = received;
    mesh::SerialLink link(std::move(where), watch, std::move(counters), idle_loop().get_executor(),
                          std::make_shared<asio::cancellation_signal>(),
                          std::make_shared<bool>(false));
    desktop::LinkRepaintTask repaint(idle_loop().get_executor(), watch, [] {});
    page.attached.push_back(desktop::AttachedPort{
        .machine_name = std::move(machine),
        .port = std::move(port),
        .settings = settings,
        .link = std::move(link),
        .repaint = std::move(repaint),
    });
  }

  void draw() {
    desktop::PageContext context{state, shown, saved, quorvel::crypto::EndpointId{},
                                 static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page, context);
  }
};

DevicesSample& attached_sample() {
  static DevicesSample* const sample = [] {
    auto* made = new DevicesSample; // NOLINT
    const proto::Device workshop = lending_machine("workshop");
    made->state.session.devices = desktop::SharedList<proto::Device>(
        std::vector<proto::Device>{workshop, lending_machine("garage")});
    made->page.machine = workshop.id.to_string();
    made->page.listed_for = made->page.machine;
    made->page.port_listing = std::vector<proto::SerialPortInfo>{
        {"/dev/ttyUSB0", {proto::UsbSerialPort{0x0403, 0x6001, "FTDI", "FT232R", std::nullopt}}},
        {"/dev/ttyUSB1",
         {proto::UsbSerialPort{0x1a86, 0x7523, std::nullopt, std::nullopt, std::nullopt}}},
        {"/dev/ttyS0", {proto::SerialPortKind::Builtin{}}},
        {"/dev/rfcomm0", {proto::SerialPortKind::Bluetooth{}}},
    };
    const proto::SerialSettings plain{};
    made->attach("workshop", "/dev/ttyUSB0",
                 {38400, 8, proto::Parity::None, 1, proto::FlowControl::Hardware},
                 "127.0.0.1:35000", {mesh::LinkStatus::Linked{}}, 1000, 234);
    made->attach("workshop", "/dev/ttyUSB1", plain, "/dev/pts/4", {mesh::LinkStatus::Connecting{}},
                 0, 0);
    made->attach("garage", "/dev/ttyUSB0",
                 {115200, 7, proto::Parity::Even, 2, proto::FlowControl::Software}, "[::1]:35001",
                 {mesh::LinkStatus::Waiting{"the machine does not answer"}}, 0, 0);
    made->attach("workshop", "/dev/ttyS0", plain, "127.0.0.1:35002",
                 {mesh::LinkStatus::Declined{"this device may not use the machine"}}, 0, 0);
    return made;
  }();
  return *sample;
}

DevicesSample& no_machine_sample() {
  static DevicesSample* const sample = new DevicesSample; // NOLINT
  return *sample;
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Devices gallery", .width = 1100, .height = 900, .style = [](ImGuiStyle& style) {
        desktop::kit::apply_app_style(style);
      }};
  const desktop::testing::GalleryPiece pieces[] = {
      {"attached",
       [] {
         attached_sample().draw();
       }},
      {"no-machine",
       [] {
         no_machine_sample().draw();
       }},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
