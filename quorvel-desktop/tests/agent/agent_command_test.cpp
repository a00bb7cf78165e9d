#include "quorvel/desktop/agent/agent_command.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A stand-in for the agent program: a shell script in a folder of the test's.
struct StubAgent {
  base::testing::TempFolder folder;
  fs::path path = folder.path() / "quorveld";

  explicit StubAgent(const std::string& body) {
    base::testing::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }
};

template <class T> base::Result<T> run_to_end(asio::awaitable<base::Result<T>> action) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(action), asio::use_future);
  io.run();
  return result.get();
}

TEST(RunAgentCommand, GivesTheOutputOfASuccessAndTheAgentsReasonOfAFailure) {
  struct Case {
    const char* what;
    std::string body;
    base::Result<std::string> expected;
  };
  const Case cases[] = {
      {"the words arrive whole, after --system",
       "for word in \"$@\"; do printf '[%s]' \"$word\"; done\n",
       std::string("[--system][join][a ticket with blanks]")},
      {"an error output of a success is no failure", "echo 'Error: noise' >&2\n", std::string()},
      {"bytes that are no UTF-8 read as U+FFFD", "printf 'ok\\377'\n",
       std::string("ok\xEF\xBF\xBD")},
      {"a failure gives the reason, not its output or code",
       "echo 'joined'\nprintf 'Error: the ticket was refused\\n\\nCaused by:\\n    0: it "
       "expired\\n' >&2\nexit 3\n",
       base::Error("the ticket was refused: it expired")},
      {"a failure without words", "exit 1\n", base::Error("no reason given")},
  };
  for (const Case& c : cases) {
    const StubAgent agent(c.body);
    base::Result<std::string> got =
        run_to_end(run_agent_command(agent.path, {"join", "a ticket with blanks"}));
    if (c.expected) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().chain_text();
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().chain_text(), c.expected.error().chain_text()) << c.what;
    }
  }
}

TEST(RunAgentCommand, AProgramThatIsNotThereFailsNamingIt) {
  const base::testing::TempFolder folder;
  const fs::path missing = folder.path() / "quorveld";
  base::Result<std::string> got = run_to_end(run_agent_command(missing, {"service", "status"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "running " + missing.string());
  EXPECT_TRUE(got.error().chain_text().starts_with("running " + missing.string() + ": "));
}

TEST(RunAgentCommand, ADroppedRunKillsTheProgram) {
  const StubAgent agent("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
  const fs::path pid_file = agent.folder.path() / "pid";
  asio::io_context io;
  const StartedTypedAction<std::string> started =
      start_typed_action(io.get_executor(), run_agent_command(agent.path, {"run"}), [] {});
  std::optional<int> pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pid && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
    const std::string text = fs::exists(pid_file) ? base::testing::read_text(pid_file) : "";
    if (text.ends_with('\n')) {
      pid = std::stoi(text);
    }
  }
  ASSERT_TRUE(pid) << "the program did not start in time";
  started.task.abort();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(started.slot->has_outcome());
  EXPECT_NE(::kill(*pid, 0), 0) << "the program still runs";
}

TEST(QueryAgentService, ReadsTheStatusWhateverTheExitCode) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<ServiceState> state;
    std::string failure;
  };
  const Case cases[] = {
      {"a running service", "echo 'service: running'\n", ServiceState::Running, ""},
      {"an exit code is not looked at", "echo 'service: not installed'\nexit 4\n",
       ServiceState::NotInstalled, ""},
      {"no status, with a reason", "echo 'Error: no rights' >&2\nexit 1\n", std::nullopt,
       "no rights"},
      {"no status, without a reason", "exit 0\n", std::nullopt,
       "no reason given: quorveld gave no status"},
  };
  for (const Case& c : cases) {
    const StubAgent agent(c.body);
    base::Result<ServiceState> got = run_to_end(query_agent_service(agent.path));
    if (c.state) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, *c.state) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().chain_text(), c.failure) << c.what;
    }
  }
}

TEST(ReadLocalAgent, AddsWhetherTheStateFolderIsThere) {
  const StubAgent agent("echo 'service: stopped'\n");
  const fs::path folder = agent.folder.path() / "state";
  EXPECT_EQ(*run_to_end(read_local_agent(agent.path, folder)),
            (LocalAgent{ServiceState::Installed, false}));
  fs::create_directory(folder);
  EXPECT_EQ(*run_to_end(read_local_agent(agent.path, folder)),
            (LocalAgent{ServiceState::Installed, true}));
}

} // namespace
} // namespace quorvel::desktop
