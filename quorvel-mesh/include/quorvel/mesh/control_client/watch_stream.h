#pragma once
// The device's side of the control watch once the network session has opened it and read its
// first event (the messages are in proto/control_watch.h):
//
//     control plane --events--> watch reader --queue of 8--> next_watch_event --> the views
//     halves registry --halves--> reports task --one frame each, under the writer's mutex-->
//                                                                  control plane
//
// The reader is a task of its own that reads every further event and queues it; while the
// queue is full it reads nothing, so a slow window slows the control plane through the
// stream's flow control instead of growing memory. `next_watch_event` runs on the session's
// task: it turns queued events, and changes of the signed rules, into events for the views
// (snapshots merged with the rules, network_view.h). The reports task tells the halves
// registry whether this link wants connection reports and writes the halves it hands out.

#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/halves/halves_queue.h"
#include "quorvel/mesh/network_view/network_view.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_watch.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// How many items the queue between the reader and `next_watch_event` holds.
inline constexpr std::size_t WATCH_EVENT_SLOTS = 8;

inline constexpr std::string_view WATCH_STREAM_ENDED_TEXT = "watch stream ended";
// "{}" is the connection's close reason as people read it.
inline constexpr std::string_view CONTROL_CLOSED_CONNECTION_FORMAT =
    "control plane closed the connection: {}";
// "{}" is the reader's failure text.
inline constexpr std::string_view WATCH_STREAM_FORMAT = "watch stream: {}";

// The failures of a watch's waits that were stopped (kind Cancelled).
inline constexpr std::string_view WATCH_WAIT_STOPPED_TEXT =
    "the wait for a watch event was stopped";
inline constexpr std::string_view WATCH_REPORTS_STOPPED_TEXT = "the watch's reports were stopped";

// One item of the queue: an event, the text of the failure that stopped the reader, or the
// clean end of the stream. Either of the last two is the last item.
struct WatchReadFailure {
  std::string text;
  friend bool operator==(const WatchReadFailure&, const WatchReadFailure&) = default;
};
struct WatchStreamEnd {
  friend bool operator==(const WatchStreamEnd&, const WatchStreamEnd&) = default;
};
using WatchItem = std::variant<proto::ControlWatchEvent, WatchReadFailure, WatchStreamEnd>;
using WatchItemChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, WatchItem)>;

// The consumer's end of the queue. Dropping it tells the reader to stop at its next put; drop
// it on the executor that runs the watch.
class WatchEventQueue {
public:
  // A queue of WATCH_EVENT_SLOTS on `executor`, and the end that the reader puts into.
  explicit WatchEventQueue(boost::asio::any_io_executor executor);
  WatchEventQueue(WatchEventQueue&&) noexcept = default;
  WatchEventQueue& operator=(WatchEventQueue&&) = delete;
  WatchEventQueue(const WatchEventQueue&) = delete;
  WatchEventQueue& operator=(const WatchEventQueue&) = delete;
  ~WatchEventQueue();

  const std::shared_ptr<WatchItemChannel>& sender() const { return channel_; }

private:
  friend boost::asio::awaitable<void> take_next_item(WatchEventQueue& queue);
  friend boost::asio::awaitable<base::Result<std::optional<proto::ControlWatchEvent>>>
  next_watch_event(WatchEventQueue& queue, const transport::Connection& connection,
                   NetworkViewState& view, base::BroadcastReceiver<std::uint64_t>& rules_changes,
                   base::Clock& clock, base::Clock::time_point deadline);

  std::shared_ptr<WatchItemChannel> channel_;
  // An item taken from the channel but not handed out yet: a wait that took one may lose its
  // race with the others, and the item must not be lost with it.
  std::optional<WatchItem> held_;
  // Once the last item was handed out, the queue gives nothing more.
  bool ended_ = false;
};

// Reads events from `recv` (frames of at most 16 MiB; kinds of a later version are skipped)
// and puts each into `queue`, waiting for a free slot. A clean end of the stream puts
// `WatchStreamEnd`; a failure puts its text ("a frame of <n> bytes exceeds the limit",
// "decode: ...", "stream i/o: ...") and stops. Stops too when the consumer dropped the queue.
// Holds `recv` and `connection` until it stops. Runs as a task of its own; always gives
// success, since all it learns goes into the queue.
boost::asio::awaitable<base::Result<void>>
run_watch_reader(transport::RecvStream recv, transport::Connection connection,
                 std::shared_ptr<WatchItemChannel> queue);

// The next event for the views, waiting until `deadline` on `clock` for whichever comes first:
// an item of the queue or a change of the signed rules (`rules_changes`, subscribed to the
// view's keeper); when both are there, either may go first. An event is merged with
// `merge_device_records_with_trust`; a rules change after a snapshot was kept merges that
// snapshot again (before the first snapshot it is only noted). Gives nullopt when the deadline
// passes first; nothing is torn down, and the next call goes on. Fails, ending the watch, with
// "watch stream ended" (the stream ended, or the queue had ended before), "control plane
// closed the connection: <reason>" (the reader failed and the connection has closed) or
// "watch stream: <the reader's text>". `queue`, `view`, `rules_changes` and `clock` must
// outlive the call.
boost::asio::awaitable<base::Result<std::optional<proto::ControlWatchEvent>>>
next_watch_event(WatchEventQueue& queue, const transport::Connection& connection,
                 NetworkViewState& view, base::BroadcastReceiver<std::uint64_t>& rules_changes,
                 base::Clock& clock, base::Clock::time_point deadline);

// The report flags of the keeper's signed rules (whether devices report their connection
// halves, and whether the control plane logs them); none while the keeper holds no rules.
std::optional<proto::Reports> rules_report_setting(const RulesKeeper& keeper);

// Whether a link wants reports: the signed rules decide when the keeper has them, else the
// control plane's announced wish; no while neither is known.
bool link_wants_reports(const std::optional<proto::Reports>& rules,
                        const std::optional<proto::Reports>& announced);

// Writes one frame at a time for every writer of a watch stream's send half.
class WatchUploads {
public:
  WatchUploads(boost::asio::any_io_executor executor, transport::SendStream send);

  // Writes `upload` as one frame under the writers' lock. Fails when the body would exceed
  // 16 MiB (nothing is written), or with the stream's failure.
  boost::asio::awaitable<base::Result<void>> write(const proto::ControlWatchUpload& upload);

private:
  struct State;
  std::shared_ptr<State> state_;
};

// The control plane's wish for connection reports as its latest snapshot announced it; none
// until one did.
using AnnouncedReports = base::WatchValue<std::optional<proto::Reports>>;

// The reports task of one watch link: records on `registry` whether the link wants reports
// (`link_wants_reports` of `keeper`'s rules and the `announced` wish; without a keeper the
// wish alone), asking every connection to report at once when the link starts wanting them,
// and writes each half that the registry hands to the link as one `Half` upload, until a write
// fails or the task is stopped. Whatever ends it, the link is forgotten
// (`forget_connection_half`), so that a device without another watch link stops reporting.
// Runs as a task of its own; `announced` must outlive it.
boost::asio::awaitable<base::Result<void>>
run_watch_reports(WatchUploads uploads, std::shared_ptr<HalvesRegistry> registry,
                  std::shared_ptr<RulesKeeper> keeper, const AnnouncedReports& announced);

} // namespace quorvel::mesh
