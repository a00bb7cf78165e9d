#include "quorvel/screen/screen_helper.h"

#include "quorvel/screen/capture_loop.h"
#include "quorvel/screen/injected_input.h"

#include "quorvel/proto/frame.h"

#include "quorvel/sys/terminal.h"
#include "quorvel/sys/thread_name.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <thread>

namespace quorvel::screen {
namespace {

using proto::ScreenInput;
using proto::ScreenMessage;

// Writes each batch as one write of its frames, under one lock.
class FrameSender final : public MessageSender {
public:
  explicit FrameSender(int fd) : fd_(fd) {}

  base::Result<void> send(const std::vector<ScreenMessage>& batch) override {
    std::string bytes;
    for (const ScreenMessage& message : batch) {
      auto frame = proto::encode_screen_frame(message);
      if (!frame) {
        return std::move(frame.error());
      }
      bytes.append(base::as_text(*frame));
    }
    const std::lock_guard lock(mutex_);
    return sys::write_text(fd_, bytes);
  }

private:
  std::mutex mutex_;
  int fd_;
};

void report(int fd, std::string_view form, const base::Error& error) {
  (void)sys::write_text(fd, fmt::format(fmt::runtime(form), error.chain_text()) + "\n");
}

// One frame of standard input: none at the normal end before a header.
base::Result<std::optional<ScreenInput>> read_input(int fd) {
  std::array<std::uint8_t, proto::FRAME_HEADER_LEN> header{};
  auto started = sys::read_exact(fd, header);
  if (!started) {
    return std::move(started.error());
  }
  if (!*started) {
    return std::nullopt;
  }
  const std::uint64_t length = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                               (std::uint64_t{header[2]} << 8) | header[3];
  if (length > proto::MAX_FRAME_LEN) {
    return proto::FrameError(proto::FrameError::TooLarge{length}).to_error();
  }
  base::Bytes body(length);
  if (length > 0) {
    auto read = sys::read_exact(fd, body);
    if (!read) {
      return std::move(read.error());
    }
    if (!*read) {
      return base::Error("the stream ended inside a frame", base::ErrorKind::UnexpectedEof);
    }
  }
  auto input = proto::decode<ScreenInput>(body);
  if (!input) {
    return proto::FrameError(proto::FrameError::Codec{std::move(input.error())}).to_error();
  }
  return std::optional<ScreenInput>(std::move(*input));
}

void run_input(const ScreenHelperOptions& options, HelperParts& parts, HelperState& state,
               MessageSender& sender, NoticeSlot& notices) {
  std::unique_ptr<InputDevice> device;
  if (!options.view_only) {
    auto opened = parts.open_input(notices);
    if (opened) {
      device = std::move(*opened);
    } else {
      report(parts.error_fd, INPUT_DEVICE_FAILED_TEXT, opened.error());
    }
  }
  for (;;) {
    auto read = read_input(parts.input_fd);
    if (!read || !*read) {
      if (!read) {
        report(parts.error_fd, SCREEN_INPUT_FAILED_TEXT, read.error());
      }
      break;
    }
    const ScreenInput& input = **read;
    if (const auto* seen = std::get_if<ScreenInput::Seen>(&input.value)) {
      const std::lock_guard lock(state.mutex);
      state.seen = std::max(state.seen, seen->number);
    } else if (const auto* show = std::get_if<ScreenInput::ShowMonitor>(&input.value)) {
      const std::lock_guard lock(state.mutex);
      state.monitor = show->index;
    } else if (device) {
      std::uint32_t monitor = 0;
      {
        const std::lock_guard lock(state.mutex);
        monitor = state.monitor;
      }
      auto applied = device->apply(input, monitor);
      if (!applied) {
        report(parts.error_fd, SCREEN_INPUT_FAILED_TEXT, applied.error());
      } else if (*applied) {
        (void)sender.send({ScreenMessage{ScreenMessage::CopiedText{std::move(**applied)}}});
      }
      const std::lock_guard lock(state.mutex);
      state.activity = true;
    }
    state.wake.notify_all();
  }
  {
    const std::lock_guard lock(state.mutex);
    state.stop = true;
  }
  state.wake.notify_all();
}

} // namespace

HelperParts real_helper_parts() {
  HelperParts parts;
  parts.open_capture = [] {
    return sys::open_screen_capture(std::nullopt);
  };
  parts.open_input = [](NoticeSlot& notices) {
    return open_injected_input(notices);
  };
  parts.input_fd = sys::STANDARD_INPUT;
  parts.output_fd = sys::STANDARD_OUTPUT;
  parts.error_fd = sys::STANDARD_ERROR;
  return parts;
}

base::Result<void> run_screen_helper(const ScreenHelperOptions& options, HelperParts parts) {
  // Shared with the input thread, which may outlive this call after a failure: it ends only
  // with standard input.
  struct Shared {
    explicit Shared(HelperParts given) : parts(std::move(given)), sender(parts.output_fd) {}
    HelperParts parts;
    FrameSender sender;
    HelperState state;
    NoticeSlot notices;
  };
  auto shared = std::make_shared<Shared>(std::move(parts));
  auto failed = [&shared](base::Error error) {
    (void)shared->sender.send({ScreenMessage{ScreenMessage::Failed{error.chain_text()}}});
    return error;
  };
  auto source = shared->parts.open_capture();
  if (!source) {
    return failed(std::move(source.error()));
  }
  std::thread input([shared, options] {
    sys::name_current_thread("input");
    run_input(options, shared->parts, shared->state, shared->sender, shared->notices);
  });
  auto ended =
      run_capture_loop(**source, shared->state, shared->sender, shared->notices, options.monitor);
  if (!ended) {
    input.detach();
    return failed(std::move(ended.error()));
  }
  input.join();
  return {};
}

} // namespace quorvel::screen
