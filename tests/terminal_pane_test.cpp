// The app's terminal panes on a real `quorveld run`: each pane's shell session runs over the
// mesh to the machine's agent, which starts a shell on a pseudo-terminal of its own. Typing
// comes back on the screen, the shell reads the app's answers to its queries and the pane's
// size, its exit code shows, a broken connection is re-attached with the output the agent kept
// (what it no longer had is counted in a notice), and closing the pane ends the shell on the
// machine.

#include "running_agent_fixture.h"

#include "quorvel/agent/dispatch/terminal_streams.h"

#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/term/shell_agent.h"
#include "quorvel/desktop/term/shell_session.h"
#include "quorvel/desktop/term/terminal_shared.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/base/clock.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using desktop::ShellStatus;
namespace shell_status = desktop::shell_status;

constexpr std::uint8_t SHELL = 0x02;
// How long a wait for the shell may take on a loaded machine before the test gives up.
constexpr std::chrono::seconds WAIT_LIMIT = 60s;

// A stream of the app's agent that the test reaches too.
class SharedShellStream final : public desktop::ShellStream {
public:
  explicit SharedShellStream(std::shared_ptr<desktop::ShellStream> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    co_return co_await inner_->read_some(into);
  }
  asio::awaitable<base::Result<void>> send(proto::ShellInput input) override {
    co_return co_await inner_->send(std::move(input));
  }
  void close_done() override { inner_->close_done(); }
  asio::awaitable<void> stop_shell(base::Clock& clock) override {
    co_await inner_->stop_shell(clock);
  }

private:
  std::shared_ptr<desktop::ShellStream> inner_;
};

// The app's agent of the machine, whose newest stream's connection the test can close under
// the session, as a network that dropped it would end it.
class BreakableShellAgent final : public desktop::ShellAgent {
public:
  explicit BreakableShellAgent(std::shared_ptr<desktop::ShellAgent> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<base::Result<desktop::StartedShellStream>>
  start(mesh::ShellOptions options) override {
    auto started = co_await inner_->start(std::move(options));
    if (started) {
      started->stream = keep(std::move(started->stream));
    }
    co_return started;
  }

  asio::awaitable<desktop::ShellAttachOutcome> attach(proto::ShellSessionId session_id,
                                                      std::uint64_t offset, std::uint16_t cols,
                                                      std::uint16_t rows) override {
    auto outcome = co_await inner_->attach(session_id, offset, cols, rows);
    if (auto* attached = std::get_if<desktop::ShellAttachOutcome::Attached>(&outcome.value)) {
      attached->stream = keep(std::move(attached->stream));
    }
    co_return outcome;
  }

  // Closes the connection of the stream the session uses now; false when there is none.
  bool break_connection() {
    auto newest = newest_.lock();
    if (!newest) {
      return false;
    }
    newest->close_done();
    return true;
  }

private:
  std::unique_ptr<desktop::ShellStream> keep(std::unique_ptr<desktop::ShellStream> stream) {
    std::shared_ptr<desktop::ShellStream> shared = std::move(stream);
    newest_ = shared;
    return std::make_unique<SharedShellStream>(std::move(shared));
  }

  std::shared_ptr<desktop::ShellAgent> inner_;
  std::weak_ptr<desktop::ShellStream> newest_;
};

std::string status_text(const ShellStatus& status) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, shell_status::Starting>) {
          return "Starting";
        } else if constexpr (std::is_same_v<T, shell_status::Running>) {
          return "Running";
        } else if constexpr (std::is_same_v<T, shell_status::Reconnecting>) {
          return fmt::format("Reconnecting {}", value.attempt);
        } else if constexpr (std::is_same_v<T, shell_status::Ended>) {
          return fmt::format("Ended {}", value.exit_code ? std::to_string(*value.exit_code) : "-");
        } else if constexpr (std::is_same_v<T, shell_status::Failed>) {
          return "Failed: " + value.message;
        } else {
          return "Gone: " + value.message;
        }
      },
      status);
}

// The start of the agent's line for a shell whose connection broke.
std::string_view detached_line() {
  return agent::SHELL_DETACHED.substr(0, agent::SHELL_DETACHED.find(';'));
}

// Whether the process `pid` is gone from this computer (a zombie is not).
bool process_gone(const std::string& pid) {
  return !fs::exists(fs::path("/proc") / pid);
}

class TerminalPaneTest : public RunningAgentTest {
protected:
  void TearDown() override {
    // The panes go first: each session stops its shell before the nodes close.
    page_.tabs.clear();
    EXPECT_TRUE(eventually([this] {
      return std::ranges::all_of(terminals_, [](const auto& held) { return held.expired(); });
    }));
    RunningAgentTest::TearDown();
  }

  // A network with the machine "nas" serving and the device "phone" that a rule lets open
  // shells on it, found and let in; false when a step failed (the test has failed then).
  bool shell_machine(const std::string& network) {
    TestDevice* admin = network_with_admin_laptop(network);
    machine_ = admin == nullptr ? nullptr : serving_machine(network, "nas");
    const std::optional<std::string> ticket =
        machine_ == nullptr ? std::nullopt : command({"key", "create", network});
    phone_ = ticket ? joined(*ticket, "phone") : nullptr;
    if (phone_ == nullptr) {
      return false;
    }
    add_rule(*admin, "phone", "nas", SHELL);
    if (!allows(*machine_, *phone_, SHELL)) {
      ADD_FAILURE() << "the machine never allowed the phone: " << machine_->agent->log();
      return false;
    }
    if (!finds(*phone_, *machine_)) {
      return false;
    }
    auto info = ask_agent_when_allowed(*phone_, *machine_,
                                       proto::AgentCommand{proto::AgentCommand::Info{}});
    EXPECT_TRUE(info) << info.error().chain_text();
    return info.has_value();
  }

  enum class Connection : std::uint8_t { AsTheAppHasIt, BreakableByTheTest };

  // Opens a tab on the machine as the page does; its session runs over the phone's node and
  // key, on this test's loop: the App's way, or through an agent whose connections the test
  // can close.
  void open_pane(Connection connection = Connection::AsTheAppHasIt) {
    const desktop::RepaintRequest repaint = [this] {
      ++repaints_;
    };
    if (connection == Connection::AsTheAppHasIt) {
      page_.start_shell = desktop::mesh_pane_shells(
          io_.get_executor(), std::make_shared<desktop::NodeSlot>(phone_->node), phone_->key,
          repaint, base::SystemClock::instance());
    } else {
      page_.start_shell = [this, repaint](const crypto::EndpointId& machine,
                                          const std::optional<std::string>& account,
                                          std::shared_ptr<desktop::TerminalShared> terminal,
                                          std::shared_ptr<desktop::ShellInputQueue> input) {
        breakable_ = std::make_shared<BreakableShellAgent>(
            desktop::mesh_shell_agent(phone_->node, *phone_->key, machine));
        desktop::spawn_shell_session(
            io_.get_executor(),
            {account, breakable_, std::move(terminal), std::move(input), repaint},
            base::SystemClock::instance());
      };
    }
    desktop::open_terminal_tab(page_, "nas", machine_->id, std::nullopt);
    terminals_.push_back(pane().terminal.handle().shared);
  }

  // Whether the pane's session has ended, for a terminal that only the test and the session
  // may still hold: it lets go of the terminal then.
  static bool session_let_go(const std::shared_ptr<desktop::TerminalShared>& held) {
    return held.use_count() == 1;
  }

  desktop::TerminalPane& pane() { return page_.tabs.at(0).panes.at(0); }
  desktop::TerminalShared& terminal() { return *pane().terminal.handle().shared; }
  ShellStatus status() { return terminal().status(); }
  void type(std::string bytes) { desktop::send_to_shell(pane(), std::move(bytes)); }

  // Every line the terminal holds, the scrollback's first, one per line: a row that wraps
  // goes on in the next one.
  static std::string lines_of(desktop::TerminalShared& shared) {
    return shared.with_screen([](const desktop::TerminalScreen& screen) {
      std::string text;
      const auto stored = static_cast<std::int32_t>(screen.scrollback_lines());
      for (std::int32_t row = -stored; row < screen.rows(); ++row) {
        const desktop::TerminalRow* stored_row = screen.line(row);
        if (stored_row != nullptr && stored_row->wrapped) {
          // A wrapped row is full: its trailing blanks are text.
          std::string part = screen.row_text(row);
          part.resize(screen.cols(), ' ');
          text += part;
        } else {
          text += screen.row_text(row);
          text += '\n';
        }
      }
      return text;
    });
  }
  std::string lines() { return lines_of(terminal()); }
  bool shows_line(const std::string& line) {
    return lines().find("\n" + line + "\n") != std::string::npos ||
           lines().starts_with(line + "\n");
  }
  // The first capture of the first line that matches `pattern` whole.
  std::optional<std::string> line_matching(const std::string& pattern) {
    const std::regex whole(pattern);
    std::istringstream in(lines());
    for (std::string line; std::getline(in, line);) {
      std::smatch found;
      if (std::regex_match(line, found, whole)) {
        return found[1].str();
      }
    }
    return std::nullopt;
  }
  // The status and the screen, for a failure's message.
  std::string shown() { return status_text(status()) + "\n" + lines(); }

  // Types `command` behind a wait for the file "go" in the machine's home folder, closes the
  // connection once the shell has the line, and lets the command run to its end while the loop
  // stands still, so that the session cannot re-attach meanwhile: what it prints goes to no
  // connection, and the agent keeps it. False when a step failed (the test has failed then).
  bool run_out_of_reach(const std::string& command) {
    type(fmt::format("cd '{}'\r", machine_->home.string()));
    type("while [ ! -e go ]; do sleep 0.05; done; " + command + "; touch printed\r");
    if (!eventually([this] { return lines().find("touch printed") != std::string::npos; })) {
      ADD_FAILURE() << "the shell never showed the line: " << shown();
      return false;
    }
    bool broke = false;
    run([&]() -> asio::awaitable<void> {
      broke = breakable_->break_connection();
      co_return;
    }());
    if (!broke ||
        !eventually([this] { return status() == ShellStatus{shell_status::Reconnecting{1}}; })) {
      ADD_FAILURE() << "the session did not lose its connection: " << shown();
      return false;
    }
    std::ofstream(machine_->home / "go").put('\n');
    const auto give_up = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!fs::exists(machine_->home / "printed") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    if (!fs::exists(machine_->home / "printed")) {
      ADD_FAILURE() << "the command did not end: " << machine_->agent->log();
      return false;
    }
    if (!machine_->agent->logged(detached_line())) {
      ADD_FAILURE() << "the agent kept the shell attached: " << machine_->agent->log();
      return false;
    }
    return true;
  }

  // Runs the loop in short steps until `holds` does; false when WAIT_LIMIT passed first.
  bool eventually(const std::function<bool()>& holds) {
    const auto give_up = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      run(pause(10ms));
    }
    return true;
  }

  Machine* machine_ = nullptr;
  Member* phone_ = nullptr;
  desktop::TerminalsPage page_;
  std::shared_ptr<BreakableShellAgent> breakable_;
  // Each pane's terminal, which its session holds until it ends.
  std::vector<std::weak_ptr<desktop::TerminalShared>> terminals_;
  int repaints_ = 0;
};

TEST_F(TerminalPaneTest, TheShellEchoesReadsTheAnswerToItsQueryFollowsTheSizeAndEndsWithItsCode) {
  ASSERT_TRUE(shell_machine("terminal-shell"));
  open_pane();
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  EXPECT_GT(repaints_, 0);

  // The shell computes what it prints, so the typed line itself never matches.
  type("echo typed-$((20+3))\r");
  ASSERT_TRUE(eventually([this] { return shows_line("typed-23"); })) << shown();

  // The shell asks where the cursor is and prints the answer it read without its ESC; nothing
  // prints between the question and the answer, so the answer names the row it shows on.
  type("s=$(stty -g); stty -echo -icanon min 1 time 0; printf '\\033[6n'; "
       "a=$(dd bs=64 count=1 2>/dev/null); stty \"$s\"; echo \"pos=${a#?}\"\r");
  ASSERT_TRUE(eventually([this] { return line_matching(R"(pos=(\[.*R))").has_value(); }))
      << shown();
  const auto answered_row = [this]() -> std::optional<std::size_t> {
    return terminal().with_screen([](const desktop::TerminalScreen& screen) {
      const auto rows = screen.visible_rows_text(0, screen.cols());
      for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].text.starts_with("pos=[")) {
          return std::optional<std::size_t>(row);
        }
      }
      return std::optional<std::size_t>();
    });
  }();
  ASSERT_TRUE(answered_row) << shown();
  EXPECT_EQ(line_matching(R"(pos=(\[.*R))"), fmt::format("[{};1R", *answered_row + 1)) << shown();

  // Output came: the size applies once it has been asked for long enough.
  const auto asked = std::chrono::steady_clock::now();
  desktop::TerminalHandle& handle = pane().terminal.handle();
  EXPECT_TRUE(desktop::resize_pane_terminal(handle, 100, 30, asked));
  EXPECT_FALSE(
      desktop::resize_pane_terminal(handle, 100, 30, asked + desktop::TERMINAL_SIZE_SETTLES));
  type("stty size\r");
  ASSERT_TRUE(eventually([this] { return shows_line("30 100"); })) << shown();

  type("exit 3\r");
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Ended{3}}; }))
      << shown();
  // The session is over: what the pane sends now goes nowhere.
  EXPECT_TRUE(eventually([this] { return session_let_go(pane().terminal.handle().shared); }));
  EXPECT_FALSE(pane().terminal.handle().input->send(desktop::shell_input::Bytes{"echo late\r"}));
}

TEST_F(TerminalPaneTest, AConnectionClosedUnderTheSessionIsReattachedWithNoOutputLost) {
  ASSERT_TRUE(shell_machine("terminal-break"));
  open_pane(Connection::BreakableByTheTest);
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  type("echo before-$((2+3))\r");
  ASSERT_TRUE(eventually([this] { return shows_line("before-5"); })) << shown();

  ASSERT_TRUE(run_out_of_reach("seq -f 'n-%g' 1 400"));

  // Typing while out of reach is lost; the size the pane has now reaches the shell.
  type("echo away-$((3+4))\r");
  const auto asked = std::chrono::steady_clock::now();
  desktop::TerminalHandle& handle = pane().terminal.handle();
  (void)desktop::resize_pane_terminal(handle, 90, 20, asked);
  EXPECT_FALSE(
      desktop::resize_pane_terminal(handle, 90, 20, asked + desktop::TERMINAL_SIZE_SETTLES));

  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  EXPECT_TRUE(machine_->agent->logged(agent::SHELL_REATTACHED)) << machine_->agent->log();
  type("stty size; echo back-$((4+5))\r");
  ASSERT_TRUE(eventually([this] { return shows_line("back-9"); })) << shown();

  const std::string seen = lines();
  EXPECT_NE(seen.find("\nbefore-5\n"), std::string::npos) << seen;
  std::string replayed;
  for (int line = 1; line <= 400; ++line) {
    replayed += fmt::format("\nn-{}", line);
  }
  EXPECT_NE(seen.find(replayed + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("lost while reconnecting"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\naway-7\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\n20 90\n"), std::string::npos) << seen;
}

TEST_F(TerminalPaneTest, OutputPastWhatTheAgentKeepsIsCountedInANoticeBeforeTheRest) {
  ASSERT_TRUE(shell_machine("terminal-lost"));
  open_pane(Connection::BreakableByTheTest);
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  // Far more than the agent keeps, each count over the one before on one row, so that the
  // notice stays on the screen.
  ASSERT_TRUE(run_out_of_reach(
      "awk 'BEGIN { for (i = 1; i <= 20000; i++) printf \"\\r%079d\", i }'; echo"));
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  const std::string last_count = fmt::format("{:079}", 20000);
  ASSERT_TRUE(eventually([&] { return shows_line(last_count); })) << shown();

  const std::regex lost_in_log(R"(shell reattached .*lost_bytes=([0-9]+))");
  std::smatch found;
  const std::string log = machine_->agent->log();
  ASSERT_TRUE(std::regex_search(log, found, lost_in_log)) << log;
  ASSERT_NE(found[1].str(), "0");
  EXPECT_NE(lines().find(fmt::format("\n[quorvel] {} bytes of output lost while reconnecting\n{}\n",
                                     found[1].str(), last_count)),
            std::string::npos)
      << shown();
}

TEST_F(TerminalPaneTest, ClosingThePaneEndsTheShellOnTheMachine) {
  ASSERT_TRUE(shell_machine("terminal-close"));
  open_pane();
  ASSERT_TRUE(eventually([this] { return status() == ShellStatus{shell_status::Running{}}; }))
      << shown();
  type("echo shell-$$\r");
  std::optional<std::string> pid;
  ASSERT_TRUE(eventually([&] {
    pid = line_matching(R"(shell-([0-9]+))");
    return pid.has_value();
  })) << shown();
  ASSERT_FALSE(process_gone(*pid));

  const std::shared_ptr<desktop::TerminalShared> shared = pane().terminal.handle().shared;
  desktop::close_pane(page_, pane().id);
  EXPECT_TRUE(page_.tabs.empty());
  ASSERT_TRUE(eventually([&] { return session_let_go(shared); })) << lines_of(*shared);
  EXPECT_EQ(shared->status(), ShellStatus{shell_status::Running{}});
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); })) << "the shell " << *pid << " runs on";
}

} // namespace
} // namespace quorvel::control::e2e
