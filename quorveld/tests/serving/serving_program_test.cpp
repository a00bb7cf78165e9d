// `quorveld run` and `service-run` as people and systemd start them: a state folder of their
// own, a relay of this tree on loopback, and SIGTERM to stop.

#include "../agent_program_fixture.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/service/agent_service.h"
#include "quorvel/agent/serving/serve.h"
#include "quorvel/agent/serving/service_run.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/report/crash.h"

#include "quorvel/base/log_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::testing::Program;

using testing::PROGRAM_LIMIT;
using testing::read_text;

// The notification socket that systemd would listen on.
class NotifySocket {
public:
  // Binds a datagram socket at `path`, which must not exist yet, since bind fails on a name
  // already taken. Once the constructor returns, messages wait in the socket's queue, so a test
  // may start the program first and read later without missing any.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the array starts zeroed, so the path
    // always ends in a zero byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // 30 seconds and no microseconds. Without a limit, recv would block the test forever if the
    // program sent nothing.
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // Closing leaves the socket's file at its path, so a second bind to the same path would fail.
  ~NotifySocket() { ::close(fd_); }

  bool bound() const { return bound_; }
  // The next message; none when none came within the socket's time limit.
  std::optional<std::string> next() {
    char buffer[512];
    // One recv takes exactly one datagram, so two notifications never run together and a message
    // of several lines arrives whole.
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) {
      return std::nullopt;
    }
    // A datagram brings no terminating zero, so the length comes from recv.
    return std::string(buffer, static_cast<std::size_t>(got));
  }

private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

using ServingProgram = testing::AgentProgramTest;

TEST_F(ServingProgram, RunServesUntilSigtermAndLogsOnlyToItsFile) {
  Program agent_run(agent("run"), {"NOTIFY_SOCKET="});
  // The agent prints this line after the network and relay lines, so once it has come, the checks
  // below can read those from the text already gathered.
  const std::string last_line = fmt::format(
      "trusted peers: {} local, {} from the network  detached shells kept: {}s  (state: {})", 0, 0,
      300, state_.string());
  ASSERT_TRUE(agent_run.out().wait_for(last_line, PROGRAM_LIMIT)) << agent_run.out().text();
  EXPECT_NE(agent_run.out().text().find(fmt::format("network: {} (as {}), control plane {}", "home",
                                                    "nas", testing::ABSENT_CONTROL)),
            std::string::npos);
  EXPECT_NE(agent_run.out().text().find(fmt::format("relays: {}", relay_url())), std::string::npos);

  agent_run.signal(SIGTERM);
  // Exit code 0 shows that the agent handled the signal. Dying of SIGTERM (15) would be reported
  // as 128 + 15 = 143.
  EXPECT_EQ(agent_run.wait_at_most(STOP_LIMIT + 1s), std::optional<int>(0));
  // Reads standard error to its end first, so that the comparison with an empty text covers
  // everything the agent wrote there.
  agent_run.err().wait_for_end();
  // Standard error is no terminal: the log is in the file alone.
  EXPECT_EQ(agent_run.err().text(), "");
  const std::string log = read_text(state_ / "logs" / "agent.log");
  EXPECT_NE(log.find(" INFO quorveld: serving id="), std::string::npos) << log;
  // The agent logs this when its wait for a relay runs out; here the relay on loopback answers in
  // time.
  EXPECT_EQ(
      log.find(
          "no relay reachable yet; serving on direct addresses and retrying in the background"),
      std::string::npos)
      << log;
}

TEST_F(ServingProgram, AFatalSignalLeavesAProblemReportOfTheAgent) {
  // In the sanitizer build the address sanitizer's own handler would take the signal.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept, and handle_segv=0 comes last because the
  // sanitizer lets a later option win. An unset variable gives a null pointer, from which no
  // std::string may be built.
  Program agent_run(
      agent("run"),
      {"NOTIFY_SOCKET=",
       "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":handle_segv=0"});
  // The signal waits until the agent serves, because the report is expected to carry the log
  // record of serving.
  ASSERT_TRUE(agent_run.out().wait_for("detached shells kept:", PROGRAM_LIMIT))
      << agent_run.out().text();
  agent_run.signal(SIGSEGV);
  // The default action runs after the report: the agent still dies of the signal.
  EXPECT_EQ(agent_run.wait_at_most(PROGRAM_LIMIT), std::optional<int>(128 + SIGSEGV));
  const std::optional<mesh::report::Crash> crash = mesh::report::read_crash_report(state_);
  ASSERT_TRUE(crash) << read_text(state_ / "logs" / "agent.log");
  EXPECT_EQ(crash->program, "agent");
  EXPECT_EQ(crash->version, AGENT_VERSION);
  // Code 0 marks a signal sent with kill rather than a real memory fault, and the sender is this
  // test process, hence getpid().
  EXPECT_EQ(crash->message, fmt::format("SIGSEGV (code 0, sent by process {})", ::getpid()));
  EXPECT_NE(crash->log.find(" INFO quorveld: serving id="), std::string::npos) << crash->log;
  EXPECT_NE(read_text(state_ / "logs" / "agent.log").find("the program failed: SIGSEGV"),
            std::string::npos);
}

// Outside a network no relay of its own answers: each run waits out the relay wait, so both
// machines run at once.
TEST(ServingProgramAlone, RunsOnTrustedPeersAloneWarnsAndRotatesItsLog) {
  // One case: the text of its trusted_peers file, the number of peers the agent should count in
  // it, and the whole of standard error expected.
  struct Machine {
    std::string name;
    std::string trusted_peers;
    std::size_t local_peers;
    std::string warning;
  };
  const std::string peer = mesh::DeviceKey::generate().value().id().to_string();
  // Lines starting with # do not count as peers: the first file holds a comment and an id and
  // gives 1, the second holds only a comment and gives 0, which brings the warning.
  const Machine machines[] = {
      {"one trusted peer", "# the admin's laptop\n" + peer + "\n", 1, ""},
      {"nobody trusted", "# nobody yet\n", 0,
       "warning: not in a network and no trusted peers; every caller will be rejected\n         "
       "join one with `quorveld join <control> <key>`\n"},
  };
  // Declared before `runs`, so it is destroyed after the programs that use the folders in it.
  base::testing::TempFolder folder;
  std::vector<fs::path> states;
  std::vector<std::unique_ptr<Program>> runs;
  // Leaves room for 100 bytes, less than the agent's start-up records need, so the log has to
  // rotate during this run.
  const std::string padding(base::log::LOG_FILE_ROTATE_BYTES - 100, '.');
  for (const Machine& machine : machines) {
    const fs::path state = folder.path() / std::to_string(states.size());
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(state / "trusted_peers") << machine.trusted_peers;
    // An earlier run's log, a few records short of its limit.
    const fs::path log = agent_log_file(state);
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::binary) << padding;
    runs.push_back(std::make_unique<Program>(
        std::vector<std::string>{QUORVELD, "--state-dir", state.string(), "run"},
        std::vector<std::string>{"NOTIFY_SOCKET="}));
    states.push_back(state);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(machines[i].name);
    Program& run = *runs[i];
    const std::string last_line = fmt::format(
        "trusted peers: {} local, {} from the network  detached shells kept: {}s  (state: {})",
        machines[i].local_peers, 0, 300, states[i].string());
    ASSERT_TRUE(run.out().wait_for(last_line, PROGRAM_LIMIT)) << run.out().text();
    // The agent creates this key itself, so it can be loaded only after the wait above.
    const std::string id = mesh::load_device_key(states[i]).value().id().to_string();
    // Compares the whole output: an extra line, such as the relays line of an agent in a network,
    // would fail.
    EXPECT_EQ(run.out().text(),
              fmt::format("{}\n{}\n{}\n",
                          fmt::format("quorveld {} serving as {}", AGENT_VERSION, id),
                          "network: none", last_line));

    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_at_most(STOP_LIMIT + 1s), std::optional<int>(0));
    run.err().wait_for_end();
    EXPECT_EQ(run.err().text(), machines[i].warning);
    // The earlier run's log went aside whole; this run's is in a file of its own.
    const fs::path log = agent_log_file(states[i]);
    const std::string old = read_text(base::log::RotatingLogFile::old_path(log));
    EXPECT_TRUE(old.starts_with(padding));
    // Records that still fitted may follow the padding, but at most 100 bytes of them.
    EXPECT_LE(old.size(), base::log::LOG_FILE_ROTATE_BYTES);
    const std::string written = read_text(log);
    EXPECT_NE(
        written.find(
            "no relay reachable yet; serving on direct addresses and retrying in the background"),
        std::string::npos)
        << written;
    EXPECT_NE(written.find(" INFO quorveld: serving id=" + id), std::string::npos) << written;
  }
}

TEST_F(ServingProgram, ServiceRunTellsTheServiceManagerHowItGoes) {
  // Bound before the program starts, so that its first message has somewhere to go.
  NotifySocket manager(folder_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  Program service(agent("service-run"), {"NOTIFY_SOCKET=" + (folder_.path() / "notify").string()});
  EXPECT_EQ(manager.next(), std::optional<std::string>("STATUS=Starting"));
  // Readiness and the new status share one datagram, so a single call to next() must return both.
  EXPECT_EQ(manager.next(), std::optional<std::string>("READY=1\nSTATUS=Running"));
  ASSERT_TRUE(service.out().wait_for("network: ", PROGRAM_LIMIT));

  service.signal(SIGTERM);
  // The message stays queued even if the service has already exited, so reading it before the wait
  // below is no race.
  EXPECT_EQ(manager.next(), std::optional<std::string>("STOPPING=1\nSTATUS=Stopped"));
  EXPECT_EQ(service.wait_at_most(STOP_LIMIT + 1s), std::optional<int>(0));
  EXPECT_NE(read_text(state_ / "logs" / "agent.log").find("serving id="), std::string::npos);
}

TEST_F(ServingProgram, ServiceRunRefusesAStateFolderOthersMayReach) {
  // 0755 lets group and others list and enter the folder, which is enough for a refusal.
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  NotifySocket manager(folder_.path() / "notify");
  Program service(agent("service-run"), {"NOTIFY_SOCKET=" + (folder_.path() / "notify").string()});
  EXPECT_EQ(manager.next(), std::optional<std::string>("STATUS=Starting"));
  // Directly follows the starting status: the service never reports READY=1 for a refused folder.
  EXPECT_EQ(manager.next(), std::optional<std::string>("STATUS=Folder refused"));
  EXPECT_EQ(service.wait_at_most(PROGRAM_LIMIT), std::optional<int>(1));
  service.err().wait_for_end();
  EXPECT_TRUE(service.err().text().starts_with("Error: ")) << service.err().text();
  // The refusal comes before the log is opened, so nothing is written into a folder that others
  // can reach.
  EXPECT_FALSE(fs::exists(state_ / "logs"));
}

} // namespace
} // namespace quorvel::agent
