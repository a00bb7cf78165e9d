// The Ports page of the App in-process, drawn headless, against a running network: a relay,
// `quorvel_control run`, and the machine "nas" on `quorveld run` with rules that let the
// laptop use some of its ports, one of them served by `python3 -m http.server` on its
// 127.0.0.1. Programs of this computer reach it through the App's forwards.

#include "desktop_app_fixture.h"
#include "running_agent_fixture.h"

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/ports/ports_page.h"
#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/mesh/control_client/control_questions.h"

#include "quorvel/base/testing/command_output.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::control::e2e {
namespace {

using boost::asio::ip::tcp;
using desktop::testing::DrawnText;

// A port on 127.0.0.1 that nothing listens on now.
std::uint16_t unused_port() {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Whether a program here gets through to `port` of 127.0.0.1.
bool accepts_here(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code code;
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), code);
  return !code;
}

// `python3 -m http.server` on 127.0.0.1 serving a folder with one page.
class WebServer {
public:
  WebServer(const std::filesystem::path& folder, std::uint16_t port) : port_(port) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "index.html") << PAGE;
    pid_ = desktop::testing::fork_quiet_child();
    if (pid_ == 0) {
      const std::string port_text = std::to_string(port);
      ::execlp("python3", "python3", "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1",
               "--directory", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WebServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Whether it accepts connections, within 20 s.
  bool serving() const {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (accepts_here(port_)) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static constexpr std::string_view PAGE = "<html><body>served by nas</body></html>\n";

private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A program of this computer that holds `port` of 127.0.0.1.
struct HeldPort {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A connection of a program here to `port` of 127.0.0.1, with `bytes` written and kept open.
struct HeldConnection {
  boost::asio::io_context io;
  tcp::socket socket{io};
  HeldConnection(std::uint16_t port, std::string_view bytes) {
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    boost::asio::write(socket, boost::asio::buffer(bytes));
  }
};

class PortsPageEndToEnd : public DesktopAppTest<RunningAgentTest> {
protected:
  void TearDown() override {
    app_.reset();
    web_.reset();
    DesktopAppTest<RunningAgentTest>::TearDown();
  }

  // The network "ports" with the laptop and "nas", rules letting the laptop use `ports` of
  // nas, the web server on nas's `web` port, and the App on the laptop once it knows nas and
  // the rules; false when a step failed (the test has failed then).
  bool network_with_rules(std::vector<std::uint16_t> ports) {
    laptop_ = joined_network_with_admin_laptop("ports");
    nas_ = laptop_ == nullptr ? nullptr : serving_machine("ports", "nas");
    if (nas_ == nullptr) {
      return false;
    }
    web_port_ = ports.front();
    web_ = std::make_unique<WebServer>(folder_.path() / "site", web_port_);
    if (!web_->serving()) {
      ADD_FAILURE() << "python3 -m http.server did not serve";
      return false;
    }
    proto::PortRanges ranges;
    for (const std::uint16_t port : ports) {
      ranges.push_back({port, port});
    }
    const proto::PortRuleSpec rule{proto::Selector{proto::Selector::Device{"laptop"}},
                                   proto::Selector{proto::Selector::Device{"nas"}}, ranges};
    auto added = run(mesh::ask_network_question(
        laptop_->node, laptop_->control,
        proto::NetworkRequest{proto::NetworkRequest::AddPortRule{rule}}, Member::LIMIT));
    if (!added) {
      ADD_FAILURE() << "adding the port rule: " << added.error().chain_text();
      return false;
    }
    if (!finds(*laptop_, *nas_)) {
      return false;
    }
    return start_app();
  }

  bool start_app() {
    app_ = app_of(*laptop_);
    const bool ready = frames_until(*app_, ui_, [&] {
      const desktop::SessionState& session = app_->state().session;
      return session.phase.is_connected() && session.allowed_ports &&
             !session.allowed_ports->empty() &&
             std::ranges::any_of(session.devices, [&](const proto::Device& device) {
               return device.id == nas_->id;
             });
    });
    EXPECT_TRUE(ready) << "the App never knew nas and the rules";
    return ready;
  }

  desktop::PortsPage& page() { return app_->pages().get<desktop::PortsPage>(); }

  std::optional<DrawnText> text(const std::string& shown) { return ui_.find_text(shown); }
  bool shows(const std::string& shown) {
    return frames_until(*app_, ui_, [&] { return text(shown).has_value(); });
  }
  // A click on the last painted `shown`, the App's frames drawn in between.
  void click(const std::string& shown) {
    // What just showed settles first: a dialog that appears takes no click in its first frames.
    for (int i = 0; i < 3; ++i) {
      app_->run_logic();
      ui_.frame([&] { app_->draw_frame(); });
    }
    const auto found = ui_.find_texts(shown);
    ASSERT_FALSE(found.empty()) << shown;
    const DrawnText& at = found.back();
    const ImVec2 middle((at.min.x + at.max.x) / 2, (at.min.y + at.max.y) / 2);
    const auto draw = [&] {
      app_->draw_frame();
    };
    // The pointer comes to rest first, as a hand's does.
    ui_.move_mouse(ImVec2(middle.x - 2, middle.y));
    ui_.frame(draw);
    ui_.click(middle, draw);
  }
  void type(const std::string& typed) {
    ImGui::SetCurrentContext(ui_.context());
    for (const char c : typed) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    ASSERT_TRUE(frames_until(*app_, ui_, [] { return true; }));
  }

  // What `curl` gets from localhost at `port`, the App's frames drawn meanwhile; none when it
  // failed.
  std::optional<std::string> curl(std::uint16_t port) {
    auto fetching = std::async(std::launch::async, [port] {
      return base::testing::command_output(
          fmt::format("curl --silent --show-error --max-time 60 http://localhost:{}/", port));
    });
    EXPECT_TRUE(frames_until(*app_, ui_,
                             [&] { return fetching.wait_for(0s) == std::future_status::ready; }));
    std::optional<base::Bytes> got = fetching.get();
    return got ? std::optional<std::string>(std::string(got->begin(), got->end())) : std::nullopt;
  }

  void add_row(desktop::ports::SavedPort saved) {
    page().rows.push_back({std::move(saved), std::nullopt, std::nullopt, std::nullopt});
  }
  desktop::ports::SavedPort port_of_nas(std::uint16_t port) const {
    return {"nas", nas_->id.to_string(), std::nullopt, port, std::nullopt, std::nullopt, true};
  }
  // The status line of row `row` says `status`, within 20 s.
  bool reads(std::size_t row, const std::string& status) {
    return frames_until(*app_, ui_, [&] {
      return row < page().rows.size() &&
             desktop::ports::port_row_status(page().rows[row]).text == status;
    });
  }
  bool listening(std::size_t row) {
    return frames_until(*app_, ui_,
                        [&] { return row < page().rows.size() && page().rows[row].listening; });
  }

  desktop::testing::HeadlessUi ui_{{1280, 800}};
  Member* laptop_ = nullptr;
  Machine* nas_ = nullptr;
  std::uint16_t web_port_ = 0;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<desktop::App> app_;
};

TEST_F(PortsPageEndToEnd, AnOpenedPortServesTheMachinesPageAndSaysHowItIsDoing) {
  const std::uint16_t silent = unused_port();
  ASSERT_TRUE(network_with_rules({unused_port(), silent}));
  app_->state().commands = {desktop::command::ShowPage{desktop::Page::Ports}};
  ASSERT_TRUE(shows("No open ports"));

  // The dialog: the machine picked from the list, the port typed, Open.
  click("Open a port");
  ASSERT_TRUE(shows("Choose a machine"));
  click("Choose a machine");
  ASSERT_TRUE(shows("nas"));
  click("nas");
  ASSERT_TRUE(shows("5432"));
  click("5432");
  type(std::to_string(web_port_));
  ASSERT_TRUE(shows("Open"));
  click("Open");
  ASSERT_EQ(page().rows.size(), 1u);
  EXPECT_FALSE(page().form);
  ASSERT_TRUE(listening(0));
  // The machine's port is taken here, by the server itself: the system chose another.
  const std::uint16_t local = page().rows[0].listening->local.port();
  EXPECT_NE(local, web_port_);
  ASSERT_TRUE(reads(0, "Open")) << desktop::ports::port_row_status(page().rows[0]).text;
  EXPECT_TRUE(text(fmt::format("localhost:{}", local)));

  const std::optional<std::string> served = curl(local);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, WebServer::PAGE);

  {
    HeldConnection held(local, "GET / HTTP/1.1\r\nHost: localhost\r\n");
    EXPECT_TRUE(shows("Open · 1 connection"));
  }
  EXPECT_TRUE(reads(0, "Open"));

  // A port the rules allow that nothing on nas serves. The machine runs on this computer: the
  // forward must not take the machine's own port here, or nas would reach the forward itself.
  desktop::ports::SavedPort unserved = port_of_nas(silent);
  unserved.local = unused_port();
  while (unserved.local == silent) {
    unserved.local = unused_port();
  }
  add_row(unserved);
  ASSERT_TRUE(listening(1));
  const std::string nothing = fmt::format("Nothing on nas answers on port {}", silent);
  {
    HeldConnection held(page().rows[1].listening->local.port(), "hello");
    ASSERT_TRUE(shows(nothing)) << desktop::ports::port_row_status(page().rows[1]).text << " "
                                << nas_->agent->log();
  }
  EXPECT_EQ(desktop::kit::to_string(text(nothing)->colour),
            desktop::kit::to_string(desktop::kit::AMBER));

  // A port no rule lets the laptop use.
  const std::uint16_t forbidden = unused_port();
  add_row(port_of_nas(forbidden));
  const std::string refusal = fmt::format(
      "You may not use port {} of this machine; an admin can allow it with a rule.", forbidden);
  ASSERT_TRUE(shows(refusal));
  EXPECT_EQ(desktop::kit::to_string(text(refusal)->colour),
            desktop::kit::to_string(desktop::kit::RED));

  // A wished local port that a program here holds.
  HeldPort taken;
  desktop::ports::SavedPort wished = port_of_nas(web_port_);
  wished.local = taken.port();
  add_row(wished);
  const std::string in_use =
      fmt::format("Port {} on this computer is used by another program.", taken.port());
  ASSERT_TRUE(shows(in_use));
  EXPECT_EQ(desktop::kit::to_string(text(in_use)->colour),
            desktop::kit::to_string(desktop::kit::RED));
  EXPECT_TRUE(text("Try again"));

  // After a restart the port listens where it did, and serves again.
  app_.reset();
  // The forwards stop on the runtime, which runs while the test waits.
  for (int attempt = 0; attempt < 2000 && accepts_here(local); ++attempt) {
    pause();
  }
  EXPECT_FALSE(accepts_here(local));
  ASSERT_TRUE(start_app());
  ASSERT_GE(page().rows.size(), 1u);
  ASSERT_TRUE(listening(0));
  EXPECT_EQ(page().rows[0].listening->local.port(), local);
  const std::optional<std::string> again = curl(local);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, WebServer::PAGE);
}

} // namespace
} // namespace quorvel::control::e2e
