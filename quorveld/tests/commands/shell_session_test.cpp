// Shells of terminal sessions on real pseudo-terminals: TERM and the terminal's size as the
// program sees them, the last MiB of output kept, the exit code, keys beyond what the terminal
// holds, the request's checks, the limit of 64 sessions, and a stop that ends the program,
// through the agent's runner too, with and without a cgroup for its command.

#include "quorvel/agent/commands/shell_session.h"

#include "process_scan.h"

#include "quorvel/sys/command_cgroup.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentCommand;
using namespace std::chrono_literals;

std::string kept_text(const Session& session) {
  SessionOutput take = session.take_output(0, KEPT_OUTPUT_LIMIT);
  return std::string(take.bytes.begin(), take.bytes.end());
}

// Completes once the kept output holds `needle` (true) or the program has ended (false).
asio::awaitable<bool> output_shows(std::shared_ptr<Session> session, std::string needle) {
  for (;;) {
    std::uint64_t seen = session->changes().current().version;
    if (kept_text(*session).find(needle) != std::string::npos) {
      co_return true;
    }
    if (session->exit()) {
      co_return false;
    }
    (void)co_await session->changes().changed_since(seen);
  }
}

asio::awaitable<std::optional<SessionExit>> ended(std::shared_ptr<Session> session) {
  for (;;) {
    std::uint64_t seen = session->changes().current().version;
    if (std::optional<SessionExit> exit = session->exit()) {
      co_return exit;
    }
    (void)co_await session->changes().changed_since(seen);
  }
}

asio::awaitable<bool> type(std::shared_ptr<Session> session, std::string keys) {
  base::Bytes bytes(keys.begin(), keys.end());
  base::Result<void> written = co_await session->write_input(std::move(bytes));
  co_return written.has_value();
}

AgentCommand::Shell shell_of(std::vector<std::string> argv, std::optional<std::string> term = {}) {
  return AgentCommand::Shell{.cols = 80, .rows = 24, .argv = std::move(argv), .term = term};
}

// The agent's own program as a runner that can make no cgroup: started, under the name the agent
// gives its runners, in a mount namespace of its own without the cgroup v2 file system, where
// it finds nowhere to make one. None where the test may make no mount namespace.
std::optional<std::filesystem::path> runner_without_cgroups(const std::filesystem::path& folder) {
  if (std::system("unshare --mount true 2>/dev/null") != 0) {
    return std::nullopt;
  }
  const std::filesystem::path runner = folder / "quorveld";
  std::ofstream(runner) << "#!/bin/sh\n"
                        << "exec unshare --mount --propagation private sh -c "
                        << "'umount -a -l -t cgroup2 2>/dev/null; exec \"$0\" \"$@\"' " << QUORVELD
                        << " \"$@\"\n";
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  return runner;
}

// The cgroup v2 line of `pid`'s /proc/<pid>/cgroup.
std::string cgroup_of(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) {
      return line;
    }
  }
  return {};
}

class ShellSessionTest : public ::testing::Test {
protected:
  std::shared_ptr<Session> start(AgentCommand::Shell request) {
    auto session = spawn_pty_session(io_.get_executor(), base::SystemClock::instance(), request,
                                     owner_, CommandPlan{CommandPlan::Direct{}});
    EXPECT_TRUE(session) << session.error().chain_text();
    return session ? *session : nullptr;
  }
  template <class T> T run(asio::awaitable<T> task) {
    auto got = transport::testing::run(io_, std::move(task));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : T{};
  }

  asio::io_context io_;
  crypto::EndpointId owner_;
};

TEST_F(ShellSessionTest, ProgramSeesTermAndSizeAndResizes) {
  auto session = start(shell_of({"/bin/sh"}));
  ASSERT_TRUE(session);
  EXPECT_TRUE(run(type(session, "echo T=$TERM; stty size\n")));
  EXPECT_TRUE(run(output_shows(session, "T=xterm-256color")));
  EXPECT_TRUE(run(output_shows(session, "24 80")));
  session->resize_session_terminal(132, 40);
  session->resize_session_terminal(0, 40); // ignored
  EXPECT_TRUE(run(type(session, "stty size; exit 7\n")));
  EXPECT_TRUE(run(output_shows(session, "40 132")));
  EXPECT_EQ(run(ended(session)), SessionExit{7});
}

TEST_F(ShellSessionTest, KeepsTheLastMebibyte) {
  auto session = start(shell_of({"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\000' a"}));
  ASSERT_TRUE(session);
  EXPECT_EQ(run(ended(session)), SessionExit{0});
  EXPECT_EQ(session->output_window(), (OutputWindow{.start = 2097152, .end = 3145728}));
  SessionOutput take = session->take_output(0, 65536);
  EXPECT_EQ(take.position, 2097152u);
  EXPECT_EQ(take.bytes, base::Bytes(65536, 'a'));
}

TEST_F(ShellSessionTest, ASlowStreamGetsEveryByteOfTheLastOutputBeforeTheExit) {
  // The exit was once noted on a fixed timer after the program ended: the reader, waiting for
  // a slow stream to make room, was stopped, and what the terminal still held was lost.
  base::ManualClock clock;
  // As much as the session keeps, then, once the reader has kept all of it (the pauses are far
  // longer than it gathers output for), a piece that makes it wait for room, and a last burst
  // that stays in the terminal meanwhile.
  auto started = spawn_pty_session(
      io_.get_executor(), clock,
      shell_of({"/bin/sh", "-c",
                "stty -opost; head -c 1048576 /dev/zero | tr '\\000' a; sleep 0.2; printf x; "
                "sleep 0.2; seq 1 2000; exit 3"}),
      owner_, CommandPlan{CommandPlan::Direct{}});
  ASSERT_TRUE(started) << started.error().chain_text();
  std::shared_ptr<Session> session = *started;
  session->attach_session();
  std::string expected(1048576, 'a');
  expected += "x";
  for (int i = 1; i <= 2000; ++i) {
    expected += std::to_string(i) + "\n";
  }

  // The stream takes nothing until the program has ended...
  for (auto give_up = std::chrono::steady_clock::now() + 30s; clock.pending_waits() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the program did not end";
    io_.run_one_for(10ms);
  }
  // ...and then a frame for each LAST_OUTPUT_WAIT that passes.
  std::string received;
  std::uint64_t position = 0;
  for (;;) {
    clock.advance(LAST_OUTPUT_WAIT);
    io_.poll();
    const std::uint64_t seen = session->changes().current().version;
    SessionOutput out = session->take_output(position, 65536);
    ASSERT_EQ(out.position, position) << "output was dropped";
    position += out.bytes.size();
    received.append(out.bytes.begin(), out.bytes.end());
    if (out.bytes.empty()) {
      if (out.exit) {
        EXPECT_EQ(out.exit, SessionExit{3});
        break;
      }
      ASSERT_TRUE(run(session->changes().changed_since(seen)));
    }
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// Keys that fill the terminal's input while the program reads none: what does not fit waits for
// room, and ends with the program when the session stops first.
TEST_F(ShellSessionTest, KeysBeyondWhatTheTerminalHoldsWaitForRoom) {
  constexpr std::size_t TYPED = 4 * 65536;
  std::string keys;
  for (std::size_t i = 0; i < TYPED; ++i) {
    keys += static_cast<char>('a' + i % 26);
  }
  base::testing::TempFolder folder;
  const std::filesystem::path got = folder.path() / "got";
  struct Case {
    const char* name;
    // After the keys: whether the program reads them, or the session is stopped first.
    bool read;
  };
  for (const Case c : {Case{"read later", true}, Case{"stopped first", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(got);
    const std::string script =
        c.read ? "stty raw -echo; echo ready; sleep 1; timeout --foreground 20 head -c " +
                     std::to_string(TYPED) + " > '" + got.string() + "'; echo took-all"
               : "stty raw -echo; echo ready; exec sleep 600";
    auto session = start(shell_of({"/bin/sh", "-c", script}));
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(output_shows(session, "ready")));
    for (std::size_t at = 0; at < TYPED; at += 65536) {
      EXPECT_TRUE(run(type(session, keys.substr(at, 65536))));
    }
    if (c.read) {
      EXPECT_TRUE(run(output_shows(session, "took-all")));
      std::ifstream file(got);
      const std::string taken((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
      EXPECT_EQ(taken.size(), keys.size());
      EXPECT_TRUE(taken == keys);
    } else {
      session->stop_shell_session();
      EXPECT_EQ(run(ended(session)), SessionExit{});
    }
  }
}

TEST_F(ShellSessionTest, ProgramThatCannotStart) {
  auto session =
      spawn_pty_session(io_.get_executor(), base::SystemClock::instance(),
                        shell_of({"/no/such/shell"}), owner_, CommandPlan{CommandPlan::Direct{}});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().chain_text(), "starting /no/such/shell: No such file or directory");
}

TEST_F(ShellSessionTest, StoppedSessionEndsItsProgram) {
  auto session = start(shell_of({"sleep", "600"}));
  ASSERT_TRUE(session);
  session->stop_shell_session();
  EXPECT_EQ(run(ended(session)), SessionExit{});
  EXPECT_FALSE(run(type(session, "x")));
}

TEST_F(ShellSessionTest, AStoppedShellsRunnerCgroupEndsWhatLeftItsProcessGroup) {
  if (!sys::CommandCgroup::make()) {
    GTEST_SKIP() << "this machine lets the tests make no cgroup";
  }
  auto session = spawn_pty_session(
      io_.get_executor(), base::SystemClock::instance(),
      shell_of({"/bin/sh", "-c", "setsid sh -c 'echo escaped=$$; exec sleep 600' & sleep 600"}),
      owner_, CommandPlan{CommandPlan::InJob{QUORVELD}});
  ASSERT_TRUE(session) << session.error().chain_text();
  ASSERT_TRUE(run(output_shows(*session, "\n")));
  const SessionOutput shown = (*session)->take_output(0, KEPT_OUTPUT_LIMIT);
  const std::string text(shown.bytes.begin(), shown.bytes.end());
  const std::size_t at = text.find("escaped=");
  ASSERT_NE(at, std::string::npos) << text;
  (*session)->stop_shell_session();
  EXPECT_TRUE(run(ended(*session)));
  EXPECT_TRUE(testing::process_ends(std::stol(text.substr(at + 8))));
}

TEST_F(ShellSessionTest, AStoppedShellLeavesNoJobBehindWithoutACgroup) {
  // Killing the runner once skipped its clean-up: a job in a process group of its own lived on.
  base::testing::TempFolder folder;
  const std::optional<std::filesystem::path> runner = runner_without_cgroups(folder.path());
  if (!runner) {
    GTEST_SKIP() << "this machine lets the tests make no mount namespace";
  }
  auto session =
      spawn_pty_session(io_.get_executor(), base::SystemClock::instance(),
                        shell_of({"/bin/sh", "-c", "set -m; sleep 600 & echo job=$!; sleep 600"}),
                        owner_, CommandPlan{CommandPlan::InJob{*runner}});
  ASSERT_TRUE(session) << session.error().chain_text();
  ASSERT_TRUE(run(output_shows(*session, "\n")));
  const std::string text = kept_text(**session);
  const std::size_t at = text.find("job=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string job = std::to_string(std::stol(text.substr(at + 4)));
  ASSERT_EQ(testing::process_group_of(job), std::stol(job)) << "the job has a group of its own";
  ASSERT_EQ(cgroup_of(job).find(sys::COMMAND_CGROUP_PREFIX), std::string::npos)
      << "the runner made a cgroup: " << cgroup_of(job);
  (*session)->stop_shell_session();
  EXPECT_TRUE(run(ended(*session)));
  EXPECT_TRUE(testing::process_ends(std::stol(job)));
}

TEST_F(ShellSessionTest, OnePeerGetsHalfTheSessionsAndTheSixtyFifthIsRefused) {
  Sessions sessions(300s, base::SystemClock::instance());
  std::vector<std::shared_ptr<Session>> started;
  const crypto::EndpointId other(crypto::EndpointId::Array{7});
  auto open = [&](const crypto::EndpointId& owner) {
    return open_shell_session(io_.get_executor(), sessions, shell_of({"cat"}), owner,
                              CommandPlan{CommandPlan::Direct{}});
  };
  for (const crypto::EndpointId& owner : {owner_, other}) {
    for (std::size_t i = 0; i < MAX_SESSIONS / 2; ++i) {
      auto session = open(owner);
      ASSERT_TRUE(session) << session.error().chain_text();
      started.push_back(*session);
    }
    // A peer holding half of them is refused, and the other peer still gets its half.
    if (owner == owner_) {
      auto refused = open(owner_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "this device's session limit reached (32)");
    }
  }
  auto refused = open(crypto::EndpointId(crypto::EndpointId::Array{8}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session limit reached (64)");
  EXPECT_EQ(sessions.size(), MAX_SESSIONS);
  EXPECT_EQ(sessions.stop_sessions_of_peer(owner_), MAX_SESSIONS / 2);
  EXPECT_EQ(sessions.stop_sessions_of_peer(other), MAX_SESSIONS / 2);
  for (const std::shared_ptr<Session>& session : started) {
    EXPECT_TRUE(run(ended(session)));
  }
}

TEST(ShellRequest, Checks) {
  std::string long_argument(16385, 'x');
  auto sized = [](std::uint16_t cols, std::uint16_t rows) {
    return AgentCommand::Shell{.cols = cols, .rows = rows};
  };
  auto with_term = [](std::string term) {
    return AgentCommand::Shell{.cols = 80, .rows = 24, .term = std::move(term)};
  };
  struct Case {
    const char* name;
    AgentCommand::Shell request;
    std::optional<std::string_view> failure;
  };
  const Case cases[] = {
      {"cols 0 before rows", sized(0, 0), "cols must be 1..=1000"},
      {"cols 1001", sized(1001, 24), "cols must be 1..=1000"},
      {"rows 0", sized(80, 0), "rows must be 1..=1000"},
      {"largest sizes", sized(1000, 1), std::nullopt},
      {"empty argv", shell_of({}), ARGV_MUST_NAME_PROGRAM},
      {"blank program", shell_of({" \xC2\xA0"}), ARGV_MUST_NAME_PROGRAM},
      {"256 arguments", shell_of(std::vector<std::string>(256, "a")), std::nullopt},
      {"257 arguments", shell_of(std::vector<std::string>(257, "a")), "argv exceeds limits"},
      {"16384 bytes", shell_of({std::string(16384, 'x')}), std::nullopt},
      {"16385 bytes", shell_of({long_argument}), "argv exceeds limits"},
      {"term", with_term("xterm-256color"), std::nullopt},
      {"empty term", with_term(""), std::nullopt},
      {"65 characters", with_term(std::string(65, 'x')), "invalid TERM value"},
      {"space", with_term("xterm 256"), "invalid TERM value"},
      {"not ASCII", with_term("xterm-\xC3\xA9"), "invalid TERM value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = check_shell_request(c.request);
    if (c.failure) {
      EXPECT_EQ(got, std::string(*c.failure));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

} // namespace
} // namespace quorvel::agent
