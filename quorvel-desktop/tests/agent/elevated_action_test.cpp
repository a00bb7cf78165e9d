#include "quorvel/desktop/agent/elevated_action.h"

#include "quorvel/sys/process_id.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the app's copy started as root. It notes its arguments in `args` and its
// input in `input`, then does what `mode` says: `report` sends the file `report` on the reply
// pipe from its own process, `stranger` sends it from another process and ends with 0,
// `code N` ends with N without a report.
struct StubCopy {
  base::testing::TempFolder folder;
  fs::path path = folder.path() / "quorvel";
  // A short folder: a pipe's whole path must fit a socket address.
  fs::path pipes = short_folder();

  StubCopy(const std::string& mode, const std::string& report) {
    base::testing::write_text(path, R"sh(#!/bin/sh
dir="$(dirname "$0")"
echo "$*" > "$dir/args"
cat > "$dir/input"
pipe="$(cat "$dir/pipes")/quorvel-reply-$4"
mode="$(cat "$dir/mode")"
case "$mode" in
  report) exec socat -u OPEN:"$dir/report" UNIX-CONNECT:"$pipe" ;;
  stranger) socat -u OPEN:"$dir/report" UNIX-CONNECT:"$pipe"; exit 0 ;;
  code*) exit "${mode#code }" ;;
esac
)sh");
    fs::permissions(path, fs::perms::owner_all);
    base::testing::write_text(folder.path() / "mode", mode);
    base::testing::write_text(folder.path() / "pipes", pipes.string());
    base::testing::write_text(folder.path() / "report", report);
  }

  ~StubCopy() {
    std::error_code ignored;
    fs::remove_all(pipes, ignored);
  }
  static fs::path short_folder() {
    char name[] = "/tmp/qvXXXXXX";
    return ::mkdtemp(name) != nullptr ? fs::path(name) : fs::path("/tmp");
  }

  ElevationPlace place(RunsAs runs_as = RunsAs::Root) const {
    return {path, pipes, runs_as, static_cast<uid_t>(sys::current_user_id()), 200ms};
  }
  std::string read(const std::string& name) const {
    return base::testing::read_text(folder.path() / name);
  }
};

base::Result<void> run_action(AgentChange change, ElevationPlace place) {
  asio::io_context io;
  auto result = asio::co_spawn(io, run_elevated_agent_action(std::move(change), std::move(place)),
                               asio::use_future);
  io.run();
  return result.get();
}

std::string outcome_text(const base::Result<void>& outcome) {
  return outcome ? "done" : outcome.error().chain_text();
}

TEST(ElevatedAction, BelievesOnlyExactlyOkFromTheStartedCopy) {
  if (std::system("command -v socat >/dev/null") != 0) {
    GTEST_SKIP() << "socat is not installed";
  }
  struct Case {
    const char* what;
    std::string mode;
    std::string report;
    std::string expected;
  };
  const Case cases[] = {
      {"ok", "report", "ok", "done"},
      {"ok with a line end is its own text", "report", "ok\n", "ok\n"},
      {"OK is not ok", "report", "OK", "OK"},
      {"an empty report", "report", "", ""},
      {"the copy's failure", "report", "quorveld is missing", "quorveld is missing"},
      {"a refusal of pkexec", "code 126", "",
       "The system did not get your permission, so "
       "nothing changed."},
      {"a dismissed prompt", "code 127", "",
       "The system did not get your permission, so "
       "nothing changed."},
      {"any other end", "code 1", "",
       "The system did not get your permission, so nothing "
       "changed."},
      {"an end with 0 and no report", "code 0", "", "no report"},
      // Someone else's "ok" on the pipe decides nothing.
      {"a report from another process", "stranger", "ok", "no report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StubCopy copy(c.mode, c.report);
    EXPECT_EQ(outcome_text(run_action(AgentOff{}, copy.place())), c.expected);
  }
  // Bytes that are no text: "reading the report" goes before it when the copy still ran.
  StubCopy garbled("report", "ok\xFF");
  EXPECT_TRUE(outcome_text(run_action(AgentOff{}, garbled.place()))
                  .ends_with("stream did not contain valid UTF-8"));
}

TEST(ElevatedAction, PassesTheChangeOnTheCommandLineAndTheTicketOnTheInput) {
  if (std::system("command -v socat >/dev/null") != 0) {
    GTEST_SKIP() << "socat is not installed";
  }
  StubCopy copy("report", "ok");
  ASSERT_TRUE(run_action(AgentOn{"qvj-secret"}, copy.place()));
  const std::string args = copy.read("args");
  EXPECT_TRUE(args.starts_with("--agent-change on --agent-reply ")) << args;
  EXPECT_TRUE(args.ends_with(" --agent-ticket -\n")) << args;
  EXPECT_EQ(args.find("qvj-secret"), std::string::npos);
  EXPECT_EQ(copy.read("input"), "qvj-secret");
  // The reply name: 64 lowercase hexadecimal digits, a new one each time.
  const std::string name = args.substr(std::string("--agent-change on --agent-reply ").size(), 64);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  ASSERT_TRUE(run_action(AgentOn{"qvj-secret"}, copy.place()));
  EXPECT_EQ(copy.read("args").find(name), std::string::npos);
}

TEST(ElevatedAction, AsksThroughPkexecUnlessRoot) {
  // A pkexec on PATH that notes what it was asked and refuses.
  base::testing::TempFolder bin;
  base::testing::write_text(bin.path() / "pkexec",
                            "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/asked\"\nexit 126\n");
  fs::permissions(bin.path() / "pkexec", fs::perms::owner_all);
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  base::testing::ScopedEnv on_path("PATH", path.c_str());
  StubCopy copy("code 0", "");
  EXPECT_EQ(outcome_text(run_action(AgentExit{true}, copy.place(RunsAs::Person))),
            "The system did not get your permission, so nothing changed.");
  const std::string asked = base::testing::read_text(bin.path() / "asked");
  EXPECT_TRUE(asked.starts_with(copy.path.string() + " --agent-change exit-offer --agent-reply "))
      << asked;

  base::testing::ScopedEnv without("PATH", bin.path().parent_path().c_str());
  fs::remove(bin.path() / "pkexec");
  EXPECT_EQ(outcome_text(run_action(AgentExit{true}, copy.place(RunsAs::Person))),
            "The system did not get your permission, so nothing changed.");
}

} // namespace
} // namespace quorvel::desktop
