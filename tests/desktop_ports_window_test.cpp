// The app's program in its real window on an Xvfb screen, on the saved membership of a device
// that a port rule lets use a web server on the machine "nas" of a running `quorveld run`:
// started on the Ports page, a person opens the "Open a port" dialog, chooses the machine, types
// the port and the port wanted here (moving on with Tab) and presses Enter; programs on this
// computer then get the machine's page at localhost, until the row's Close, again after its
// Open, and after the app started again. What the window shows on the way is saved as
// <build>/screenshots/ports-{empty,dialog,open}.png for a look.

#include "app_window_fixture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using desktop::testing::ProgramOnScreen;
using desktop::testing::XvfbScreen;

// How long a wait for the window, the network or the forward may take on a loaded machine
// before the test gives up; no measure of speed.
constexpr std::chrono::seconds PORTS_WAIT_LIMIT = 60s;

// The page the machine's web server serves, which only it holds.
constexpr std::string_view MACHINE_PAGE = "served by the machine nas";

// Where a person clicks in the window of 1280 by 800 pixels the app opens on this screen.
struct WindowSpot {
  int x;
  int y;
};
constexpr WindowSpot OPEN_A_PORT{1199, 38};
constexpr WindowSpot MACHINE_PICKER{640, 294};
constexpr WindowSpot FIRST_MACHINE{640, 326};
// The dialog keeps its top as it grows: the host's field as it stands once the machine is
// chosen and the ports it allows are shown above it.
constexpr WindowSpot HOST_FIELD{640, 379};
// The first row's Open or Close button.
constexpr WindowSpot ROW_BUTTON{1175, 117};

std::string ports_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A TCP port of 127.0.0.1 that is free now; 0 when none could be had.
std::uint16_t free_port_here() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket);
  return port;
}

// What `curl` gets from `address` within a few seconds; none when it got nothing.
std::optional<std::string> fetched_page(const std::string& address) {
  const std::optional<base::Bytes> page =
      base::testing::command_output("curl --silent --max-time 5 " + address);
  if (!page) {
    return std::nullopt;
  }
  return std::string(page->begin(), page->end());
}

// Whether `curl` gets the machine's page from `address` (or, with `served` false, nothing at
// all) within PORTS_WAIT_LIMIT.
bool page_comes(const std::string& address, bool served = true) {
  const auto until = std::chrono::steady_clock::now() + PORTS_WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < until) {
    const std::optional<std::string> page = fetched_page(address);
    if (served ? page && page->find(MACHINE_PAGE) != std::string::npos : !page) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class DesktopPortsWindowTest : public AppWindowTest {
protected:
  void TearDown() override {
    app_.reset();
    if (web_server_ > 0) {
      ::kill(web_server_, SIGTERM);
      ::waitpid(web_server_, nullptr, 0);
    }
    AppWindowTest::TearDown();
  }

  // `python3 -m http.server` on 127.0.0.1 of the machine (this computer), serving a folder
  // whose index page reads MACHINE_PAGE; its port, none when it did not serve.
  std::optional<std::uint16_t> start_web_server() {
    const fs::path site = folder_.path() / "site";
    fs::create_directories(site);
    std::ofstream(site / "index.html") << MACHINE_PAGE << '\n';
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = free_port_here();
      if (port == 0) {
        continue;
      }
      const std::string port_text = std::to_string(port);
      web_server_ = desktop::testing::fork_quiet_child();
      if (web_server_ == 0) {
        ::execlp("python3", "python3", "-m", "http.server", port_text.c_str(), "--bind",
                 "127.0.0.1", "--directory", site.c_str(), nullptr);
        ::_exit(127);
      }
      const auto until = std::chrono::steady_clock::now() + PORTS_WAIT_LIMIT;
      while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(web_server_, nullptr, WNOHANG) == web_server_) {
          // Another program took the port meanwhile.
          web_server_ = 0;
          break;
        }
        const std::optional<std::string> page = fetched_page(fmt::format("127.0.0.1:{}", port));
        if (page && page->find(MACHINE_PAGE) != std::string::npos) {
          return port;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    ADD_FAILURE() << "python3 -m http.server did not serve";
    return std::nullopt;
  }

  // A network with the machine "nas" serving and the device "phone", whose key and membership
  // are saved in its state folder, that a port rule lets use `port` of it; its node is closed
  // again, for the app to take the device over. False when a step failed (the test has failed
  // then).
  bool port_machine_for_the_app(const std::string& network, std::uint16_t port) {
    TestDevice* admin = network_with_nas_and_phone(network);
    if (admin == nullptr) {
      return false;
    }
    const proto::PortRuleSpec rule{
        {proto::Selector::Device{"phone"}}, {proto::Selector::Device{"nas"}}, {{port, port}}};
    auto added =
        run(admin->ask_network(proto::NetworkRequest{proto::NetworkRequest::AddPortRule{rule}}));
    if (!added || !std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added->value)) {
      ADD_FAILURE() << "adding the port rule failed";
      return false;
    }
    if (!machine_lists_ports_of(*phone_) || !finds(*phone_, *machine_)) {
      ADD_FAILURE() << "the machine never let the phone use the port: " << machine_->agent->log();
      return false;
    }
    hand_the_phone_to_the_app();
    return true;
  }

  // Waits until the machine's cached list of ports names `device`.
  bool machine_lists_ports_of(const Member& device) {
    const std::string id = device.node.endpoint.id().to_string();
    const auto until = std::chrono::steady_clock::now() + PORTS_WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      if (ports_file_text(machine_->state / "control_ports").find(id) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The app on the phone's state folder, on the Ports page.
  bool start_app(const XvfbScreen& screen) {
    return AppWindowTest::start_app(screen, {"--page", "ports"});
  }

  // Saves the window as the X server shows it now as ports-`state`.png, once the frame after
  // the last input is drawn.
  static void save_picture(const XvfbScreen& screen, std::string_view state) {
    AppWindowTest::save_picture(screen, fmt::format("ports-{}", state), 700ms);
  }

  // A click as a hand gives it, then a moment for the window to draw what it changed, long
  // enough on a loaded machine: the next click lands on what this one opened.
  bool click(int x, int y) {
    const bool clicked = app_->click_at(x, y);
    std::this_thread::sleep_for(1s);
    return clicked;
  }

  // A key pressed and let go, as a hand presses it.
  bool press(std::string_view key) {
    const bool pressed =
        app_->xdotool(fmt::format("keydown {0} sleep 0.1 keyup {0}", key)).has_value();
    std::this_thread::sleep_for(200ms);
    return pressed;
  }

  pid_t web_server_ = 0;
};

TEST_F(DesktopPortsWindowTest,
       APortOpenedInTheDialogServesTheMachinesPageAtLocalhostWhileItIsOpen) {
  for (const char* tool : {"xdotool", "python3", "curl"}) {
    if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  const std::optional<std::uint16_t> port = start_web_server();
  ASSERT_TRUE(port);
  ASSERT_TRUE(port_machine_for_the_app("app-ports", *port));
  // The machine's port is taken here by its own server: the port wished here is another one.
  const std::uint16_t local = free_port_here();
  ASSERT_NE(local, 0);

  ASSERT_TRUE(start_app(*screen));
  const std::optional<std::string> window = app_->find_window(PORTS_WAIT_LIMIT);
  ASSERT_TRUE(window) << app_->output();
  ASSERT_TRUE(app_->wait_for("the app runs", PORTS_WAIT_LIMIT)) << app_->output();
  ASSERT_TRUE(app_->wait_for("connected to the network", PORTS_WAIT_LIMIT)) << app_->output();
  // The ports this device may use come on a watch of their own right after the connection,
  // while the empty page is saved.
  save_picture(*screen, "empty");

  // "Open a port" in the page's header opens the dialog; the machine is chosen from its list.
  ASSERT_TRUE(click(OPEN_A_PORT.x, OPEN_A_PORT.y));
  ASSERT_TRUE(click(MACHINE_PICKER.x, MACHINE_PICKER.y));
  ASSERT_TRUE(click(FIRST_MACHINE.x, FIRST_MACHINE.y));
  // From the host's field Tab moves on to the port's, then over the port's quick pick to the
  // port wanted here.
  ASSERT_TRUE(click(HOST_FIELD.x, HOST_FIELD.y));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(app_->xdotool(fmt::format("type --delay 30 '{}'", *port)));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(app_->xdotool(fmt::format("type --delay 30 '{}'", local)));
  save_picture(*screen, "dialog");
  ASSERT_TRUE(press("Return"));

  // Programs on this computer now get the machine's page at localhost, on the port wished.
  const std::string address = fmt::format("http://localhost:{}/", local);
  ASSERT_TRUE(page_comes(address)) << app_->output() << machine_->agent->log();

  // The port is kept on, with the port it listens on here, for the next start: written in the
  // frame after the forward started.
  const fs::path ports_file = phone_->state / "ports.toml";
  const std::string last = fmt::format("last = {}\n", local);
  const auto saved_until = std::chrono::steady_clock::now() + PORTS_WAIT_LIMIT;
  while (ports_file_text(ports_file).find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < saved_until) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string saved = ports_file_text(ports_file);
  EXPECT_NE(saved.find(fmt::format("port = {}\n", *port)), std::string::npos) << saved;
  EXPECT_NE(saved.find(fmt::format("local = {}\n", local)), std::string::npos) << saved;
  EXPECT_NE(saved.find(last), std::string::npos) << saved;
  EXPECT_NE(saved.find("on = true"), std::string::npos) << saved;
  save_picture(*screen, "open");

  // The row's Close stops listening here, and its Open listens on the same port again.
  ASSERT_TRUE(click(ROW_BUTTON.x, ROW_BUTTON.y));
  EXPECT_TRUE(page_comes(address, /*served=*/false)) << app_->output();
  ASSERT_TRUE(click(ROW_BUTTON.x, ROW_BUTTON.y));
  EXPECT_TRUE(page_comes(address)) << app_->output() << machine_->agent->log();

  // The app started again opens the port that was left open, with nobody touching it.
  app_.reset();
  EXPECT_TRUE(page_comes(address, /*served=*/false));
  ASSERT_TRUE(start_app(*screen));
  ASSERT_TRUE(app_->find_window(PORTS_WAIT_LIMIT)) << app_->output();
  EXPECT_TRUE(page_comes(address)) << app_->output() << machine_->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e
