#include "quorvel/agent/commands/run_request.h"

#include "command_audit.h"

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/commands/exec_request.h"
#include "quorvel/agent/commands/process_tree.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>

namespace quorvel::agent {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What the streaming phase hears: a piece of output, the command's exit, or the end of both
// output pipes. The exit comes through the same queue as the output, so that waiting for one
// never drops the other.
struct ExitSeen {
  base::Result<sys::ExitStatus> status;
};
struct OutputEnded {};
using RunItem = std::variant<proto::RunEvent, ExitSeen, OutputEnded>;
using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, RunItem)>;

proto::Outcome ok(std::string text) {
  return proto::Outcome{proto::Outcome::Ok{std::move(text)}};
}
proto::Outcome failed(std::string text) {
  return proto::Outcome{proto::Outcome::Failed{std::move(text)}};
}

// The last of the two output writers sends `OutputEnded` after its pieces (closing the channel
// would drop pieces still queued).
struct EventQueue {
  explicit EventQueue(asio::any_io_executor executor) : channel(executor, RUN_EVENT_QUEUE) {}
  EventChannel channel;
  std::atomic<int> writers{2};
  bool is_last_writer() { return writers.fetch_sub(1) == 1; }
};

enum class Pipe { Stdout, Stderr };

asio::awaitable<base::Result<void>> pump_run_output(sys::FileDescriptor pipe, Pipe which,
                                                    std::shared_ptr<EventQueue> queue) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, pipe.release());
  base::Bytes buffer(proto::MAX_OUTPUT_PIECE);
  for (;;) {
    auto [error, got] =
        co_await reader.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      // Stopped: the run has ended and closed the queue.
      co_return base::Result<void>{};
    }
    if (error || got == 0) {
      break;
    }
    std::vector<std::uint8_t> piece(buffer.begin(), buffer.begin() + static_cast<long>(got));
    proto::RunEvent event = which == Pipe::Stdout
                                ? proto::RunEvent{proto::RunEvent::Stdout{std::move(piece)}}
                                : proto::RunEvent{proto::RunEvent::Stderr{std::move(piece)}};
    auto [send_error] =
        co_await queue->channel.async_send(boost::system::error_code{}, RunItem(std::move(event)),
                                           asio::as_tuple(asio::use_awaitable));
    if (send_error) {
      co_return base::Result<void>{};
    }
  }
  if (queue->is_last_writer()) {
    (void)co_await queue->channel.async_send(boost::system::error_code{}, RunItem(OutputEnded{}),
                                             asio::as_tuple(asio::use_awaitable));
  }
  co_return base::Result<void>{};
}

// Copies the peer's bytes into the command's input until the peer finishes its side; then
// closes the input. `broken` becomes true when the stream failed instead of ending.
asio::awaitable<base::Result<void>> copy_run_input(mesh::PackedRecv& input,
                                                   sys::FileDescriptor stdin_pipe,
                                                   std::shared_ptr<base::WatchValue<bool>> broken) {
  asio::posix::stream_descriptor writer(co_await asio::this_coro::executor, stdin_pipe.release());
  std::array<std::uint8_t, RUN_INPUT_CHUNK> buffer{};
  for (;;) {
    auto [error, got] =
        co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (got > 0) {
      auto [write_error, written] = co_await asio::async_write(
          writer, asio::buffer(buffer.data(), got), asio::as_tuple(asio::use_awaitable));
      if (write_error) {
        // The command stopped reading: its input ends here, the run goes on.
        break;
      }
    }
    if (error) {
      if (error != asio::error::eof && error != asio::error::operation_aborted) {
        broken->set(true);
      }
      break;
    }
  }
  co_return base::Result<void>{};
}

struct Exited {
  int code = 0;
};
struct Disconnected {};
struct PermissionLost {};
using RunResult = std::variant<Exited, Disconnected, PermissionLost, base::Error>;

// Tells the queue when the command has exited; the only waiter of the child while it runs.
asio::awaitable<base::Result<void>> watch_exit(sys::ChildProcess& child,
                                               std::shared_ptr<EventQueue> queue) {
  base::Result<sys::ExitStatus> status = co_await child.wait();
  if (!status && status.error().is(base::ErrorKind::Cancelled)) {
    co_return base::Result<void>{};
  }
  (void)co_await queue->channel.async_send(boost::system::error_code{},
                                           RunItem(ExitSeen{std::move(status)}),
                                           asio::as_tuple(asio::use_awaitable));
  co_return base::Result<void>{};
}

asio::awaitable<RunResult> forward_output(base::Clock& clock, EventQueue& queue,
                                          mesh::PackedSend& send) {
  std::optional<int> code;
  bool output_ended = false;
  for (;;) {
    RunItem item;
    if (!code) {
      auto [error, received] =
          co_await queue.channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return base::error_from_code(error);
      }
      item = std::move(received);
    } else {
      // Once the command has exited, each piece must follow the last within a second.
      auto next = queue.channel.async_receive(asio::as_tuple(asio::use_awaitable));
      auto quiet = clock.wait_for(RUN_AFTER_EXIT_QUIET);
      auto got = co_await (std::move(next) || std::move(quiet));
      if (got.index() == 1) {
        co_return Exited{*code};
      }
      auto& [error, received] = std::get<0>(got);
      if (error) {
        co_return Exited{*code};
      }
      item = std::move(received);
    }
    if (auto* exit = std::get_if<ExitSeen>(&item)) {
      if (!exit->status) {
        co_return exit->status.error();
      }
      code = exit->status->code_or_signal();
      if (output_ended) {
        co_return Exited{*code};
      }
      continue;
    }
    if (std::holds_alternative<OutputEnded>(item)) {
      output_ended = true;
      if (code) {
        co_return Exited{*code};
      }
      continue;
    }
    base::Result<void> sent =
        co_await proto::send_typed_message(send, std::get<proto::RunEvent>(item));
    if (!sent) {
      co_return Disconnected{};
    }
  }
}

asio::awaitable<void> wait_broken(std::shared_ptr<base::WatchValue<bool>> broken) {
  std::uint64_t seen = 0;
  for (;;) {
    base::Result<base::WatchValue<bool>::Seen> now = co_await broken->changed_since(seen);
    if (!now || now->value) {
      co_return;
    }
    seen = now->version;
  }
}

asio::awaitable<void> answer_and_finish(mesh::PackedSend& send, const proto::AgentReply& reply) {
  base::Result<void> sent = co_await proto::send_typed_message(send, reply);
  if (sent) {
    (void)co_await send.finish();
  }
}

} // namespace

asio::awaitable<void> handle_run_request(const CommandContext& context, proto::EndpointId peer,
                                         std::optional<std::string> account,
                                         proto::AgentCommand::Run request,
                                         mesh::AgentStream& stream,
                                         transport::WeakConnection connection) {
  using Code = proto::AgentErrorCode;
  // The account is looked up by the interpreter the agent would use; once it is known, its own
  // login shell runs the text.
  base::Result<CommandPlan> plan = plan_command(context, default_shell_program(), account);
  std::string interpreter = plan ? interpreter_for(*plan) : default_shell_program();
  proto::AuditEvent::Exec audit{
      .argv = {interpreter, "-c", request.command}, .cwd = request.cwd, .outcome = {}};
  auto record = [&](proto::Outcome outcome) -> asio::awaitable<void> {
    proto::AuditEvent::Exec event = audit;
    event.outcome = std::move(outcome);
    return detail::record_audit_event(context, peer, proto::AuditEvent{std::move(event)});
  };

  if (!plan) {
    auto recording = record(proto::Outcome{proto::Outcome::Refused{plan.error().message()}});
    co_await std::move(recording);
    proto::AgentReply refusal = error_reply(Code::SpawnFailed, plan.error().message());
    co_await answer_and_finish(stream.send, refusal);
    co_return;
  }
  base::Result<sys::ChildProcess> started =
      start_interpreter_command(interpreter, request.command, request.cwd, *plan);
  if (!started) {
    std::string text = started.error().chain_text();
    auto recording = record(failed(text));
    co_await std::move(recording);
    proto::AgentReply refusal = error_reply(Code::SpawnFailed, std::move(text));
    co_await answer_and_finish(stream.send, refusal);
    co_return;
  }
  sys::ChildProcess child = std::move(*started);
  {
    auto recording = record(ok(std::string(RUN_STARTED_TEXT)));
    co_await std::move(recording);
  }
  const proto::AgentReply started_answer{proto::AgentReply::RunStarted{}};
  base::Result<void> sent = co_await proto::send_typed_message(stream.send, started_answer);
  if (!sent) {
    auto recording = record(failed(sent.error().chain_text()));
    co_await std::move(recording);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto broken = std::make_shared<base::WatchValue<bool>>(false);
  base::StopSource tasks(executor);
  if (std::optional<sys::FileDescriptor> input = child.take_stdin()) {
    tasks.spawn("copying run input", copy_run_input(stream.recv, std::move(*input), broken));
  }
  auto queue = std::make_shared<EventQueue>(executor);
  for (Pipe which : {Pipe::Stdout, Pipe::Stderr}) {
    std::optional<sys::FileDescriptor> pipe =
        which == Pipe::Stdout ? child.take_stdout() : child.take_stderr();
    if (pipe) {
      tasks.spawn("reading run output", pump_run_output(std::move(*pipe), which, queue));
    } else if (queue->is_last_writer()) {
      queue->channel.try_send(boost::system::error_code{}, RunItem(OutputEnded{}));
    }
  }

  base::Clock& clock = *context.clock;
  auto revoked = wait_until_permission_revoked(context, peer, proto::Permission::Exec);
  auto broke = wait_broken(broken);
  // A peer that finished its input leaves nothing to fail on its side: only the close says
  // that it went away.
  auto closed = connection.closed();
  base::StopSource exit_watch(executor);
  exit_watch.spawn("waiting for the run's command", watch_exit(child, queue));
  auto output = forward_output(clock, *queue, stream.send);
  auto raced =
      co_await (std::move(revoked) || std::move(broke) || std::move(closed) || std::move(output));
  RunResult result = raced.index() == 0   ? RunResult(PermissionLost{})
                     : raced.index() <= 2 ? RunResult(Disconnected{})
                                          : std::move(std::get<3>(raced));

  // The child has one user at a time: the exit watch ends before the tree is stopped.
  (void)co_await exit_watch.stop(clock, STOP_TREE_WAIT);
  bool stop_tree = std::holds_alternative<Disconnected>(result) ||
                   std::holds_alternative<PermissionLost>(result);
  if (stop_tree) {
    co_await stop_process_tree(child, clock);
  }
  queue->channel.close();
  // The input copy and the readers end with the stream and the pipes; the run does not wait
  // for them beyond a short bound.
  (void)co_await tasks.stop(clock, std::chrono::seconds(1));

  if (const auto* exited = std::get_if<Exited>(&result)) {
    auto recording = record(ok(fmt::format("exit {}", exited->code)));
    co_await std::move(recording);
    proto::RunEvent last{proto::RunEvent::Exit{exited->code}};
    base::Result<void> sent = co_await proto::send_typed_message(stream.send, last);
    if (sent) {
      (void)co_await stream.send.finish();
    }
  } else if (std::holds_alternative<PermissionLost>(result)) {
    base::log::Logger("quorveld").with("peer", peer.short_id()).warn("{}", COMMAND_STOPPED_LOG);
    std::string text = lost_permission_text(proto::Permission::Exec);
    auto recording = record(failed(text));
    co_await std::move(recording);
    proto::RunEvent last{proto::RunEvent::Error{text}};
    base::Result<void> sent = co_await proto::send_typed_message(stream.send, last);
    if (sent) {
      (void)co_await stream.send.finish();
    }
  } else if (std::holds_alternative<Disconnected>(result)) {
    auto recording = record(failed(std::string(DEVICE_DISCONNECTED)));
    co_await std::move(recording);
  } else {
    auto recording = record(failed(std::get<base::Error>(result).chain_text()));
    co_await std::move(recording);
  }
}

} // namespace quorvel::agent
