#pragma once
// The picture branch of a screen session: reads the machine's messages, assembles each frame
// of JPEG parts within its limits, has them unpacked on the blocking pool and publishes them
// in one step; the other messages go straight to the shared record.
//
//     FrameStart, Part..., (other updates), FrameEnd -> unpack_frame -> publish -> repaint

#include "quorvel/desktop/screens/stream/screen_stream_state.h"

#include "quorvel/proto/screen_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::uint64_t MAX_FRAME_PIXELS = 7680ULL * 4320;
inline constexpr std::size_t MAX_FRAME_MESSAGES = 8192;
inline constexpr std::size_t MAX_FRAME_PARTS = 4096;
inline constexpr std::uint64_t MAX_FRAME_BYTES = 64ULL * 1024 * 1024;
// A machine's clipboard is taken only this soon after this view asked it to copy.
inline constexpr std::chrono::seconds CLIPBOARD_ANSWER_WINDOW{5};

inline constexpr std::string_view TOO_MANY_MESSAGES_TEXT = "the frame has too many messages";
inline constexpr std::string_view TOO_MANY_PARTS_TEXT = "the frame has too many parts";
inline constexpr std::string_view EMPTY_PART_TEXT = "a part of the frame is empty";
inline constexpr std::string_view TOO_LARGE_TEXT = "it is too large";
inline constexpr std::string_view VIEWER_LOG_TARGET = "quorvel::viewer";

// Wakes a task waiting on its own strand from any thread: the wake is posted there, so it
// cannot slip in between the task's look at the record and the start of its wait.
class StrandWake {
public:
  explicit StrandWake(boost::asio::any_io_executor strand);
  // Any thread.
  void notify();
  // Only on the strand; also ends early on a notify.
  boost::asio::awaitable<void> wait();

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What both branches of one session share.
struct ScreenSessionLink {
  std::shared_ptr<ScreenStreamState> state;
  std::function<void()> repaint;
  base::Clock* clock = nullptr;
  boost::asio::any_io_executor blocking;
  // Whether this view controls the machine (not only watches it).
  bool in_control = false;
  // When the input branch last sent `Copy`.
  std::optional<base::Clock::time_point> copy_sent_at;
};

// "a picture of a screen: " and the error's chain, as the failed frame is logged.
std::string failed_frame_text(const base::Error& error);

// Applies a message that is no part of a frame, under the record's lock.
void apply_screen_update(ScreenSessionLink& link, const proto::ScreenMessage& update);

using ReadScreenMessage =
    std::function<boost::asio::awaitable<base::Result<proto::ScreenMessage>>()>;

// Runs until reading fails (none: nothing to log) or a frame fails (its error, already logged
// as a warning). `parts_taken` is notified by the view's take and must live on the session's
// strand.
boost::asio::awaitable<std::optional<base::Error>>
run_picture_branch(ScreenSessionLink& link, ReadScreenMessage read, StrandWake& parts_taken);

} // namespace quorvel::desktop
