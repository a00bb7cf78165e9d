/*
 * Keeps one device informed of its network over a long-lived stream and takes in what the device
 * reports. `serve_device_watch` checks and registers the device, then runs `Watch::run` beside
 * four side tasks, which turn reports, network changes, asks and the timer into wakes on one
 * channel. The watch alone reads that channel and handles one wake at a time, so its own state
 * needs no lock. Each refresh sets the deadline that `keep_time` sleeps on, and the end of the
 * watch cancels the side tasks.
 */
#include "quorvel/control/devices/device_watch.h"

#include "program/control_log.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/devices/watch_intake.h"
#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/networks/store/reports_setting.h"
#include "quorvel/control/run_as/run_as.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/server/watch_reports.h"
#include "quorvel/control/store/store.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/socket_address.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

using Event = proto::ControlWatchEvent;

// What wakes the watch: a report of the device, or one of its side tasks.
struct NetworkChanged {};
// This one and ReportsEnded end the watch; NetworkChanged and SleepEnded both bring a refresh, and
// Asked has the pending asks sent out.
struct ChangesClosed {};
struct Asked {};
struct SleepEnded {};
struct ReportsEnded {};
using Wake = std::variant<proto::ControlWatchUpload, NetworkChanged, ChangesClosed, Asked,
                          SleepEnded, ReportsEnded>;
// One queue for everything that wakes the watch, so that nothing is lost between two waits;
// the side tasks may run on other threads of the executor.
//
// A stop of the watch reaches the watch and each side task at the wait it finds them in. None
// of them throws on it (`throw_if_cancelled(false)`): an exception of a task of an `&&` or `||`
// ends the others and leaves the watch's task as a failure. A task told to stop ends at its
// next wait, which asks first (`stop_was_requested`): a wait that begins after the stop is not
// told of it.
using Wakes = asio::experimental::concurrent_channel<void(boost::system::error_code, Wake)>;

// The watch is the only reader of its wakes: once it has ended, a side task's send on a full
// queue waits for nobody, and one begun after the last cancellation that reached the task would
// wait for ever. The queue ends with its reader: waiting sends are cancelled and later ones fail
// at once (cancelled before closing, as closing leaves the sends that wait as they are).
struct WakesEndWithTheWatch {
  explicit WakesEndWithTheWatch(Wakes& wakes) : wakes(wakes) {}
  // A copy would close the queue at its own end, while the watch still reads it.
  WakesEndWithTheWatch(const WakesEndWithTheWatch&) = delete;
  WakesEndWithTheWatch& operator=(const WakesEndWithTheWatch&) = delete;
  ~WakesEndWithTheWatch() {
    wakes.cancel();
    wakes.close();
  }
  Wakes& wakes;
};

asio::awaitable<void> send_wake(Wakes& wakes, Wake wake) {
  (void)co_await wakes.async_send(boost::system::error_code{}, std::move(wake),
                                  asio::as_tuple(asio::use_awaitable));
}

// When the current refresh's sleep ends; `moved` wakes the sleeper when it was set again.
struct Sleep {
  explicit Sleep(asio::any_io_executor executor) : moved(std::move(executor)) {}
  // The maximum is a placeholder until the first refresh; `keep_time` does not read it before
  // `moved` was given once. It is atomic because the watch writes it while the sleeper may run on
  // another thread.
  std::atomic<base::Clock::time_point> deadline{base::Clock::time_point::max()};
  base::Notice moved;
};

asio::awaitable<void> read_reports(transport::RecvStream& recv, WatchIntake intake, Wakes& wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A full queue makes this send wait until the watch has taken a wake, so reports cannot pile up
  // in memory beyond the queue's slots.
  ReportSink deliver = [&wakes](proto::ControlWatchUpload report) {
    return send_wake(wakes, Wake(std::move(report)));
  };
  co_await read_watch_reports(recv, std::move(intake), std::move(deliver));
  // When a stop ended the reading, the device's side has not ended, so no ReportsEnded is sent.
  if (!co_await base::stop_was_requested()) {
    co_await send_wake(wakes, ReportsEnded{});
  }
}

asio::awaitable<void> follow_changes(base::BroadcastReceiver<std::string>& changes,
                                     const std::string& network, Wakes& wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<base::BroadcastItem<std::string>> item = co_await changes.next();
    // ConnectionReset stands for a closed broadcast, which the watch must hear of to end. Any
    // other error, as after a stop, just ends this task.
    if (!item) {
      if (item.error().is(base::ErrorKind::ConnectionReset)) {
        co_await send_wake(wakes, ChangesClosed{});
      }
      co_return;
    }
    // A receiver that fell behind may have missed its own network.
    const auto* changed = std::get_if<std::string>(&*item);
    if (changed == nullptr || *changed == network) {
      co_await send_wake(wakes, NetworkChanged{});
    }
  }
}

asio::awaitable<void> follow_asks(ReportAsks& asks, Wakes& wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<void> woken = co_await asks.wait();
    if (!woken) {
      co_return;
    }
    // The wake carries no ask; the watch takes all that are pending at once. A later wake may
    // therefore find none left, which does no harm.
    co_await send_wake(wakes, Asked{});
  }
}

// Turns the deadline of the latest refresh into one SleepEnded. The outer loop waits until a
// refresh has set a deadline; the inner one sleeps towards it and starts over whenever it is
// moved.
asio::awaitable<void> keep_time(base::Clock& clock, Sleep& sleep, Wakes& wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<void> moved = co_await sleep.moved.wait();
    if (!moved) {
      co_return;
    }
    while (!co_await base::stop_was_requested()) {
      const base::Clock::time_point deadline = sleep.deadline.load();
      // Whichever comes first: index 0 is the deadline reached, index 1 a deadline set anew, which
      // the next round reads.
      auto raced = co_await (clock.wait_until(deadline) || sleep.moved.wait());
      if (raced.index() == 1) {
        if (!std::get<1>(raced)) {
          co_return;
        }
        continue;
      }
      if (!std::get<0>(raced)) {
        co_return;
      }
      // A refresh may have moved the deadline just as the wait ended. If the wait was for second
      // 10 and the value now says 70, no wake is sent and the loop sleeps on until 70.
      if (sleep.deadline.load() == deadline) {
        co_await send_wake(wakes, SleepEnded{});
        // Back to waiting for the next refresh; staying in this loop would find the same past
        // deadline and send a wake over and over.
        break;
      }
    }
  }
}

asio::awaitable<void> side_tasks(transport::RecvStream& recv, WatchIntake intake,
                                 base::BroadcastReceiver<std::string>& changes,
                                 const std::string& network, ReportAsks& asks, base::Clock& clock,
                                 Sleep& sleep, Wakes& wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // With `&&` a task that returns normally leaves the others running, so a closed broadcast does
  // not cut off the reading of reports. The watch ends on the wake, and its end cancels whatever
  // still runs.
  co_await (read_reports(recv, std::move(intake), wakes) &&
            follow_changes(changes, network, wakes) && follow_asks(asks, wakes) &&
            keep_time(clock, sleep, wakes));
}

// The work runs later on the store's strand, so it should own what it captures; the callers here
// pass copies and a shared pointer to the store.
template <class Work> auto on_store(const ServedStore& store, Work work) {
  return base::run_blocking(store.strand, std::move(work));
}

bool is_machine(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Agent;
}

// Events are made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser in a coroutine twice.
Event refused_event(proto::ControlError error) {
  return Event{Event::Refused{std::move(error)}};
}
Event removed_event() {
  return Event{Event::Removed{}};
}
Event report_now_event(std::optional<proto::MapDeviceKind> other) {
  return Event{Event::ReportNow{std::move(other)}};
}
Event cursor_event(const ActivityLogPosition& at) {
  return Event{Event::AuditCursor{at.log, at.seq, true}};
}
Event fleet_event(const DeviceRow& device, std::vector<proto::Device> view, DeviceRelays relays,
                  std::vector<std::uint8_t> run_as, proto::Reports reports) {
  return Event{Event::Fleet{device.network_name, device.device, std::move(view),
                            std::move(relays.relays), std::move(relays.fallback), std::move(run_as),
                            reports}};
}
proto::WatchRunAs watch_run_as(SealedPasswords sealed) {
  return proto::WatchRunAs{std::move(sealed.policy), std::move(sealed.sealed)};
}
ReportedHalf reported_half(const crypto::EndpointId& id, proto::Half half) {
  return ReportedHalf{id, std::move(half)};
}

// Whether the watch goes on after a refresh.
enum class Next { Wait, Close };

// The state of one watch and the logic for each wake. The stream, the registration and the sleep
// are held by reference and must outlive it; `serve_device_watch` keeps them in its frame.
class Watch {
public:
  Watch(WatchParts parts, crypto::EndpointId id, DeviceRow device, transport::SendStream& send,
        StreamRegistration& registration, Sleep& sleep)
      : parts_(std::move(parts)), id_(id), device_(std::move(device)), network_(device_.network),
        send_(send), registration_(registration), sleep_(sleep) {}

  asio::awaitable<base::Result<void>> run(Wakes& wakes) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Stands before the first wait, so the queue is closed on every way out, errors included.
    const WakesEndWithTheWatch ending(wakes);
    // The first refresh runs before any wake is read. Wakes that arrive meanwhile stay queued, so
    // a change made during it brings another refresh.
    base::Result<Next> first = co_await refresh();
    if (!first) {
      // A watch that cannot start says why; only NotEnrolled reads as a removal.
      if (!last_) {
        const Event refused = refused_event(store_error_to_control_error(first.error()));
        (void)co_await send(refused);
        co_return co_await close(wakes);
      }
      // The fleet had already gone out, for example when the audit cursor failed after it. The
      // stream is past the point of a refusal, so the error goes to the caller.
      co_return std::move(first.error());
    }
    if (*first == Next::Close) {
      co_return co_await close(wakes);
    }
    for (;;) {
      if (co_await base::stop_was_requested()) {
        co_return base::stop_requested_error();
      }
      auto [code, wake] = co_await wakes.async_receive(asio::as_tuple(asio::use_awaitable));
      // An error code means that the wait was cancelled or the queue closed, which is an ordinary
      // end and not a failure.
      if (code) {
        co_return base::ok();
      }
      base::Result<Next> next = co_await handle(std::move(wake));
      if (!next) {
        co_return std::move(next.error());
      }
      if (*next == Next::Close) {
        co_return co_await close(wakes);
      }
      // Set by `end_watch`. It returns without `close`, so the stream is not finished and there is
      // no wait for the device.
      if (ended_) {
        co_return base::ok();
      }
    }
  }

private:
  asio::awaitable<base::Result<Next>> handle(Wake wake) {
    // Made outside the co_await, whose temporaries g++ 12 destroys twice.
    asio::awaitable<base::Result<Next>> handling = std::visit(
        base::Overloaded{
            [this](proto::ControlWatchUpload& report) { return take_report(std::move(report)); },
            [this](const base::OneOf<NetworkChanged, SleepEnded> auto&) { return refresh(); },
            [this](const Asked&) { return answer_asks(); },
            [this](const base::OneOf<ChangesClosed, ReportsEnded> auto&) { return end_watch(); },
        },
        wake);
    // The visitors pass reports on by value, and `wake` stays in this frame until the handling has
    // ended.
    co_return co_await std::move(handling);
  }

  asio::awaitable<base::Result<Next>> answer_asks() {
    // Takes every pending ask and sends one event for each; the first failed send ends the watch.
    for (std::optional<proto::MapDeviceKind>& other : registration_.asks().take()) {
      const Event ask = report_now_event(std::move(other));
      if (base::Result<void> sent = co_await send(ask); !sent) {
        co_return std::move(sent.error());
      }
    }
    co_return Next::Wait;
  }

  // The broadcast closed, or the device's side ended.
  asio::awaitable<base::Result<Next>> end_watch() {
    ended_ = true;
    co_return Next::Wait;
  }

  asio::awaitable<base::Result<Next>> refresh() {
    // Taken before the reads and used again for the next expiry below, so an expiry that falls
    // during the reads is still found and not skipped.
    const std::uint64_t now_ms = parts_.clock.unix_time_ms();
    base::Result<DeviceRow> row =
        co_await require_enrolled_device(parts_.store, parts_.clock, parts_.live, id_);
    if (!row) {
      const auto* refusal = row.error().reason<proto::ControlError>();
      // Only this refusal is told to the device as a removal. Every other error leaves the
      // device's state open and goes up as an error.
      if (refusal != nullptr && refusal->code == proto::ControlErrorCode::NotEnrolled) {
        const Event removed = removed_event();
        if (base::Result<void> sent = co_await send(removed); !sent) {
          co_return std::move(sent.error());
        }
        co_return Next::Close;
      }
      co_return std::move(row.error());
    }
    // The change filter, the registration and the presence were all made for the network at the
    // start, so this watch cannot follow the device to another one and closes.
    if (row->network != network_) {
      co_return Next::Close;
    }
    // Later reports use this fresh row for the device's name and kind.
    device_ = std::move(*row);
    base::Result<std::vector<proto::Device>> view =
        co_await build_device_view(parts_.store, parts_.clock, parts_.live, device_);
    if (!view) {
      co_return std::move(view.error());
    }
    base::Result<DeviceRelays> relays = co_await relays_for_device(parts_.store, network_);
    if (!relays) {
      co_return std::move(relays.error());
    }
    base::Result<std::vector<std::uint8_t>> run_as = co_await read_run_as();
    if (!run_as) {
      co_return std::move(run_as.error());
    }
    auto read_reports = [store = parts_.store.store, network = network_] {
      return get_reports_setting(*store, network);
    };
    base::Result<proto::Reports> reports = co_await on_store(parts_.store, std::move(read_reports));
    if (!reports) {
      co_return store_error_to_control_error(reports.error()).to_error();
    }

    Event fleet =
        fleet_event(device_, std::move(*view), std::move(*relays), std::move(*run_as), *reports);
    // Compares the whole event with the last one sent, so a wake that changed nothing for this
    // device costs store reads but sends nothing.
    if (last_ != fleet) {
      if (base::Result<void> sent = co_await send(fleet); !sent) {
        co_return std::move(sent.error());
      }
      // Must be read before the next line fills `last_`, which is set only after a send that
      // worked.
      const bool first = !last_.has_value();
      last_ = std::move(fleet);
      // The cursor goes out once per watch, right after the first fleet, and to machines only.
      if (first && is_machine(device_.device)) {
        if (base::Result<void> sent = co_await send_audit_cursor(); !sent) {
          co_return std::move(sent.error());
        }
      }
    }

    auto read_expiry = [store = parts_.store.store, network = network_, now_ms] {
      return next_device_expiry_ms(*store, network, now_ms);
    };
    base::Result<std::optional<std::uint64_t>> expiry =
        co_await on_store(parts_.store, std::move(read_expiry));
    if (!expiry) {
      co_return store_error_to_control_error(expiry.error()).to_error();
    }
    // The period applies when the network has no coming expiry.
    base::Clock::duration sleep = WATCH_REFRESH_PERIOD;
    if (*expiry) {
      // The extra millisecond puts the wake past the expiry: at 4000 with an expiry at 5000 it
      // gives 1001. An expiry that is not in the future gives 1, where a plain unsigned
      // subtraction would wrap round to a huge wait.
      const std::uint64_t until = (**expiry > now_ms ? **expiry - now_ms : 0) + 1;
      sleep = base::wait_of_ms(until, sleep);
    }
    // The deadline is stored before the notice is given, as the sleeper reads it on waking; in the
    // other order it could go on with the old one.
    sleep_.deadline.store(parts_.clock.now() + sleep);
    sleep_.moved.give();
    co_return Next::Wait;
  }

  // A machine's run-as setup; empty for any other device, and when it holds nothing.
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> read_run_as() {
    if (!is_machine(device_.device)) {
      co_return std::vector<std::uint8_t>{};
    }
    auto read = [store = parts_.store.store, network = network_,
                 id = id_]() -> base::Result<SealedPasswords> {
      // Both reads share one job, so the choice about the policy fits the rules at the moment of
      // listing. A network with signed rules gets its passwords listed without the policy.
      base::Result<bool> signed_rules = has_signed_rules(*store, network);
      if (!signed_rules) {
        return std::move(signed_rules.error());
      }
      return list_sealed_passwords(*store, network, id,
                                   *signed_rules ? PolicyInListing::LeftOut
                                                 : PolicyInListing::Included);
    };
    base::Result<SealedPasswords> sealed = co_await on_store(parts_.store, std::move(read));
    if (!sealed) {
      co_return store_error_to_control_error(sealed.error()).to_error();
    }
    // Nothing to send is given as no bytes at all, instead of the encoding of an empty setup.
    if (sealed->policy.empty() && sealed->sealed.empty()) {
      co_return std::vector<std::uint8_t>{};
    }
    const proto::WatchRunAs setup = watch_run_as(std::move(*sealed));
    base::Result<base::Bytes> encoded = proto::encode(setup);
    if (!encoded) {
      co_return std::move(encoded.error());
    }
    co_return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
  }

  asio::awaitable<base::Result<void>> send_audit_cursor() {
    // Reads the position for this device's own id, so the cursor speaks of its activity and not of
    // the network's as a whole.
    auto read = [store = parts_.store.store, network = network_, id = id_] {
      return next_activity_seq(*store, network, id);
    };
    base::Result<ActivityLogPosition> at = co_await on_store(parts_.store, std::move(read));
    if (!at) {
      co_return store_error_to_control_error(at.error()).to_error();
    }
    const Event cursor = cursor_event(*at);
    co_return co_await send(cursor);
  }

  asio::awaitable<base::Result<Next>> take_report(proto::ControlWatchUpload report) {
    using U = proto::ControlWatchUpload;
    // Made outside the co_await, whose temporaries g++ 12 destroys twice.
    asio::awaitable<base::Result<Next>> taking =
        std::visit(base::Overloaded{
                       [&](U::Addrs& addrs) { return take_addrs(std::move(addrs)); },
                       [&](U::Audit& audit) { return take_audit(std::move(audit)); },
                       [&](U::Half& half) { return take_half(std::move(half)); },
                   },
                   report.value);
    // The taking coroutine first runs here, after the visit has returned. It owns its part of the
    // report, since the handlers take it by value.
    co_return co_await std::move(taking);
  }

  asio::awaitable<base::Result<Next>> take_addrs(proto::ControlWatchUpload::Addrs addrs) {
    proto::DeviceAddrs kept = keep_reported_addrs(addrs.addrs);
    const base::Clock::time_point now = parts_.clock.now();
    std::optional<base::Clock::time_point> when =
        parts_.live->addrs.report(id_, std::move(kept), now);
    // No time given means that there is nothing to announce.
    if (!when) {
      co_return Next::Wait;
    }
    // Holds the device's reports back until then: one that changes its addresses over and
    // over makes its network's watches re-read at most once a period.
    if (*when > now) {
      // The watch itself waits here, so other wakes gather in the queue meanwhile. A stop during
      // the wait fails it and ends the watch.
      if (base::Result<void> waited = co_await parts_.clock.wait_until(*when); !waited) {
        co_return std::move(waited.error());
      }
    }
    announce_network_change(*parts_.live, network_);
    co_return Next::Wait;
  }

  asio::awaitable<base::Result<Next>> take_audit(proto::ControlWatchUpload::Audit audit) {
    // Checked before any store work: records from a device that is no machine, or too many at
    // once, end the watch with an error. An empty shipment passes.
    if (!is_machine(device_.device) || audit.records.size() > MAX_AUDIT_SHIPMENT) {
      co_return base::Error(
          fmt::format(fmt::runtime(UNEXPECTED_AUDIT_SHIPMENT), device_.device.name));
    }
    // Gives back no result: a batch that could not be stored is logged and the watch goes on.
    co_await store_activity(std::move(audit.records));
    co_return Next::Wait;
  }

  asio::awaitable<base::Result<Next>> take_half(proto::ControlWatchUpload::Half reported) {
    // Shortened first, so that the log, the store and the live followers all get the same text.
    proto::Half half = truncate_half_way_text(reported.half);
    control_logger()
        .with("device", device_.device.name)
        .with("connection", half.connection)
        .debug(HALF_RECEIVED);
    co_await store_connection_half(parts_.store, parts_.clock, registration_, half);
    // Comes last because it moves the half away, which the store call above still needed.
    parts_.live->halves.send(reported_half(id_, std::move(half)));
    co_return Next::Wait;
  }

  asio::awaitable<void> store_activity(std::vector<proto::SignedRecord> records) {
    // Refers into `device_`, which only a refresh replaces; none can run during this call, as the
    // watch handles one wake at a time.
    const std::string& name = device_.device.name;
    // What was refused of the batch is recorded in the transaction that takes in the rest.
    auto store = [network = network_, sender = device_.device, records = std::move(records),
                  now_ms = parts_.clock.unix_time_ms()](
                     Store& store, ControlActivities& noted) -> base::Result<ActivityIntake> {
      base::Result<ActivityIntake> taken =
          store_device_activity(store, network, sender, records, now_ms);
      // Leaves before any note is added, so a failed intake records no refusals.
      if (!taken) {
        return taken;
      }
      const std::string& name = sender.name;
      if (taken->bad_signature > 0) {
        noted.push_back(
            {network, std::nullopt,
             fmt::format(fmt::runtime(BAD_SIGNATURES_ACTIVITY), taken->bad_signature, name)});
      }
      if (taken->oversized > 0) {
        noted.push_back({network, std::nullopt,
                         fmt::format(fmt::runtime(OVERSIZED_ACTIVITY), taken->oversized, name)});
      }
      if (!taken->conflicting_seqs.empty()) {
        noted.push_back({network, std::nullopt,
                         fmt::format(fmt::runtime(RECORDS_DIFFER_ACTIVITY), name,
                                     fmt::format("{}", taken->conflicting_seqs))});
      }
      return taken;
    };
    base::Result<ActivityIntake> taken =
        co_await commit_recorded(parts_.store, parts_.clock, parts_.identity, std::move(store));
    const base::log::Logger log = control_logger().with("device", name);
    // The refusals are logged only after a commit that worked; a failed one brings just this
    // warning.
    if (!taken) {
      log.warn(STORING_AUDIT_FAILED, taken.error().chain_text());
      co_return;
    }
    if (taken->bad_signature > 0) {
      log.with("count", taken->bad_signature).warn(BAD_SIGNATURES_REFUSED);
    }
    if (taken->oversized > 0) {
      log.with("count", taken->oversized).warn(OVERSIZED_REFUSED);
    }
    if (!taken->conflicting_seqs.empty()) {
      log.with("seqs", fmt::format("{}", taken->conflicting_seqs)).warn(RECORDS_DIFFER);
    }
  }

  // Takes the event by reference, so callers keep it in a named local until the send has ended.
  asio::awaitable<base::Result<void>> send(const Event& event) {
    co_return co_await proto::send_typed_message(send_, event);
  }

  // Ends this side and gives the device a moment to end its own.
  asio::awaitable<base::Result<void>> close(Wakes& wakes) {
    if (base::Result<void> finished = co_await send_.finish(); !finished) {
      co_return finished;
    }
    // One deadline for the whole loop, so that wakes which keep arriving cannot draw the closing
    // out.
    const base::Clock::time_point until = parts_.clock.now() + WATCH_CLOSE_WAIT;
    for (;;) {
      // Wakes are taken and dropped. Without that, the report reader could stay stuck on a full
      // queue and its ReportsEnded would not get through.
      auto raced = co_await (wakes.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             parts_.clock.wait_until(until));
      // A device that did not end its side in time is no error.
      if (raced.index() == 1) {
        co_return base::ok();
      }
      auto& [code, wake] = std::get<0>(raced);
      if (code || std::holds_alternative<ReportsEnded>(wake)) {
        co_return base::ok();
      }
    }
  }

  WatchParts parts_;
  crypto::EndpointId id_;
  // Replaced by every refresh that finds the device still in its network. Declared before
  // `network_`, which the constructor sets from it.
  DeviceRow device_;
  // The device's network at the start; a device moved elsewhere is closed.
  std::string network_;
  transport::SendStream& send_;
  StreamRegistration& registration_;
  Sleep& sleep_;
  // The last fleet event sent; empty until the first one went out, which is also how `run` knows
  // that a refusal can still be sent.
  std::optional<Event> last_;
  bool ended_ = false;
};

} // namespace

// Copies the entries that pass, in the order reported, and leaves out the rest without an error.
// Bad entries do not use up the limit: with room for 2, the list good, bad, good, good keeps the
// first and the third. Duplicates are kept.
proto::DeviceAddrs keep_reported_addrs(const proto::DeviceAddrs& reported) {
  proto::DeviceAddrs kept;
  for (const std::string& relay : reported.relays) {
    if (kept.relays.size() == MAX_REPORTED_RELAYS) {
      break;
    }
    if (relay.size() <= MAX_REPORTED_RELAY_BYTES &&
        !base::any_code_point(relay, base::is_control)) {
      kept.relays.push_back(relay);
    }
  }
  for (const std::string& direct : reported.direct) {
    if (kept.direct.size() == MAX_REPORTED_DIRECT) {
      break;
    }
    // Parsed only as a test; what is kept is the text as the device wrote it.
    if (base::SocketAddress::parse(direct)) {
      kept.direct.push_back(direct);
    }
  }
  return kept;
}

asio::awaitable<base::Result<void>> serve_device_watch(WatchParts parts, crypto::EndpointId id,
                                                       proto::DeviceInfo info,
                                                       transport::SendStream send,
                                                       transport::RecvStream recv) {
  // A stop finds the watch in a wait, never inside a store call (see Wakes).
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Result<DeviceRow> device =
      co_await require_enrolled_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    const Event refused = refused_event(store_error_to_control_error(device.error()));
    // The refusal is the answer, so the result tells only whether it could be sent and not why the
    // device was turned away.
    base::Result<void> sent = co_await proto::send_typed_message(send, refused);
    (void)co_await send.finish();
    co_return sent;
  }

  auto hello = [store = parts.store.store, id, info = std::move(info)] {
    return update_device_hello(*store, id, info);
  };
  // A failed update of the device's details is only logged, as the watch can do without it.
  if (base::Result<void> updated = co_await on_store(parts.store, std::move(hello)); !updated) {
    control_logger()
        .with("device", device->device.name)
        .warn(UPDATING_DEVICE_INFO_FAILED, updated.error().chain_text());
  }

  auto executor = co_await asio::this_coro::executor;
  // A copy, because the row is moved into the watch below while the side tasks go on using the
  // name by reference.
  const std::string network = device->network;
  // Subscribed before the first refresh reads the store, so a change made between the two waits in
  // the receiver and is not missed.
  base::BroadcastReceiver<std::string> changes = parts.live->changes.subscribe(executor);
  // Declared first, so that it ends after the registration, as the device leaves last.
  std::optional<PresenceGuard> present;
  std::optional<StreamRegistration> registered = register_watch_stream_within_limit(
      WatchPresenceParts{parts.store, parts.clock, parts.live}, id, network, executor);
  // Over the limit the device is told so and leaves before it is ever marked present.
  if (!registered) {
    const Event refused = refused_event(too_many_requests_error());
    base::Result<void> sent = co_await proto::send_typed_message(send, refused);
    (void)co_await send.finish();
    co_return sent;
  }
  StreamRegistration& registration = *registered;
  present.emplace(
      mark_device_present(WatchPresenceParts{parts.store, parts.clock, parts.live}, id, network));
  // Reads the name and kind while the row is still whole; the watch takes it over below. Machines
  // and other devices have different frame limits.
  WatchIntake intake{parts.limits.halves, parts.clock, device->device.name, id,
                     is_machine(device->device) ? MACHINE_REPORT_FRAME : DEVICE_REPORT_FRAME};

  Wakes wakes(executor, WATCH_REPORT_SLOTS);
  Sleep sleep(executor);
  Watch watch(parts, id, std::move(*device), send, registration, sleep);
  // A watch stopped during the store's work above does not begin: its first refresh would read
  // the store and write to the device.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  // The watch and the side tasks race, and the first to end cancels the other. They share the
  // stream, queue, sleep and registration by reference, all of which are locals of this frame and
  // outlive both.
  auto raced =
      co_await (watch.run(wakes) || side_tasks(recv, std::move(intake), changes, network,
                                               registration.asks(), parts.clock, sleep, wakes));
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  // Reached when all four side tasks ended before the watch did, which counts as an ordinary end.
  co_return base::ok();
}

asio::awaitable<base::Result<void>> converse_watch(WatchParts parts, crypto::EndpointId peer,
                                                   proto::ControlRequest request,
                                                   ControlStream stream) {
  // Not a coroutine: everything moves into the watch's own frame.
  proto::DeviceInfo info = std::get<proto::ControlRequest::Watch>(request.value).info;
  return serve_device_watch(std::move(parts), peer, std::move(info), std::move(stream.send),
                            std::move(stream.recv));
}

} // namespace quorvel::control
