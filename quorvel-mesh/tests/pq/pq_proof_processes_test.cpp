// Two processes, each a device with its own state folder and rules, prove their post-quantum
// keys to each other over loopback.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;

// Only fails a hung test.
constexpr auto HUNG_PEER_LIMIT = std::chrono::seconds(60);

// A running peer program and what it printed.
class Peer {
public:
  // Starts the program with its standard output going into a pipe that this object reads. If the
  // pipe cannot be made, both members stay at -1 and the destructor has nothing to do.
  explicit Peer(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      std::string program = QUORVEL_PQ_PROOF_PEER;
      argv.push_back(program.data());
      // execv wants pointers to writable characters. The copies are complete before any pointer is
      // taken, so no later growth of the vector moves the strings.
      std::vector<std::string> copies = args;
      for (std::string& arg : copies) {
        argv.push_back(arg.data());
      }
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has given up its writing end, so read reports the end of the output once the
    // child's end is closed too.
    out_ = out[0];
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    // Positive only while the child has not been waited for; rest sets it back to -1.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  // The next line it printed, without the line break; empty once it closed its output.
  std::string next_line() {
    const auto give_up = std::chrono::steady_clock::now() + HUNG_PEER_LIMIT;
    // A read can bring more than one line, so a line already in the buffer is returned without
    // touching the pipe.
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{out_, POLLIN, 0};
      // The wait is cut into steps of 100 ms, so that the time limit is looked at even when the
      // peer prints nothing.
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      char chunk[512];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) {
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    // With "port 5" and a line break followed by "ex" in the buffer, end is 6: the line is "port
    // 5", seven characters are erased and "ex" stays for the next call. Without a line break,
    // whatever is left is returned and the buffer emptied.
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
    return line;
  }

  // Every further line until it ends, then its exit status.
  std::vector<std::string> rest(int& status) {
    std::vector<std::string> lines;
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
      lines.push_back(line);
    }
    // Stays -1 if there is no process to wait for, which the callers' check for 0 then reports.
    status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      // The process is gone and its number may be given to another, so the destructor must not
      // kill it.
      pid_ = -1;
    }
    return lines;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct FolderDevice {
  fs::path state;
  DeviceKey key;
  std::string digest;
};

// The key is made in the state folder before any program starts on that folder, because its id and
// digest are arguments for the program on the other side.
FolderDevice device_in(const fs::path& state) {
  auto key = load_or_create_device_key(state);
  EXPECT_TRUE(key) << key.error().chain_text();
  return {state, *key, base::to_hex(pq_key_digest(derive_device_pq_key(*key)->public_key()))};
}

// The listener's and the dialler's lines after the port, each with its exit status.
struct PairLines {
  std::vector<std::string> listener;
  std::vector<std::string> dialler;
};

PairLines run_pair(const FolderDevice& listener, const FolderDevice& dialler,
                   const std::string& dialler_digest) {
  // The dialler's digest is a parameter, so that a test can make the listener expect another key.
  // The dialler is always told the listener's real one.
  Peer listening({"listen", listener.state.string(), dialler.key.id().to_string(), dialler_digest});
  // The listener prints its port first, and the dialler cannot be started without it.
  const std::string port_line = listening.next_line();
  EXPECT_TRUE(port_line.starts_with("port ")) << port_line;
  // The expectation above does not end the function. Returning here lets the destructor stop the
  // listener.
  if (!port_line.starts_with("port ")) {
    return {};
  }
  // Position 5 is just after "port ", so "port 4433" gives "4433".
  Peer dialling({"dial", dialler.state.string(), listener.key.id().to_string(), listener.digest,
                 port_line.substr(5)});
  PairLines outcome;
  int status = 0;
  outcome.dialler = dialling.rest(status);
  // A raw wait status of 0 means a normal exit with code 0. This is expected even when the
  // exchange was refused, as a refusal shows in the printed lines.
  EXPECT_EQ(status, 0);
  outcome.listener = listening.rest(status);
  EXPECT_EQ(status, 0);
  return outcome;
}

TEST(PqProofProcesses, TwoDevicesProveTheirKeysToEachOther) {
  base::testing::TempFolder temp;
  const FolderDevice listener = device_in(temp.path() / "listener");
  const FolderDevice dialler = device_in(temp.path() / "dialler");
  const PairLines outcome = run_pair(listener, dialler, dialler.digest);
  const std::vector<std::string> want = {"exchange proved", "closed 0 done"};
  EXPECT_EQ(outcome.listener, want);
  EXPECT_EQ(outcome.dialler, want);
}

TEST(PqProofProcesses, AProofOfAnotherKeyThanTheRulesRecordClosesTheConnection) {
  base::testing::TempFolder temp;
  const FolderDevice listener = device_in(temp.path() / "listener");
  const FolderDevice dialler = device_in(temp.path() / "dialler");
  const FolderDevice other = device_in(temp.path() / "other");
  // The listener gets the digest of a third device, so the dialler's proof is correct but of a key
  // the listener does not expect.
  const PairLines outcome = run_pair(listener, dialler, other.digest);
  const std::string closed = "closed 4033 no post-quantum proof";
  const std::vector<std::string> listener_want = {
      "exchange failed: the other device proved another post-quantum key than its rules record",
      closed};
  EXPECT_EQ(outcome.listener, listener_want);
  // The dialler may or may not have checked the listener's proof before the close came.
  ASSERT_EQ(outcome.dialler.size(), 2u);
  EXPECT_TRUE(outcome.dialler[0] == "exchange proved" ||
              outcome.dialler[0] == "exchange connection closed")
      << outcome.dialler[0];
  // However far the dialler got, it ends with the code and reason the listener closed with.
  EXPECT_EQ(outcome.dialler[1], closed);
}

} // namespace
} // namespace quorvel::mesh
