/*
 * Reacts to what the control plane reports about this device's membership. A loop takes one event
 * at a time from the channel, takes the service lock and lets react_to_event change the state. A
 * removal that the local rules do not confirm starts a background recheck, which sends KnownAgain
 * through the same channel once the device is known again, and that turns the private network back
 * on.
 */
#include "quorvel/network/event_loop/control_events.h"

#include "quorvel/network/service/kill_switch.h"
#include "quorvel/network/service/membership_files.h"
#include "quorvel/network/service/private_network.h"

#include "quorvel/mesh/control_client/service_control_watch.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The network is off while the membership is read again and comes back on with the new values. If
// the read fails, the membership in memory is kept and the network is still turned on.
asio::awaitable<void> relays_changed(ServiceState& state) {
  service_log().info("{}", OTHER_RELAYS);
  co_await private_network_off(state);
  // The closure gets its own copy of the path, so the blocking work does not reach into the
  // service state.
  const fs::path dir = state.options.state_dir;
  auto read_membership = [dir] {
    return mesh::load_control_toml(dir);
  };
  base::Result<std::optional<mesh::Membership>> membership =
      co_await base::run_blocking(*state.runtime.blocking, std::move(read_membership));
  if (membership) {
    state.membership = std::move(*membership);
  } else {
    service_log().warn("{}", membership.error().chain_text());
  }
  co_await private_network_on(state);
}

// The report is compared with the rules held on this device. If they still list it, the membership
// is kept and the network waits, switched off, for a recheck; otherwise the membership is
// forgotten. The problem text is set in both cases.
asio::awaitable<void> removed(ServiceState& state, const RecheckTask& recheck) {
  service_log().warn("{}", REMOVED_BY_ADMIN);
  if (co_await is_still_member(state)) {
    co_await private_network_off(state);
    // The earlier recheck is ended before a new one takes its place, so two do not run side by
    // side.
    co_await abort_recheck(state);
    // The recheck function may be empty; then the network stays off without a task waiting. The
    // dereference of the membership below relies on is_still_member giving true only when there is
    // one.
    if (recheck) {
      auto task = std::make_unique<base::StopSource>(state.runtime.executor);
      task->spawn("membership recheck",
                  recheck(state.options.state_dir, *state.membership, state.events));
      state.recheck = std::move(task);
    }
  } else {
    // The kill switch is turned off only on this path. A device that is still a member keeps it as
    // it was.
    co_await kill_switch_off(state);
    co_await abort_recheck(state);
    co_await private_network_off(state);
    if (auto forgotten = co_await forget_membership(state); !forgotten) {
      service_log().warn("{}", forgotten.error().chain_text());
    }
  }
  state.problem = std::string(REMOVED_BY_ADMIN);
}

// The arguments are taken by value because this coroutine runs as a task of its own, after the
// call that started it has returned. A failed wait ends the task without sending an event.
asio::awaitable<base::Result<void>> recheck_until_known(ServiceRuntime runtime, fs::path state_dir,
                                                        mesh::Membership membership,
                                                        std::shared_ptr<ControlEvents> events) {
  auto waiting = mesh::wait_until_known_again(node_runtime_of(runtime), std::move(state_dir),
                                              std::move(membership));
  base::Result<ControlEvent> known = co_await std::move(waiting);
  if (!known) {
    co_return std::move(known.error());
  }
  // A closed channel means the event loop has gone; the event is lost with it.
  (void)co_await events->async_send(boost::system::error_code(), *known,
                                    asio::as_tuple(asio::use_awaitable));
  co_return base::ok();
}

} // namespace

RecheckTask known_again_recheck(ServiceRuntime runtime) {
  // The closure only hands its copy on: the task may outlive the function object.
  return [runtime](fs::path state_dir, mesh::Membership membership,
                   std::shared_ptr<ControlEvents> events) {
    return recheck_until_known(runtime, std::move(state_dir), std::move(membership),
                               std::move(events));
  };
}

// Needs a stored membership, a readable control id and the device key before it can ask the rules.
// If one of them fails the answer is false, and removed() then forgets the membership.
asio::awaitable<bool> is_still_member(ServiceState& state) {
  if (!state.membership) {
    co_return false;
  }
  base::Result<crypto::EndpointId> control = mesh::parse_endpoint_id(state.membership->control);
  if (!control) {
    co_return false;
  }
  const fs::path dir = state.options.state_dir;
  auto load_key = [dir] {
    return mesh::load_device_key(dir);
  };
  base::Result<mesh::DeviceKey> key =
      co_await base::run_blocking(*state.runtime.blocking, std::move(load_key));
  if (!key) {
    co_return false;
  }
  const crypto::EndpointId device = key->id();
  std::shared_ptr<mesh::RulesKeeper> keeper =
      co_await mesh::open_rules_keeper(device, *control, *state.runtime.blocking, dir);
  co_return mesh::is_network_member_device(*keeper, device);
}

asio::awaitable<void> react_to_event(ServiceState& state, ControlEvent event,
                                     const RecheckTask& recheck) {
  switch (event) {
  case ControlEvent::KnownAgain:
    service_log().info("{}", KNOWN_AGAIN);
    co_await private_network_on(state);
    co_return;
  case ControlEvent::RelaysChanged:
    co_await relays_changed(state);
    co_return;
  case ControlEvent::RemovedFromNetwork:
    co_await removed(state, recheck);
    co_return;
  }
}

// The shared pointers are held by value, which keeps the channel and the service alive while the
// loop is suspended.
asio::awaitable<void> handle_control_events(std::shared_ptr<ControlEvents> events,
                                            std::shared_ptr<SharedService> service,
                                            RecheckTask recheck) {
  for (;;) {
    auto [failed, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (failed) {
      co_return;
    }
    // The lock is taken only after an event has arrived, so waiting for one does not block others.
    // The permit lasts until the end of this turn and so covers the whole reaction. If no permit
    // is given, the loop ends and the event received is dropped.
    base::Result<base::Permit> held = co_await take_lock_between_joins(*service);
    if (!held) {
      co_return;
    }
    co_await react_to_event(service->state, event, recheck);
  }
}

} // namespace quorvel::network
