#include "quorvel/agent/commands/exec_request.h"

#include "output_capture.h"

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/commands/process_tree.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvel::agent {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The first `count` characters of UTF-8 `text` (bytes of a broken sequence count alone).
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  while (end < text.size()) {
    bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (lead) {
      if (seen == count) {
        break;
      }
      ++seen;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> check_exec(const proto::AgentCommand::Exec& request) {
  if (request.argv.empty()) {
    return std::string(ARGV_EMPTY);
  }
  const std::string& program = request.argv.front();
  if (std::all_of(program.begin(), program.end(),
                  [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
    return std::string(PROGRAM_NAME_EMPTY);
  }
  if (request.argv.size() > MAX_EXEC_ARGUMENTS) {
    return std::string(TOO_MANY_ARGUMENTS);
  }
  for (const std::string& argument : request.argv) {
    if (argument.size() > MAX_EXEC_ARGUMENT_LEN || argument.find('\0') != std::string::npos) {
      return fmt::format(fmt::runtime(ARGUMENT_TOO_LONG), first_characters(argument, 40));
    }
  }
  if (request.timeout_ms > MAX_EXEC_TIMEOUT_MS) {
    return std::string(TIMEOUT_TOO_LONG);
  }
  return std::nullopt;
}

// Waits at most OUTPUT_DRAIN_WAIT for the capture's reader; false when it still runs.
boost::asio::awaitable<bool> drain(base::Clock& clock, const detail::Capture& capture) {
  auto finished = capture.done.changed_since(0);
  auto limit = clock.wait_for(OUTPUT_DRAIN_WAIT);
  auto got = co_await (std::move(finished) || std::move(limit));
  co_return capture.done.current().value || got.index() == 0;
}

} // namespace

proto::AgentReply error_reply(proto::AgentErrorCode code, std::string message) {
  return proto::AgentReply{proto::ErrorBody{.code = code, .message = std::move(message)}};
}

boost::asio::awaitable<proto::AgentReply> run_exec(const CommandContext& context,
                                                   proto::EndpointId peer,
                                                   proto::AgentCommand::Exec request,
                                                   std::optional<std::string> account) {
  using Code = proto::AgentErrorCode;
  std::optional<std::string> program;
  if (!request.argv.empty()) {
    program = request.argv.front();
  }
  // The plan comes first: a refused command is answered with the refusal even when its
  // arguments are wrong as well.
  base::Result<CommandPlan> plan = plan_command(context, program, account);
  if (!plan) {
    co_return error_reply(Code::SpawnFailed, plan.error().message());
  }
  if (std::optional<std::string> wrong = check_exec(request)) {
    co_return error_reply(Code::InvalidRequest, std::move(*wrong));
  }
  auto limit = request.timeout_ms == 0 ? std::chrono::milliseconds(DEFAULT_EXEC_TIMEOUT)
                                       : std::chrono::milliseconds(request.timeout_ms);
  std::size_t output_limit =
      request.max_output == 0
          ? MAX_EXEC_OUTPUT
          : static_cast<std::size_t>(std::min<std::uint64_t>(request.max_output, MAX_EXEC_OUTPUT));

  base::Clock& clock = *context.clock;
  base::Clock::time_point started = clock.now();
  base::Result<sys::ChildProcess> spawned =
      start_planned_command(*plan, request.argv, request.cwd, sys::StandardInput::Null);
  if (!spawned) {
    co_return error_reply(Code::SpawnFailed, spawned.error().message());
  }
  sys::ChildProcess child = std::move(*spawned);
  std::optional<sys::FileDescriptor> out = child.take_stdout();
  if (!out) {
    co_return error_reply(Code::Internal, std::string(STDOUT_NOT_CAPTURED));
  }
  std::optional<sys::FileDescriptor> err = child.take_stderr();
  if (!err) {
    co_return error_reply(Code::Internal, std::string(STDERR_NOT_CAPTURED));
  }
  std::optional<sys::FileDescriptor> status_pipe = child.take_status();
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Capture> stdout_capture =
      detail::start_capture(executor, std::move(*out), output_limit);
  std::shared_ptr<detail::Capture> stderr_capture =
      detail::start_capture(executor, std::move(*err), output_limit);

  auto revoked = wait_until_permission_revoked(context, peer, proto::Permission::Exec);
  auto exited = child.wait();
  auto time_limit = clock.wait_for(limit);
  // Named: g++ 12 destroys a temporary awaitable inside a co_await expression twice.
  auto ending = std::move(exited) || std::move(time_limit);
  auto outcome = co_await (std::move(revoked) || std::move(ending));

  proto::ExecResult result;
  if (outcome.index() == 0) {
    co_await stop_process_tree(child, clock);
    detail::abort_capture(stdout_capture);
    detail::abort_capture(stderr_capture);
    base::log::Logger("quorveld").with("peer", peer.short_id()).warn("{}", COMMAND_STOPPED_LOG);
    co_return error_reply(Code::Forbidden, lost_permission_text(proto::Permission::Exec));
  }
  auto& finished = std::get<1>(outcome);
  if (finished.index() == 0) {
    base::Result<sys::ExitStatus>& status = std::get<0>(finished);
    if (!status) {
      co_await stop_process_tree(child, clock);
      co_return error_reply(Code::Internal, status.error().message());
    }
    // A code of a process killed by a signal stays absent, as the record allows.
    result.exit_code = status->code;
  } else {
    co_await stop_process_tree(child, clock);
    result.timed_out = true;
  }

  bool complete = co_await drain(clock, *stdout_capture);
  complete = co_await drain(clock, *stderr_capture) && complete;
  for (const std::shared_ptr<detail::Capture>& capture : {stdout_capture, stderr_capture}) {
    std::lock_guard lock(capture->mu);
    if (capture->failure) {
      co_return error_reply(Code::Internal,
                            fmt::format("reading output: {}", capture->failure->message()));
    }
  }
  {
    std::lock_guard lock(stdout_capture->mu);
    result.stdout = std::move(stdout_capture->bytes);
    result.stdout_truncated = stdout_capture->truncated || !complete;
  }
  {
    std::lock_guard lock(stderr_capture->mu);
    result.stderr = std::move(stderr_capture->bytes);
    result.stderr_truncated = stderr_capture->truncated || !complete;
  }

  // A runner that could not start its command says why on its status pipe.
  if (status_pipe && !result.timed_out) {
    std::string reason = sys::read_runner_status(std::move(*status_pipe));
    if (!reason.empty()) {
      co_return error_reply(Code::SpawnFailed, std::move(reason));
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  result.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  co_return proto::AgentReply{std::move(result)};
}

} // namespace quorvel::agent
