#include "quorvel/desktop/term/shell_session.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// The agent's output messages as their bytes arrive: a read is offered only the rest of the
// current frame, so a frame read in part while the task was busy elsewhere goes on where it
// stopped. The body's buffer grows with the bytes that came, never past the frame's length.
class ShellOutputFrames {
public:
  // Where the next bytes go; only while no message waits.
  std::span<std::uint8_t> room() {
    if (header_filled_ < header_.size()) {
      return std::span(header_).subspan(header_filled_);
    }
    if (body_filled_ == body_.size()) {
      body_.resize(std::min<std::size_t>(
          length_, std::max<std::size_t>(2 * body_.size(), proto::FRAME_HEADER_LEN)));
    }
    return std::span(body_).subspan(body_filled_);
  }

  void commit(std::size_t count) {
    if (header_filled_ < header_.size()) {
      header_filled_ += count;
      if (header_filled_ == header_.size()) {
        length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                  (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
        if (length_ > proto::MAX_FRAME_LEN) {
          failure_ = proto::FrameError(proto::FrameError::TooLarge{length_}).to_error();
          return;
        }
        body_.resize(std::min<std::size_t>(length_, proto::INITIAL_BODY_BUFFER));
      }
      return;
    }
    body_filled_ += count;
  }

  void fail(base::Error error) { failure_ = std::move(error); }

  // A whole message, or a failure, waits to be taken.
  bool has_message() const {
    return failure_ || (header_filled_ == header_.size() && body_filled_ == length_);
  }

  // The waiting message, decoded, or the failure (which stays).
  base::Result<proto::ShellOutput> take() {
    if (failure_) {
      return *failure_;
    }
    auto message = proto::decode<proto::ShellOutput>(base::ByteView(body_.data(), length_));
    header_filled_ = 0;
    body_filled_ = 0;
    length_ = 0;
    body_.clear();
    if (!message) {
      failure_ = proto::FrameError(proto::FrameError::Codec{std::move(message.error())}).to_error();
      return *failure_;
    }
    return message;
  }

private:
  std::array<std::uint8_t, proto::FRAME_HEADER_LEN> header_{};
  std::size_t header_filled_ = 0;
  std::uint32_t length_ = 0;
  base::Bytes body_;
  std::size_t body_filled_ = 0;
  std::optional<base::Error> failure_;
};

// The reading of one stream, shared with the read under way: a read is never given up while
// the session does something else, so no byte it took is lost, and output keeps coming while
// the pane types. A read left behind when the stream is dropped writes only into this.
struct OutputReading {
  ShellOutputFrames frames;
  bool reading = false;
  // The outcome of the read that ended, not taken yet.
  std::optional<base::Result<std::size_t>> done;
  asio::cancellation_signal stop;
};

asio::awaitable<std::optional<base::Result<std::size_t>>>
read_output(std::shared_ptr<ShellStream> stream, std::span<std::uint8_t> into) {
  co_return co_await stream->read_some(into);
}

// How a running loop ended.
enum class LoopEnd : std::uint8_t { Exited, Stopped, Broke, Cancelled };

struct LoopOutcome {
  LoopEnd end = LoopEnd::Broke;
  std::optional<std::uint32_t> exit_code;
};

proto::ShellInput wire_input(ShellInput input) {
  if (auto* bytes = std::get_if<shell_input::Bytes>(&input)) {
    return proto::ShellInput{proto::ShellInput::Data{
        std::vector<std::uint8_t>(bytes->bytes.begin(), bytes->bytes.end())}};
  }
  const auto& resize = std::get<shell_input::Resize>(input);
  return proto::ShellInput{proto::ShellInput::Resize{resize.cols, resize.rows}};
}

// The deadline `grace` plus the margin after `now`, held at the clock's end.
base::Clock::time_point retry_deadline(base::Clock::time_point now, std::chrono::seconds grace) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::time_point::max() - now);
  if (grace >= room - SHELL_GRACE_MARGIN) {
    return base::Clock::time_point::max();
  }
  return now + std::max(grace, std::chrono::seconds{0}) + SHELL_GRACE_MARGIN;
}

class ShellSession {
public:
  ShellSession(ShellSessionSetup setup, base::Clock& clock, std::shared_ptr<base::Notice> woken,
               asio::any_io_executor executor)
      : setup_(std::move(setup)), clock_(clock), woken_(std::move(woken)),
        executor_(std::move(executor)) {}

  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Whatever way the task ends, later sends of the pane fail.
  ~ShellSession() {
    abandon_reading();
    setup_.input->close();
  }

  asio::awaitable<void> run() {
    if (!co_await open()) {
      co_return;
    }
    for (;;) {
      const LoopOutcome outcome = co_await run_loop();
      switch (outcome.end) {
      case LoopEnd::Exited:
        stream_->close_done();
        set_status(shell_status::Ended{outcome.exit_code});
        co_return;
      case LoopEnd::Stopped:
        if (co_await finish_reading()) {
          co_await stream_->stop_shell(clock_);
        }
        co_return;
      case LoopEnd::Cancelled:
        co_return;
      case LoopEnd::Broke:
        abandon_reading();
        stream_.reset();
        if (!co_await reattach()) {
          co_return;
        }
        break;
      }
    }
  }

private:
  void repaint() const {
    if (setup_.repaint) {
      setup_.repaint();
    }
  }

  void set_status(ShellStatus status) {
    setup_.terminal->set_status(std::move(status));
    repaint();
  }

  void end_with_error(std::string text) {
    if (started_) {
      set_status(shell_status::Gone{std::move(text)});
    } else {
      set_status(shell_status::Failed{std::move(text)});
    }
  }

  // The next thing the pane sent; a queue the pane let go of reads as Stop.
  std::optional<ShellInput> next_input() const {
    if (auto input = setup_.input->take()) {
      return input;
    }
    if (setup_.input->is_closed()) {
      return ShellInput{shell_input::Stop{}};
    }
    return std::nullopt;
  }

  // Drops the typing and sizes that waited; whether a Stop was among them.
  bool drop_waiting_input() const {
    while (auto input = next_input()) {
      if (std::holds_alternative<shell_input::Stop>(*input)) {
        return true;
      }
    }
    return false;
  }

  // Tells the new shell the pane's size when it changed since `sent`; a failed send shows as
  // a break in the running loop.
  asio::awaitable<void> send_size_if_changed(TerminalSize sent) {
    const TerminalSize now = setup_.terminal->applied_size();
    if (now != sent) {
      // Named before it is awaited: g++ 12 mishandles temporaries there.
      proto::ShellInput resize{proto::ShellInput::Resize{now.cols, now.rows}};
      (void)co_await stream_->send(std::move(resize));
    }
  }

  void use_stream(std::unique_ptr<ShellStream> stream) {
    stream_ = std::move(stream);
    reading_ = std::make_shared<OutputReading>();
  }

  void start_reading() {
    reading_->reading = true;
    asio::co_spawn(executor_, read_output(stream_, reading_->frames.room()),
                   asio::bind_cancellation_slot(
                       reading_->stop.slot(), [reading = reading_, woken = woken_](
                                                  std::exception_ptr escaped,
                                                  std::optional<base::Result<std::size_t>> read) {
                         reading->reading = false;
                         if (escaped || !read) {
                           reading->done = base::Error("the read of the shell's output failed");
                         } else {
                           reading->done = std::move(*read);
                         }
                         woken->give();
                       }));
  }

  // Takes what the read that ended brought.
  void take_read() {
    if (!reading_->done) {
      return;
    }
    base::Result<std::size_t> read = std::move(*reading_->done);
    reading_->done.reset();
    if (read) {
      reading_->frames.commit(*read);
    } else if (!read.error().is(base::ErrorKind::Cancelled)) {
      reading_->frames.fail(std::move(read.error()));
    }
  }

  // Stops the read under way and waits for its end, so that the stream is free again; false
  // when the task was cancelled meanwhile.
  asio::awaitable<bool> finish_reading() {
    if (reading_ && reading_->reading) {
      reading_->stop.emit(asio::cancellation_type::terminal);
      while (reading_->reading) {
        if (auto woke = co_await woken_->wait(); !woke) {
          co_return false;
        }
      }
    }
    co_return true;
  }

  // Stops the read under way without waiting: it owns what it uses.
  void abandon_reading() {
    if (reading_ && reading_->reading) {
      reading_->stop.emit(asio::cancellation_type::terminal);
    }
  }

  asio::awaitable<bool> open() {
    const TerminalSize size = setup_.terminal->applied_size();
    mesh::ShellOptions options{std::nullopt, std::string(mesh::SHELL_TERMINAL_TYPE), size.cols,
                               size.rows, setup_.account};
    auto started = co_await setup_.agent->start(std::move(options));
    if (!started) {
      if (!started.error().is(base::ErrorKind::Cancelled)) {
        end_with_error(started.error().chain_text());
      }
      co_return false;
    }
    use_stream(std::move(started->stream));
    session_id_ = started->session_id;
    detach_grace_ = started->detach_grace;
    received_ = 0;
    co_await send_size_if_changed(size);
    started_ = true;
    set_status(shell_status::Running{});
    co_return true;
  }

  // Output and input as they come, neither first by rule: when both wait, they take turns.
  asio::awaitable<LoopOutcome> run_loop() {
    ShellOutputFrames& frames = reading_->frames;
    std::optional<ShellInput> input;
    for (;;) {
      take_read();
      if (!frames.has_message() && !reading_->reading) {
        start_reading();
      }
      if (!input) {
        input = next_input();
      }
      bool take_input = input.has_value();
      if (take_input && frames.has_message()) {
        take_input = input_turn_;
        input_turn_ = !input_turn_;
      }
      if (frames.has_message() && !take_input) {
        auto output = frames.take();
        if (!output) {
          co_return LoopOutcome{LoopEnd::Broke, std::nullopt};
        }
        if (auto* exit = std::get_if<proto::ShellOutput::Exit>(&output->value)) {
          co_return LoopOutcome{LoopEnd::Exited, exit->code};
        }
        const auto& bytes = std::get<proto::ShellOutput::Data>(output->value).bytes;
        received_ += bytes.size();
        const std::string answers = setup_.terminal->feed_output(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        repaint();
        if (!answers.empty()) {
          proto::ShellInput answer{
              proto::ShellInput::Data{std::vector<std::uint8_t>(answers.begin(), answers.end())}};
          if (auto sent = co_await stream_->send(std::move(answer)); !sent) {
            co_return LoopOutcome{LoopEnd::Broke, std::nullopt};
          }
        }
        continue;
      }
      if (take_input) {
        ShellInput taken = std::move(*input);
        input.reset();
        if (std::holds_alternative<shell_input::Stop>(taken)) {
          co_return LoopOutcome{LoopEnd::Stopped, std::nullopt};
        }
        proto::ShellInput wire = wire_input(std::move(taken));
        if (auto sent = co_await stream_->send(std::move(wire)); !sent) {
          co_return LoopOutcome{LoopEnd::Broke, std::nullopt};
        }
        continue;
      }
      // The read's end and the pane's sends both give the notice.
      if (auto woke = co_await woken_->wait(); !woke) {
        co_return LoopOutcome{LoopEnd::Cancelled, std::nullopt};
      }
    }
  }

  // Waits `delay`, dropping what the pane sends meanwhile; false when the pane stopped the
  // session or the task was cancelled.
  asio::awaitable<bool> wait_dropping_input(base::Clock::duration delay) {
    const base::Clock::time_point until = clock_.now() + delay;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      if (drop_waiting_input()) {
        co_return false;
      }
      if (clock_.now() >= until) {
        co_return true;
      }
      auto [order, wait_exception, waited, notice_exception, noticed] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, clock_.wait_until(until), asio::deferred),
              asio::co_spawn(executor, woken_->wait(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (wait_exception) {
        std::rethrow_exception(wait_exception);
      }
      if (notice_exception) {
        std::rethrow_exception(notice_exception);
      }
      if ((order[0] == 0 && !waited) || (order[0] == 1 && !noticed)) {
        co_return false;
      }
    }
  }

  // Re-attaches after a break; false when the task ends (its status set or kept).
  asio::awaitable<bool> reattach() {
    const base::Clock::time_point deadline = retry_deadline(clock_.now(), detach_grace_);
    std::uint32_t attempt = 0;
    for (;;) {
      set_status(shell_status::Reconnecting{attempt + 1});
      if (clock_.now() >= deadline) {
        end_with_error(std::string(SHELL_OUT_OF_REACH_TEXT));
        co_return false;
      }
      const auto wait = SHELL_FIRST_RETRY_WAIT * (1U << std::min(attempt, SHELL_RETRY_DOUBLINGS));
      if (!co_await wait_dropping_input(wait)) {
        co_return false;
      }
      ++attempt;
      const TerminalSize size = setup_.terminal->applied_size();
      ShellAttachOutcome outcome =
          co_await setup_.agent->attach(session_id_, received_, size.cols, size.rows);
      if (std::holds_alternative<mesh::AttachOutcome::Failure>(outcome.value)) {
        continue;
      }
      if (auto* refusal = std::get_if<mesh::AttachOutcome::Refusal>(&outcome.value)) {
        end_with_error(fmt::format(fmt::runtime(SHELL_NO_LONGER_THERE_FORMAT), refusal->text));
        co_return false;
      }
      auto& attached = std::get<ShellAttachOutcome::Attached>(outcome.value);
      use_stream(std::move(attached.stream));
      received_ = attached.resumed_from;
      // What the pane sent while the attach was under way was typed while out of reach too;
      // a Stop among it still stops the shell, now that the agent has it again.
      if (drop_waiting_input()) {
        co_await stream_->stop_shell(clock_);
        co_return false;
      }
      if (attached.lost_bytes != 0) {
        setup_.terminal->feed_notice(lost_output_notice(attached.lost_bytes));
      }
      co_await send_size_if_changed(size);
      set_status(shell_status::Running{});
      co_return true;
    }
  }

  ShellSessionSetup setup_;
  base::Clock& clock_;
  std::shared_ptr<base::Notice> woken_;
  asio::any_io_executor executor_;
  std::shared_ptr<ShellStream> stream_;
  std::shared_ptr<OutputReading> reading_;
  proto::ShellSessionId session_id_{};
  std::chrono::seconds detach_grace_{0};
  std::uint64_t received_ = 0;
  bool started_ = false;
  bool input_turn_ = false;
};

} // namespace

std::string lost_output_notice(std::uint64_t lost_bytes) {
  return fmt::format("\r\n\x1b[33m[quorvel] {} bytes of output lost while reconnecting\x1b[0m\r\n",
                     lost_bytes);
}

asio::awaitable<void> run_shell_session(ShellSessionSetup setup, base::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto woken = std::make_shared<base::Notice>(executor);
  // The waker holds the notice: the window thread may call it after the task ended.
  setup.input->set_waker([woken] { woken->give(); });
  ShellSession session(std::move(setup), clock, std::move(woken), executor);
  co_await session.run();
}

namespace {
asio::awaitable<base::Result<void>> shell_session_task(ShellSessionSetup setup,
                                                       base::Clock& clock) {
  co_await run_shell_session(std::move(setup), clock);
  co_return base::ok();
}
} // namespace

void spawn_shell_session(asio::any_io_executor executor, ShellSessionSetup setup,
                         base::Clock& clock) {
  // Everything the session has to say is in the terminal's status.
  base::spawn(std::move(executor), "shell session", shell_session_task(std::move(setup), clock),
              [](const base::Result<void>&) {});
}

} // namespace quorvel::desktop
