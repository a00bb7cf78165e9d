#include "quorvel/network/answers/answers.h"

#include "quorvel/network/resolver/resolver_shared.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/private_tld.h"

#include <fmt/format.h>

#include <optional>

namespace quorvel::network {
namespace {

// The network map of the running network; none while none runs or it knows none yet.
std::optional<proto::PeerMap> running_network_map(const ServiceState& state) {
  if (!state.network || !state.network->engine) {
    return std::nullopt;
  }
  return state.network->engine->network_map->current().value.peer_map;
}

// The network map of the running network; without one, the map saved in the state folder for
// the membership's control plane.
std::optional<proto::PeerMap> known_network_map(const ServiceState& state) {
  if (!state.membership) {
    return std::nullopt;
  }
  if (std::optional<proto::PeerMap> map = running_network_map(state)) {
    return map;
  }
  base::Result<crypto::EndpointId> control = mesh::parse_endpoint_id(state.membership->control);
  if (!control) {
    return std::nullopt;
  }
  return mesh::read_network_map_file<proto::PeerMap>(state.options.state_dir, control->bytes());
}

} // namespace

bool status_reads_saved_map(const ServiceState& state) {
  return state.membership && !running_network_map(state);
}

ip::ServiceStatus build_service_status(const ServiceState& state) {
  ip::ServiceStatus status;
  status.version = std::string(NETWORK_VERSION);
  status.on = state.membership.has_value() && state.wanted_on;
  // Running: the engine's link to the network helper holds the adapter, and a map is known.
  const EngineHandle* engine =
      state.network && state.network->engine ? &*state.network->engine : nullptr;
  const std::optional<ip::NetLinkStatus> link =
      engine ? std::optional(engine->adapter_state->current().value) : std::nullopt;
  status.running = link && std::holds_alternative<ip::NetReply::Status>(*link) &&
                   engine->network_map->current().value.peer_map.has_value();
  if (state.membership) {
    status.member = ip::MemberNames{state.membership->network, state.membership->name};
    status.control = state.membership->control;
  }
  if (std::optional<proto::PeerMap> map = known_network_map(state)) {
    status.dns_name = fmt::format("{}.{}.{}", map->me.name, map->label, proto::PRIVATE_TLD);
    status.addresses = ip::NetworkAddresses{map->ranges.v4, map->ranges.v6};
    status.own_ipv4 = map->me.v4;
    status.own_ipv6 = proto::private_ipv6_address(map->ranges, map->me.id);
  }
  if (state.problem) {
    status.status_text = state.problem;
  } else if (state.network) {
    status.status_text = state.network->control_problem->current().value;
  }
  if (!status.status_text && link) {
    // Empty until the link's first attempt has ended.
    if (const auto* failure = std::get_if<std::string>(&*link); failure && !failure->empty()) {
      status.status_text = *failure;
    }
  }
  return status;
}

ip::NamesReport describe_dns_state(const ResolverShared& resolver) {
  ip::NamesReport report;
  const BlockListStatus lists = resolver.blocked_names().status();
  report.blocked = lists.names;
  report.problems = lists.problems;
  // One view: the settings, the verdict and the exit's server all of one moment.
  const std::shared_ptr<const ResolverView> view = resolver.view();
  const proto::DnsSettings& settings = view->settings;
  const bool has_servers = !settings.servers.empty();
  // Through an exit, its own server takes the names of the internet.
  const bool servers_needed = !view->exit_dns.has_value();
  const bool warned = has_servers && servers_needed && !view->health.answering;
  if (warned) {
    report.problems.insert(
        report.problems.begin(),
        std::string(settings.encrypted ? SERVERS_SILENT_ENCRYPTED_ONLY : SERVERS_SILENT_OWN_USED));
  }
  if (view->settings_problem) {
    report.problems.push_back(*view->settings_problem);
  }
  report.own_dns = settings != proto::DnsSettings{};
  report.internet_names = has_servers && (!warned || settings.encrypted);
  report.network_names = true;
  return report;
}

ip::NamesReport build_names_report(const ServiceState& state) {
  ip::NamesReport report;
  if (state.network && state.network->engine && state.network->engine->resolver) {
    report = describe_dns_state(*state.network->engine->resolver);
  }
  report.network_names = state.own_names->current().value;
  return report;
}

ip::SubnetsReport build_subnets_report(const ServiceState& state) {
  if (state.network && state.network->engine) {
    return state.network->engine->route_state->current().value;
  }
  ip::SubnetsReport report;
  // Without a running engine its default for a choice not made is off.
  report.use_subnets = state.subnets->current().value == SubnetsChoice::On;
  return report;
}

ip::ExitReport build_exit_report(const ServiceState& state) {
  ip::ExitReport report;
  if (state.network && state.network->engine) {
    if (std::optional<ip::ExitReport> status =
            state.network->engine->exit_status->current().value) {
      report = std::move(*status);
    }
  }
  // The engine's copies of the choice and `lan` lag behind a change just made; the settings
  // are what the person chose.
  const ExitSettings settings = state.exit->current().value;
  report.choice = exit_choice_text(settings.choice);
  report.lan = settings.lan;
  return report;
}

} // namespace quorvel::network
