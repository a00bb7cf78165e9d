// The Ports page over real local forwards whose machine side is scripted: the order in which a
// start tries local ports, against ports this test holds, and the page drawn headless with the
// upkeep that the App runs before each frame.

#include "quorvel/desktop/ports/port_rows.h"
#include "quorvel/desktop/ports/ports_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/agent_client/forward_connection.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on now.
std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the number is not reserved,
  // and two calls may give the same one.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// What the machine side of every forward does with an attempt to reach it.
enum class Machine { Silent, Refusing, Unreachable };

// A pattern that attempt() fills with the port. On the page the text appears as a sentence, with a
// capital and a full stop.
inline constexpr std::string_view REFUSAL = "this device may not use port {} of the machine";

// Forwards on a runtime thread of the test's own, each attempt to reach the machine answered as
// `machine` says, on a clock that only the test moves: a forward that failed waits until it is
// woken.
struct ForwardLab {
  // Before the runtime: the waits that it drops when it goes unlink from the clock.
  base::ManualClock clock;
  // Atomic, because the test thread sets it while the runtime thread reads it at each attempt.
  std::atomic<Machine> machine = Machine::Silent;
  std::atomic<int> attempts = 0;
  // Guards `requests`, which a start appends to on the runtime thread while the test reads it
  // through wishes().
  std::mutex mutex;
  std::vector<mesh::PortForwardRequest> requests;
  asio::io_context io;
  // Keeps io.run() from returning while no forward has anything to do; without it the thread would
  // end before the first start.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared last, so the thread starts only after the members that it uses have been constructed.
  std::thread thread{[this] {
    io.run();
  }};

  // What the forwards let go of still had to do (their posted stops) runs to its end first: a
  // coroutine left suspended when the runtime goes would never free its frame.
  ~ForwardLab() {
    // Without the guard run() returns as soon as no work is left, which the loop awaits for up to
    // 500 times 10 ms, about 5 seconds. After that stop() ends the runtime whatever is still
    // pending, and the join keeps the thread from using members that are being destroyed.
    work.reset();
    for (int i = 0; i < 500 && !io.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io.stop();
    thread.join();
  }

  // A static function with the lab as a parameter: parameters are copied into the coroutine's
  // frame, whereas the captures of a lambda would stay in the lambda and could be gone when it
  // resumes.
  static asio::awaitable<base::Result<transport::Connection>> attempt(ForwardLab* lab,
                                                                      std::uint16_t port) {
    // Counted before the answer, so an attempt that hangs in Silent is counted as well.
    ++lab->attempts;
    switch (lab->machine.load()) {
    case Machine::Silent: {
      // The clock moves only when a test moves it, so this wait does not run out by itself and the
      // forward stays in its connecting state.
      auto waiting = lab->clock.wait_for(24h);
      (void)co_await std::move(waiting);
      co_return base::Error("the machine never answered");
    }
    case Machine::Refusing:
      co_return mesh::ForwardError{mesh::ForwardError::Kind::Refused,
                                   fmt::format(fmt::runtime(REFUSAL), port)}
          .to_error();
    case Machine::Unreachable:
      co_return mesh::ForwardError{mesh::ForwardError::Kind::Unreachable, "the machine is offline"}
          .to_error();
    }
    // Reached only for a value outside the enum; the cases above all return.
    co_return base::Error("no such machine");
  }

  ports::StartForward start() {
    // The returned function refers to this lab, which has to outlive whatever holds it.
    return [this](mesh::PortForwardRequest request) {
      {
        const std::lock_guard lock(mutex);
        // Copied before the request is moved into the forward below. The lock covers just this
        // line, not the start itself.
        requests.push_back(request);
      }
      // The host is ignored: the lab's answer depends on `machine`, and the port is needed only
      // for the refusal's text.
      return mesh::start_port_forward(io.get_executor(), clock, std::move(request),
                                      [this](const std::optional<std::string>&,
                                             std::uint16_t port) { return attempt(this, port); });
    };
  }

  // The wished local port of each start so far, in order. An empty entry is a start that left the
  // choice open.
  std::vector<std::optional<std::uint16_t>> wishes() {
    const std::lock_guard lock(mutex);
    std::vector<std::optional<std::uint16_t>> local;
    for (const mesh::PortForwardRequest& request : requests) {
      local.push_back(request.local);
    }
    return local;
  }
};

// Holds the starts of forwards before they bind, until the test lets them go.
struct StartGate {
  // The test thread opens the gate while the waiting coroutine reads it on the runtime thread,
  // hence the atomics.
  std::atomic<bool> held = true;
  // Starts that reached the gate.
  std::atomic<int> reached = 0;
};

// The lab's start of a forward, once `gate` lets it go.
asio::awaitable<base::Result<mesh::PortForward>>
start_after_gate(ForwardLab* lab, std::shared_ptr<StartGate> gate,
                 mesh::PortForwardRequest request) {
  // Counted before the wait, so a test can tell that a start is under way although nothing listens
  // yet.
  ++gate->reached;
  while (gate->held) {
    // A real timer, not the lab's clock, which stands still. Waiting in steps of 2 ms leaves the
    // runtime thread free for other forwards.
    asio::steady_timer moment(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    (void)co_await moment.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The lab records the request only now, so a start held at the gate does not show up in
  // wishes().
  co_return co_await lab->start()(std::move(request));
}

// Whether a program here gets through to `port` of 127.0.0.1.
bool accepts_here(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code code;
  // The overload with an error code turns a refused connection into false instead of an exception.
  // Success shows only that something listens here; the machine behind the forward may still be
  // silent.
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), code);
  return !code;
}

// A program of this computer that holds `port` of 127.0.0.1.
struct TakenPort {
  // Declared before the acceptor, which is built on it.
  asio::io_context io;
  tcp::acceptor acceptor;
  // With port 0 the system picks a free port, and port() tells which one it was.
  explicit TakenPort(std::uint16_t port)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The id of a generated key, because opening a port parses the endpoint and a made-up text might
// not parse. It is the same for all tests of one run.
const std::string MACHINE = mesh::DeviceKey::generate()->id().to_string();

// The arguments are the machine's port, the wished local port and the remembered one, in that
// order. The entry is switched on, so a page that holds it starts it by itself.
ports::SavedPort saved_port(std::uint16_t port, std::optional<std::uint16_t> local,
                            std::optional<std::uint16_t> last) {
  return {"web-1", MACHINE, std::nullopt, port, local, last, true};
}

// A future's value must be default-constructible.
asio::awaitable<std::optional<base::Result<ports::Listening>>>
open_port_once(ports::SavedPort saved, ports::PortForwarding forwarding,
               std::optional<crypto::EndpointId> control) {
  auto opening = ports::open_port(std::move(saved), std::move(forwarding), control);
  co_return co_await std::move(opening);
}

base::Result<ports::Listening> open_now(ForwardLab& lab, ports::SavedPort saved,
                                        ports::PortForwarding forwarding,
                                        std::optional<crypto::EndpointId> control = std::nullopt) {
  // The start runs on the lab's thread while get() blocks the caller until it has finished, so
  // this must be called from the test's thread. The outer * removes the optional that only the
  // future needed.
  return std::move(*asio::co_spawn(lab.io,
                                   open_port_once(std::move(saved), std::move(forwarding), control),
                                   asio::use_future)
                        .get());
}

TEST(PortStartOrder, AWishedPortIsTriedAloneThenTheRememberedOneThenAnyFreeOne) {
  // Held through all the cases, so each attempt to listen on it fails.
  TakenPort taken(0);
  struct Case {
    const char* name;
    // Ports as offsets: `taken` for the port held here, `free_a`/`free_b` for free ones.
    std::function<ports::SavedPort(std::uint16_t taken, std::uint16_t a, std::uint16_t b)> saved;
    // The wishes of the attempts made, and where it listens (0: a port the system chose,
    // other than the taken one); none: it fails with the taken port's text.
    std::function<std::vector<std::optional<std::uint16_t>>(std::uint16_t, std::uint16_t,
                                                            std::uint16_t)>
        wishes;
    std::function<std::optional<std::uint16_t>(std::uint16_t, std::uint16_t, std::uint16_t)>
        listens_on;
  };
  using W = std::vector<std::optional<std::uint16_t>>;
  // In the first case the wish is the taken port while the remembered port is free, and still only
  // the wish is tried. A taken remembered port costs two starts, the second without a wish. In the
  // last case there is a single start without a wish: falling back from the machine's port to one
  // the system chooses happens inside that start.
  const Case cases[] = {
      {"a taken wish fails and moves nowhere",
       [](auto t, auto a, auto) { return saved_port(a, t, a); },
       [](auto t, auto, auto) { return W{t}; },
       [](auto, auto, auto) {
         return std::nullopt;
       }},
      {"a free wish is had", [](auto, auto a, auto b) { return saved_port(a, b, std::nullopt); },
       [](auto, auto, auto b) { return W{b}; },
       [](auto, auto, auto b) {
         return b;
       }},
      {"a taken remembered port gives way to the machine's port",
       [](auto t, auto a, auto) { return saved_port(a, std::nullopt, t); },
       [](auto t, auto, auto) { return W{t, std::nullopt}; },
       [](auto, auto a, auto) {
         return a;
       }},
      {"a free remembered port is had again",
       [](auto, auto a, auto b) { return saved_port(a, std::nullopt, b); },
       [](auto, auto, auto b) { return W{b}; },
       [](auto, auto, auto b) {
         return b;
       }},
      {"no wish: the machine's port where it is free",
       [](auto, auto a, auto) { return saved_port(a, std::nullopt, std::nullopt); },
       [](auto, auto, auto) { return W{std::nullopt}; },
       [](auto, auto a, auto) {
         return a;
       }},
      {"no wish and the machine's port taken: one the system chooses",
       [](auto t, auto, auto) { return saved_port(t, std::nullopt, std::nullopt); },
       [](auto, auto, auto) { return W{std::nullopt}; },
       [](auto, auto, auto) {
         return std::uint16_t{0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardLab lab;
    const std::uint16_t t = taken.port();
    const std::uint16_t a = free_port();
    std::uint16_t b = free_port();
    // The first port is not held, so the second call could return it again, and the cases need two
    // different ones.
    while (b == a) {
      b = free_port();
    }
    // The second member, which would catch up with the rules, stays empty: no control plane is
    // passed here, so it is not called.
    base::Result<ports::Listening> listening =
        open_now(lab, c.saved(t, a, b), ports::PortForwarding{lab.start(), {}});
    EXPECT_EQ(lab.wishes(), c.wishes(t, a, b));
    const std::optional<std::uint16_t> want = c.listens_on(t, a, b);
    if (!want) {
      ASSERT_FALSE(listening);
      EXPECT_EQ(listening.error().chain_text(),
                fmt::format("port {} on this computer is used by another program", t));
      // A failed start has no listening port to look at.
      continue;
    }
    ASSERT_TRUE(listening) << listening.error().chain_text();
    // 0 stands for a port that the system chose. Its number is not known in advance; it just
    // cannot be the taken one.
    if (*want == 0) {
      EXPECT_NE(listening->local.port(), t);
    } else {
      EXPECT_EQ(listening->local.port(), *want);
    }
    // The machine never answers in this lab, yet the local port accepts: listening does not wait
    // for the machine.
    EXPECT_TRUE(accepts_here(listening->local.port()));
  }
}

TEST(PortStartOrder, TheEndpointIsReadFirstAndTheRulesCatchUpOnlyWithAControlPlane) {
  ForwardLab lab;
  std::vector<std::pair<crypto::EndpointId, crypto::EndpointId>> caught_up;
  ports::PortForwarding forwarding{
      lab.start(), [&](const crypto::EndpointId& control, const crypto::EndpointId& machine) {
        // Runs during open_now(), which returns only when the start has finished, so the test
        // reads the list afterwards without a lock.
        caught_up.emplace_back(control, machine);
      }};
  ports::SavedPort empty = saved_port(free_port(), std::nullopt, std::nullopt);
  empty.endpoint = "";
  // The endpoint fails to parse before any forward is started, which is why no wish is recorded.
  base::Result<ports::Listening> unread = open_now(lab, empty, forwarding);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().chain_text(), "empty endpoint id");
  EXPECT_TRUE(lab.wishes().empty());

  EXPECT_TRUE(open_now(lab, saved_port(free_port(), std::nullopt, std::nullopt), forwarding));
  EXPECT_TRUE(caught_up.empty());
  const crypto::EndpointId control = mesh::DeviceKey::generate()->id();
  EXPECT_TRUE(
      open_now(lab, saved_port(free_port(), std::nullopt, std::nullopt), forwarding, control));
  // One entry from two successful starts: the first had no control plane and made no call.
  ASSERT_EQ(caught_up.size(), 1u);
  EXPECT_EQ(caught_up[0].first, control);
  EXPECT_EQ(caught_up[0].second.to_string(), MACHINE);
}

TEST(PortRowLayout, TheDescriptionLeavesRoomForTheActionsButKeepsItsLeastWidth) {
  struct Case {
    // 330 points are kept for the actions. An area of 800 leaves 800 - 16 - 330 = 454 for the
    // description. At 470 that sum gives 124 and at 300 it is negative, so both fall back to the
    // least width of 140.
    float area;
    float description;
  };
  // The dot's 12 points and the 4 after it come off the area first.
  for (const Case c : {Case{800, 800 - 16 - 330}, Case{470, 140}, Case{300, 140}}) {
    SCOPED_TRACE(c.area);
    testing::HeadlessUi ui(ImVec2(1000, 400));
    float width = 0;
    float actions_left = 0;
    ui.frame([&] {
      // ImGui reads the padding when the window begins, so it can be popped right after and does
      // not reach the windows that the row opens inside.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::BeginChild("area", ImVec2(c.area, 100), false);
      ImGui::PopStyleVar();
      const float left = ImGui::GetCursorScreenPos().x;
      // The description has a window of its own, so the window width seen in its callback is the
      // width the row gave it. The second callback notes where the actions begin, measured from
      // the left edge of the area.
      ports::draw_port_row(
          kit::GREEN, [&] { width = ImGui::GetWindowWidth(); },
          [&] { actions_left = ImGui::GetCursorScreenPos().x - left; });
      ImGui::EndChild();
    });
    EXPECT_FLOAT_EQ(width, c.description);
    // The actions start behind the dot and the description, for example at 156 or further right in
    // the area of 300, even though they then run past its edge.
    EXPECT_GE(actions_left, 16 + c.description);
  }
}

TEST(PortStatusRepaint, RepaintsAtEachChangeAndEndsOnceItsForwardStopped) {
  ForwardLab lab;
  lab.machine = Machine::Refusing;
  base::Result<ports::Listening> listening =
      open_now(lab, saved_port(free_port(), std::nullopt, std::nullopt),
               ports::PortForwarding{lab.start(), {}});
  ASSERT_TRUE(listening) << listening.error().chain_text();
  // Atomic, since the callback runs on the lab's thread.
  std::atomic<int> repaints = 0;
  std::future<base::Result<void>> ended =
      asio::co_spawn(lab.io, ports::repaint_on_port_status(listening->status, [&] { ++repaints; }),
                     asio::use_future);
  // The refusal is a change of the status: one repaint at least.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Polls in real time, because the refusal arrives on the other thread; the limit of 20 seconds
  // turns a missing repaint into a failure instead of a hang.
  while (repaints == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(repaints, 0);
  // The task must still be waiting while the forward lives, even after it has reported a change.
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  // The row lets go of its forward: the task ends, without a repaint for the stop.
  const int before = repaints;
  // Overwriting the result destroys the Listening and with it the forward, just as a row does when
  // it is closed.
  listening = base::Error("closed");
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(repaints, before);
}

// The page drawn whole, its upkeep run before each frame as the App does, over the lab's
// forwards; ports.toml in a folder of the test's own.
struct PortsPageUi : ::testing::Test {
  static constexpr float WIDTH = 1100;
  static constexpr float HEIGHT = 700;
  // Declared before the page, so it is destroyed after it: the rows let go of their forwards
  // first, and the lab's destructor then lets the posted stops finish.
  ForwardLab lab;
  base::testing::TempFolder folder;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  std::atomic<int> repaints = 0;
  // Uses the lab's executor and the repaint counter, so both have to be declared above it. Both
  // folders are the temporary one, which is why ports.toml is found there.
  AppState state{.runtime = lab.io.get_executor(),
                 .repaint = [this] { ++repaints; },
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown{Page::Ports, true};
  std::vector<Host> saved;
  PortsPage page;
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    // Built for each frame, as it carries the current frame count.
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    // The upkeep runs first, so the frame already shows what it found, such as a forward that has
    // begun to listen or a start that failed.
    settle_page(page, context);
    show_page(page, context);
    ImGui::EndChild();
  };

  PortsPageUi() {
    ui.use_app_style();
    // Forwards started by the page go through the lab, which records them and plays the machine.
    // This has to be set before a row is added.
    page.forwarding.start = lab.start();
    proto::Device web;
    // The same id as in saved_port(), so the rows find their machine in the device list and take
    // their name from it.
    web.id = *mesh::parse_endpoint_id(MACHINE);
    web.name = "web-1";
    state.session.devices = SharedList<proto::Device>({web});
  }

  void frames(int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui.frame(draw);
    }
  }
  // Frames until `done` holds, for at most 20 s: the forwards start on the lab's thread.
  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // A frame is drawn before each question, so `done` sees the result of a fresh upkeep and at
      // least one frame has been painted.
      frames();
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool shows(const std::string& text) {
    return frames_until([&] { return ui.find_text(text).has_value(); });
  }
  bool listening(std::size_t row = 0) {
    // at() throws if there is no such row. True means that the local port is open, not that the
    // machine has answered.
    return frames_until([&] { return page.rows.at(row).listening.has_value(); });
  }
  std::optional<kit::Colour> colour_of(const std::string& text) {
    const auto found = ui.find_text(text);
    // A text that is not painted gives an empty optional, which compares unequal to any colour, so
    // one comparison checks both.
    return found ? std::optional(found->colour) : std::nullopt;
  }
  void click(const std::string& text) {
    const auto found = ui.find_text(text);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // line.
    ASSERT_TRUE(found) << text;
    ui.click(ImVec2((found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2), draw);
  }
  void add(ports::SavedPort saved_port) {
    // The row has no forward and no message yet. If it is switched on, the upkeep of the next
    // frame starts it.
    page.rows.push_back({std::move(saved_port), std::nullopt, std::nullopt, std::nullopt});
  }
  std::string address(std::size_t row = 0) {
    // Reads through the optional, so the row must be listening; call listening() first.
    return fmt::format("localhost:{}", page.rows.at(row).listening->local.port());
  }
  // The hover text of what lies `left` points left of the row's button.
  std::optional<std::string> tooltip_left_of(const std::string& button, float left) {
    const auto found = ui.find_text(button);
    if (!found) {
      return std::nullopt;
    }
    // The label begins 13 points inside the button, so this steps from the text to the button's
    // edge and then `left` points further.
    ui.move_mouse(ImVec2(found->min.x - 13 - left, (found->min.y + found->max.y) / 2));
    // A tooltip appears only after the mouse has rested on the item for a frame or more.
    frames(3);
    for (const char* tip : {"Open in the browser", "Copy the address", "Remove from this list"}) {
      if (ui.find_text(tip)) {
        return tip;
      }
    }
    return std::nullopt;
  }
};

TEST_F(PortsPageUi, RowsAreTitledByTheirServiceAndSayHowTheyAreDoing) {
  TakenPort taken(0);
  add(saved_port(5432, std::nullopt, std::nullopt));
  ports::SavedPort behind = saved_port(free_port(), std::nullopt, std::nullopt);
  behind.host = "db.internal";
  add(behind);
  ports::SavedPort off = saved_port(9000, std::nullopt, std::nullopt);
  off.on = false;
  add(off);
  add(saved_port(8080, taken.port(), std::nullopt));
  // The machine is listed under another name now: the rows take it.
  proto::Device web = state.session.devices.items()[0];
  web.name = "web-2";
  state.session.devices = SharedList<proto::Device>({web});
  // The failed start is awaited first and the two listening rows after it; the starts run on
  // another thread and may finish in any order.
  ASSERT_TRUE(
      shows(fmt::format("Port {} on this computer is used by another program.", taken.port())));
  EXPECT_TRUE(listening(0));
  EXPECT_TRUE(listening(1));
  // Draws the page again with all starts settled, so the checks below read one steady picture.
  frames(2);
  EXPECT_TRUE(ui.find_text("PostgreSQL of web-2, port 5432"));
  EXPECT_TRUE(ui.find_text(fmt::format("Port {} of db.internal via web-2", behind.port)));
  EXPECT_TRUE(ui.find_text("Port 9000 of web-2"));
  EXPECT_TRUE(ui.find_text("Web of web-2, port 8080"));
  const auto connecting = ui.find_texts("Connecting…");
  // Only the two listening rows. The lab is silent, so neither gets beyond connecting, while the
  // third is off and the fourth failed.
  ASSERT_EQ(connecting.size(), 2u);
  EXPECT_EQ(kit::to_string(connecting[0].colour), kit::to_string(kit::AMBER));
  EXPECT_EQ(colour_of("Closed"), kit::MUTED);
  EXPECT_EQ(
      colour_of(fmt::format("Port {} on this computer is used by another program.", taken.port())),
      kit::RED);
  // Texts are compared whole: "Closed" is painted too and must not count. The button depends on
  // the row's state: "Close" while it listens, "Open" when off, "Try again" after a failure.
  EXPECT_EQ(ui.find_texts("Close").size(), 2u);
  EXPECT_TRUE(ui.find_text("Open"));
  EXPECT_TRUE(ui.find_text("Try again"));
  EXPECT_TRUE(ui.find_text(address(0)));
  EXPECT_TRUE(ui.find_text(
      "While a port is open, every program on this computer can use it, whoever runs it."));
  // The new name is kept in the entry itself, not merely painted.
  EXPECT_EQ(page.rows[0].saved.machine, "web-2");
}

TEST_F(PortsPageUi, AMachineThatRefusesIsRedAndOneThatIsGoneAmber) {
  // Set before the row is added, because the forward makes its first attempt as soon as it starts.
  lab.machine = Machine::Refusing;
  add(saved_port(22, std::nullopt, std::nullopt));
  ASSERT_TRUE(shows("This device may not use port 22 of the machine."));
  EXPECT_EQ(colour_of("This device may not use port 22 of the machine."), kit::RED);
  // A refused forward keeps listening; the machine is asked again only when woken.
  EXPECT_EQ(ui.find_texts("Close").size(), 1u);
  // Dropping the rows drops their forwards, so the next text can only come from the new row.
  page.rows.clear();
  lab.machine = Machine::Unreachable;
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  ASSERT_TRUE(shows("The machine is offline."));
  // Amber, not red: an unreachable machine may come back, while a refusal needs a change of the
  // rules.
  EXPECT_EQ(colour_of("The machine is offline."), kit::AMBER);
}

TEST_F(PortsPageUi, OnlyPortsThatServeWebPagesGetABrowserButtonWithTheirScheme) {
  const std::string opened = (folder.path() / "opened").string();
  const std::string browser = (folder.path() / "browser").string();
  // A script in place of the browser that writes its first argument to a file, so the test can
  // read the address it was asked to open.
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" > " << opened << "\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  base::testing::ScopedEnv browser_variable("BROWSER", browser.c_str());
  struct Case {
    std::uint16_t port;
    const char* scheme;
  };
  for (const Case c :
       {Case{9000, "http"}, Case{8443, "https"}, Case{5432, nullptr}, Case{3389, nullptr}}) {
    SCOPED_TRACE(c.port);
    page.rows.clear();
    // The file of the previous case would otherwise satisfy the wait for a new one.
    std::filesystem::remove(opened);
    if (accepts_here(c.port)) {
      GTEST_SKIP() << "port " << c.port << " is used on this computer";
    }
    add(saved_port(c.port, std::nullopt, std::nullopt));
    ASSERT_TRUE(listening());
    frames(2);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The spacing and 14 more points lead from the edge of "Close" into the small button next to
    // it. Its hover text tells which button that is.
    const std::optional<std::string> next_to_close = tooltip_left_of("Close", spacing + 14);
    if (!c.scheme) {
      // A database or remote desktop port has no browser button, so the copy button takes the
      // place next to "Close".
      ASSERT_EQ(next_to_close, "Copy the address");
      const auto close = ui.find_text("Close");
      ASSERT_TRUE(close);
      ui.click(ImVec2(close->min.x - 13 - spacing - 14, (close->min.y + close->max.y) / 2), draw);
      // The clipboard is reached through ImGui's current context, so it must be the one the page
      // was drawn in.
      ImGui::SetCurrentContext(ui.context());
      EXPECT_EQ(std::string(ImGui::GetClipboardText()), address());
      ASSERT_FALSE(state.toasts.shown().empty());
      EXPECT_EQ(state.toasts.shown().back().text, address() + " copied");
      EXPECT_EQ(state.toasts.shown().back().colour, kit::GREEN);
      continue;
    }
    ASSERT_EQ(next_to_close, "Open in the browser");
    const auto close = ui.find_text("Close");
    ASSERT_TRUE(close);
    ui.click(ImVec2(close->min.x - 13 - spacing - 14, (close->min.y + close->max.y) / 2), draw);
    ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(opened); }));
    // A second wait, because the shell creates the file before it writes the address into it;
    // right after the first wait the file can still be empty.
    ASSERT_TRUE(frames_until([&] {
      return base::testing::read_text(opened) == fmt::format("{}://{}\n", c.scheme, address());
    })) << base::testing::read_text(opened);
  }
}

TEST_F(PortsPageUi, TheButtonClosesOpensAndTriesAgain) {
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  ASSERT_TRUE(listening());
  // Noted now, since closing the row removes the Listening that knows it.
  const std::uint16_t local = page.rows[0].listening->local.port();
  ASSERT_TRUE(shows("Close"));
  click("Close");
  EXPECT_FALSE(page.rows[0].saved.on);
  EXPECT_FALSE(page.rows[0].listening);
  ASSERT_TRUE(shows("Closed"));
  // The row lets go at once, but the forward stops on the lab's thread, so the port may accept for
  // a moment longer.
  EXPECT_TRUE(frames_until([&] { return !accepts_here(local); }));
  // What was written keeps the port off and remembers where it listened.
  EXPECT_NE(base::testing::read_text(folder.path() / "ports.toml").find("on = false"),
            std::string::npos);
  click("Open");
  EXPECT_TRUE(page.rows[0].saved.on);
  ASSERT_TRUE(listening());
  // The port was remembered when it first listened, so opening the row again gives the same
  // address.
  EXPECT_EQ(page.rows[0].listening->local.port(), local);

  // A failed start stays failed until the person asks again.
  TakenPort taken(0);
  page.rows.clear();
  add(saved_port(free_port(), taken.port(), std::nullopt));
  const std::string failure =
      fmt::format("Port {} on this computer is used by another program.", taken.port());
  ASSERT_TRUE(shows(failure));
  frames(5);
  const std::size_t attempts = lab.wishes().size();
  // Read before the acceptor closes, as a closed one has no local endpoint to ask for.
  const std::uint16_t wished = taken.port();
  taken.acceptor.close();
  // The wished port is free now and a new start would succeed, so an unchanged number of starts
  // shows that the page does not retry by itself.
  frames(5);
  EXPECT_EQ(lab.wishes().size(), attempts);
  click("Try again");
  EXPECT_TRUE(page.rows[0].saved.on);
  EXPECT_FALSE(page.rows[0].message);
  ASSERT_TRUE(listening());
  EXPECT_EQ(page.rows[0].listening->local.port(), wished);
  // The click led to exactly one further start.
  EXPECT_EQ(lab.wishes().size(), attempts + 1);
}

TEST_F(PortsPageUi, TheSameMachineHostAndPortReplaceTheirRowInPlace) {
  // Switched off and with a remembered port, so the first case can show that the replacement takes
  // over the whole entry and not just its key.
  const ports::SavedPort first{"web-1", MACHINE, std::nullopt, 5432, std::nullopt, 15432, false};
  ports::SavedPort second = first;
  second.port = 80;
  add(first);
  add(second);
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::uint16_t port;
    std::size_t rows;
    std::size_t at;
  };
  // The list starts as 5432 and 80. The first case replaces row 0 and leaves two rows; a new host
  // is appended at 2 and a new port at 3. The last case matches the row at 2 again, so there are
  // still four.
  const Case cases[] = {
      {"the same port again", std::nullopt, 5432, 2, 0},
      {"another host", "db.internal", 5432, 3, 2},
      {"another port", std::nullopt, 5433, 4, 3},
      {"the host again", "db.internal", 5432, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ports::SavedPort opened{"web-1", MACHINE, c.host, c.port, 15000, std::nullopt, true};
    PortsAsked asked;
    asked.open = opened;
    apply_ports_asked(page, asked, context);
    ASSERT_EQ(page.rows.size(), c.rows);
    EXPECT_EQ(page.rows[c.at].saved, opened);
    // The neighbour stays as it was and where it was, whichever row is replaced.
    EXPECT_EQ(page.rows[1].saved, second);
    // The change is written within the same call; no frame has to be drawn first.
    const ports::PortsRead read = ports::read_ports_file(folder.path());
    EXPECT_EQ(read.ports, ports::saved_ports(page.rows));
  }
}

TEST_F(PortsPageUi, ARulesChangeWakesEachListeningForwardOnce) {
  lab.machine = Machine::Refusing;
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  // One refused attempt for each forward. The clock stands still, so a further attempt can only
  // come from a wake.
  ASSERT_TRUE(frames_until([&] { return lab.attempts == 2; }));
  frames(5);
  EXPECT_EQ(lab.attempts, 2);
  // Grants port 22, which neither row is likely to use: a change of the rules wakes each listening
  // forward without asking whether it concerns its port.
  const proto::PortGrant grant{*mesh::parse_endpoint_id(MACHINE), {{22, 22}}};
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(AllowedPorts{grant});
  // Two attempts plus one wake for each of the two forwards makes 4; the frames after it show that
  // the count stays there.
  EXPECT_TRUE(frames_until([&] { return lab.attempts == 4; }));
  frames(10);
  EXPECT_EQ(lab.attempts, 4);
  // The same rules in a list of their own are no change.
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(AllowedPorts{grant});
  frames(10);
  EXPECT_EQ(lab.attempts, 4);
  // No rules at all differs from the grant before it, so this counts as a change and brings the
  // count to 6.
  state.session.allowed_ports = nullptr;
  EXPECT_TRUE(frames_until([&] { return lab.attempts == 6; }));
  frames(10);
  EXPECT_EQ(lab.attempts, 6);
}

// A forward still starting when the rules change is woken once it listens, as the listening ones
// were: its start is held while the rules change. The lab's clock never moves, so each attempt
// after the first refusal is a wake.
TEST_F(PortsPageUi, AForwardStartingWhileTheRulesChangeIsWokenOnceItListens) {
  lab.machine = Machine::Refusing;
  // Shared with the coroutine, which may still be waiting on the lab's thread when the test body
  // has ended.
  const auto gate = std::make_shared<StartGate>();
  page.forwarding.start = [this, gate](mesh::PortForwardRequest request) {
    return start_after_gate(&lab, gate, std::move(request));
  };
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  // The start must be under way before the rules change, or the forward would simply begin under
  // the new ones.
  ASSERT_TRUE(frames_until([&] { return gate->reached == 1; }));
  const proto::PortGrant grant{*mesh::parse_endpoint_id(MACHINE), {{22, 22}}};
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(AllowedPorts{grant});
  frames(5);
  // A second change while it is still held is the same news.
  state.session.allowed_ports = nullptr;
  frames(5);
  EXPECT_FALSE(page.rows[0].listening);
  // The forward has not begun, so the machine has not been asked; the news has to be kept until it
  // listens.
  EXPECT_EQ(lab.attempts, 0);

  gate->held = false;
  ASSERT_TRUE(listening());
  // One attempt of its own and one wake. Two changes came while it was held, but they add up to a
  // single wake.
  EXPECT_TRUE(frames_until([&] { return lab.attempts == 2; }));
  frames(10);
  EXPECT_EQ(lab.attempts, 2);

  // Once listening it hears of the next change as the others do, once.
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(AllowedPorts{grant});
  EXPECT_TRUE(frames_until([&] { return lab.attempts == 3; }));
  frames(10);
  EXPECT_EQ(lab.attempts, 3);
}

TEST_F(PortsPageUi, JoiningStopsEveryPortAndTheyOpenAgainAfterwards) {
  // Held to the end, so the second row fails both before and after joining. The three rows are one
  // that listens, one that failed and one that is off.
  TakenPort taken(0);
  add(saved_port(free_port(), std::nullopt, std::nullopt));
  add(saved_port(free_port(), taken.port(), std::nullopt));
  ports::SavedPort off = saved_port(free_port(), std::nullopt, std::nullopt);
  off.on = false;
  add(off);
  ASSERT_TRUE(listening(0));
  ASSERT_TRUE(frames_until([&] { return page.rows[1].message.has_value(); }));
  const std::uint16_t local = page.rows[0].listening->local.port();
  // Signing in and entering the code are parts of joining, and the ports stay stopped through them
  // as well.
  for (const SessionPhase& phase : {SessionPhase{SessionPhase::Joining{}},
                                    SessionPhase{SessionPhase::SignInPrompt{"https://x", ""}},
                                    SessionPhase{SessionPhase::EmailCode{"a@b.c", {}}}}) {
    state.session.phase = phase;
    frames(2);
    EXPECT_FALSE(page.rows[0].listening);
    // The failure is cleared along with the forwards, and the rows stay switched on. That is why
    // two rows read "Opening…" while the one that is off still reads "Closed".
    EXPECT_FALSE(page.rows[1].message);
    EXPECT_TRUE(page.rows[0].saved.on);
    EXPECT_EQ(ui.find_texts("Opening…").size(), 2u);
    EXPECT_TRUE(ui.find_text("Closed"));
  }
  EXPECT_TRUE(frames_until([&] { return !accepts_here(local); }));
  state.session.phase = SessionPhase{SessionPhase::Connected{}};
  ASSERT_TRUE(listening(0));
  // The rows kept their remembered port, so the address is the same after joining.
  EXPECT_EQ(page.rows[0].listening->local.port(), local);
  // The second row is tried again once joining is over and fails anew, since its port is still
  // taken.
  EXPECT_TRUE(frames_until([&] { return page.rows[1].message.has_value(); }));
  EXPECT_FALSE(page.rows[2].listening);
}

TEST_F(PortsPageUi, AfterARestartAnOpenPortListensWhereItDidAndSavesOnlyAChange) {
  TakenPort taken(0);
  const std::uint16_t last = free_port();
  const std::uint16_t machine_port = free_port();
  // An unknown key goes at the next save: while it is there, nothing was written.
  std::ofstream(folder.path() / "ports.toml")
      << fmt::format("[[port]]\nmachine = \"web-1\"\nendpoint = \"{}\"\nport = {}\nlast = {}\n"
                     "on = true\nnote = \"kept until a save\"\n"
                     "[[port]]\nmachine = \"web-1\"\nendpoint = \"{}\"\nport = 5432\n"
                     "on = false\n",
                     MACHINE, machine_port, last, MACHINE);
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  read_page_files(page, context);
  ASSERT_EQ(page.rows.size(), 2u);
  ASSERT_TRUE(listening(0));
  EXPECT_EQ(page.rows[0].listening->local.port(), last);
  // A single start with the remembered port as its wish: it was free, so nothing else was tried.
  EXPECT_EQ(lab.wishes(), (std::vector<std::optional<std::uint16_t>>{last}));
  // Gives the page the chance to save. It listens on the port that the file already names, so
  // there is nothing to write and the unknown key survives.
  frames(5);
  EXPECT_NE(base::testing::read_text(folder.path() / "ports.toml").find("kept until a save"),
            std::string::npos);

  // The remembered port is taken now: it listens on the machine's port and remembers that.
  page.rows.clear();
  std::ofstream(folder.path() / "ports.toml")
      << fmt::format("[[port]]\nmachine = \"web-1\"\nendpoint = \"{}\"\nport = {}\nlast = {}\n"
                     "on = true\n",
                     MACHINE, machine_port, taken.port());
  read_page_files(page, context);
  ASSERT_TRUE(listening(0));
  EXPECT_EQ(page.rows[0].listening->local.port(), machine_port);
  // Here the port differs from the one in the file, so the row was saved with its new port.
  EXPECT_EQ(ports::read_ports_file(folder.path()).ports.at(0).last, machine_port);
}

TEST_F(PortsPageUi, ThePresetFormPointsAtTheMachineAndDropsWhatWasTyped) {
  // Each field is filled, so any text that survives the command would show.
  page.form = ports::OpenPortForm{"other", "db.internal", "5432", "15432"};
  const crypto::EndpointId machine = *mesh::parse_endpoint_id(MACHINE);
  command::AddPortFor command{machine};
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  shown.current = Page::Machines;
  take_command(page, command, context);
  ASSERT_TRUE(page.form);
  EXPECT_EQ(*page.form, (ports::OpenPortForm{MACHINE, "", "", ""}));
  // The id is compared as text with those of the choices, so it has to be in the same form: 64
  // lower-case hex digits.
  EXPECT_EQ(page.form->machine.size(), 64u);
  EXPECT_EQ(page.form->machine.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The command also brings the Ports page to the front, wherever the person was.
  EXPECT_EQ(shown.current, Page::Ports);
}

TEST_F(PortsPageUi, TheDialogOpensTheTypedPortOfTheChosenMachineAndCanLeadToAccess) {
  const proto::PortGrant grant{*mesh::parse_endpoint_id(MACHINE), {{8000, 8100}}};
  // Only 8000-8100 is allowed, so the 8080 typed later passes the rules.
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(AllowedPorts{grant});
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  command::AddPortFor preset{*mesh::parse_endpoint_id(MACHINE)};
  take_command(page, preset, context);
  frames(2);
  ASSERT_TRUE(ui.find_text("Open a port"));
  // The port field shows its hint while empty; typing goes where it is clicked.
  click("5432");
  // Typed characters go to ImGui's current context, so it must be that of this UI.
  ImGui::SetCurrentContext(ui.context());
  for (const char c : std::string("8o")) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
  }
  frames(2);
  ASSERT_TRUE(shows("A port is a number from 1 to 65535"));
  // The form has a problem, so the click neither closes the dialog nor adds a row.
  click("Open");
  EXPECT_TRUE(page.form);
  EXPECT_TRUE(page.rows.empty());
  // End puts the caret behind "8o" and Backspace removes the "o"; the three characters added below
  // then turn "8" into "8080".
  click("8o");
  ui.tap_key(ImGuiKey_End, draw);
  ui.tap_key(ImGuiKey_Backspace, draw);
  ImGui::SetCurrentContext(ui.context());
  ImGui::GetIO().AddInputCharacter('0');
  ImGui::GetIO().AddInputCharacter('8');
  ImGui::GetIO().AddInputCharacter('0');
  frames(2);
  ASSERT_EQ(page.form->port, "8080");
  click("Open");
  EXPECT_FALSE(page.form);
  ASSERT_EQ(page.rows.size(), 1u);
  // The name comes from the device list. The empty local field becomes no wish, and the port
  // remembered later is not there yet.
  EXPECT_EQ(page.rows[0].saved, (ports::SavedPort{"web-1", MACHINE, std::nullopt, 8080,
                                                  std::nullopt, std::nullopt, true}));
  EXPECT_EQ(ports::read_ports_file(folder.path()).ports, ports::saved_ports(page.rows));
  ASSERT_TRUE(listening());
  EXPECT_TRUE(ui.find_text("Web of web-1, port 8080"));

  // Without a rule for the machine, the dialog leads to the Access page of an admin's device.
  state.session.allowed_ports = std::make_shared<const AllowedPorts>();
  proto::Device self;
  // The role decides whether the dialog offers the way to the Access page; the empty list of
  // grants is why it is needed.
  self.role = proto::MemberRole::Admin;
  state.session.this_device = self;
  take_command(page, preset, context);
  ASSERT_TRUE(shows("Go to Access"));
  click("Go to Access");
  EXPECT_FALSE(page.form);
  // The page does not switch by itself. It closes its form and queues a command for the app to
  // carry out.
  ASSERT_EQ(state.commands.size(), 1u);
  EXPECT_EQ(state.commands[0], AppCommand{command::ShowPage{Page::Access}});
}

TEST_F(PortsPageUi, WithoutPortsThePageSaysHowToOpenOne) {
  frames(2);
  EXPECT_TRUE(ui.find_text("Ports"));
  // The decoder of painted glyphs loses the subtitle's first letter under the title's line.
  const auto texts = ui.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const testing::DrawnText& text) {
    return text.text.ends_with("se a web page, database or desktop of a machine as if it ran here");
  }));
  EXPECT_TRUE(ui.find_text("No open ports"));
  EXPECT_TRUE(ui.find_text(
      "Choose a machine and a port. Programs on this computer then find it at localhost."));
  click("Open a port");
  // Opened from the page, the form starts empty, with no machine chosen.
  EXPECT_EQ(page.form, (ports::OpenPortForm{}));
}

} // namespace
} // namespace quorvel::desktop
