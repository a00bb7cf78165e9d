#include "quorvel/agent/commands/shell_session.h"

#include "quorvel/agent/commands/process_tree.h"

#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/proto/frame.h"

#include "quorvel/sys/command_cgroup.h"
#include "quorvel/sys/command_words.h"
#include "quorvel/sys/pseudo_terminal.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace quorvel::agent {

namespace asio = boost::asio;

namespace detail {

// The terminal of one session, shared by the session and its three tasks: the agent's side
// of the pseudo-terminal on the session's strand (one write may be under way at once), the
// input queue, and the program.
struct Console : std::enable_shared_from_this<Console> {
  Console(asio::any_io_executor executor, sys::FileDescriptor terminal_side,
          sys::ChildProcess child)
      : strand(asio::make_strand(executor)), terminal(std::move(terminal_side)),
        input(strand, SHELL_INPUT_CHUNKS), process(std::move(child)) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // The watch does not own the terminal: `terminal` closes it.
  ~Console() { stop_watching(); }

  asio::strand<asio::any_io_executor> strand;
  // Touched on `strand` only: the terminal for writing and resizing, and its reader.
  sys::FileDescriptor terminal;
  std::optional<sys::TerminalReader> reader;
  // The event loop's watch on the terminal, only while keystrokes are being written: a watched
  // terminal wakes the loop for every piece of output the program prints, which the reader
  // takes on its own thread. On `strand`.
  std::optional<asio::posix::stream_descriptor> writing;
  // Set by the reader's thread as it ends: every byte it took is in the session by then. Held
  // apart, so that the thread never holds, and so never destroys, the console.
  std::shared_ptr<base::WatchValue<bool>> reader_ended =
      std::make_shared<base::WatchValue<bool>>(false);
  asio::experimental::concurrent_channel<void(boost::system::error_code, base::Bytes)> input;
  // Waited on and reaped by the waiter alone.
  sys::ChildProcess process;

  // Resizes the terminal while it is open; on the strand, like every use of the terminal.
  void resize(std::uint16_t cols, std::uint16_t rows) {
    asio::post(strand, [self = shared_from_this(), cols, rows] {
      if (self->terminal.get() >= 0) {
        (void)sys::resize_pseudo_terminal(self->terminal.get(), cols, rows);
      }
    });
  }

  // Kills the program's group, and its runner's cgroup, while the program has not been reaped.
  void kill() {
    std::lock_guard lock(kill_mu_);
    if (!reaped_) {
      process.kill_group();
      sys::kill_command_cgroup(process.pid());
    }
  }

  // Closes the terminal: the reader, the writer and the input queue stop.
  void close() {
    if (closed_.exchange(true)) {
      return;
    }
    asio::post(strand, [self = shared_from_this()] {
      self->reader.reset();
      // A write under way fails; the writer lets its watch go.
      self->stop_watching();
      self->terminal = sys::FileDescriptor(-1);
      self->input.close();
    });
  }

  // Ends the loop's watch on the terminal, failing the write under way; the terminal itself
  // stays open. On `strand`.
  void stop_watching() {
    if (writing && writing->is_open()) {
      (void)writing->release();
    }
  }

  void mark_reaped() {
    std::lock_guard lock(kill_mu_);
    reaped_ = true;
  }

private:
  std::atomic<bool> closed_{false};
  std::mutex kill_mu_;
  // Guarded by kill_mu_: the program's group must not be signalled once it is reaped.
  bool reaped_ = false;
};

// What the session holds of the shell: when the session lets it go, the program ends.
class PtyTerminal final : public SessionTerminal {
public:
  explicit PtyTerminal(std::shared_ptr<Console> console) : console_(std::move(console)) {}
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;
  ~PtyTerminal() override {
    console_->kill();
    console_->close();
  }
  void kill() override { console_->kill(); }
  void close_input() override { console_->close(); }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    if (cols < 1 || cols > MAX_TERMINAL_SIDE || rows < 1 || rows > MAX_TERMINAL_SIDE) {
      return;
    }
    console_->resize(cols, rows);
  }
  asio::awaitable<base::Result<void>> write_input(base::Bytes keys) override {
    std::shared_ptr<Console> console = console_;
    auto [error] = co_await console->input.async_send(boost::system::error_code{}, std::move(keys),
                                                      asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return base::Error("the shell takes no more input", base::ErrorKind::Io);
    }
    co_return base::Result<void>{};
  }

private:
  std::shared_ptr<Console> console_;
};

} // namespace detail

namespace {

using detail::Console;

bool is_term_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '+';
}

bool is_unicode_blank_only(std::string_view text) {
  // ASCII white space and the UTF-8 forms of the Unicode spaces that a program name may be
  // padded with (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
  // U+3000).
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c) != 0) {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    static constexpr std::string_view SPACES[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                  "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool matched = false;
    for (std::string_view space : SPACES) {
      if (rest.starts_with(space)) {
        i += space.size();
        matched = true;
        break;
      }
    }
    if (!matched && rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;
      matched = true;
    }
    if (!matched) {
      return false;
    }
  }
  return true;
}

asio::awaitable<base::Result<void>> write_terminal(std::shared_ptr<Console> console) {
  for (;;) {
    auto [error, chunk] =
        co_await console->input.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error || console->terminal.get() < 0) {
      break;
    }
    // Watched for as long as this chunk takes to fit into the terminal.
    console->writing.emplace(console->strand);
    boost::system::error_code watch_error;
    console->writing->assign(console->terminal.get(), watch_error);
    if (watch_error) {
      console->writing.reset();
      break;
    }
    auto writing = asio::async_write(*console->writing, asio::buffer(chunk),
                                     asio::as_tuple(asio::use_awaitable));
    auto [write_error, written] = co_await std::move(writing);
    console->stop_watching();
    console->writing.reset();
    if (write_error) {
      break;
    }
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> wait_for_program(std::weak_ptr<Session> weak,
                                                     std::shared_ptr<Console> console,
                                                     base::Clock& clock) {
  base::Result<sys::ExitStatus> status = co_await console->process.wait();
  console->mark_reaped();
  co_await remove_runner_cgroup(console->process.pid());
  if (console->reader) {
    console->reader->program_ended();
  }
  // The exit is told no sooner than LAST_OUTPUT_WAIT after it, and only once the reader has
  // taken the terminal's last output, however long a slow stream keeps it waiting for room:
  // closing the terminal earlier would drop what the program printed last.
  (void)co_await clock.wait_for(LAST_OUTPUT_WAIT);
  const base::WatchValue<bool>& reader_ended = *console->reader_ended;
  for (base::WatchValue<bool>::Seen seen = reader_ended.current(); !seen.value;) {
    base::Result<base::WatchValue<bool>::Seen> next =
        co_await reader_ended.changed_since(seen.version);
    if (!next) {
      co_return base::Result<void>{};
    }
    seen = *next;
  }
  std::shared_ptr<Session> session = weak.lock();
  if (!session) {
    co_return base::Result<void>{};
  }
  console->close();
  SessionExit exit;
  if (status && status->code) {
    exit.code = static_cast<std::uint32_t>(*status->code);
  }
  session->set_exit(exit);
  co_return base::Result<void>{};
}

} // namespace

std::optional<std::string> check_shell_request(const proto::AgentCommand::Shell& request) {
  if (request.cols < 1 || request.cols > MAX_TERMINAL_SIDE) {
    return std::string(COLS_OUT_OF_RANGE);
  }
  if (request.rows < 1 || request.rows > MAX_TERMINAL_SIDE) {
    return std::string(ROWS_OUT_OF_RANGE);
  }
  if (request.argv) {
    const std::vector<std::string>& argv = *request.argv;
    if (argv.empty() || is_unicode_blank_only(argv.front())) {
      return std::string(ARGV_MUST_NAME_PROGRAM);
    }
    if (argv.size() > MAX_SHELL_ARGUMENTS ||
        std::any_of(argv.begin(), argv.end(), [](const std::string& argument) {
          return argument.size() > MAX_SHELL_ARGUMENT_LEN ||
                 argument.find('\0') != std::string::npos;
        })) {
      return std::string(ARGV_EXCEEDS_LIMITS);
    }
  }
  if (request.term && (request.term->size() > MAX_TERM_LEN ||
                       !std::all_of(request.term->begin(), request.term->end(),
                                    [](char c) { return is_term_character(c); }))) {
    return std::string(INVALID_TERM);
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<Session>> spawn_pty_session(asio::any_io_executor executor,
                                                         base::Clock& clock,
                                                         const proto::AgentCommand::Shell& request,
                                                         const crypto::EndpointId& owner,
                                                         const CommandPlan& plan) {
  if (std::optional<std::string> wrong = check_shell_request(request)) {
    return base::Error(std::move(*wrong), base::ErrorKind::InvalidInput);
  }
  std::string label = request.argv ? request.argv->front() : std::string(DEFAULT_SHELL_LABEL);
  sys::TerminalSpec spec;
  spec.term = request.term && !request.term->empty() ? *request.term : std::string(DEFAULT_TERM);
  spec.cols = request.cols;
  spec.rows = request.rows;
  if (plan.uses_runner()) {
    std::vector<std::string> words =
        request.argv ? *request.argv : std::vector<std::string>{interpreter_for(plan)};
    const auto* under = std::get_if<CommandPlan::UnderAccount>(&plan.value);
    spec.program = under != nullptr ? under->program.string()
                                    : std::get<CommandPlan::InJob>(plan.value).program.string();
    spec.arguments = runner_arguments(plan, std::nullopt, RunnerTerminal::Terminal);
    spec.status_input = sys::quote_command_line(words);
    if (under != nullptr) {
      label = fmt::format("{} as {}", label, under->name);
    }
  } else if (request.argv) {
    spec.program = request.argv->front();
    spec.arguments.assign(request.argv->begin() + 1, request.argv->end());
  } else {
    spec.program = default_shell_program();
  }

  base::Result<sys::TerminalChild> started = sys::start_on_pseudo_terminal(spec);
  if (!started) {
    if (started.error().chain().size() > 1 && started.error().message() == "opening pty") {
      return started.error();
    }
    return std::move(started.error()).context("starting {}", label);
  }
  SessionId id{};
  crypto::random_bytes(id);
  auto console = std::make_shared<Console>(executor, std::move(started->terminal),
                                           std::move(started->process));
  auto session = std::make_shared<Session>(
      id, owner, label, std::make_shared<detail::PtyTerminal>(console), clock.now());
  std::weak_ptr<Session> weak = session;
  // The reader is a thread of its own: the system's copying of a terminal's output is slow, and
  // beside the event loop it does not hold up the sending of what it read.
  auto keep_output = [weak](base::ByteView bytes) {
    std::shared_ptr<Session> kept = weak.lock();
    if (!kept) {
      return false;
    }
    kept->wait_for_room(bytes.size());
    kept->append_output(bytes);
    return true;
  };
  auto note_end = [ended = console->reader_ended] {
    ended->set(true);
  };
  sys::TerminalReading reading{.thread_name = "quorvel-pty-read",
                               .buffer_size = TERMINAL_READ_CHUNK,
                               .gather_wait = TERMINAL_GATHER_WAIT,
                               .quiet_wait = LAST_OUTPUT_WAIT};
  base::Result<sys::TerminalReader> reader = sys::TerminalReader::start(
      console->terminal.get(), std::move(reading), keep_output, note_end);
  // Before the tasks: from then on the reader is the strand's.
  if (reader) {
    console->reader.emplace(std::move(*reader));
  } else {
    console->reader_ended->set(true);
  }
  auto ignore = [](base::Result<void>) {
  };
  base::spawn(console->strand, "quorvel-pty-write", write_terminal(console), ignore);
  base::spawn(console->strand, "quorvel-pty-wait", wait_for_program(weak, console, clock), ignore);
  if (!reader) {
    // The waiter reaps the program.
    session->stop_shell_session();
    return std::move(reader.error()).context("pty reader");
  }
  return session;
}

base::Result<std::shared_ptr<Session>> open_shell_session(asio::any_io_executor executor,
                                                          Sessions& sessions,
                                                          const proto::AgentCommand::Shell& request,
                                                          const crypto::EndpointId& owner,
                                                          const CommandPlan& plan) {
  if (auto room = sessions.check_room_for(owner); !room) {
    return room.error();
  }
  // Starting a program can take long: the table is not held meanwhile.
  base::Result<std::shared_ptr<Session>> session =
      spawn_pty_session(executor, sessions.clock(), request, owner, plan);
  if (!session) {
    return session;
  }
  base::Result<void> entered = sessions.enter_session(*session);
  if (!entered) {
    (*session)->stop_shell_session();
    return entered.error();
  }
  return session;
}

namespace {

// What one input frame leaves the pump to do: nothing while it reads on, else what it ends with
// (true once the peer closed the session, false when the session took no more keys).
asio::awaitable<std::optional<bool>> input_step(std::optional<bool> ended) {
  co_return ended;
}

asio::awaitable<std::optional<bool>> type_keys(std::shared_ptr<Session> session, base::Bytes keys) {
  base::Result<void> taken = co_await session->write_input(std::move(keys));
  co_return taken ? std::nullopt : std::optional(false);
}

} // namespace

asio::awaitable<bool> pump_shell_input(mesh::PackedRecv& input, std::shared_ptr<Session> session) {
  for (;;) {
    base::Result<proto::ShellInput> frame =
        co_await proto::receive_typed_message<proto::ShellInput>(input, MAX_SHELL_INPUT_FRAME);
    if (!frame) {
      co_return false;
    }
    // Made outside the co_await, whose temporaries g++ 12 destroys twice.
    asio::awaitable<std::optional<bool>> taking =
        std::visit(base::Overloaded{
                       [&](proto::ShellInput::Data& data) {
                         return type_keys(session, std::move(data.bytes));
                       },
                       [&](const proto::ShellInput::Resize& size) {
                         session->resize_session_terminal(size.cols, size.rows);
                         return input_step(std::nullopt);
                       },
                       [](const proto::ShellInput::Close&) { return input_step(true); },
                   },
                   frame->value);
    if (std::optional<bool> ended = co_await std::move(taking)) {
      co_return *ended;
    }
  }
}

} // namespace quorvel::agent
