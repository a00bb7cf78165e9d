// `quorvel_net run` as the service manager starts it, in a network and mount namespace of its
// own: `/run` there is a fresh folder, so the server's folders are its own, and the test looks
// at them through the process's root.

#include "quorvel/transport/testing/program.h"

#include "quorvel/sys/testing/notify_socket.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::testing::Program;

// Bounds only the wait for the server's waiting message in the first test; the other waits there
// and in the second test pass limits of their own.
constexpr auto PROGRAM_LIMIT = 30s;

// Each stage replaces the one before: `unshare` without `--fork` executes the shell in its own
// process, and the shell's `exec` does the same with the server. So the process ID that the test
// reads and signals is the server's own. Private propagation keeps the new `/run` mount out of the
// machine's mount table.
std::vector<std::string> in_namespace(std::vector<std::string> arguments) {
  // The word after the script becomes `$0` and the rest `$@`: with `{"run"}` the shell executes
  // the binary's path with the single argument `run`, and nothing needs quoting.
  std::vector<std::string> command{"/usr/bin/unshare",
                                   "--net",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t tmpfs none /run && exec \"$0\" \"$@\"",
                                   QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

using base::testing::read_text;

enum class Call { Closed, Held, Failed };

// Connects to `path` as `uid` from a child process and waits until the server closes the
// connection or `hold` has passed.
Call call_as(const fs::path& path, uid_t uid, std::chrono::seconds hold) {
  // The account is changed in a child because a process that gave up root could not take it back,
  // and the test still needs it. A socket bound to a path is found through the file system, so the
  // child reaches the server from outside its network namespace.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after `setuid` the child would no longer have the right to change it.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed structure and the byte left free at the end keep the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    // The receive timeout turns `hold` into an `EAGAIN` from `read`, which is how a connection
    // left open is told from a closed one.
    const timeval limit{static_cast<time_t>(hold.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    // End of file gives 0, the timeout 1. A byte from the server or another error, such as a
    // reset, gives 4 and counts as failed.
    const ssize_t got = ::read(fd, &byte, 1);
    ::_exit(got == 0 ? 0 : (got < 0 && errno == EAGAIN) ? 1 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Codes 2 to 4 and a child ended by a signal all land here, so a failed connection is not taken
  // for a refusal by the server.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return Call::Failed;
  }
  return WEXITSTATUS(status) == 0 ? Call::Closed : Call::Held;
}

class NetProgram : public ::testing::Test {
protected:
  // A skip here also keeps the test's body from running.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the network server needs root";
    }
    // Other accounts pass through to the pipe, as they do through /run.
    fs::permissions(folder_.path(), fs::perms(0755));
  }
  // Declared before the two paths, whose initialisers read it.
  base::testing::TempFolder folder_;
  fs::path state_ = folder_.path() / "state";
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-net";
};

TEST_F(NetProgram, ServesTheAccountsItKnowsUntilSigterm) {
  // Bound before the server starts, so that its first message finds a listener.
  sys::testing::NotifySocket manager(folder_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  Program server(
      in_namespace({"--state-dir", state_.string(), "run", "--pipe", pipe_.string(),
                    "--service-user", "4321", "--allow", "4322", "--log-file", "--service"}),
      {"NOTIFY_SOCKET=" + (folder_.path() / "notify").string()});
  EXPECT_EQ(manager.next(), std::optional<std::string>("READY=1"));
  ASSERT_TRUE(
      server.err().wait_for("waiting for the agent and the network service",
                            std::chrono::duration_cast<std::chrono::milliseconds>(PROGRAM_LIMIT)))
      << server.err().text();

  struct stat info{};
  ASSERT_EQ(::stat(pipe_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(pipe_.parent_path().c_str(), &info), 0);
  // Others may pass through the folder to the pipe but not list it.
  EXPECT_EQ(info.st_mode & 0777, 0711u);
  EXPECT_EQ(info.st_uid, 0u);
  const fs::path service_folder =
      fs::path("/proc") / std::to_string(server.pid()) / "root/run/quorvel/network";
  ASSERT_EQ(::stat(service_folder.c_str(), &info), 0) << service_folder;
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // Known accounts are held; an account that may not call is closed at once, with its number.
  EXPECT_EQ(call_as(pipe_, 4321, 1s), Call::Held);
  EXPECT_EQ(call_as(pipe_, 4322, 1s), Call::Held);
  // Ten seconds is only an upper limit, since a close ends the read at once; a held call lasts its
  // whole second.
  EXPECT_EQ(call_as(pipe_, 1000, 10s), Call::Closed);
  // Callers are numbered by connection: 4321 was the first, 4322 the second. Another `call_as`
  // above this line would shift the number.
  ASSERT_TRUE(server.err().wait_for("a caller whose account may not call was closed caller=3 "
                                    "uid=1000",
                                    10000ms))
      << server.err().text();

  // The pipe's name stays the running server's.
  Program second(in_namespace({"--state-dir", state_.string(), "run", "--pipe", pipe_.string()}));
  EXPECT_EQ(second.wait_at_most(30000ms), std::optional<int>(1));
  // The exit alone does not mean that all of the error output has been read.
  second.err().wait_for_end();
  EXPECT_NE(second.err().text().find("opening " + pipe_.string() + ": serving the pipe " +
                                     pipe_.string() + ": another program serves this pipe"),
            std::string::npos)
      << second.err().text();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_at_most(10000ms), std::optional<int>(0));
  EXPECT_EQ(manager.next(), std::optional<std::string>("STOPPING=1"));
  EXPECT_FALSE(fs::exists(pipe_));
  const std::string log = read_text(state_ / "net.log");
  EXPECT_NE(log.find("INFO quorvel_net::server: waiting for the agent and the network service"),
            std::string::npos)
      << log;
}

TEST_F(NetProgram, AnAllowEntryThatIsNoUserNumberEndsTheRun) {
  Program server(in_namespace({"--state-dir", state_.string(), "run", "--pipe", pipe_.string(),
                               "--allow", "1000", "--allow", "alice"}));
  EXPECT_EQ(server.wait_at_most(30000ms), std::optional<int>(1));
  server.err().wait_for_end();
  EXPECT_NE(server.err().text().find("ERROR quorvel_net: opening " + pipe_.string() +
                                     ": \"alice\" is not the ID of an account"),
            std::string::npos)
      << server.err().text();
  // The valid `1000` before the bad entry does not lead to a pipe being left behind.
  EXPECT_FALSE(fs::exists(pipe_));
}

} // namespace
} // namespace quorvel::net
