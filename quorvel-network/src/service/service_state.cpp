#include "quorvel/network/service/service_state.h"

namespace quorvel::network {

mesh::NodeRuntime node_runtime_of(const ServiceRuntime& runtime) {
  mesh::NodeRuntime node_runtime;
  node_runtime.executor = runtime.executor;
  node_runtime.blocking = runtime.blocking->get_executor();
  node_runtime.clock = runtime.clock;
  return node_runtime;
}

ServiceState read_service_state(RunOptions options, ServiceRuntime runtime) {
  const std::filesystem::path& dir = options.state_dir;
  ServiceState state;
  state.wanted_on = !marker_exists(dir, OFF_MARKER);
  state.own_names = std::make_shared<base::WatchValue<bool>>(!marker_exists(dir, OWN_NAMES_MARKER));
  state.subnets = std::make_shared<base::WatchValue<SubnetsChoice>>(read_subnets_choice(dir));
  state.exit = std::make_shared<base::WatchValue<ExitSettings>>(read_exit_settings(dir));
  state.trust_https =
      std::make_shared<base::WatchValue<bool>>(marker_exists(dir, TRUST_HTTPS_MARKER));
  state.strict_subnets =
      std::make_shared<base::WatchValue<bool>>(marker_exists(dir, STRICT_SUBNETS_MARKER));
  state.options = std::move(options);
  state.runtime = runtime;
  return state;
}

} // namespace quorvel::network
