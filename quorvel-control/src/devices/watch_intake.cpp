/*
 * Reads one device's reports from a stream, frame by frame, and hands the decoded ones to
 * `deliver` in the order they came. The leading index of a frame is looked at before decoding, so
 * that rate and size limits apply before the costlier work. A frame over a limit is dropped and
 * reading goes on, while a failed read, a failed decode or a stop during a pause ends the loop.
 */
#include "quorvel/control/devices/watch_intake.h"

#include "program/control_log.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/stop_request.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t AUDIT_INDEX = 1;
constexpr std::uint64_t HALF_INDEX = 2;

} // namespace

asio::awaitable<void> read_watch_reports(transport::RecvStream& recv, WatchIntake intake,
                                         ReportSink deliver) {
  const base::log::Logger log = control_logger().with("device", intake.device_name);
  const std::size_t limit = std::min(intake.frame_limit, proto::MAX_FRAME_LEN);
  // A stop that ended a hand-over is seen here, before the next read.
  while (!co_await base::stop_was_requested()) {
    base::Result<base::Bytes> body = co_await proto::read_frame(recv, limit);
    if (!body) {
      co_return;
    }
    // An index that cannot be read, or does not fit 32 bits, fails the decoding below.
    base::Result<std::uint64_t> index = proto::leading_variant_index(*body);
    if (index && *index > AUDIT_INDEX && *index <= std::numeric_limits<std::uint32_t>::max()) {
      // The token is taken before the size check, so a frame dropped for its size also counts
      // against the rate.
      if (!take_rate_token(*intake.halves, rate_key(intake.device), Caller::Enrolled,
                           intake.clock.now())) {
        log.debug(HALF_OVER_RATE);
        if (*index > HALF_INDEX) {
          base::Result<void> paused = co_await intake.clock.wait_for(LATER_VERSION_PAUSE);
          if (!paused) {
            co_return;
          }
        }
        continue;
      }
      // An index above HALF_INDEX has no decoding here; dropping its frame keeps the stream open
      // for a device that sends newer reports.
      if (*index > HALF_INDEX || body->size() > MAX_HALF_REPORT_BYTES) {
        log.with("bytes", body->size()).debug(REPORT_DROPPED);
        continue;
      }
    }
    base::Result<proto::ControlWatchUpload> report =
        proto::decode<proto::ControlWatchUpload>(*body);
    if (!report) {
      co_return;
    }
    // Noted now because the report is moved away on the next line.
    const bool addrs = std::holds_alternative<proto::ControlWatchUpload::Addrs>(report->value);
    co_await deliver(std::move(*report));
    if (addrs) {
      base::Result<void> paused = co_await intake.clock.wait_for(ADDRS_PAUSE);
      if (!paused) {
        co_return;
      }
    }
  }
}

} // namespace quorvel::control
