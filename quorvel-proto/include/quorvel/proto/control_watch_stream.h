#pragma once
// The two ends of the control watch stream (the messages are in control_watch.h).
//
// The device opens the watch with `open_control_watch`: the `Watch` request goes first, the
// events come back down through a watch queue (events of later kinds are skipped), and the
// device keeps the send half for its uploads, one frame each.
//
// The control plane reads the uploads with a `WatchUploadReader`. Each upload is one frame. A frame
// over the stream's limit ends the watch, as any frame that cannot be read does. Within the limit,
// the leading kind index decides: `Addrs` and `Audit` are decoded, `Half` only when its body is at
// most MAX_HALF_UPLOAD_LEN bytes; an oversize `Half` and a kind of a later version are dropped, the
// watch goes on, and the control plane warns with DROPPED_UPLOAD_WARNING, at most once per
// DROPPED_UPLOAD_WARNING_INTERVAL for one stream (a stream of later-version frames would
// otherwise flood the log).

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvel::proto {

// The `Watch` request that opens a device's watch with `info`.
inline ControlRequestEnvelope control_watch_request(DeviceInfo info) {
  return {CONTROL_REQUEST_VERSION, {ControlRequest::Watch{std::move(info)}}};
}

// Opens the device's side of the control watch on a connection of the control protocol:
// sends the `Watch` request with `info`, starts reading events as `open_watch` does (with
// CONTROL_WATCH_KNOWN_EVENTS) and keeps the send half for uploads. Fails as
// `open_uploading_watch` does. `connection` must outlive the call; `info` is copied before
// the call returns.
//
// Not a coroutine, and `info` by reference: the request is made and handed to the coroutine
// here, outside the caller's co_await expression, whose temporaries and by-value arguments
// g++ 12 destroys twice. A caller still names what it passes rather than making it inside the
// co_await.
template <BiStreamConnection Connection>
asio::awaitable<base::Result<UploadingWatch<ControlWatchEvent, SendStreamOf<Connection>>>>
open_control_watch(Connection& connection, const DeviceInfo& info) {
  ControlRequestEnvelope watch = control_watch_request(info);
  const std::optional<std::size_t> known_events{CONTROL_WATCH_KNOWN_EVENTS};
  return open_uploading_watch<ControlWatchEvent>(connection, std::move(watch), known_events);
}

// How large an upload frame one device's watch stream may carry; which devices get which is
// the control service's choice.
enum class UploadFrameLimit {
  // 64 KiB.
  Small,
  // MAX_FRAME_LEN, 16 MiB.
  Large,
};

inline constexpr std::size_t SMALL_UPLOAD_FRAME_LEN = std::size_t{64} * 1024;

constexpr std::size_t upload_frame_len(UploadFrameLimit limit) {
  switch (limit) {
  case UploadFrameLimit::Small:
    return SMALL_UPLOAD_FRAME_LEN;
  case UploadFrameLimit::Large:
    return MAX_FRAME_LEN;
  }
  return SMALL_UPLOAD_FRAME_LEN;
}

inline constexpr std::chrono::seconds DROPPED_UPLOAD_WARNING_INTERVAL{60};

// Reads the uploads of one watch stream; owned by the task that owns the stream's receive
// half. `clock` must outlive it.
class WatchUploadReader {
public:
  WatchUploadReader(UploadFrameLimit limit, base::Clock& clock, base::log::Logger log)
      : limit_(limit), clock_(clock), log_(std::move(log)) {}

  // The next upload that the control plane handles, skipping (and counting) the frames it
  // drops. Fails with the frame failure of reading (the stream ended or failed, or a frame is
  // over the limit: TooLarge, before its body is read), or with kind InvalidData when a frame
  // of a known kind does not decode; the watch ends then. `recv` must outlive the call.
  template <class RecvStream>
  boost::asio::awaitable<base::Result<ControlWatchUpload>> next(RecvStream& recv) {
    for (;;) {
      auto body = co_await read_frame(recv, upload_frame_len(limit_));
      if (!body) {
        co_return std::move(body.error());
      }
      auto upload = read_watch_upload(*body);
      if (!upload) {
        co_return std::move(upload.error());
      }
      if (*upload) {
        co_return std::move(**upload);
      }
      note_dropped();
    }
  }

  // Frames dropped so far, and the warnings logged for them.
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t warnings() const { return warnings_; }

private:
  void note_dropped();

  UploadFrameLimit limit_;
  base::Clock& clock_;
  base::log::Logger log_;
  std::uint64_t dropped_ = 0;
  std::uint64_t warnings_ = 0;
  // Dropped since the last warning, which that warning did not count.
  std::uint64_t unwarned_ = 0;
  std::optional<base::Clock::time_point> last_warning_;
};

} // namespace quorvel::proto
