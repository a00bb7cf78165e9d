// Exec requests with real processes: exit codes and captured output, the output limit, the
// request's checks, a time limit that stops the whole process group, a lost permission, and a
// start that the agent's own runner reports as failed.

#include "quorvel/agent/commands/exec_request.h"

#include "process_scan.h"

#include "quorvel/agent/commands/command_plan.h"

#include "quorvel/sys/command_cgroup.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentCommand;
using proto::AgentErrorCode;
using proto::AgentReply;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class ExecRequestTest : public ::testing::Test {
protected:
  AgentReply exec(AgentCommand::Exec request, std::optional<std::string> account = {}) {
    auto reply = transport::testing::run(
        io_, run_exec(context_, peer_, std::move(request), std::move(account)));
    EXPECT_TRUE(reply);
    return reply ? *reply : AgentReply{};
  }
  static AgentCommand::Exec shell(std::string script, std::uint64_t max_output = 0,
                                  std::uint64_t timeout_ms = 0) {
    return AgentCommand::Exec{.argv = {"/bin/sh", "-c", std::move(script)},
                              .cwd = std::nullopt,
                              .timeout_ms = timeout_ms,
                              .max_output = max_output};
  }

  asio::io_context io_;
  CommandContext context_;
  proto::EndpointId peer_;
};

TEST_F(ExecRequestTest, AnswersExitCodeAndBothOutputs) {
  AgentReply reply = exec(shell("echo hi; echo oops >&2; exit 3"));
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(text_of(result->stdout), "hi\n");
  EXPECT_EQ(text_of(result->stderr), "oops\n");
  EXPECT_FALSE(result->stdout_truncated);
  EXPECT_FALSE(result->stderr_truncated);
}

TEST_F(ExecRequestTest, KeepsOutputUpToTheLimit) {
  struct Case {
    const char* name;
    std::string script;
    std::uint64_t max_output;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"one byte of two lines", "echo one; echo two", 1, 1, true},
      {"exactly the limit", "printf 12345", 5, 5, false},
      {"one byte over", "printf 123456", 5, 5, true},
      {"0 means 4 MiB", "head -c 4194305 /dev/zero", 0, 4194304, true},
      {"above 4 MiB is 4 MiB", "head -c 4194305 /dev/zero", 10000000, 4194304, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentReply reply = exec(shell(c.script, c.max_output));
    const auto* result = std::get_if<proto::ExecResult>(&reply.value);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->stdout.size(), c.kept);
    EXPECT_EQ(result->stdout_truncated, c.truncated);
    EXPECT_EQ(result->exit_code, 0);
  }
}

TEST_F(ExecRequestTest, RefusesRequestsOutsideTheLimits) {
  std::string long_argument(16385, 'x');
  struct Case {
    const char* name;
    AgentCommand::Exec request;
    std::string message;
  };
  const Case cases[] = {
      {"no argv", {}, "argv is empty"},
      {"blank program", {.argv = {"  "}}, "program name is empty"},
      {"257 arguments",
       {.argv = std::vector<std::string>(257, "true")},
       std::string("at most 256 arguments allowed")},
      {"argument too long",
       {.argv = {"true", long_argument}},
       "argument too long or contains NUL: " + std::string(40, 'x') + "…"},
      {"argument with NUL",
       {.argv = {"true", std::string("a\0b", 3)}},
       "argument too long or contains NUL: " + std::string("a\0b", 3) + "…"},
      {"time limit too long",
       {.argv = {"true"}, .timeout_ms = 900001},
       std::string("timeout above 900000 ms")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentReply reply = exec(c.request);
    const auto* error = std::get_if<proto::ErrorBody>(&reply.value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, AgentErrorCode::InvalidRequest);
    EXPECT_EQ(error->message, c.message);
  }
  // The largest accepted request runs.
  AgentCommand::Exec largest{.argv = std::vector<std::string>(256, "y"), .timeout_ms = 900000};
  largest.argv.front() = "true";
  largest.argv.back() = std::string(16384, 'y');
  EXPECT_TRUE(std::holds_alternative<proto::ExecResult>(exec(largest).value));
}

TEST_F(ExecRequestTest, TimeLimitEndsTheWholeGroup) {
  AgentReply reply = exec(shell("echo $$; sleep 600 & sleep 600", 0, 500));
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exit_code);
  long group = std::stol(text_of(result->stdout));
  EXPECT_TRUE(testing::group_ends(group));
}

TEST_F(ExecRequestTest, LostPermissionStopsTheCommand) {
  context_.wait_until_permission_revoked = [](proto::EndpointId,
                                              proto::Permission) -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await later.async_wait(asio::use_awaitable);
  };
  AgentReply reply = exec(shell("sleep 600"));
  const auto* error = std::get_if<proto::ErrorBody>(&reply.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, AgentErrorCode::Forbidden);
  EXPECT_EQ(error->message, "stopped: this device lost the exec permission on this machine");
}

TEST_F(ExecRequestTest, ProgramThatCannotStartIsSpawnFailed) {
  AgentReply direct = exec({.argv = {"/no/such/program"}});
  const auto* error = std::get_if<proto::ErrorBody>(&direct.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, AgentErrorCode::SpawnFailed);
  EXPECT_EQ(error->message, "/no/such/program: No such file or directory");

  // Through the agent's own runner the reason comes back from the runner, not as an exit
  // code.
  context_.own_program = QUORVELD;
  AgentReply in_job = exec({.argv = {"/no/such/program"}});
  error = std::get_if<proto::ErrorBody>(&in_job.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, AgentErrorCode::SpawnFailed);
  EXPECT_EQ(error->message, "the command could not be started: No such file or directory");
}

TEST_F(ExecRequestTest, RunnerKeepsTheExitCodeAndEndsLeftovers) {
  context_.own_program = QUORVELD;
  AgentReply reply = exec(shell("cut -d' ' -f5 /proc/$$/stat; sleep 600 & exit 4"));
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_FALSE(result->stdout_truncated);
  // The runner ended the command's background process when the command ended.
  EXPECT_TRUE(testing::group_ends(std::stol(text_of(result->stdout))));
}

TEST_F(ExecRequestTest, AStoppedRunnersCgroupEndsWhatLeftItsProcessGroup) {
  if (!sys::CommandCgroup::make()) {
    GTEST_SKIP() << "this machine lets the tests make no cgroup";
  }
  context_.own_program = QUORVELD;
  // The agent kills the runner with its group; the process in its own session is found only
  // through the runner's cgroup.
  AgentReply reply = exec(shell("setsid sh -c 'echo $$; exec sleep 600' & sleep 600", 0, 500));
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->timed_out);
  EXPECT_TRUE(testing::process_ends(std::stol(text_of(result->stdout))));
}

} // namespace
} // namespace quorvel::agent
