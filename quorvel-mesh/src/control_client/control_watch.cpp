/*
 * Keeps a long-lived watch open on the control plane, over which events come in and this device's
 * addresses and reports go out. Opening sends the request, reads the first event directly, and
 * only then starts two tasks: a reader that feeds the event queue and a reporter that writes
 * uploads. The owner takes the first event, then calls `next_event` with a deadline, and may send
 * addresses in between. Events pass through the view state, which joins them with what the rules
 * keeper holds. Destroying the watch closes the connection and stops both tasks in the background.
 */
#include "quorvel/mesh/control_client/control_watch.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_stream.h"
#include "quorvel/mesh/halves/connection_halves.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/stop_tasks.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
using Event = proto::ControlWatchEvent;

namespace {

// How long a released watch gives its tasks to stop.
constexpr std::chrono::seconds WATCH_TASKS_GRACE{2};

// Borrows the receive half, which the caller keeps alive. The reader task gets that half only
// after this read has ended, so the two do not compete for messages.
asio::awaitable<base::Result<Event>> read_first_event(transport::RecvStream& recv) {
  co_return co_await proto::receive_known_message<Event>(recv, proto::CONTROL_WATCH_KNOWN_EVENTS);
}

// Owns the stop source, because it runs on after the watch that started it is gone. The clock is a
// plain pointer and must outlive this task, which may last as long as the grace period.
asio::awaitable<base::Result<void>> stop_watch_tasks(std::shared_ptr<base::StopSource> tasks,
                                                     base::Clock* clock) {
  auto stopping = base::stop_tasks(std::move(tasks), *clock, WATCH_TASKS_GRACE);
  (void)co_await std::move(stopping);
  co_return base::ok();
}

// The reports hold the views' state they read the network's wish from, since they may end after
// the watch was released. Their end, a write on a closed stream for one, is the watch's to
// find out at its next read, so it is no failure of the task.
asio::awaitable<base::Result<void>> report_halves(WatchUploads uploads,
                                                  std::shared_ptr<HalvesRegistry> registry,
                                                  std::shared_ptr<RulesKeeper> keeper,
                                                  std::shared_ptr<NetworkViewState> view) {
  auto reporting = run_watch_reports(std::move(uploads), std::move(registry), std::move(keeper),
                                     view->announced_reports());
  (void)co_await std::move(reporting);
  co_return base::ok();
}

} // namespace

// Everything an open watch holds, kept behind one pointer so that moving a `ControlWatch` leaves
// the parts where they are.
struct ControlWatch::Parts {
  transport::Connection connection;
  // The reports task is given this too, so addresses and reports leave through the same send half.
  WatchUploads uploads;
  WatchEventQueue queue;
  std::shared_ptr<NetworkViewState> view;
  // Signals that the rules changed; `next_event` listens to it beside the queue, so a wait can
  // react to the keeper as well as to the control plane.
  base::BroadcastReceiver<std::uint64_t> rules_changes;
  std::shared_ptr<base::StopSource> tasks;
  base::Clock* clock;
  asio::any_io_executor executor;
  // Already merged with the view when the watch is handed out; after `take_first` it is a
  // moved-from value.
  Event first;
};

ControlWatch::ControlWatch(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ControlWatch::ControlWatch(ControlWatch&&) noexcept = default;

ControlWatch::~ControlWatch() {
  // A moved-from watch has no parts and must neither close the connection nor stop the tasks,
  // which now belong to the new owner.
  if (!parts_) {
    return;
  }
  parts_->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  // A destructor cannot wait, so stopping is spawned as a task of its own. The executor is copied
  // out first, as the parts are destroyed when this returns.
  asio::any_io_executor executor = parts_->executor;
  base::spawn(executor, "stopping a control watch's tasks",
              stop_watch_tasks(std::move(parts_->tasks), parts_->clock), [](base::Result<void>) {});
}

const Event& ControlWatch::first() const {
  return parts_->first;
}

Event ControlWatch::take_first() {
  return std::move(parts_->first);
}

const transport::Connection& ControlWatch::connection() const {
  return parts_->connection;
}

// An empty optional means that `deadline` passed without an event; an error means that the watch
// is broken.
asio::awaitable<base::Result<std::optional<Event>>>
ControlWatch::next_event(base::Clock::time_point deadline) {
  co_return co_await next_watch_event(parts_->queue, parts_->connection, *parts_->view,
                                      parts_->rules_changes, *parts_->clock, deadline);
}

asio::awaitable<base::Result<void>> ControlWatch::send_device_addrs(proto::DeviceAddrs addrs) {
  // The upload is a local of this coroutine so that it stays alive until the write has finished.
  const proto::ControlWatchUpload upload{proto::ControlWatchUpload::Addrs{std::move(addrs)}};
  auto writing = parts_->uploads.write(upload);
  base::Result<void> written = co_await std::move(writing);
  if (!written) {
    co_return std::move(written.error()).context("{}", SENDING_ADDRESSES_TEXT);
  }
  co_return base::ok();
}

asio::awaitable<base::Result<ControlWatch>>
open_control_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                   proto::DeviceInfo info, std::shared_ptr<RulesKeeper> keeper) {
  base::Clock& clock = *node.runtime.clock;
  auto opening =
      open_control_stream(node, control, limit, proto::control_watch_request(std::move(info)),
                          OPENING_WATCH_STREAM_TEXT);
  base::Result<ControlStream> stream = co_await std::move(opening);
  if (!stream) {
    co_return std::move(stream.error());
  }
  transport::Connection& connection = stream->connection;
  // Waiting for the first event gets the full `limit` again, counted from here, not what
  // connecting left of it. With a limit of 10 s, opening may thus take longer than 10 s in all.
  const ControlDeadline deadline = control_deadline(clock, limit);
  auto reading = run_until_deadline(clock, deadline, read_first_event(stream->recv));
  std::optional<base::Result<Event>> first = co_await std::move(reading);
  // Two layers: an empty optional is the deadline passing, a failed result inside it is the read
  // going wrong. They must be told apart in this order, since the inner one exists only when the
  // outer one does.
  if (!first) {
    connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return base::Error(std::string(TIMED_OUT_WAITING_FOR_CONTROL_TEXT),
                          base::ErrorKind::TimedOut);
  }
  if (!*first) {
    connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(first->error()).context("{}", READING_FIRST_WATCH_EVENT_TEXT);
  }
  // Looked at before the parts and tasks exist, so closing the connection is all the cleanup a
  // refusal needs.
  if (const auto* refused = std::get_if<Event::Refused>(&(*first)->value)) {
    connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return ControlRefused{refused->error}.to_error();
  }

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<HalvesRegistry> registry = get_shared_connection_map(node);
  // The control plane pairs this connection with its own side of it in the map.
  (void)export_connection_half_id(*registry, connection,
                                  proto::MapDeviceKind{proto::MapDeviceKind::Control{}});
  // `first` starts empty because merging the real event needs the view that is built here. The
  // send half moves into `uploads` now and the receive half into the reader below, so `stream`
  // must not be used for either afterwards.
  auto parts = std::make_unique<ControlWatch::Parts>(ControlWatch::Parts{
      .connection = connection,
      .uploads = WatchUploads(executor, std::move(stream->send)),
      .queue = WatchEventQueue(executor),
      .view = std::make_shared<NetworkViewState>(keeper, node.endpoint.id(), registry),
      .rules_changes = keeper->subscribe(executor),
      .tasks = std::make_shared<base::StopSource>(executor),
      .clock = &clock,
      .executor = executor,
      .first = Event{},
  });
  // The reader starts only now that the first event is out of the stream; from here on, later
  // events are reached through the queue.
  parts->tasks->spawn("control watch reader",
                      run_watch_reader(std::move(stream->recv), connection, parts->queue.sender()));
  parts->tasks->spawn("control watch reports",
                      report_halves(parts->uploads, registry, keeper, parts->view));
  // The first event gets the same joining with the rules as a map of devices, so the owner need
  // not treat it in its own way. The keeper was subscribed to before this, so a change during the
  // merge still raises a signal.
  parts->first = merge_device_records_with_trust(*parts->view, std::move(**first));
  co_return ControlWatch(std::move(parts));
}

// Sorts the endpoint's addresses into relay and direct texts, keeping their order; an address of
// another kind is left out. Order matters to a caller that compares two results to see whether
// anything changed.
proto::DeviceAddrs own_address_texts(const transport::TransportAddresses& addresses) {
  proto::DeviceAddrs texts;
  for (const transport::TransportAddress& address : addresses) {
    if (const auto* relay = std::get_if<transport::RelayUrl>(&address)) {
      texts.relays.push_back(relay->text());
    } else if (const auto* direct = std::get_if<base::SocketAddress>(&address)) {
      texts.direct.push_back(direct->to_string());
    }
  }
  return texts;
}

} // namespace quorvel::mesh
