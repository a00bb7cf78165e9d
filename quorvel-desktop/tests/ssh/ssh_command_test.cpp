/*
 * Tests how the app talks to its command-line tool about SSH names: parsing the status text,
 * picking a reason out of error output, and running the tool under a time limit. The runs use real
 * child processes, with a shell script in a temporary folder in the tool's place. run_to_end
 * drives one run to its result on a private io_context. The two hanging tests read process ids the
 * script wrote down and follow them in /proc, to see that neither the tool nor its child outlives
 * the run.
 */
#include "quorvel/desktop/ssh/ssh_command.h"

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

// A line counts when it has two leading blanks, a name, two or more blanks and a status. "no rule"
// and "new" may have more words after them, but "allowed" must stand alone, so "allowed but slow"
// is dropped. Case matters, a carriage return at the end does not, and the last line needs no
// newline.
TEST(SshStatusParse, KeepsTheLinesOfANameTwoBlanksAndAKnownStatus) {
  const std::string output = "Machines for SSH programs:\n"
                             "  web-1  allowed\n"
                             "  db   allowed\r\n"
                             "  nas  no rule for port 22 yet\n"
                             "  cam  new since the last time\n"
                             "  printer  allowed but slow\n"
                             "  router  blocked\n"
                             " single  allowed\n"
                             "  one space allowed\n"
                             "\tab  allowed\n"
                             "  \n"
                             "  x\n"
                             "  spaced name   Allowed\n"
                             "  last  new";
  EXPECT_EQ(parse_ssh_status(output), (std::vector<SshName>{
                                          {"web-1", SshNameStatus::Allowed},
                                          {"db", SshNameStatus::Allowed},
                                          {"nas", SshNameStatus::NoRule},
                                          {"cam", SshNameStatus::New},
                                          {"last", SshNameStatus::New},
                                      }));
  EXPECT_TRUE(parse_ssh_status("").empty());
  EXPECT_TRUE(parse_ssh_status("no machines\n").empty());
}

// Lines before "Error: " are dropped, and the indented cause is added after a colon. Output
// without an "Error: " line gives the fixed text, even when the tool did print something.
TEST(SshErrorOutput, TheReasonIsTheReportAfterErrorJoinedByColons) {
  const std::pair<const char*, const char*> cases[] = {
      {"Error: reading the network\n\nCaused by:\n    the control plane does not answer\n",
       "reading the network: the control plane does not answer"},
      {"warning: old config\nError: writing ~/.ssh/config\n", "writing ~/.ssh/config"},
      {"something went wrong\n", "no reason given"},
      {"", "no reason given"},
  };
  for (const auto& [errors, reason] : cases) {
    EXPECT_EQ(reason_from_error_output(errors), reason) << errors;
  }
}

// A stand-in for the command-line tool: a shell script in a folder of the test's.
struct StubTool {
  base::testing::TempFolder folder;
  // Initialised from `folder`, so it has to stay declared after it.
  std::filesystem::path path = folder.path() / "qv";

  // The owner's execute bit is needed, since the file is started as a program through its "#!"
  // line.
  explicit StubTool(const std::string& body) {
    base::testing::write_text(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path file(const char* name) const { return folder.path() / name; }
};

base::Result<std::string> run_to_end(const std::filesystem::path& cli, const std::string& word,
                                     base::Clock::duration limit = SSH_COMMAND_LIMIT) {
  asio::io_context io;
  auto result = asio::co_spawn(io, run_ssh_command(cli, word, base::SystemClock::instance(), limit),
                               asio::use_future);
  // The coroutine makes progress only inside run(), on this same thread. Calling get() before it
  // would block for good.
  io.run();
  return result.get();
}

TEST(RunSshCommand, GivesTheOutputOrTheReasonTheToolGave) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> output;
    std::string error;
  };
  // The first script prints its two arguments, which shows that the word "status" reaches the tool
  // as "ssh status". The byte 0xFF comes back as U+FFFD, EF BF BD in UTF-8. That literal is split
  // because a "b" right after \xBD would be read as one more hex digit. When the exit status is
  // not 0, what was printed to standard output is dropped.
  const Case cases[] = {
      {"the words and the output", "echo \"$1 $2\"\n", "ssh status\n", ""},
      {"input from nowhere: a reader gets its end at once", "cat\necho read\n", "read\n", ""},
      {"bytes that are no UTF-8", "printf 'a\\377b'\n",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"a failure with its report",
       "echo partial\necho 'Error: writing the SSH names' >&2\necho '' >&2\n"
       "echo 'Caused by:' >&2\necho '    the disk is full' >&2\nexit 3\n",
       std::nullopt, "writing the SSH names: the disk is full"},
      {"a failure without a report", "echo oops >&2\nexit 1\n", std::nullopt, "no reason given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StubTool tool(c.body);
    const base::Result<std::string> ran = run_to_end(tool.path, "status");
    if (c.output) {
      ASSERT_TRUE(ran) << ran.error().chain_text();
      EXPECT_EQ(*ran, *c.output);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().chain_text(), c.error);
    }
  }
  // With no program at the path the run gives an error that names it, and does not throw or hang.
  const base::testing::TempFolder empty;
  const base::Result<std::string> missing = run_to_end(empty.path() / "qv", "on");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain_text().find("qv"), std::string::npos);
}

// Whether the process runs (a zombie waiting for its parent has ended).
bool process_runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // Without a stat file there is no such process any more.
  if (!std::getline(stat, text)) {
    return false;
  }
  // The program's name stands in brackets and may itself hold a bracket, so the last one is
  // searched. In "42 (sleep) Z 1" it is at 9, and the state letter is two places on, at 11.
  const std::size_t after_name = text.rfind(')');
  return after_name == std::string::npos || text.substr(after_name + 2, 1) != "Z";
}

// Waits for the processes to end, as long as a loaded machine may need for a SIGKILL.
bool ended_soon(int a, int b) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_runs(a) || process_runs(b)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives nullopt for a missing file and for one still empty: the shell creates the file before echo
// writes the number into it.
std::optional<int> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  int pid = 0;
  if (in >> pid) {
    return pid;
  }
  return std::nullopt;
}

// A tool that never answers, and what it started beside itself.
const std::string HANGING_TOOL = "sleep 600 &\necho $! > \"$(dirname \"$0\")/child.pid\"\n"
                                 "echo $$ > \"$(dirname \"$0\")/tool.pid\"\nwait\n";

// The script starts a long sleep, notes both process ids and then waits, so the run can end only
// through the limit. Both ids are checked because killing the shell alone would leave the sleep
// running.
TEST(RunSshCommand, AToolThatGivesNoAnswerEndsWithWhatItStartedAtTheLimit) {
  const StubTool tool(HANGING_TOOL);
  // The two seconds must also be enough for the shell to write its two files, or the check of the
  // ids below fails.
  const base::Result<std::string> ran = run_to_end(tool.path, "status", std::chrono::seconds(2));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().chain_text(), "the command line gave no answer");
  EXPECT_EQ(ran.error().kind(), base::ErrorKind::TimedOut);
  const std::optional<int> started = pid_in(tool.file("tool.pid"));
  const std::optional<int> child = pid_in(tool.file("child.pid"));
  ASSERT_TRUE(started && child) << "the tool did not start in time";
  EXPECT_TRUE(ended_soon(*started, *child)) << "the tool or its child runs on after the limit";
}

TEST(RunSshCommand, AnAbortedRunEndsTheToolWithWhatItStarted) {
  const StubTool tool(HANGING_TOOL);
  asio::io_context io;
  const StartedAction started = start_action(
      io.get_executor(), run_ssh_command(tool.path, "on", base::SystemClock::instance()), [] {});
  std::optional<int> tool_pid;
  std::optional<int> child_pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop is turned in slices of 10 ms, so the run can go ahead while the test looks for the
  // files between them.
  while ((!tool_pid || !child_pid) && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
    tool_pid = pid_in(tool.file("tool.pid"));
    child_pid = pid_in(tool.file("child.pid"));
  }
  ASSERT_TRUE(tool_pid && child_pid) << "the tool did not start in time";
  started.task.abort();
  // The aborted coroutine needs the loop to turn so that it can finish. run_for returns as soon as
  // no work is left, so the ten seconds are an upper bound.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(started.task.ended());
  EXPECT_TRUE(ended_soon(*tool_pid, *child_pid)) << "the tool or its child runs on after the abort";
}

} // namespace
} // namespace quorvel::desktop
