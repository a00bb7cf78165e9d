/*
 * Chooses the peer that carries internet traffic and publishes the outcome. A refresh reads the
 * setting, picks an exit and, if it changed, forgets the old exit's internet conversations; it
 * then updates the routing request, the resolver and the status. The new choice must be stored in
 * exit_in_use before those later steps, because the name server and the status are both worked out
 * from it. The status can also be rebuilt alone, and joins the engine's own view with the
 * adapter's latest report.
 */
#include "quorvel/network/engine/exits.h"

#include "quorvel/network/engine/routes.h"

#include "quorvel/ip/packets/exit_destination.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::network {
namespace {

// A peer without an entry, or with a tries count of zero, is not in back-off, whatever its
// retry_after says.
bool in_back_off(const Engine& engine, const crypto::EndpointId& id, base::Clock::time_point now) {
  auto found = engine.peers.find(id);
  return found != engine.peers.end() && found->second.tries != 0 && found->second.retry_after > now;
}

// Candidates keep the order of usable_exits, which decides the pick when more than one would do. A
// Named choice ignores back-off and yields nothing if the name matches no candidate, while Any
// passes over candidates in back-off as long as another is free.
std::optional<crypto::EndpointId> choose_exit(Engine& engine, const ExitChoice& choice) {
  std::vector<crypto::EndpointId> candidates;
  std::copy_if(engine.rules.usable_exits.begin(), engine.rules.usable_exits.end(),
               std::back_inserter(candidates),
               [&](const crypto::EndpointId& id) { return is_valid_endpoint_key(engine, id); });
  const base::Clock::time_point now = engine.clock->now();
  return std::visit(
      [&](const auto& value) -> std::optional<crypto::EndpointId> {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, ExitChoice::Off>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<Value, ExitChoice::Named>) {
          if (!engine.map) {
            return std::nullopt;
          }
          auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& id) {
            const proto::Peer* device = find_map_device(*engine.map, id);
            return device && base::ascii_equal_ignoring_case(device->name, value.machine);
          });
          return found == candidates.end() ? std::nullopt : std::optional(*found);
        } else {
          static_assert(std::is_same_v<Value, ExitChoice::Any>);
          if (candidates.empty()) {
            return std::nullopt;
          }
          // Staying with the current exit avoids needless switching, since each change of exit
          // drops the internet conversations of the old one.
          if (engine.exit_in_use &&
              std::find(candidates.begin(), candidates.end(), *engine.exit_in_use) !=
                  candidates.end() &&
              !in_back_off(engine, *engine.exit_in_use, now)) {
            return engine.exit_in_use;
          }
          auto free = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const auto& id) { return !in_back_off(engine, id, now); });
          // If all candidates are in back-off, the first is returned anyway, so Any finds an exit
          // whenever one candidate exists. With A and B both waiting, A is chosen even if B was in
          // use.
          return free == candidates.end() ? candidates.front() : *free;
        }
      },
      choice.value);
}

// The map supplies the base addresses and the prefix lengths are fixed here, 20 bits for IPv4 and
// 48 for IPv6. Without a map no address counts as private.
bool in_private_ranges(const Engine& engine, const base::IpAddress& address) {
  if (!engine.map) {
    return false;
  }
  const proto::NetworkRanges& ranges = engine.map->ranges;
  return network_contains(proto::Subnet{ranges.v4, 20}, address) ||
         network_contains(proto::Subnet{ranges.v6, 48}, address);
}

std::optional<std::string> device_name(const Engine& engine, const crypto::EndpointId& id) {
  if (!engine.map) {
    return std::nullopt;
  }
  const proto::Peer* device = find_map_device(*engine.map, id);
  return device ? std::optional(device->name) : std::nullopt;
}

// The exit machine's own name server: its private IPv4 address when it has one, else its
// private IPv6 address, on port 53.
std::optional<proto::DnsServer> exit_dns_server(const Engine& engine) {
  if (!engine.map || !engine.exit_in_use) {
    return std::nullopt;
  }
  const proto::Peer* device = find_map_device(*engine.map, *engine.exit_in_use);
  // A device that is absent from the map takes the IPv6 branch too, which works because that
  // address is derived from the ranges and the id alone.
  const base::IpAddress address =
      device && device->v4
          ? base::IpAddress(*device->v4)
          : base::IpAddress(proto::private_ipv6_address(engine.map->ranges, *engine.exit_in_use));
  return proto::DnsServer{proto::DnsServer::Plain{base::SocketAddress{address, 53}}};
}

} // namespace

void refresh_exit_routing(Engine& engine) {
  const ExitSettings setting =
      engine.exit_setting ? engine.exit_setting->current().value : ExitSettings{};
  const std::optional<crypto::EndpointId> chosen = choose_exit(engine, setting.choice);
  // Going from an exit to none is a change as well, so turning the exit off also clears the old
  // conversations.
  if (chosen != engine.exit_in_use) {
    const std::optional<std::string> name = chosen ? device_name(engine, *chosen) : std::nullopt;
    engine_log().with("exit", name.value_or("none")).info("{}", EXIT_CHANGED);
    if (engine.exit_in_use) {
      if (auto old = engine.peers.find(*engine.exit_in_use); old != engine.peers.end()) {
        PeerFlows& flows = *old->second.flows;
        std::lock_guard lock(flows.mu);
        // The keys are collected first because forget_conversation_locked erases from flows.keys,
        // which would invalidate the iterator of a loop still walking it. The lock above is held
        // for both loops, as that function requires.
        std::vector<ip::ConversationKey> internet;
        for (const ip::ConversationKey& key : flows.keys) {
          // Conversations with private addresses stay, because they belong to traffic between
          // devices and do not depend on the exit choice.
          if (!ip::exit_destination_problem(key.to) && !in_private_ranges(engine, key.to)) {
            internet.push_back(key);
          }
        }
        for (const ip::ConversationKey& key : internet) {
          forget_conversation_locked(flows, key);
        }
      }
    }
    engine.exit_in_use = chosen;
  }

  // The request keeps its default when the choice is off and exit_on is false. With the choice off
  // and exit_on still true it holds an empty wish, and otherwise a filled one. The filled wish
  // follows the setting alone, so it is requested even when no exit could be chosen.
  ip::ExitSetting request;
  if (setting.choice.is_off()) {
    if (setting.exit_on) {
      request = std::optional<ip::ExitWish>();
    }
  } else {
    request = std::optional<ip::ExitWish>(ip::ExitWish{setting.lan, engine.bypass_addresses});
  }
  if (engine.exit_request && !(engine.exit_request->current().value == request)) {
    engine.exit_request->set(std::move(request));
  }
  if (engine.resolver) {
    engine.resolver->set_exit_dns(exit_dns_server(engine));
  }
  update_exit_status(engine);
}

void update_exit_status(Engine& engine) {
  const ExitSettings setting =
      engine.exit_setting ? engine.exit_setting->current().value : ExitSettings{};
  const std::optional<ip::NetReply::ExitStatus> report =
      engine.adapter.watches.record ? engine.adapter.watches.record->current().value : std::nullopt;
  ExitStatus status;
  status.choice = exit_choice_text(setting.choice);
  status.lan = setting.lan;
  for (const crypto::EndpointId& id : engine.rules.usable_exits) {
    if (std::optional<std::string> name = device_name(engine, id)) {
      status.exits.push_back(std::move(*name));
    }
  }
  status.through = engine.exit_in_use ? device_name(engine, *engine.exit_in_use) : std::nullopt;
  std::optional<std::string> own_problem;
  if (!setting.choice.is_off()) {
    // This is empty when no exit is in use, and also when the map has no device for the exit in
    // use; both cases get the same problem text.
    if (!status.through) {
      if (const auto* named = std::get_if<ExitChoice::Named>(&setting.choice.value)) {
        own_problem = fmt::format(fmt::runtime(NAMED_EXIT_NOT_ALLOWED), named->machine);
      } else {
        own_problem = std::string(NO_EXIT_ALLOWED);
      }
    } else if (auto entry = engine.peers.find(*engine.exit_in_use);
               entry != engine.peers.end() &&
               std::holds_alternative<LinkSettling>(entry->second.state)) {
      own_problem = std::string(EXIT_NOT_ANSWERING);
    }
  }
  // The engine's own problem wins over the adapter's. An exit still in LinkSettling is thus
  // reported even if the adapter's report names another problem, which shows once the engine has
  // none.
  status.problem = own_problem ? own_problem : (report ? report->problem : std::nullopt);
  if (report) {
    status.exit_on = report->exit_on;
    status.kill_switch_on = report->kill_switch_on;
  }
  // The file is removed only after the adapter itself reports both the exit and the kill switch
  // off. With no report the adapter's state is unknown, so the file stays.
  if (setting.choice.is_off() && setting.exit_on && report && !report->exit_on &&
      !report->kill_switch_on && engine.state_dir) {
    remove_exit_on_file(*engine.state_dir);
  }
  if (engine.exit_status && engine.exit_status->current().value != status) {
    engine.exit_status->set(std::move(status));
  }
}

} // namespace quorvel::network
