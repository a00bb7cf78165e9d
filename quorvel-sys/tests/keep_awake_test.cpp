// The keep-awake hold against stand-ins for `systemd-inhibit` on PATH: what it asks the login
// manager for, that dropping the hold ends the inhibitor, and what a refusal and a missing
// inhibitor read as.

#include "quorvel/sys/keep_awake.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The state follows the command's closing parenthesis; a zombie has ended.
  const std::size_t after = line.rfind(')');
  return after != std::string::npos && after + 2 < line.size() && line[after + 2] != 'Z';
}

class KeepAwakeTest : public ::testing::Test {
protected:
  KeepAwakeTest() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directory(bin_);
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~KeepAwakeTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A stand-in inhibitor that runs `body` after noting its words and its process id.
  void install_inhibitor(const std::string& body) {
    const fs::path script = bin_ / "systemd-inhibit";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" > '" << (folder_.path() / "words").string() << "'\n"
                          << "echo $$ > '" << (folder_.path() / "pid.new").string() << "'\n"
                          << "mv '" << (folder_.path() / "pid.new").string() << "' '"
                          << (folder_.path() / "pid").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // The inhibitor's process id once it has noted it.
  pid_t inhibitor_pid() {
    for (int i = 0; i < 300 && !fs::exists(folder_.path() / "pid"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return static_cast<pid_t>(std::stol(base::testing::read_text(folder_.path() / "pid")));
  }

  base::testing::TempFolder folder_;
  const fs::path bin_ = folder_.path() / "bin";
  const std::string old_path_;
};

TEST_F(KeepAwakeTest, TheHoldAsksForSleepAndIdleAsQuorvelAndEndsTheInhibitorWhenDropped) {
  install_inhibitor("exec sleep infinity");
  base::Result<std::unique_ptr<KeepAwakeHold>> hold = begin_keep_awake();
  ASSERT_TRUE(hold) << hold.error().chain_text();
  const pid_t pid = inhibitor_pid();
  EXPECT_TRUE(is_running(pid));
  EXPECT_EQ(base::testing::read_text(folder_.path() / "words"),
            "--who=Quorvel --why=Stay reachable --what=sleep:idle --mode=block sleep infinity\n");
  hold->reset();
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = !is_running(pid);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the inhibitor outlived its hold";
}

TEST_F(KeepAwakeTest, AnInhibitorThatEndsAtOnceIsTheSystemsRefusalInItsOwnWords) {
  install_inhibitor("echo 'Failed to inhibit: Access denied' >&2; exit 1");
  base::Result<std::unique_ptr<KeepAwakeHold>> hold = begin_keep_awake();
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().chain_text(), "the system refused: Failed to inhibit: Access denied");
}

TEST_F(KeepAwakeTest, WithoutAnInhibitorKeepAwakeIsNotAvailable) {
  ::setenv("PATH", bin_.c_str(), 1);
  base::Result<std::unique_ptr<KeepAwakeHold>> hold = begin_keep_awake();
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().chain_text(), KEEP_AWAKE_UNAVAILABLE);
  EXPECT_TRUE(hold.error().is(base::ErrorKind::Unsupported));
}

} // namespace
} // namespace quorvel::sys
