#pragma once
// The reading side of a device's watch stream: a task beside the watch that reads the device's
// reports one frame each and hands them over.
//
// Frames are sorted out from their leading kind index before anything is decoded: addresses and
// audit shipments pass as they are; a connection half, and any kind of a later version, first
// takes a token of the `halves` limiter for the device, so one device cannot flood the store
// with halves (its streams share one bucket). A half over MAX_HALF_REPORT_BYTES and a kind of a
// later version are dropped and reading goes on; a frame over the stream's limit, one that does
// not decode, or the end of the stream ends the task.

#include "quorvel/control/server/rate_limits.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_watch.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

// The largest half report that is decoded.
inline constexpr std::size_t MAX_HALF_REPORT_BYTES = proto::MAX_HALF_UPLOAD_LEN;
// Debug events of dropped frames.
inline constexpr std::string_view REPORT_DROPPED = proto::DROPPED_UPLOAD_WARNING;
inline constexpr std::string_view HALF_OVER_RATE = proto::DROPPED_HALF_WARNING;
// A device that sends frames of a later version faster than its bucket refills is read slowly.
inline constexpr std::chrono::seconds LATER_VERSION_PAUSE{2};
// Address reports are taken about once a second per stream.
inline constexpr std::chrono::seconds ADDRS_PAUSE{1};

struct WatchIntake {
  std::shared_ptr<Limiter> halves;
  base::Clock& clock;
  // For the log events.
  std::string device_name;
  // The key of the device's bucket.
  crypto::EndpointId device;
  // The largest frame body; never above the framing's own limit.
  std::size_t frame_limit = 0;
};

// Hands one report to the watch, waiting while the watch has no room for it.
using ReportSink = std::function<boost::asio::awaitable<void>(proto::ControlWatchUpload)>;

// Reads reports from `recv` until the stream ends, a frame cannot be read or the task is told
// to stop, handing each one to `deliver` in order. `recv` must outlive the call.
boost::asio::awaitable<void> read_watch_reports(transport::RecvStream& recv, WatchIntake intake,
                                                ReportSink deliver);

} // namespace quorvel::control
