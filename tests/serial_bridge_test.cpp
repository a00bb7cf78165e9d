// The app's Devices page, drawn headless, brings a serial port of a machine here: the machine is
// the agent's serial devices handler in this process, lending one end of a pseudo-terminal pair
// made with `socat` (a `quorveld run` has no pseudo-terminal to lend), and the app's node reaches
// it over loopback QUIC. Programs here use the port over TCP or through a second pair.

#include "../quorveld/tests/agent_fixture.h"

#include "quorvel/agent/devices/serial_devices.h"

#include "quorvel/desktop/devices/devices_page.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/sys/termios_port.h"
#include "quorvel/sys/testing/pseudo_terminal_pair.h"

#include "quorvel/proto/device_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two pseudo-terminals joined by `socat`, as a person makes them: `near` for the one who opens
// it first, `far` for the program at the other end, which holds it open from the start: socat
// backs off from a pseudo-terminal nobody has open.
class SocatPair {
public:
  SocatPair() {
    if (!pair_.ready()) {
      return;
    }
    if (auto opened = sys::TermiosPort::open(far().string()); opened) {
      far_end.emplace(std::move(*opened));
    }
  }

  fs::path near() const { return pair_.near(); }
  fs::path far() const { return pair_.far(); }
  bool ready() const { return pair_.ready() && far_end.has_value(); }

  // What the far end has now, added to `got`.
  void read_far(std::string& got) {
    std::uint8_t buffer[256];
    while (auto read = far_end->read(buffer, 1ms)) {
      if (*read == 0) {
        return;
      }
      got.append(buffer, buffer + *read);
    }
  }
  bool write_far(std::string_view text) {
    auto written = far_end->write(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 500ms);
    return written && *written == text.size();
  }

  std::optional<sys::TermiosPort> far_end;

private:
  sys::testing::PseudoTerminalPair pair_;
};

// A program of this computer that talks to a network serial adapter: a plain TCP client.
class TcpProgram {
public:
  explicit TcpProgram(const std::string& where) {
    const base::Result<base::SocketAddress> address = base::SocketAddress::parse(where);
    if (!address) {
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(address->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  TcpProgram(const TcpProgram&) = delete;
  TcpProgram& operator=(const TcpProgram&) = delete;
  ~TcpProgram() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool connected() const { return fd_ >= 0; }
  bool write(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrived, added to `got`; false once the other side closed.
  bool read(std::string& got) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0;
    }
  }

private:
  int fd_ = -1;
};

class SerialBridgeTest : public agent::testing::AgentFixtureOn<> {
protected:
  static constexpr float WIDTH = 1000;
  static constexpr float HEIGHT = 900;

  SerialBridgeTest() {
    ui_.use_app_style();
    page_.links = mesh_device_links(std::make_shared<NodeSlot>(node_),
                                    std::make_shared<const mesh::DeviceKey>(device_key_));
    proto::Device machine;
    machine.id = agent_key_.id();
    machine.name = "workshop";
    machine.online = true;
    machine.access = "device";
    state_.session.devices = SharedList<proto::Device>(std::vector<proto::Device>{machine});
    page_.machine = agent_key_.id().to_string();
  }

  // The agent lends `port`, to this device when `allowed`.
  void start(const fs::path& port, bool allowed = true) {
    agent::AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = agent::make_agent(std::move(setup), io_.get_executor(), clock_);
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::DEVICE_PROTOCOL)})));
    devices_ = std::make_shared<agent::Devices>(
        agent::DevicesSetup{agent_,
                            {{port.string(), {proto::SerialPortKind::Builtin{}}}},
                            mesh::open_termios_serial_port,
                            pool_.get_executor()});
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::DEVICE_PROTOCOL), devices_}},
                                             base::SystemClock::instance()));
    if (allowed) {
      proto::Permissions bits;
      bits.insert(proto::Permission::Device);
      (void)agent_.trust->set_trust_control({{device_key_.id(), bits}});
    }
  }

  void frame() { ui_.frame(draw_); }
  void click(const std::string& text) { ASSERT_TRUE(ui_.click_text(text, draw_)) << text; }
  // Clicks the "Attach" of the row of `port`.
  void click_attach_of(const std::string& port) {
    frame();
    const auto name = ui_.find_text(port);
    ASSERT_TRUE(name) << port;
    const float row = (name->min.y + name->max.y) / 2;
    std::optional<testing::DrawnText> nearest;
    for (const testing::DrawnText& attach : ui_.find_texts("Attach")) {
      const float middle = (attach.min.y + attach.max.y) / 2;
      if (!nearest ||
          std::abs(middle - row) < std::abs((nearest->min.y + nearest->max.y) / 2 - row)) {
        nearest = attach;
      }
    }
    ASSERT_TRUE(nearest);
    const ImVec2 middle((nearest->min.x + nearest->max.x) / 2,
                        (nearest->min.y + nearest->max.y) / 2);
    ui_.move_mouse(ImVec2(middle.x - 2, middle.y));
    frame();
    ui_.click(middle, draw_);
  }
  // Runs the loop with a frame of the page at each turn until `done`.
  bool page_until(const std::function<bool()>& done) {
    return run_until([&] {
      frame();
      return done();
    });
  }
  bool shows(const std::string& text) { return ui_.find_text(text).has_value(); }
  // The state line of the attached port, whatever it reads.
  std::optional<std::string> shown_state_starting(std::string_view start) {
    for (const testing::DrawnText& text : ui_.texts()) {
      if (text.text.starts_with(start)) {
        return text.text;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state_.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }

  // Lists the machine's ports and attaches its one port with the page's texts.
  void attach(const fs::path& port) {
    click("Find ports");
    ASSERT_TRUE(page_until([&] { return shows(port.string()); }));
    const std::size_t before = page_.attached.size();
    click_attach_of(port.string());
    ASSERT_EQ(page_.attached.size(), before + 1) << ::testing::PrintToString(toasts());
    ASSERT_TRUE(page_until([&] { return shown_state_starting("Open · ").has_value(); }))
        << ::testing::PrintToString(ui_.texts().size());
  }

  const mesh::LinkCounters& counters() const { return page_.attached.back().link.counters(); }

  std::shared_ptr<agent::Devices> devices_;
  testing::HeadlessUi ui_{ImVec2(WIDTH, HEIGHT)};
  AppState state_{.runtime = io_.get_executor(),
                  .repaint = [] {},
                  .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown_;
  std::vector<Host> saved_;
  DevicesPage page_;
  std::function<void()> draw_ = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    PageContext context{state_, shown_, saved_, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page_, context);
    ImGui::EndChild();
  };
};

TEST_F(SerialBridgeTest, AProgramReachesTheMachinesPortAtALoopbackAddressUntilDetach) {
  SocatPair lent;
  ASSERT_TRUE(lent.ready());
  start(lent.near());
  page_.where = " 127.0.0.1:0 ";
  attach(lent.near());
  const std::string where = page_.attached.back().link.local_name();
  EXPECT_TRUE(where.starts_with("127.0.0.1:")) << where;
  EXPECT_NE(where, "127.0.0.1:0");
  EXPECT_EQ(toasts().back(), lent.near().string() + " of workshop is at " + where);
  EXPECT_TRUE(shows(lent.near().string() + " of workshop · 9600 8N1"));
  EXPECT_TRUE(shows(where));
  EXPECT_TRUE(shows("Open · 0 B"));

  TcpProgram program(where);
  ASSERT_TRUE(program.connected());
  ASSERT_TRUE(program.write("ATZ\r"));
  std::string at_device;
  EXPECT_TRUE(page_until([&] {
    lent.read_far(at_device);
    return at_device == "ATZ\r";
  })) << at_device;
  ASSERT_TRUE(lent.write_far("OK\r\n"));
  std::string at_program;
  EXPECT_TRUE(page_until([&] {
    program.read(at_program);
    return at_program == "OK\r\n";
  })) << at_program;
  EXPECT_EQ(counters().bytes_sent.load(), 4u);
  EXPECT_EQ(counters().bytes_received.load(), 4u);
  EXPECT_TRUE(page_until([&] { return shows("Open · 8 B"); }));

  // Detached, the program's connection ends and the machine lets its port go: it attaches again.
  click("Detach");
  EXPECT_TRUE(page_.attached.empty());
  std::string after;
  EXPECT_TRUE(page_until([&] { return !program.read(after); }));
  EXPECT_FALSE(shows("Detach"));
  attach(lent.near());
}

TEST_F(SerialBridgeTest, AProgramReachesTheMachinesPortThroughASerialPortPairHere) {
  SocatPair lent;
  SocatPair here;
  ASSERT_TRUE(lent.ready());
  ASSERT_TRUE(here.ready());
  start(lent.near());
  page_.way = devices::DeviceWay::SerialPortPair;
  page_.where = "  " + here.near().string() + " ";
  page_.settings = "19200 8N1";
  attach(lent.near());
  EXPECT_EQ(page_.attached.back().link.local_name(), here.near().string());
  EXPECT_TRUE(shows(lent.near().string() + " of workshop · 19200 8N1"));

  ASSERT_TRUE(here.write_far("ping"));
  std::string at_device;
  EXPECT_TRUE(page_until([&] {
    lent.read_far(at_device);
    return at_device == "ping";
  })) << at_device;
  ASSERT_TRUE(lent.write_far("pong!"));
  std::string at_program;
  EXPECT_TRUE(page_until([&] {
    here.read_far(at_program);
    return at_program == "pong!";
  })) << at_program;
  EXPECT_TRUE(page_until([&] { return shows("Open · 9 B"); }));
  EXPECT_EQ(counters().bytes_sent.load(), 4u);
  EXPECT_EQ(counters().bytes_received.load(), 5u);

  click("Detach");
  EXPECT_TRUE(page_.attached.empty());
  // The pair's end is free again for the next attach.
  attach(lent.near());
  EXPECT_EQ(page_.attached.back().link.local_name(), here.near().string());
}

TEST_F(SerialBridgeTest, WithoutThePermissionTheMachinesRefusalIsShown) {
  SocatPair lent;
  ASSERT_TRUE(lent.ready());
  start(lent.near(), false);
  click("Find ports");
  std::optional<std::string> refusal;
  ASSERT_TRUE(page_until([&] { return page_.port_listing.has_value(); }));
  frame();
  ASSERT_TRUE(std::holds_alternative<std::string>(*page_.port_listing));
  const std::string shown = kit::make_sentence(std::get<std::string>(*page_.port_listing));
  const auto drawn = ui_.find_text(shown);
  ASSERT_TRUE(drawn) << shown;
  EXPECT_EQ(drawn->colour, kit::RED);
  EXPECT_FALSE(shows(lent.near().string()));
}

} // namespace
} // namespace quorvel::desktop
