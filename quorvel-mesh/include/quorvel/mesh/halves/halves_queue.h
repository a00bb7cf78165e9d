#pragma once
// Where reported halves wait for the control plane, and the links that carry them there.
//
// Watch tasks queue a half when it should be reported; a control link (the device's watch
// stream to its control plane) takes the halves out one at a time with `next_half` and sends
// them. The queue keeps one half per connection, at most `max_pending` in all, and hands out
// at most `max_sends_per_window` per `send_window`, routine changes about one other end at
// most once per `same_end_hold`; reports asked for go first, then the oldest connections.
// Reporting is on while at least one live link says its network wants connection reports;
// while it is off nothing is queued.

#include "quorvel/mesh/halves/halves_settings.h"

#include "quorvel/proto/connection_half.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::mesh {

class HalvesRegistry;

// Why a half is queued.
enum class ReportKind {
  // A sample that changed enough.
  Routine,
  // The first report of a connection, and its closing report.
  First,
  // The periodic repeat of an unchanged half.
  Refresh,
  // A report asked for.
  Now,
};

struct PendingHalf {
  proto::Half half;
  // Order of entry of the connection into the queue; newer halves of the same connection
  // keep it.
  std::uint64_t sequence = 0;
  // The closing half of a short-lived connection.
  bool short_lived = false;
  // Queued as Routine (Refresh) and not closed.
  bool routine = false;
  bool refresh = false;
  // Queued as Now.
  bool now = false;
};

// The other end of a connection as an ordered key: a device by its id; the control plane and
// an unknown end by kind alone.
using OtherEnd = std::pair<std::size_t, crypto::EndpointId>;
OtherEnd other_end_of(const proto::MapDeviceKind& other);

// The pending halves and the rate limit, without locks or clocks: instants are passed in.
class PendingHalves {
public:
  using time_point = base::Clock::time_point;

  explicit PendingHalves(const HalvesSettings& settings) : settings_(settings) {}

  // Puts `half` in, replacing a pending half of its connection and dropping the short-lived
  // closing halves of other connections to the same end, then evicts while over the limit:
  // refreshes of open connections first, closing halves last, older before newer.
  void queue(proto::Half half, ReportKind kind, bool short_lived);
  // The half that may leave at `now`, removed, or nothing when the window is full or every
  // pending half waits for its end's hold.
  std::optional<proto::Half> take_next(time_point now);
  // When `take_next` may next give something (not before `now`); nothing when the queue is
  // empty.
  std::optional<time_point> next_due(time_point now) const;
  // Drops the pending halves; the send window and the holds stay.
  void clear() { pending_.clear(); }

  const std::map<proto::ConnectionId, PendingHalf>& pending() const { return pending_; }

private:
  void forget_old(time_point now);

  HalvesSettings settings_;
  std::map<proto::ConnectionId, PendingHalf> pending_;
  // When halves were handed out, oldest first, within the last `send_window`.
  std::deque<time_point> sent_times_;
  // When a routine half about each end was last handed out, within the last `same_end_hold`.
  std::map<OtherEnd, time_point> last_routine_sent_;
  std::uint64_t sequence_ = 0;
};

// A control link's place in a registry. Made by `open_halves_link`; ended by
// `forget_connection_half`.
struct HalvesLink {
  std::shared_ptr<HalvesRegistry> registry;
  std::uint64_t id = 0;
};

// Queues `half` if reporting is on, else drops it. Called by the watch tasks.
void queue_half(HalvesRegistry& registry, proto::Half half, ReportKind kind, bool short_lived);

// A new link that does not want reports yet. The first link of a registry starts with an
// empty queue.
HalvesLink open_halves_link(const std::shared_ptr<HalvesRegistry>& registry);
// Records whether the link's network wants connection reports. Reporting turns on with the
// first link that wants them (which starts the internet-route watch) and off with the last
// (which stops it and empties the queue); every watch task then forgets its last report.
void set_link_reports(const HalvesLink& link, bool wants_reports);
// Ends the link (its watch stream ended): its wish no longer counts.
void forget_connection_half(const HalvesLink& link);

// Waits until a half may be handed out and gives it, removed from the queue: each half goes
// out through one link only, and is not queued again if the link fails to send it. Fails
// with kind Cancelled when the wait was cancelled.
boost::asio::awaitable<base::Result<proto::Half>> next_half(HalvesLink link);

// Asks the watch task of every watched connection with `other` at its far end (every
// connection when `other` is empty) to report at once.
void report_halves_now(HalvesRegistry& registry, const std::optional<proto::MapDeviceKind>& other);

} // namespace quorvel::mesh
