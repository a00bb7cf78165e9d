/*
 * Checks the change of a computer's agent that runs with elevated rights, by letting it drive a
 * small shell script in place of the agent program. Each case gives the script canned outputs and
 * failures as files, runs make_agent_change to its end on an io_context, and compares the reported
 * text and the exact list of commands run. The last test goes one level up to apply_agent_change,
 * which also sends that text through a reply pipe. There the sender and the reader are two
 * coroutines on the same io_context, and the pipe is bound before either starts.
 */
#include "quorvel/desktop/agent/elevated_change.h"

#include "quorvel/desktop/agent/reply_report.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/process_id.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A stand-in for the agent program that notes each command it runs (after --system) in `ran`,
// keeps what `join` read on its input in `ticket`, prints `out-<command>` and fails with
// `fail-<command>` on its error output when those files are there; <command> is the two words
// after --system joined by "-".
struct RecordingAgent {
  base::testing::TempFolder folder;
  fs::path path = folder.path() / "quorveld";

  explicit RecordingAgent(const std::map<std::string, std::string>& files) {
    base::testing::write_text(path, R"sh(#!/bin/sh
dir="$(dirname "$0")"
[ "$1" = --system ] || exit 9
shift
echo "$*" >> "$dir/ran"
[ "$1" = join ] && cat > "$dir/ticket"
key="$1-$2"
[ -f "$dir/fail-$key" ] && { cat "$dir/fail-$key" >&2; exit 1; }
[ -f "$dir/out-$key" ] && cat "$dir/out-$key"
exit 0
)sh");
    // The file is written as plain text, and without the execute bit the system would refuse to
    // start it.
    fs::permissions(path, fs::perms::owner_all);
    for (const auto& [name, text] : files) {
      base::testing::write_text(folder.path() / name, text);
    }
  }

  // Splits on the newline that echo puts after every command, so each search finds one and the
  // loop ends exactly at the end of the text. A line without its newline would break that rule. An
  // agent that was never run has no "ran" file, and the result is an empty list.
  std::vector<std::string> ran() const {
    std::vector<std::string> lines;
    std::string text = read("ran");
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string read(const std::string& name) const {
    std::error_code code;
    // The overload with an error code reports trouble by returning false instead of throwing, so a
    // file that was never written reads as "".
    if (!fs::exists(folder.path() / name, code)) {
      return "";
    }
    return base::testing::read_text(folder.path() / name);
  }
};

// io.run() returns once the context has no work left, so the future is normally ready by the time
// get() is called. An exception that leaves the coroutine comes out of get() and fails the test.
template <class T> T run_to_end(asio::awaitable<T> action) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(action), asio::use_future);
  io.run();
  return result.get();
}

using Files = std::map<std::string, std::string>;

proto::Subnet network(std::string_view text) {
  return proto::parse_network_text(text).value();
}

TEST(ElevatedChange, RunsTheAgentsCommandsInTurnAndReportsTheFirstFailure) {
  const std::string installed = "quorveld: installed (stopped)\n";
  const std::string running = "quorveld: active (running)\n";
  const std::string fresh = "quorveld: not installed\n";
  // The state line is the same as in `fresh`, so only the note tells the two apart. With `fresh`
  // the change goes on to install the service, with `alone` it must stop and ask for a ticket.
  const std::string alone =
      "quorveld: not installed\nnote: this agent is not in a network yet: `quorveld --system "
      "join <control> <key>`\n";
  using Lines = std::vector<std::string>;
  // `files` maps a file name in the script's folder to its text, `ran` holds the expected commands
  // in order without --system, and `report` is the expected text, "ok" for a success.
  struct Case {
    const char* what;
    Files files;
    AgentChange change;
    Lines ran;
    std::string report;
  };
  const Case cases[] = {
      {"on without a network stops at the status",
       {{"out-service-status", alone}},
       AgentOn{},
       {"service status"},
       "This computer is not in a network yet. It needs a machine ticket."},
      {"on with a refused ticket stops at the join",
       {{"fail-join--", "Error: the ticket was refused\n\nCaused by:\n    0: it expired\n"}},
       AgentOn{"qvj-abc"},
       {"join -"},
       "This computer could not join the network: the ticket was refused: it expired"},
      {"a join that leaves no network ends at the status",
       {{"out-service-status", alone}},
       AgentOn{"qvj-abc"},
       {"join -", "service status"},
       "This computer is not in a network yet. It needs a machine ticket."},
      {"on with a service that is not there installs it",
       {{"out-service-status", fresh}},
       AgentOn{"qvj-abc"},
       {"join -", "service status", "service install"},
       "ok"},
      {"on with a stopped service installs it again",
       {{"out-service-status", installed}},
       AgentOn{},
       {"service status", "service uninstall", "service install"},
       "ok"},
      {"on with a running service installs it again",
       {{"out-service-status", running}},
       AgentOn{},
       {"service status", "service uninstall", "service install"},
       "ok"},
      {"an uninstall that fails is reported as it is",
       {{"out-service-status", running}, {"fail-service-uninstall", "Error: busy\n"}},
       AgentOn{},
       {"service status", "service uninstall"},
       "busy"},
      {"an install that fails",
       {{"out-service-status", fresh}, {"fail-service-install", "Error: no systemd here\n"}},
       AgentOn{},
       {"service status", "service install"},
       "The service could not be started: no systemd here"},
      {"a status without a state line",
       {{"out-service-status", "nothing to say\n"}},
       AgentOn{},
       {"service status"},
       "quorveld gave no status"},
      {"off", {}, AgentOff{}, {"service uninstall"}, "ok"},
      {"off that fails",
       {{"fail-service-uninstall", "Error: not installed\n"}},
       AgentOff{},
       {"service uninstall"},
       "not installed"},
      {"offer a network",
       {},
       AgentOffer{network("192.168.1.0/24")},
       {"subnet offer 192.168.1.0/24"},
       "ok"},
      {"offer one address",
       {},
       AgentOffer{network("10.0.0.5/32")},
       {"subnet offer 10.0.0.5"},
       "ok"},
      {"withdraw an IPv6 address",
       {},
       AgentWithdraw{network("fd00::5/128")},
       {"subnet withdraw fd00::5"},
       "ok"},
      {"exit offer", {}, AgentExit{true}, {"exit offer"}, "ok"},
      {"exit withdraw that fails",
       {{"fail-exit-withdraw", "Error: this machine is not offered as an exit\n"}},
       AgentExit{false},
       {"exit withdraw"},
       "this machine is not offered as an exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new script and folder for each case, so no command or canned file carries over from the
    // case before.
    RecordingAgent agent(c.files);
    const base::Result<void> outcome = run_to_end(make_agent_change(agent.path, c.change));
    EXPECT_EQ(agent_change_report(outcome), c.report);
    // Comparing the whole list also proves that nothing ran after the command that failed.
    EXPECT_EQ(agent.ran(), c.ran);
  }
}

TEST(ElevatedChange, HandsTheTicketOnTheAgentsInputAndNeedsTheAgentProgram) {
  RecordingAgent agent(Files{{"out-service-status", "quorveld: not installed\n"}});
  ASSERT_TRUE(run_to_end(make_agent_change(agent.path, AgentOn{"qvj-abc_1"})));
  // The script copies its input with cat, which ends only at end of input, so the change has to
  // close that input for this test to finish. Equality also shows that no newline was added to the
  // ticket.
  EXPECT_EQ(agent.read("ticket"), "qvj-abc_1");
  // The "-" stands where the ticket would, so the ticket is not among the command's arguments.
  EXPECT_EQ(agent.ran().front(), "join -");

  const base::Result<void> missing = run_to_end(make_agent_change(std::nullopt, AgentOff{}));
  EXPECT_EQ(agent_change_report(missing), "quorveld is missing");
}

TEST(ElevatedChange, SendsItsReportAlsoForAFailedChangeAndNoneForABadReplyName) {
  base::testing::TempFolder pipes;
  RecordingAgent agent(Files{{"fail-service-uninstall", "Error: not installed\n"}});
  const uid_t me = static_cast<uid_t>(sys::current_user_id());
  asio::io_context io;
  // The listener is bound before the change starts, so the sender finds a socket to connect to
  // when its coroutine runs.
  base::Result<sys::PipeListener> listener = sys::PipeListener::bind(
      io.get_executor(), reply_pipe_path(pipes.path(), "abc123"), sys::PipeAccess::Owner);
  ASSERT_TRUE(listener);
  // The change runs inside this test, so the process the reader has to expect at the other end is
  // the test's own.
  auto report = asio::co_spawn(
      io, read_reply_report(*listener, {me, static_cast<pid_t>(::getpid())}), asio::use_future);
  auto sent =
      asio::co_spawn(io, apply_agent_change("abc123", AgentOff{}, agent.path, {pipes.path(), me}),
                     asio::use_future);
  io.run();
  // This result tells whether the report was sent, not whether the change worked: the uninstall
  // failed, and that failure travels as the text read below.
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(report.get().value(), "not installed");

  RecordingAgent untouched(Files{});
  // Taken as part of a path, "../abc" would lead out of the pipe folder. The empty command list
  // below shows that the name is refused before the agent is touched.
  const base::Result<void> refused =
      run_to_end(apply_agent_change("../abc", AgentOff{}, untouched.path, {pipes.path(), me}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not a reply name");
  EXPECT_TRUE(untouched.ran().empty());
}

} // namespace
} // namespace quorvel::desktop
