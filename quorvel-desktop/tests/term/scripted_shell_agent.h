#pragma once
// A machine's agent played by a test: each start and attach answers as scripted, each stream
// gives the bytes the test delivers, in the pieces it delivers them, and keeps what the
// session sent.

#include "quorvel/desktop/term/shell_agent.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::testing {

inline constexpr proto::ShellSessionId SCRIPTED_SESSION = {9, 8, 7, 6, 5, 4, 3, 2,
                                                           1, 2, 3, 4, 5, 6, 7, 8};

// One stream as the agent's side sees it.
struct ScriptedShellStream {
  explicit ScriptedShellStream(boost::asio::any_io_executor executor) : arrived(executor) {}

  // Bytes for the session's reads; each piece is read on its own.
  std::deque<base::Bytes> incoming;
  // What reads give once the pieces are used up.
  std::optional<base::Error> failure;
  base::Notice arrived;
  std::vector<proto::ShellInput> sent;
  bool fail_sends = false;
  // Called with each message the session sent.
  std::function<void(const proto::ShellInput&)> on_sent;
  bool closed_done = false;
  bool stopped = false;

  void deliver(base::Bytes bytes) {
    incoming.push_back(std::move(bytes));
    arrived.give();
  }
  static base::Bytes frame_of(const proto::ShellOutput& output) {
    auto body = proto::encode(output);
    return proto::detail::framed(*body);
  }
  void output(std::string_view text) {
    deliver(frame_of(
        proto::ShellOutput{proto::ShellOutput::Data{base::Bytes(text.begin(), text.end())}}));
  }
  void exit(std::optional<std::uint32_t> code) {
    deliver(frame_of(proto::ShellOutput{proto::ShellOutput::Exit{code}}));
  }
  void cut() {
    failure = base::Error("connection lost", base::ErrorKind::ConnectionReset);
    arrived.give();
  }
  // The bytes of every `Data` the session sent, in order, with a `Resize` as "<cols>x<rows>".
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const auto& input : sent) {
      if (const auto* data = std::get_if<proto::ShellInput::Data>(&input.value)) {
        texts.emplace_back(data->bytes.begin(), data->bytes.end());
      } else if (const auto* resize = std::get_if<proto::ShellInput::Resize>(&input.value)) {
        texts.push_back(std::to_string(resize->cols) + "x" + std::to_string(resize->rows));
      } else {
        texts.emplace_back("close");
      }
    }
    return texts;
  }
};

class ScriptedStreamSide final : public ShellStream {
public:
  explicit ScriptedStreamSide(std::shared_ptr<ScriptedShellStream> script)
      : script_(std::move(script)) {}

  boost::asio::awaitable<base::Result<std::size_t>>
  read_some(std::span<std::uint8_t> into) override {
    for (;;) {
      if (!script_->incoming.empty()) {
        base::Bytes& piece = script_->incoming.front();
        const std::size_t count = std::min(piece.size(), into.size());
        std::copy_n(piece.begin(), count, into.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
        if (piece.empty()) {
          script_->incoming.pop_front();
        }
        co_return count;
      }
      if (script_->failure) {
        co_return *script_->failure;
      }
      if (auto woke = co_await script_->arrived.wait(); !woke) {
        co_return std::move(woke.error());
      }
    }
  }

  boost::asio::awaitable<base::Result<void>> send(proto::ShellInput input) override {
    // A real stream's send never completes in line.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (script_->fail_sends) {
      co_return base::Error("stream reset", base::ErrorKind::ConnectionReset);
    }
    if (script_->on_sent) {
      script_->on_sent(input);
    }
    script_->sent.push_back(std::move(input));
    co_return base::ok();
  }

  void close_done() override { script_->closed_done = true; }

  boost::asio::awaitable<void> stop_shell(base::Clock&) override {
    script_->stopped = true;
    co_return;
  }

private:
  std::shared_ptr<ScriptedShellStream> script_;
};

class ScriptedShellAgent final : public ShellAgent {
public:
  struct Attached {
    std::uint64_t resumed_from = 0;
    std::uint64_t lost_bytes = 0;
  };
  using AttachAnswer =
      std::variant<Attached, mesh::AttachOutcome::Refusal, mesh::AttachOutcome::Failure>;
  struct AttachCall {
    proto::ShellSessionId session_id{};
    std::uint64_t offset = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    base::Clock::time_point at;
  };

  ScriptedShellAgent(boost::asio::any_io_executor executor, base::Clock& clock)
      : start_released(executor), attach_released(executor), executor_(executor), clock_(clock) {}

  // The script.
  std::optional<base::Error> start_failure;
  std::chrono::seconds detach_grace{30};
  // Held calls wait for their notice.
  bool hold_start = false;
  base::Notice start_released;
  bool hold_attach = false;
  base::Notice attach_released;
  // Answers of the attaches in turn; with none left, an attach fails as unreachable.
  std::deque<AttachAnswer> attach_answers;

  // What happened.
  std::vector<mesh::ShellOptions> starts;
  std::vector<AttachCall> attaches;
  std::vector<std::shared_ptr<ScriptedShellStream>> streams;

  boost::asio::awaitable<base::Result<StartedShellStream>>
  start(mesh::ShellOptions options) override {
    starts.push_back(options);
    if (hold_start) {
      (void)co_await start_released.wait();
    }
    if (start_failure) {
      co_return *start_failure;
    }
    co_return StartedShellStream{new_stream(), SCRIPTED_SESSION, detach_grace};
  }

  boost::asio::awaitable<ShellAttachOutcome> attach(proto::ShellSessionId session_id,
                                                    std::uint64_t offset, std::uint16_t cols,
                                                    std::uint16_t rows) override {
    attaches.push_back(AttachCall{session_id, offset, cols, rows, clock_.now()});
    if (hold_attach) {
      (void)co_await attach_released.wait();
    }
    if (attach_answers.empty()) {
      co_return ShellAttachOutcome{mesh::AttachOutcome::Failure{
          base::Error("timed out connecting", base::ErrorKind::TimedOut)}};
    }
    AttachAnswer answer = std::move(attach_answers.front());
    attach_answers.pop_front();
    if (auto* attached = std::get_if<Attached>(&answer)) {
      co_return ShellAttachOutcome{
          ShellAttachOutcome::Attached{new_stream(), attached->resumed_from, attached->lost_bytes}};
    }
    if (auto* refusal = std::get_if<mesh::AttachOutcome::Refusal>(&answer)) {
      co_return ShellAttachOutcome{std::move(*refusal)};
    }
    co_return ShellAttachOutcome{std::get<mesh::AttachOutcome::Failure>(std::move(answer))};
  }

private:
  std::unique_ptr<ShellStream> new_stream() {
    streams.push_back(std::make_shared<ScriptedShellStream>(executor_));
    return std::make_unique<ScriptedStreamSide>(streams.back());
  }

  boost::asio::any_io_executor executor_;
  base::Clock& clock_;
};

} // namespace quorvel::desktop::testing
