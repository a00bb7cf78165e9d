#include "quorvel/desktop/agent/elevated_action.h"

#include "quorvel/desktop/actions/program_output.h"
#include "quorvel/desktop/agent/reply_report.h"

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/process_id.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/awaitable_operators.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What the report's reader and the copy's watcher leave, and the bell each rings when it did:
// a ring that nobody hears (the waiter was just taken off) loses nothing, the value stays.
using Bell = asio::experimental::channel<void(boost::system::error_code)>;
struct Outcomes {
  explicit Outcomes(const asio::any_io_executor& executor) : bell(executor, 2) {}
  std::optional<base::Result<std::string>> report;
  // The copy's exit code once it ended; none inside when it could not be waited for.
  std::optional<std::optional<int>> end;
  Bell bell;
};

// Reads the report into `outcomes`; the listener closes when the action ends, which ends a read
// still waiting for a peer.
asio::awaitable<void> read_report_into(std::shared_ptr<sys::PipeListener> listener,
                                       ReplyWriter writer, std::shared_ptr<Outcomes> outcomes) {
  base::Result<std::string> report = co_await read_reply_report(*listener, writer);
  outcomes->report = std::move(report);
  outcomes->bell.try_send(boost::system::error_code{});
}

// Waits for the copy to end, reading what it prints so that it never waits on a full pipe, and
// reaps it: a copy whose report came first is not killed, it ends by itself.
asio::awaitable<void> watch_copy(std::shared_ptr<sys::ChildProcess> copy,
                                 std::shared_ptr<Outcomes> outcomes) {
  std::optional<sys::FileDescriptor> output = copy->take_stdout();
  std::optional<sys::FileDescriptor> errors = copy->take_stderr();
  if (output) {
    asio::co_spawn(co_await asio::this_coro::executor, read_whole_pipe(std::move(*output)),
                   asio::detached);
  }
  if (errors) {
    asio::co_spawn(co_await asio::this_coro::executor, read_whole_pipe(std::move(*errors)),
                   asio::detached);
  }
  base::Result<sys::ExitStatus> ended = co_await copy->wait();
  std::optional<int> code;
  if (ended) {
    code = ended->code_or_signal();
  }
  outcomes->end = code;
  outcomes->bell.try_send(boost::system::error_code{});
}

base::Error refused() {
  return base::Error(std::string(NO_PERMISSION_NOTHING_CHANGED), base::ErrorKind::PermissionDenied);
}

base::Result<void> judge_report(std::string report) {
  if (report == REPLY_OK) {
    return base::ok();
  }
  return base::Error(std::move(report));
}

asio::awaitable<base::Result<void>> run_copy(AgentChange change, const ElevationPlace& place,
                                             std::shared_ptr<sys::PipeListener> listener,
                                             const std::string& name) {
  using namespace base::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<std::string> command =
      elevated_command(place.program, elevated_arguments(change, name), place.runs_as);
  const std::string input = elevated_input(change);
  sys::ChildSpec spec{
      .program = command.front(),
      .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
      .input = input.empty() ? sys::StandardInput::Null : sys::StandardInput::Pipe,
      .grouping = sys::ProcessGrouping::OwnGroup,
  };
  base::Result<sys::ChildProcess> started = sys::ChildProcess::spawn(spec);
  if (!started) {
    // No pkexec, or the app's own program gone: the system was never asked.
    co_return refused();
  }
  auto copy = std::make_shared<sys::ChildProcess>(std::move(*started));
  // pkexec runs the app in its own process, so the reporter is the process started here.
  const ReplyWriter writer{place.reporter, static_cast<pid_t>(copy->pid())};
  if (!input.empty()) {
    if (std::optional<sys::FileDescriptor> given = copy->take_stdin()) {
      (void)write_whole_pipe(std::move(*given), input);
    }
  }
  auto outcomes = std::make_shared<Outcomes>(executor);
  asio::co_spawn(executor, read_report_into(listener, writer, outcomes), asio::detached);
  asio::co_spawn(executor, watch_copy(copy, outcomes), asio::detached);

  // No time limit: the person may take long to answer the system's question.
  while (!outcomes->report && !outcomes->end) {
    (void)co_await outcomes->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  if (outcomes->report) {
    if (!*outcomes->report) {
      co_return std::move(outcomes->report->error()).context("{}", READING_THE_REPORT);
    }
    co_return judge_report(std::move(**outcomes->report));
  }
  if (*outcomes->end != 0) {
    co_return refused();
  }
  asio::steady_timer grace(executor, place.grace);
  while (!outcomes->report) {
    auto rang = co_await (outcomes->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          grace.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer and the report may end together: the report is looked at first.
    if (rang.index() == 1 && !outcomes->report) {
      co_return base::Error(std::string(NO_REPORT), base::ErrorKind::TimedOut);
    }
  }
  if (!*outcomes->report) {
    co_return std::move(outcomes->report->error());
  }
  co_return judge_report(std::move(**outcomes->report));
}

} // namespace

ElevationPlace standard_elevation_place(fs::path program) {
  return {std::move(program), person_pipe_folder(static_cast<uid_t>(sys::current_user_id())),
          this_process_runs_as(), 0, REPORT_GRACE};
}

base::Result<std::string> make_reply_name() {
  base::Result<crypto::Ed25519SecretKey> key = crypto::Ed25519SecretKey::generate();
  if (!key) {
    return std::move(key.error());
  }
  return crypto::EndpointId(key->public_key()).to_string();
}

asio::awaitable<base::Result<void>> run_elevated_agent_action(AgentChange change,
                                                              ElevationPlace place) {
  base::Result<std::string> name = make_reply_name();
  if (!name) {
    co_return std::move(name.error());
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // StalePipe::Keep: a name that is taken is never taken over.
  base::Result<sys::PipeListener> bound =
      sys::PipeListener::bind(executor, reply_pipe_path(place.reply_folder, *name),
                              sys::PipeAccess::Owner, sys::StalePipe::Keep);
  if (!bound) {
    co_return std::move(bound.error());
  }
  auto listener = std::make_shared<sys::PipeListener>(std::move(*bound));
  base::Result<void> outcome = co_await run_copy(std::move(change), place, listener, *name);
  listener->close();
  co_return outcome;
}

} // namespace quorvel::desktop
