/*
 * Handles the picture side of a screen session. Messages are read one at a time; a frame's parts
 * are gathered from its start to its end, unpacked on the blocking executor and published under
 * the state's lock for the view to draw. Other messages change the shared state as they arrive,
 * even in the middle of a frame. Reading pauses while two frames wait for the view, and StrandWake
 * resumes it once they are taken. A frame that fails ends the branch with its error, whereas a
 * failed read between frames ends it without one.
 */
#include "quorvel/desktop/screens/stream/screen_frames.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

namespace asio = boost::asio;
using proto::ScreenMessage;

// Held by shared_ptr, so a cancel still in the strand's queue finds the timer alive after the last
// StrandWake is gone. The timer's expiry is the largest time point, so in practice only a cancel
// ends a wait.
struct StrandWake::Shared {
  explicit Shared(asio::any_io_executor executor)
      : strand(executor), timer(executor, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
};

StrandWake::StrandWake(asio::any_io_executor strand)
    : shared_(std::make_shared<Shared>(std::move(strand))) {}

void StrandWake::notify() {
  // The timer may only be touched on the strand, while the view can call this from another thread.
  // A cancel with nobody waiting is not remembered, so a waiter must run on the strand and check
  // its condition just before it waits.
  asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); });
}

asio::awaitable<void> StrandWake::wait() {
  // A local copy keeps the timer alive while the coroutine is suspended. The cancel arrives as an
  // error code in the tuple, not as an exception, and is ignored.
  const std::shared_ptr<Shared> shared = shared_;
  (void)co_await shared->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

const base::log::Logger& viewer_logger() {
  static const base::log::Logger logger{std::string(VIEWER_LOG_TARGET)};
  return logger;
}

base::Error frame_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

// `total` counts the compressed bytes. By the time the frame is published its parts have been
// moved out, so only the number and the size are read then.
struct Frame {
  std::uint64_t number = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<FramePart> parts;
  std::uint64_t total = 0;
};

asio::awaitable<base::Result<std::vector<PicturePart>>>
unpack_on_pool(asio::any_io_executor blocking, std::vector<FramePart> parts, std::uint32_t width,
               std::uint32_t height) {
  // Mutable, so that the job can move its parts on instead of copying them; it can therefore run
  // only once.
  auto work = [parts = std::move(parts), width, height]() mutable {
    return unpack_frame(std::move(parts), width, height);
  };
  std::optional<base::Result<std::vector<PicturePart>>> unpacked;
  try {
    auto done = co_await base::run_blocking(std::move(blocking), std::move(work));
    unpacked.emplace(std::move(done));
  } catch (...) {
    // The job itself broke down; the frame fails with it.
    unpacked.reset();
  }
  if (!unpacked) {
    co_return base::Error(std::string(UNPACKING_FAILED_TEXT), base::ErrorKind::Other);
  }
  co_return std::move(*unpacked);
}

void publish(ScreenSessionLink& link, const Frame& frame, std::vector<PicturePart> unpacked) {
  {
    ScreenStreamState& state = *link.state;
    // Pictures, acknowledgement and phase change under one lock, so the view cannot see one
    // without the others. The repaint comes after the lock is released, since it may lead straight
    // back to this state.
    const std::lock_guard lock(state.mutex);
    if (state.width != frame.width || state.height != frame.height) {
      // The view has not drawn them, and they belong to the old size.
      state.width = frame.width;
      state.height = frame.height;
      state.parts.clear();
      state.frames_not_taken = 0;
    }
    // A frame without parts leaves the view nothing to take, so it does not count towards the two
    // that pause reading, but it is still acknowledged.
    if (!unpacked.empty()) {
      for (PicturePart& part : unpacked) {
        state.parts.push_back(std::move(part));
      }
      ++state.frames_not_taken;
    }
    // There is one slot: a newer frame replaces an acknowledgement that was not taken yet. The
    // generation lets forward_input drop it if the session has changed by then.
    state.pending_ack = mesh::FrameShown{state.generation, frame.number};
    state.phase = ScreenPhase{ScreenPhase::Showing{}};
  }
  link.repaint();
}

// The frame after its `FrameStart`, read up to its end and unpacked.
asio::awaitable<base::Result<void>> assemble_frame(ScreenSessionLink& link,
                                                   const ReadScreenMessage& read,
                                                   const ScreenMessage::FrameStart& start) {
  // Widened first, because two 16-bit factors would be multiplied as int: 65535 x 65535 is
  // 4294836225, more than a 32-bit int holds.
  const std::uint64_t pixels = std::uint64_t{start.width} * start.height;
  if (start.width == 0 || start.height == 0 || pixels > MAX_FRAME_PIXELS) {
    co_return base::Error(fmt::format("it has [{}, {}] pixels", start.width, start.height),
                          base::ErrorKind::InvalidData);
  }
  Frame frame{start.number, start.width, start.height, {}, 0};
  // Every message counts, not only parts, so a sender that never ends its frame is cut off. The
  // FrameEnd must be among the first MAX_FRAME_MESSAGES messages.
  for (std::size_t count = 1;; ++count) {
    if (count > MAX_FRAME_MESSAGES) {
      co_return frame_error(TOO_MANY_MESSAGES_TEXT);
    }
    auto message = co_await read();
    if (!message) {
      co_return std::move(message.error());
    }
    if (auto* part = std::get_if<ScreenMessage::Part>(&message->value)) {
      if (part->jpeg.empty()) {
        co_return frame_error(EMPTY_PART_TEXT);
      }
      if (frame.parts.size() >= MAX_FRAME_PARTS) {
        co_return frame_error(TOO_MANY_PARTS_TEXT);
      }
      frame.total += part->jpeg.size();
      // Checked before the part is stored, so the gathered parts never exceed the limit.
      if (frame.total > MAX_FRAME_BYTES) {
        co_return frame_error(TOO_LARGE_TEXT);
      }
      frame.parts.push_back({part->x, part->y, std::move(part->jpeg)});
      continue;
    }
    if (std::holds_alternative<ScreenMessage::FrameEnd>(message->value)) {
      break;
    }
    // Applied at once; the repaint waits for the frame's end.
    apply_screen_update(link, *message);
  }
  // Nothing more is read from the connection until this frame is unpacked.
  auto unpacked =
      co_await unpack_on_pool(link.blocking, std::move(frame.parts), frame.width, frame.height);
  if (!unpacked) {
    co_return std::move(unpacked.error());
  }
  publish(link, frame, std::move(*unpacked));
  co_return base::Result<void>{};
}

// Two published frames whose parts the view has not taken: read nothing more until it takes.
asio::awaitable<void> wait_for_the_view(ScreenSessionLink& link, StrandWake& parts_taken) {
  // The lock lives in an inner scope so that it is not held across the co_await. The count is
  // looked at again after each wake, because a wake alone does not prove that there is room.
  for (;;) {
    {
      const std::lock_guard lock(link.state->mutex);
      if (link.state->frames_not_taken < 2) {
        co_return;
      }
    }
    co_await parts_taken.wait();
  }
}

} // namespace

std::string failed_frame_text(const base::Error& error) {
  return "a picture of a screen: " + error.chain_text();
}

// Each case takes the lock for itself, so callers must not hold it, and the repaint is left to
// them. A FrameStart that arrives inside another frame also ends up here and is dropped, while the
// outer frame goes on.
void apply_screen_update(ScreenSessionLink& link, const ScreenMessage& update) {
  ScreenStreamState& state = *link.state;
  std::visit(
      [&](const auto& message) {
        using M = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<M, ScreenMessage::Monitors>) {
          const std::lock_guard lock(state.mutex);
          state.monitors = message.monitors;
          state.monitor = message.current;
          // The shape is unknown again until the next Cursor message.
          state.pointer_shape = UNKNOWN_POINTER_SHAPE;
        } else if constexpr (std::is_same_v<M, ScreenMessage::Cursor>) {
          const std::lock_guard lock(state.mutex);
          state.pointer_x = message.x;
          state.pointer_y = message.y;
          state.pointer_shape = static_cast<std::uint8_t>(message.shape);
        } else if constexpr (std::is_same_v<M, ScreenMessage::CopiedText>) {
          // Only the answer to this view's own copy may change what is pasted here next.
          const bool asked = link.in_control && link.copy_sent_at &&
                             link.clock->now() - *link.copy_sent_at <= CLIPBOARD_ANSWER_WINDOW;
          // Without a copy sent in this session the text is dropped; an answer that comes exactly
          // at the window's end still counts.
          if (!asked) {
            viewer_logger().debug("the machine's clipboard was not asked for: dropped");
            return;
          }
          const std::lock_guard lock(state.mutex);
          state.clipboard = message.text;
        } else if constexpr (std::is_same_v<M, ScreenMessage::Notice>) {
          const std::lock_guard lock(state.mutex);
          state.notice = message.text;
        } else if constexpr (std::is_same_v<M, ScreenMessage::Failed>) {
          // Only logged: the phase stays as it is and reading goes on until the stream itself
          // ends.
          viewer_logger().info("the screen ended: {}", message.text);
        } else {
          // Frame messages out of place are dropped.
          static_assert(std::is_same_v<M, ScreenMessage::FrameStart> ||
                        std::is_same_v<M, ScreenMessage::Part> ||
                        std::is_same_v<M, ScreenMessage::FrameEnd>);
        }
      },
      update.value);
}

// The wait comes before every message read here, not just before frames, so pointer and notice
// updates are also held back while two frames are waiting.
asio::awaitable<std::optional<base::Error>>
run_picture_branch(ScreenSessionLink& link, ReadScreenMessage read, StrandWake& parts_taken) {
  for (;;) {
    co_await wait_for_the_view(link, parts_taken);
    auto message = co_await read();
    if (!message) {
      co_return std::nullopt;
    }
    if (const auto* start = std::get_if<ScreenMessage::FrameStart>(&message->value)) {
      const ScreenMessage::FrameStart begun = *start;
      auto assembled = co_await assemble_frame(link, read, begun);
      if (!assembled) {
        viewer_logger().warn("{}", failed_frame_text(assembled.error()));
        co_return std::move(assembled.error());
      }
      continue;
    }
    apply_screen_update(link, *message);
    link.repaint();
  }
}

} // namespace quorvel::desktop
