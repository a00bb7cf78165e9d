/*
 * Builds the service's state from the state directory and hands out the lock that guards work on
 * it. Operations that must not overlap a join use take_lock_between_joins, which takes the lock
 * through take_lock and then checks the joining mark. The watch values made in read_service_state
 * are shared pointers, so the engine and its tasks can follow later changes.
 */
#include "quorvel/network/service/service_state.h"

#include <optional>
#include <utility>

namespace quorvel::network {

boost::asio::awaitable<base::Result<base::Permit>> take_lock(SharedService& service) {
  // A free lock is taken without suspending; only a held one is waited for.
  if (std::optional<base::Permit> free = service.lock->try_take()) {
    co_return std::move(*free);
  }
  co_return co_await service.lock->take();
}

boost::asio::awaitable<base::Result<base::Permit>> take_lock_between_joins(SharedService& service) {
  // Starts over after each wait, because another join may have begun before the lock was taken
  // again.
  for (;;) {
    base::Result<base::Permit> held = co_await take_lock(service);
    if (!held) {
      co_return held;
    }
    const base::WatchValue<bool>::Seen joining = service.state.joining->current();
    if (!joining.value) {
      co_return held;
    }
    // Given back before waiting: the mark is cleared under this lock, so holding it here would
    // keep the join from ever ending.
    held->give_back();
    // The mark is cleared under the lock, so a version seen under it cannot be missed.
    if (auto ended = co_await service.state.joining->changed_since(joining.version); !ended) {
      co_return std::move(ended.error());
    }
  }
}

mesh::NodeRuntime node_runtime_of(const ServiceRuntime& runtime) {
  mesh::NodeRuntime node_runtime;
  node_runtime.executor = runtime.executor;
  // The pool must exist, as it is dereferenced here. The endpoint settings are not filled in;
  // start_network adds them itself.
  node_runtime.blocking = runtime.blocking->get_executor();
  node_runtime.clock = runtime.clock;
  return node_runtime;
}

ServiceState read_service_state(RunOptions options, ServiceRuntime runtime) {
  const std::filesystem::path& dir = options.state_dir;
  ServiceState state;
  // A missing marker means on for this and for own_names, but off for trust_https and
  // strict_subnets, so an empty directory gives a network that is wanted on.
  state.wanted_on = !marker_exists(dir, OFF_MARKER);
  state.own_names = std::make_shared<base::WatchValue<bool>>(!marker_exists(dir, OWN_NAMES_MARKER));
  state.subnets = std::make_shared<base::WatchValue<SubnetsChoice>>(read_subnets_choice(dir));
  state.exit = std::make_shared<base::WatchValue<ExitSettings>>(read_exit_settings(dir));
  state.trust_https =
      std::make_shared<base::WatchValue<bool>>(marker_exists(dir, TRUST_HTTPS_MARKER));
  state.strict_subnets =
      std::make_shared<base::WatchValue<bool>>(marker_exists(dir, STRICT_SUBNETS_MARKER));
  state.joining = std::make_shared<base::WatchValue<bool>>(false);
  // `dir` refers into `options`, so this move has to come after the last read from the directory.
  state.options = std::move(options);
  state.runtime = runtime;
  return state;
}

} // namespace quorvel::network
