// The failure hook in a program that fails on purpose: what it leaves in its log, its report
// and on standard error.

#include "quorvel/mesh/report/crash.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

namespace quorvel::mesh::logs {
namespace {

namespace fs = std::filesystem;

struct Finished {
  std::string out;
  std::string err;
  int status = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Started {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Starts the failing program; what it prints goes to files, so that no pipe can fill up.
Started start_failing_program(const fs::path& state, const std::string& how) {
  Started started{.out = state.parent_path() / (state.filename().string() + ".out"),
                  .err = state.parent_path() / (state.filename().string() + ".err")};
  // In the sanitizer build the address sanitizer's own handlers would take the fatal signals.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") +
                              ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  started.pid = ::fork();
  if (started.pid == 0) {
    const int out_fd = ::open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    std::string program = QUORVEL_FAILING_PROGRAM;
    std::string folder = state.string();
    std::string mode = how;
    char* argv[] = {program.data(), folder.data(), mode.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return started;
}

Finished finished(const Started& started, int status) {
  return Finished{.out = read_file(started.out), .err = read_file(started.err), .status = status};
}

// Runs the failing program to its end.
Finished run_failing_program(const fs::path& state, const std::string& how) {
  const Started started = start_failing_program(state, how);
  int status = 0;
  ::waitpid(started.pid, &status, 0);
  return finished(started, status);
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What every failure leaves: the event and its stack in the log, and a report of it that holds
// the first line of the event but not its stack.
void expect_logged_and_recorded(const fs::path& state, const std::string& thread,
                                const std::string& message) {
  const std::vector<std::string> log = lines_of(read_file(state / "logs" / "agent.log"));
  const auto failed = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find(" ERROR quorvel_mesh::logs: the program failed: ") != std::string::npos;
  });
  ASSERT_NE(failed, log.end()) << read_file(state / "logs" / "agent.log");
  ASSERT_NE(failed + 1, log.end());
  EXPECT_TRUE(std::regex_search(*(failed + 1), std::regex("^ +0: 0x")));

  const std::optional<report::Crash> crash = report::read_crash_report(state);
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->program, "agent");
  EXPECT_EQ(crash->version, "0.5.0-beta (build 314)");
  EXPECT_EQ(crash->build, 314u);
  EXPECT_EQ(crash->os, "linux");
  EXPECT_EQ(crash->arch, "x86_64");
  EXPECT_EQ(crash->thread, thread);
  EXPECT_EQ(crash->message, message);
  EXPECT_GT(crash->at, 1'700'000'000u);
  // Own frames, and the frames of other code counted.
  EXPECT_TRUE(std::any_of(crash->stack.begin(), crash->stack.end(), [](const std::string& line) {
    return line.find("quorvel") != std::string::npos &&
           line.find("frames of other code") == std::string::npos;
  })) << crash->stack.size();
  EXPECT_TRUE(std::any_of(crash->stack.begin(), crash->stack.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex("\u2026 [0-9]+ frames of other code"));
  }));
  // The failure machinery is not the top of the stack.
  ASSERT_FALSE(crash->stack.empty());
  EXPECT_EQ(crash->stack[0].find("walk_stack"), std::string::npos) << crash->stack[0];
  EXPECT_EQ(crash->stack[0].find("log_panics"), std::string::npos) << crash->stack[0];
  // The log section: the earlier line and the event's first line, none of its stack.
  const std::vector<std::string> section = lines_of(crash->log);
  ASSERT_GE(section.size(), 2u) << crash->log;
  EXPECT_NE(section[0].find("INFO quorvel_test::failing: working on"), std::string::npos);
  EXPECT_NE(section[1].find(" the program failed: "), std::string::npos);
  EXPECT_EQ(section.size(), 2u) << crash->log;
}

class FailureHook : public ::testing::Test {
protected:
  base::testing::TempFolder folder_;
  fs::path state_ = folder_.path() / "state";
};

TEST_F(FailureHook, ABugCheckInATaskIsLoggedRecordedAndReachesTheTasksOwner) {
  const Finished run = run_failing_program(state_, "bug-check");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_NE(run.out.find("owner: internal failure in worker task: the worker's invariant broke"),
            std::string::npos)
      << run.out;
  expect_logged_and_recorded(state_, "worker-7", "the worker's invariant broke");
  const std::optional<report::Crash> crash = report::read_crash_report(state_);
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->location.starts_with("./quorvel-mesh/tests/programs/failing_program.cpp:"))
      << crash->location;
  EXPECT_NE(run.err.find("the program failed: bug check failed at ./quorvel-mesh/tests/programs/"),
            std::string::npos)
      << run.err;
}

TEST_F(FailureHook, AnExceptionEscapingATaskIsLoggedAndRecordedWithThePlaceThatStartedIt) {
  const Finished run = run_failing_program(state_, "task-exception");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_NE(run.out.find("owner: internal failure in worker task: the worker's map was empty"),
            std::string::npos);
  expect_logged_and_recorded(state_, "worker-7", "the worker's map was empty");
  EXPECT_TRUE(report::read_crash_report(state_)->location.starts_with(
      "./quorvel-mesh/tests/programs/failing_program.cpp:"));
}

TEST_F(FailureHook, AnUncaughtExceptionIsRecordedBeforeTheStandardMessage) {
  // A file where the reports folder belongs: the report cannot be kept, which the note says
  // before the standard message.
  fs::create_directories(state_);
  std::ofstream(state_ / "reports") << "in the way";
  const Finished run = run_failing_program(state_, "terminate");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
  const std::size_t note = run.err.find("note: cannot keep the problem report ");
  const std::size_t standard = run.err.find("terminate called after throwing an instance of");
  ASSERT_NE(note, std::string::npos) << run.err;
  ASSERT_NE(standard, std::string::npos) << run.err;
  EXPECT_LT(note, standard);

  const fs::path again = folder_.path() / "again";
  const Finished recorded = run_failing_program(again, "terminate");
  ASSERT_TRUE(WIFSIGNALED(recorded.status));
  expect_logged_and_recorded(again, "worker-7", "nobody catches this");
  EXPECT_EQ(report::read_crash_report(again)->location, "unknown:0:0");
}

TEST_F(FailureHook, AFaultIsRecordedFromItsSignalAndTheProgramStillDiesOfIt) {
  const Finished run = run_failing_program(state_, "segv");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  expect_logged_and_recorded(state_, "worker-7", "SIGSEGV (code 1, address 0x0)");
  const std::optional<report::Crash> crash = report::read_crash_report(state_);
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->location, "unknown:0:0");
  // The walk starts where the fault was.
  EXPECT_NE(crash->stack[0].find("write_through_null"), std::string::npos) << crash->stack[0];
}

TEST_F(FailureHook, TwoThreadsFailingAtOnceLeaveOneWholeReport) {
  const Finished run = run_failing_program(state_, "two-threads");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  const std::optional<report::Crash> crash = report::read_crash_report(state_);
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->thread == "worker-7" || crash->thread == "worker-8") << crash->thread;
  EXPECT_EQ(crash->message, "the worker's map was empty");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_ / "reports"), fs::directory_iterator()), 1);
}

TEST_F(FailureHook, AFailureWhileAReportRendersLeavesTheReportAsItWas) {
  fs::create_directories(state_ / "reports");
  const report::Crash earlier{.program = "agent", .message = "the earlier failure"};
  std::ofstream(state_ / "reports" / "crash.toml") << report::crash_report_text(earlier);
  const Finished run = run_failing_program(state_, "rendering");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_NE(run.out.find("rendered: fallback"), std::string::npos) << run.out;
  EXPECT_EQ(report::read_crash_report(state_), earlier);
  // It is still logged and handed on.
  EXPECT_NE(read_file(state_ / "logs" / "agent.log").find("the program failed: bug check failed"),
            std::string::npos);
  EXPECT_NE(run.err.find("the program failed: bug check failed"), std::string::npos) << run.err;
}

TEST_F(FailureHook, AForkedChildsFaultIsNotTakenForTheParentsOwn) {
  const Finished run = run_failing_program(state_, "forked-child");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_NE(run.out.find("child: signal 11"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(report::crash_report_path(state_)))
      << read_file(report::crash_report_path(state_));
  EXPECT_EQ(read_file(state_ / "logs" / "agent.log").find("the program failed"), std::string::npos);
}

TEST_F(FailureHook, ASignalThatStopsAThreadInsideALogLineIsLoggedAndRecordedAllTheSame) {
  using namespace std::chrono_literals;
  // The signal lands on the main thread, which spends nearly all its time inside a log line,
  // holding the file's or standard error's lock; a few runs make that all but certain.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const fs::path state = folder_.path() / fmt::format("state-{}", run);
    const Started started = start_failing_program(state, "log-forever");
    const fs::path log = state / "logs" / "agent.log";
    while (read_file(log).find("writing line 200\n") == std::string::npos) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::kill(started.pid, SIGSEGV), 0);
    int status = 0;
    // A hook that waits for a lock never ends; the limit only keeps the test from hanging too.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(started.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(started.pid, SIGKILL);
        ::waitpid(started.pid, &status, 0);
        FAIL() << "the failure hook never finished";
      }
      std::this_thread::sleep_for(1ms);
    }
    const Finished run_result = finished(started, status);
    ASSERT_TRUE(WIFSIGNALED(status)) << run_result.err;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string description = fmt::format("SIGSEGV (code 0, sent by process {})", ::getpid());
    const std::string event = " ERROR quorvel_mesh::logs: the program failed: " + description;
    for (const std::string& text : {read_file(log), run_result.err}) {
      const std::size_t at = text.find(event);
      ASSERT_NE(at, std::string::npos)
          << text.substr(text.size() - std::min<std::size_t>(text.size(), 2000));
      EXPECT_TRUE(std::regex_search(text.substr(at), std::regex("^[^\n]*\n +0: 0x[0-9a-f]{16} ")));
    }
    const std::optional<report::Crash> crash = report::read_crash_report(state);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->message, description);
  }
}

} // namespace
} // namespace quorvel::mesh::logs
