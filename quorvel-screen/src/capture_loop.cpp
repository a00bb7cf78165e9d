#include "quorvel/screen/capture_loop.h"

#include "quorvel/screen/picture_changes.h"
#include "quorvel/screen/picture_encoder.h"
#include "quorvel/screen/picture_pacing.h"
#include "quorvel/screen/pointer_place.h"

#include <algorithm>

namespace quorvel::screen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::ScreenMessage;

constexpr Clock::duration MONITOR_CHECK_EVERY = 2s;
constexpr Clock::duration BUSY_ROUND = 33ms;
constexpr Clock::duration STILL_ROUND = 120ms;
// The screen counts as still this long after the last picture with changes.
constexpr Clock::duration STILL_AFTER = 1s;
// Refinement starts this long after the last picture with changes.
constexpr Clock::duration REFINE_AFTER = 300ms;
// A wait for an acknowledgement looks at the state again after this long.
constexpr Clock::duration ACKNOWLEDGEMENT_WAIT = 1s;
constexpr std::uint32_t MAX_WIRE_SIDE = 65535;

bool same_list(const std::vector<proto::MonitorInfo>& a, const std::vector<proto::MonitorInfo>& b) {
  return a == b;
}

std::uint32_t first_index(const std::vector<sys::DisplayMonitor>& monitors,
                          std::optional<std::uint32_t> asked) {
  if (asked) {
    return *asked;
  }
  auto primary = std::find_if(monitors.begin(), monitors.end(),
                              [](const sys::DisplayMonitor& m) { return m.primary; });
  return primary == monitors.end() ? 0 : static_cast<std::uint32_t>(primary - monitors.begin());
}

class CaptureLoop {
public:
  CaptureLoop(sys::ScreenCapture& source, HelperState& state, MessageSender& sender,
              const NoticeSlot& notices)
      : source_(source), state_(state), sender_(sender), notices_(notices) {}

  base::Result<void> run(std::optional<std::uint32_t> first_monitor) {
    auto listed = source_.monitors();
    if (!listed) {
      return std::move(listed.error());
    }
    if (listed->empty()) {
      return base::Error(std::string(NO_SCREEN_TEXT));
    }
    monitors_ = std::move(*listed);
    {
      const std::lock_guard lock(state_.mutex);
      state_.monitor = first_index(monitors_, first_monitor);
    }
    last_check_ = Clock::now();
    for (bool first = true;; first = false) {
      const Clock::time_point round_start = Clock::now();
      if (auto done = round(first, round_start); !done) {
        return done;
      }
      if (!wait_after(round_start)) {
        return {};
      }
    }
  }

private:
  base::Result<void> send(std::vector<ScreenMessage> batch) { return sender_.send(batch); }

  base::Result<void> round(bool first, Clock::time_point now) {
    // 1. The monitor list and the notice.
    if (!first && now - last_check_ >= MONITOR_CHECK_EVERY) {
      last_check_ = now;
      if (auto listed = source_.monitors(); listed) {
        monitors_ = std::move(*listed);
      }
      if (auto sent = send_notice(now); !sent) {
        return sent;
      }
    }
    // 2. Acknowledgements; 3. the shown monitor.
    std::uint32_t index = 0;
    {
      const std::lock_guard lock(state_.mutex);
      pacing_.on_seen(state_.seen, now);
      if (!monitors_.empty()) {
        state_.monitor = std::min<std::uint32_t>(state_.monitor,
                                                 static_cast<std::uint32_t>(monitors_.size() - 1));
      }
      index = state_.monitor;
    }
    const std::vector<proto::MonitorInfo> infos = monitor_infos(monitors_);
    if (!sent_index_ || *sent_index_ != index || !same_list(infos, sent_list_)) {
      if (auto sent = send({ScreenMessage{ScreenMessage::Monitors{infos, index}}}); !sent) {
        return sent;
      }
      sent_list_ = infos;
      sent_index_ = index;
      kept_.forget();
    }
    // 4. The picture.
    if (index >= monitors_.size()) {
      return on_capture_failure(base::Error(std::string(MONITOR_GONE_TEXT)), now);
    }
    const sys::DisplayMonitor monitor = monitors_[index];
    picture_.width = monitor.width;
    picture_.height = monitor.height;
    // 5. Refused before the memory for it is taken.
    if (std::uint64_t{monitor.width} * monitor.height > MAX_PICTURE_PIXELS) {
      return base::Error(std::string(SCREEN_TOO_LARGE_TEXT));
    }
    if (auto taken = source_.capture(monitor, picture_.pixels); !taken) {
      return on_capture_failure(std::move(taken.error()), now);
    }
    failing_since_.reset();
    // 6. The pointer.
    if (auto pointer = source_.pointer()) {
      if (auto cursor = cursor_on(monitor, *pointer); cursor && cursor != sent_cursor_) {
        if (auto sent = send({ScreenMessage{*cursor}}); !sent) {
          return sent;
        }
        sent_cursor_ = cursor;
      }
    }
    // 7. and 8. The changes, or a refinement of a still screen.
    std::vector<Rectangle> rectangles = kept_.take_changes(picture_, pacing_.quality());
    int quality = pacing_.quality();
    const bool refining = rectangles.empty();
    if (refining) {
      if (now - last_change_ < REFINE_AFTER || pacing_.has_in_flight()) {
        return {};
      }
      rectangles = kept_.take_refinement((kept_.block_count() + 3) / 4);
      quality = REFINED_QUALITY;
      if (rectangles.empty()) {
        return {};
      }
    }
    if (monitor.width > MAX_WIRE_SIDE || monitor.height > MAX_WIRE_SIDE) {
      return base::Error(std::string(SCREEN_TOO_LARGE_TEXT));
    }
    auto parts = encode_parts(kept_.picture(), rectangles, quality);
    if (!parts) {
      return std::move(parts.error());
    }
    const std::uint64_t number = pacing_.on_sent(Clock::now());
    std::vector<ScreenMessage> batch;
    batch.reserve(parts->size() + 2);
    batch.push_back({ScreenMessage::FrameStart{number, static_cast<std::uint16_t>(monitor.width),
                                               static_cast<std::uint16_t>(monitor.height)}});
    for (auto& part : *parts) {
      batch.push_back({std::move(part)});
    }
    batch.push_back({ScreenMessage::FrameEnd{number}});
    if (auto sent = send(std::move(batch)); !sent) {
      return sent;
    }
    if (!refining) {
      last_change_ = now;
    }
    return {};
  }

  base::Result<void> send_notice(Clock::time_point now) {
    const std::string text = notices_.current(now, NOTICE_FRESH_FOR).value_or("");
    if (text == sent_notice_) {
      return {};
    }
    sent_notice_ = text;
    return send({ScreenMessage{ScreenMessage::Notice{text}}});
  }

  base::Result<void> on_capture_failure(base::Error error, Clock::time_point now) {
    if (!failing_since_) {
      failing_since_ = now;
    }
    if (now - *failing_since_ < CAPTURE_RETRY_FOR) {
      return {};
    }
    return error;
  }

  // Waits out the round; false when the loop is to stop.
  bool wait_after(Clock::time_point round_start) {
    std::unique_lock lock(state_.mutex);
    for (;;) {
      if (state_.stop) {
        return false;
      }
      const Clock::time_point now = Clock::now();
      const bool busy = state_.activity || now - last_change_ < STILL_AFTER;
      const Clock::duration length = busy ? BUSY_ROUND : STILL_ROUND;
      if (!pacing_.may_send(state_.seen)) {
        state_.wake.wait_for(lock, ACKNOWLEDGEMENT_WAIT);
        continue;
      }
      if (now - round_start >= length) {
        break;
      }
      state_.wake.wait_for(
          lock, std::chrono::ceil<std::chrono::milliseconds>(round_start + length - now));
      if (Clock::now() - round_start >= length && pacing_.may_send(state_.seen)) {
        break;
      }
    }
    state_.activity = false;
    return true;
  }

  sys::ScreenCapture& source_;
  HelperState& state_;
  MessageSender& sender_;
  const NoticeSlot& notices_;

  std::vector<sys::DisplayMonitor> monitors_;
  Clock::time_point last_check_;
  Picture picture_;
  KeptPicture kept_;
  PicturePacing pacing_;
  Clock::time_point last_change_{};
  std::vector<proto::MonitorInfo> sent_list_;
  std::optional<std::uint32_t> sent_index_;
  std::string sent_notice_;
  std::optional<ScreenMessage::Cursor> sent_cursor_;
  std::optional<Clock::time_point> failing_since_;
};

} // namespace

std::vector<proto::MonitorInfo> monitor_infos(const std::vector<sys::DisplayMonitor>& monitors) {
  std::vector<proto::MonitorInfo> infos;
  infos.reserve(monitors.size());
  for (const auto& monitor : monitors) {
    infos.push_back({monitor.name, monitor.width, monitor.height, monitor.primary});
  }
  return infos;
}

base::Result<void> run_capture_loop(sys::ScreenCapture& source, HelperState& state,
                                    MessageSender& sender, const NoticeSlot& notices,
                                    std::optional<std::uint32_t> first_monitor) {
  CaptureLoop loop(source, state, sender, notices);
  return loop.run(first_monitor);
}

} // namespace quorvel::screen
