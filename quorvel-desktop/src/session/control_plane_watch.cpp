/*
 * Holds the session's watch on the control plane: opens it, applies its events to the session,
 * offers this device's addresses and reopens it after a loss. `watch_control_plane` runs an outer
 * loop over attempts and an inner loop over one connection's events, with `WatchPacing` carrying
 * the failure count, the time of loss and the last offered addresses. A refusal, whether on
 * opening or as an event, goes to `recheck_membership`, which consults the rules kept on this
 * device. The watch returns true when the saved relays changed and false when the device is no
 * longer a member.
 */
#include "quorvel/desktop/session/control_plane_watch.h"

#include "fleet_log.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_retry.h"
#include "quorvel/mesh/control_client/control_watch.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_watch.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;
using Event = proto::ControlWatchEvent;

namespace {

// The loop's own state across attempts.
struct WatchPacing {
  // Failed openings in a row; a successful one resets it. A refusal as not enrolled is not
  // counted.
  std::uint32_t failures = 0;
  // Set only when an open watch broke, so it is empty before the first connection and after a
  // refusal. It picks the time limit of an attempt and the wording of the log on success.
  std::optional<base::Clock::time_point> lost_at;
  // The addresses last offered on the current watch.
  std::optional<proto::DeviceAddrs> last_sent;
};

// What handling an event leads to.
enum class EventOutcome { GoOn, RelaysChanged, Refused };

void repaint(const ControlWatchSetup& setup) {
  if (setup.repaint) {
    setup.repaint();
  }
}

asio::awaitable<void> offer_addresses(ControlWatchSetup& setup, mesh::ControlWatch& watch,
                                      WatchPacing& pacing) {
  const transport::TransportAddresses addresses = co_await setup.node.endpoint.addresses();
  proto::DeviceAddrs texts = mesh::own_address_texts(addresses);
  // Unchanged addresses are not sent again, and a new watch does not start with an empty offer.
  // Once something was sent, an empty set does go out, so addresses that disappeared are
  // withdrawn.
  if (texts == pacing.last_sent ||
      (!pacing.last_sent && texts.relays.empty() && texts.direct.empty())) {
    co_return;
  }
  // Noted before the send, so a failed send is not repeated on this watch. The next watch starts
  // with fresh pacing and offers the addresses again.
  pacing.last_sent = texts;
  // A broken stream shows itself at the next read.
  auto sending = watch.send_device_addrs(std::move(texts));
  (void)co_await std::move(sending);
}

// Applies one event; Removed and Refused are left to the caller, which rechecks the membership.
EventOutcome apply_event(ControlWatchSetup& setup, Event event) {
  if (auto* fleet = std::get_if<Event::Fleet>(&event.value)) {
    base::Result<bool> saved =
        mesh::save_membership_relays(setup.state_folder, fleet->relays, fleet->fallback);
    // True inside the result means the stored relays changed. The fleet is then not published, as
    // the caller leaves the watch. A failed save counts as no change, and the fleet is still
    // shown.
    if (saved && *saved) {
      return EventOutcome::RelaysChanged;
    }
    // Has to come before the publish, which moves the device list away.
    mesh::add_device_addresses_to_lookup(*setup.node.lookup, fleet->devices);
    setup.session->publish_connected(std::move(fleet->network), std::move(fleet->devices),
                                     std::move(fleet->device), setup.control_id);
    repaint(setup);
    return EventOutcome::GoOn;
  }
  if (std::holds_alternative<Event::Removed>(event.value) ||
      std::holds_alternative<Event::Refused>(event.value)) {
    return EventOutcome::Refused;
  }
  return EventOutcome::GoOn;
}

// Tells the node that the network may have changed, then waits before the next attempt.
// `last_nudge` outlives the pacing of one outage, so fast failures nudge at most once per
// NETWORK_NUDGE_EVERY.
asio::awaitable<void> pause_before_attempt(ControlWatchSetup& setup, const WatchPacing& pacing,
                                           std::optional<base::Clock::time_point>& last_nudge) {
  const base::Clock::time_point now = setup.node.runtime.clock->now();
  if (!last_nudge || now - *last_nudge >= NETWORK_NUDGE_EVERY) {
    // Marked before the call is awaited, so the interval counts from the start of the nudge.
    last_nudge = now;
    auto nudging = setup.node.endpoint.network_changed();
    co_await std::move(nudging);
  }
  const double jitter = setup.jitter ? setup.jitter() : mesh::control_retry_jitter();
  // The first failure gives index 0 and the third index 2. With no failures, as after a lost
  // watch, the index is 0 too, where a plain subtraction would wrap round to a huge number.
  const std::uint32_t index = pacing.failures == 0 ? 0 : pacing.failures - 1;
  auto waiting = setup.node.runtime.clock->wait_for(mesh::control_retry_delay(index, jitter));
  (void)co_await std::move(waiting);
}

void log_failure(const WatchPacing& pacing, bool first, bool offline, const base::Error& error) {
  // Only the first failure of an outage is logged above debug level, and an offline node lowers
  // that one from a warning to info.
  if (!first) {
    detail::fleet_logger()
        .with("attempt", pacing.failures)
        .debug(CANNOT_REACH_NETWORK_FORMAT, error);
  } else if (offline) {
    detail::fleet_logger().info(CANNOT_REACH_NETWORK_YET_FORMAT, error);
  } else {
    detail::fleet_logger().warn(CANNOT_REACH_NETWORK_FORMAT, error);
  }
}

} // namespace

bool node_looks_offline(const transport::TransportAddresses& addresses) {
  // Direct addresses alone still count as offline, and so does an empty list, for which `none_of`
  // is true.
  return std::none_of(addresses.begin(), addresses.end(), [](const auto& address) {
    return std::holds_alternative<transport::RelayUrl>(address);
  });
}

// Returns false when the rules on this device no longer list it, and true, after a wait, when they
// still do and the control plane should be asked again.
asio::awaitable<bool> recheck_membership(const ControlWatchSetup& setup) {
  const bool member = mesh::is_network_member_device(*setup.keeper, setup.node.endpoint.id());
  if (!member) {
    // A file that stays is found again at the next start, which asks once more.
    (void)mesh::remove_membership_file(setup.state_folder);
  }
  // Published in both cases, because the control plane refused the device either way. A later
  // fleet event publishes it as connected again.
  setup.session->publish_membership_ended(setup.state_folder);
  repaint(setup);
  if (!member) {
    co_return false;
  }
  // After a refused opening the caller retries without another pause, so this wait is what keeps
  // it from asking in a tight loop.
  auto waiting = setup.node.runtime.clock->wait_for(MEMBERSHIP_RECHECK_WAIT);
  (void)co_await std::move(waiting);
  co_return true;
}

asio::awaitable<bool> watch_control_plane(ControlWatchSetup setup) {
  base::Clock& clock = *setup.node.runtime.clock;
  const mesh::ControlPlaneAddress control{setup.control_id, setup.control_addrs};
  WatchPacing pacing;
  std::optional<base::Clock::time_point> last_nudge;
  for (;;) {
    // The first connection gets the patient limit. After a loss, attempts made with fewer than
    // `QUICK_ATTEMPTS` failures behind them are quick, and from then on they are patient again.
    const base::Clock::duration limit = (pacing.failures >= QUICK_ATTEMPTS || !pacing.lost_at)
                                            ? base::Clock::duration(PATIENT_ATTEMPT_LIMIT)
                                            : base::Clock::duration(QUICK_ATTEMPT_LIMIT);
    proto::DeviceInfo info = device_name_and_version();
    auto opening =
        mesh::open_control_watch(setup.node, control, limit, std::move(info), setup.keeper);
    base::Result<mesh::ControlWatch> opened = co_await std::move(opening);
    if (!opened) {
      if (mesh::control_refusal_code(opened.error()) == proto::ControlErrorCode::NotEnrolled) {
        auto rechecking = recheck_membership(setup);
        if (!co_await std::move(rechecking)) {
          co_return false;
        }
        continue;
      }
      // Taken before the count is raised, since afterwards it is never zero.
      const bool first = pacing.failures == 0;
      // Held at the maximum: wrapping to 0 would make the next failure look like the first of an
      // outage.
      pacing.failures = pacing.failures == UINT32_MAX ? pacing.failures : pacing.failures + 1;
      bool offline = false;
      if (first) {
        const transport::TransportAddresses addresses = co_await setup.node.endpoint.addresses();
        offline = node_looks_offline(addresses);
      }
      log_failure(pacing, first, offline, opened.error());
      setup.session->publish_reconnecting_unless_ended(opened.error());
      repaint(setup);
      co_await pause_before_attempt(setup, pacing, last_nudge);
      continue;
    }

    if (pacing.lost_at) {
      // Clamped at zero in the log. With 2 failures the attempt that succeeded is number 3, and
      // adding in 64 bits keeps that right at the counter's maximum.
      const std::chrono::duration<double> down = clock.now() - *pacing.lost_at;
      detail::fleet_logger().info(CONNECTED_AGAIN_FORMAT, std::max(down.count(), 0.0),
                                  pacing.failures + std::uint64_t{1});
    } else {
      detail::fleet_logger().info(CONNECTED_TEXT);
    }
    // Comes after the logging, which reads the old values. It also forgets the last offered
    // addresses, so the new watch is told them.
    pacing = WatchPacing{};
    // Announces a new connection to whoever waits for the generation to change.
    setup.generation->set(setup.generation->current().value + 1);

    mesh::ControlWatch& watch = *opened;
    std::optional<Event> event = watch.take_first();
    std::optional<base::Error> lost;
    bool refused = false;
    for (;;) {
      // Empty when the last read ended at its deadline without an event; that round only checks
      // the addresses.
      if (event) {
        const EventOutcome outcome = apply_event(setup, std::move(*event));
        event.reset();
        if (outcome == EventOutcome::RelaysChanged) {
          co_return true;
        }
        if (outcome == EventOutcome::Refused) {
          auto rechecking = recheck_membership(setup);
          if (!co_await std::move(rechecking)) {
            co_return false;
          }
          // A member by its own rules whom the control plane refused: a new watch asks again.
          refused = true;
          break;
        }
      }
      co_await offer_addresses(setup, watch, pacing);
      // The deadline serves as a timer: on a quiet watch the addresses are still compared once per
      // interval.
      auto next = watch.next_event(clock.now() + ADDRESS_CHECK_INTERVAL);
      base::Result<std::optional<Event>> item = co_await std::move(next);
      if (!item) {
        lost = std::move(item.error());
        break;
      }
      event = std::move(*item);
    }
    // A refused watch is not a loss: `lost_at` stays empty, so the next attempt gets the patient
    // limit.
    if (lost && !refused) {
      detail::fleet_logger().warn(LOST_CONNECTION_FORMAT, *lost);
      setup.session->publish_reconnecting(*lost);
      repaint(setup);
      pacing.lost_at = clock.now();
    }
    co_await pause_before_attempt(setup, pacing, last_nudge);
  }
}

} // namespace quorvel::desktop
