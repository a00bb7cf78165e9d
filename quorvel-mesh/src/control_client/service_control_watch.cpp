/*
 * Keeps the service's watch on the control plane alive and reports only what the main loop must
 * act on. `watch_control_plane` runs attempt after attempt: each opens a watch, handles its events
 * and sends address changes until an event or a failure ends it. A failure is counted, logged and
 * followed by a growing delay, with `Pacing` carrying the count between attempts. Once the device
 * is no longer known, `wait_until_known_again` instead asks at a fixed period until the control
 * plane answers.
 */
#include "quorvel/mesh/control_client/service_control_watch.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_retry.h"
#include "quorvel/mesh/control_client/control_watch.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"

#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;
using Event = proto::ControlWatchEvent;

namespace {

base::log::Logger service_logger() {
  return base::log::Logger(std::string(SERVICE_LOG_TARGET));
}

// The task's own state across attempts.
struct Pacing {
  // Failures since a watch last opened. It picks the retry delay, the log level and, after a loss,
  // the time limit of an attempt.
  std::uint32_t failures = 0;
  // Set only when an opened watch broke, so it tells a lost connection from one that was never
  // made.
  std::optional<base::Clock::time_point> lost_at;
  std::optional<base::Clock::time_point> last_hint_at;
};

// What one opened watch came to: an event for the main loop, or the failure that broke it.
using WatchEnd = std::variant<ControlEvent, base::Error>;

// Handles one event; nothing when the watch goes on.
std::optional<WatchEnd> handle(const ServiceWatchSetup& setup, Event event) {
  if (auto* fleet = std::get_if<Event::Fleet>(&event.value)) {
    // Done before the relays are saved, so the addresses are in the lookup even when the relay
    // change ends this watch.
    add_device_addresses_to_lookup(*setup.node.lookup, fleet->devices);
    base::Result<bool> saved =
        save_membership_relays(setup.state_folder, fleet->relays, fleet->fallback);
    if (!saved) {
      return WatchEnd(std::move(saved.error()));
    }
    // True means that the stored relays changed; the watch ends so that the main loop can act on
    // it. An unchanged list keeps the watch going.
    if (*saved) {
      return WatchEnd(ControlEvent::RelaysChanged);
    }
    return std::nullopt;
  }
  if (std::holds_alternative<Event::Removed>(event.value)) {
    return WatchEnd(ControlEvent::RemovedFromNetwork);
  }
  if (auto* refused = std::get_if<Event::Refused>(&event.value)) {
    // Given as a failure, not an event, so that `on_failure` alone decides whether the refusal
    // ends the task or leads to a retry.
    return WatchEnd(ControlRefused{std::move(refused->error)}.to_error());
  }
  return std::nullopt;
}

// Runs an opened watch until it ends.
asio::awaitable<WatchEnd> run_watch(const ServiceWatchSetup& setup, ControlWatch& watch) {
  base::Clock& clock = *setup.node.runtime.clock;
  // Empty at first, so the first pass always sends the addresses, even if the list has none. A new
  // watch starts empty again and sends them anew.
  std::optional<proto::DeviceAddrs> last_sent;
  std::optional<Event> event = watch.take_first();
  for (;;) {
    if (event) {
      if (std::optional<WatchEnd> end = handle(setup, std::move(*event))) {
        co_return std::move(*end);
      }
      event.reset();
    }
    // The tick: the first comes right after the first event, then every ADDRESS_TICK.
    const transport::TransportAddresses addresses = co_await setup.node.endpoint.addresses();
    proto::DeviceAddrs texts = own_address_texts(addresses);
    if (texts != last_sent) {
      auto sending = watch.send_device_addrs(texts);
      if (base::Result<void> sent = co_await std::move(sending); !sent) {
        co_return WatchEnd(std::move(sent.error()));
      }
      // Remembered only after the send succeeded; `texts` was passed as a copy so that it can be
      // moved here.
      last_sent = std::move(texts);
    }
    // Counted afresh on each pass. An event ends the wait early, so it is followed by another
    // address check and a full new tick.
    const base::Clock::time_point next_tick = clock.now() + ADDRESS_TICK;
    while (!event && clock.now() < next_tick) {
      auto next = watch.next_event(next_tick);
      base::Result<std::optional<Event>> item = co_await std::move(next);
      if (!item) {
        co_return WatchEnd(std::move(item.error()));
      }
      // No event before the tick: leave the wait and check the addresses again.
      if (!*item) {
        break;
      }
      event = std::move(**item);
    }
  }
}

// Handles a failure; an event when it ends the task.
std::optional<ControlEvent> on_failure(const ServiceWatchSetup& setup, Pacing& pacing,
                                       const base::Error& failure) {
  // A refusal other than `NotEnrolled` is shown as the current problem but still retried; failures
  // without a refusal leave the shown problem as it was.
  if (const proto::ControlError* refusal = control_refusal(failure)) {
    if (refusal->code == proto::ControlErrorCode::NotEnrolled) {
      return ControlEvent::RemovedFromNetwork;
    }
    setup.problem->set(refusal->message);
  }
  const bool first = pacing.failures == 0;
  // Stops at the largest value instead of wrapping to 0. The count is thus at least 1 after this,
  // which the caller relies on when it subtracts 1 for the delay.
  pacing.failures = pacing.failures == UINT32_MAX ? pacing.failures : pacing.failures + 1;
  // Only the first failure in a row is logged as info; the repeats go to debug with their number,
  // so a long outage does not fill the log.
  if (first) {
    service_logger().info(NO_CONNECTION_TO_CONTROL, failure);
  } else {
    service_logger().with("attempt", pacing.failures).debug(NO_CONNECTION_TO_CONTROL, failure);
  }
  const base::Clock::time_point now = setup.node.runtime.clock->now();
  // Hints are spaced by the interval however fast the retries come. Opening a watch clears the
  // time, so the first failure after a loss hints at once.
  if (!pacing.last_hint_at || now - *pacing.last_hint_at >= NETWORK_HINT_INTERVAL) {
    pacing.last_hint_at = now;
    if (setup.hint_network_change) {
      setup.hint_network_change();
    }
  }
  return std::nullopt;
}

// Whether the control plane answers `Whoami` for the key in `state_folder`; the failure that
// says why not.
asio::awaitable<base::Result<void>>
ask_whoami(NodeRuntime runtime, std::filesystem::path state_folder, Membership membership) {
  base::Result<DeviceKey> key = load_or_create_device_key(state_folder);
  if (!key) {
    co_return std::move(key.error());
  }
  base::Result<crypto::EndpointId> control = parse_endpoint_id(membership.control);
  if (!control) {
    co_return std::move(control.error());
  }
  const ControlPlaneAddress address{*control, membership.control_addrs};
  // Binds an endpoint just for this question, from the stored membership and device key, as no
  // running node is passed in.
  auto binding = bind_mesh_endpoint(runtime, {}, address, membership.relays, membership.fallback,
                                    *key, membership.own_routes);
  base::Result<MeshNode> node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  auto asking = request_once(*node, address, WHOAMI_LIMIT,
                             proto::ControlRequest{proto::ControlRequest::Whoami{}});
  base::Result<proto::ControlReply> answer = co_await std::move(asking);
  // Closed before the answer is looked at, so that success and failure both release the endpoint.
  co_await close_mesh_endpoint(node->endpoint, *runtime.clock);
  if (!answer) {
    co_return std::move(answer.error());
  }
  co_return base::ok();
}

} // namespace

namespace {

// One attempt: opens the watch and runs it until it ends; the watch is closed on return.
asio::awaitable<WatchEnd> attempt(const ServiceWatchSetup& setup, Pacing& pacing) {
  base::Clock& clock = *setup.node.runtime.clock;
  // A watch that was just lost is retried with the quick limit while fewer than
  // `QUICK_WATCH_ATTEMPTS` failures have come since; later attempts, and those before any watch
  // opened, get the ordinary one.
  const base::Clock::duration limit = (pacing.lost_at && pacing.failures < QUICK_WATCH_ATTEMPTS)
                                          ? base::Clock::duration(QUICK_WATCH_ATTEMPT_LIMIT)
                                          : base::Clock::duration(WATCH_ATTEMPT_LIMIT);
  auto opening =
      open_control_watch(setup.node, ControlPlaneAddress{setup.control, setup.control_addrs}, limit,
                         setup.describe(), setup.keeper);
  base::Result<ControlWatch> opened = co_await std::move(opening);
  if (!opened) {
    co_return WatchEnd(std::move(opened.error()));
  }
  setup.problem->set(std::nullopt);
  // An opened watch wipes the failures, so the next loss starts again from the shortest delay.
  // This has to come before the watch runs, because `lost_at` is set after it.
  pacing = Pacing{};
  WatchEnd end = co_await run_watch(setup, *opened);
  if (std::holds_alternative<base::Error>(end)) {
    pacing.lost_at = clock.now();
  }
  co_return end;
}

} // namespace

asio::awaitable<base::Result<ControlEvent>> watch_control_plane(ServiceWatchSetup setup) {
  // A stop fails the step it finds the task in; the task then ends as stopped, not with an
  // exception at its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Clock& clock = *setup.node.runtime.clock;
  Pacing pacing;
  for (;;) {
    WatchEnd end = co_await attempt(setup, pacing);
    // An event goes out even if a stop arrived meanwhile; only a failure is checked against a
    // stop.
    if (auto* event = std::get_if<ControlEvent>(&end)) {
      co_return *event;
    }
    // Asked before `on_failure`, so that an attempt broken by the stop is neither counted nor
    // logged as a lost connection.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (std::optional<ControlEvent> event = on_failure(setup, pacing, std::get<base::Error>(end))) {
      co_return *event;
    }
    const double jitter = setup.jitter ? setup.jitter() : control_retry_jitter();
    // The first failure has index 0: 0.25 s scaled by the jitter, so between 0.125 and 0.25 s. A
    // stop during this wait comes back as its error.
    if (base::Result<void> waited =
            co_await clock.wait_for(control_retry_delay(pacing.failures - 1, jitter));
        !waited) {
      co_return std::move(waited.error());
    }
  }
}

asio::awaitable<base::Result<ControlEvent>>
wait_until_known_again(NodeRuntime runtime, std::filesystem::path state_folder,
                       Membership membership) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Waits before asking, so the first question comes one full period after the call and failed
    // ones are spaced alike.
    if (base::Result<void> waited = co_await runtime.clock->wait_for(KNOWN_AGAIN_PERIOD); !waited) {
      co_return std::move(waited.error());
    }
    // Passed as copies, since each round needs them again.
    auto asking = ask_whoami(runtime, state_folder, membership);
    base::Result<void> answered = co_await std::move(asking);
    // A stop goes before the answer, even one that says the device is known again.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (answered) {
      co_return ControlEvent::KnownAgain;
    }
    service_logger().debug(CONTROL_DOES_NOT_KNOW_DEVICE, answered.error());
  }
}

} // namespace quorvel::mesh
