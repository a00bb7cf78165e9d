#include "quorvel/control/networks/network_server.h"

#include "server/admin_support.h"

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/networks/network_view.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/port_ranges.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

constexpr std::size_t WATCH_KIND = 0;
constexpr std::size_t WATCH_MAP_KIND = 4;
static_assert(proto::NETWORK_REQUEST_KINDS[WATCH_KIND] == "Watch");
static_assert(proto::NETWORK_REQUEST_KINDS[WATCH_MAP_KIND] == "WatchMap");

proto::PortRulesReply port_rules_refused(proto::ControlError error) {
  return proto::PortRulesReply{proto::PortRulesReply::Refused{std::move(error)}};
}

proto::PortRulesReply port_rules_refused(const base::Error& error) {
  return port_rules_refused(store_error_to_control_error(error));
}

// The refusal of a request that does not decode, in the answer type of its kind.
asio::awaitable<base::Result<void>> refuse_unreadable(ControlServer server, crypto::EndpointId peer,
                                                      const base::Bytes& body,
                                                      const base::Error& reading_error,
                                                      RequestStream stream) {
  proto::ControlError refusal =
      co_await refuse_unreadable_body(server, peer, network_service(), body, reading_error);
  const std::optional<std::uint64_t> kind = leading_kind_index(body);
  if (kind == WATCH_KIND) {
    proto::PortsReply reply{proto::PortsReply::Refused{std::move(refusal)}};
    co_return co_await send_answer_message(std::move(server), stream, reply);
  }
  if (kind == WATCH_MAP_KIND) {
    proto::PeerMapReply reply{proto::PeerMapReply::Refused{std::move(refusal)}};
    co_return co_await send_answer_message(std::move(server), stream, reply);
  }
  const proto::PortRulesReply reply = port_rules_refused(std::move(refusal));
  co_return co_await send_answer_message(std::move(server), stream, reply);
}

asio::awaitable<base::Result<void>> watch_map(ControlServer server, crypto::EndpointId peer,
                                              bool serving, RequestStream stream) {
  base::Result<DeviceRow> device =
      co_await require_enrolled_device(server.store(), server.clock(), server.live(), peer);
  std::optional<PresenceGuard> counted;
  if (device && serving) {
    counted.emplace(
        mark_device_present(WatchPresenceParts{server.store(), server.clock(), server.live()}, peer,
                            device->network, &LiveNetwork::serving));
  }
  auto state = [server](base::Result<DeviceRow> lookup) {
    return watch_map_state(server, std::move(lookup));
  };
  WatchState watching = encoded_watch_state(std::move(state));
  co_return co_await run_watch_loop(server, stream, peer, std::move(watching));
}

asio::awaitable<base::Result<void>> handle_network_request(ControlServer server,
                                                           crypto::EndpointId peer,
                                                           base::Bytes body, RequestStream stream) {
  base::Result<proto::NetworkRequest> request = proto::decode<proto::NetworkRequest>(body);
  if (!request) {
    co_return co_await refuse_unreadable(std::move(server), peer, body, request.error(), stream);
  }
  if (std::holds_alternative<proto::NetworkRequest::Watch>(request->value)) {
    auto state = [server](base::Result<DeviceRow> lookup) {
      return list_port_grants(server, std::move(lookup));
    };
    WatchState watching = encoded_watch_state(std::move(state));
    co_return co_await run_watch_loop(server, stream, peer, std::move(watching));
  }
  if (const auto* map = std::get_if<proto::NetworkRequest::WatchMap>(&request->value)) {
    co_return co_await watch_map(std::move(server), peer, map->serving, stream);
  }
  proto::PortRulesReply reply =
      co_await handle_port_rule_request(server, peer, std::move(*request));
  co_return co_await send_answer_message(std::move(server), stream, reply);
}

void log_port_rule_change(std::string_view event, const DeviceRow& by,
                          const proto::PortRule& rule) {
  network_logger()
      .with("by", by.device.name)
      .with("rule", mesh::port_rule_text(rule.spec))
      .info(fmt::runtime(event));
}

// Runs `change(Store&)`, which gives the port rule it changed, with its record `activity`
// worded from the rule, and announces the network once both are stored.
template <class Change>
auto commit_port_rule_change(const ControlServer& server, const DeviceRow& by, Change change,
                             std::string_view activity) {
  auto words = [activity](const proto::PortRule& rule) {
    return fmt::format(fmt::runtime(activity), rule.id, mesh::port_rule_text(rule.spec));
  };
  auto recorded = with_one_record(by.network, by.device, std::move(change), std::move(words));
  return commit_recorded_and_announce(server.store(), server.clock(), server.identity(),
                                      server.live(), std::move(recorded));
}

} // namespace

const base::log::Logger& network_logger() {
  static const base::log::Logger logger{std::string(NETWORK_LOG_TARGET)};
  return logger;
}

const RequestService& network_service() {
  static const RequestService service{proto::NETWORK_PROTOCOL_WORD, NETWORK_FRAME_LIMIT,
                                      proto::NETWORK_REQUEST_KINDS, NETWORK_STREAM_ENDED,
                                      &network_logger()};
  return service;
}

NetworkServer::NetworkServer(ControlServer server)
    : RequestServer(std::move(server), network_service(), &handle_network_request) {}

asio::awaitable<proto::PortsReply> list_port_grants(ControlServer server,
                                                    base::Result<DeviceRow> lookup) {
  if (!lookup) {
    co_return proto::PortsReply{
        proto::PortsReply::Refused{store_error_to_control_error(lookup.error())}};
  }
  if (lookup->device.status != proto::DeviceStatus::Active) {
    co_return proto::PortsReply{proto::PortsReply::Ports{}};
  }
  auto read = [network = lookup->network, device = lookup->device,
               now_ms = server.clock().unix_time_ms()](
                  Store& store) -> base::Result<std::vector<proto::PortGrant>> {
    base::Result<std::vector<proto::PortRule>> rules = list_port_rules(store, network);
    if (!rules) {
      return to_internal_control_error(rules.error()).to_error();
    }
    std::vector<proto::PortGrant> grants;
    if (rules->empty()) {
      return grants;
    }
    base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
    if (!devices) {
      return to_internal_control_error(devices.error()).to_error();
    }
    for (auto& [ports, other] : device_port_reach(device, *devices, *rules)) {
      grants.push_back(proto::PortGrant{other, std::move(ports)});
    }
    return grants;
  };
  base::Result<std::vector<proto::PortGrant>> grants =
      co_await on_store(server.store(), std::move(read));
  if (!grants) {
    co_return proto::PortsReply{
        proto::PortsReply::Refused{store_error_to_control_error(grants.error())}};
  }
  co_return proto::PortsReply{proto::PortsReply::Ports{std::move(*grants)}};
}

asio::awaitable<proto::PeerMapReply> watch_map_state(ControlServer server,
                                                     base::Result<DeviceRow> lookup) {
  if (!lookup) {
    co_return proto::PeerMapReply{
        proto::PeerMapReply::Refused{store_error_to_control_error(lookup.error())}};
  }
  base::Result<proto::PeerMap> view = co_await publish_network_view(server, std::move(*lookup));
  if (!view) {
    co_return proto::PeerMapReply{
        proto::PeerMapReply::Refused{store_error_to_control_error(view.error())}};
  }
  co_return proto::PeerMapReply{proto::PeerMapReply::Map{std::move(*view)}};
}

asio::awaitable<proto::PortRulesReply> handle_port_rule_request(ControlServer server,
                                                                crypto::EndpointId id,
                                                                proto::NetworkRequest request) {
  if (std::holds_alternative<proto::NetworkRequest::ListPortRules>(request.value)) {
    base::Result<DeviceRow> device =
        co_await require_approved_device(server.store(), server.clock(), server.live(), id);
    if (!device) {
      co_return port_rules_refused(device.error());
    }
    if (device->device.kind != proto::DeviceKind::Client) {
      co_return port_rules_refused(proto::ControlError{proto::ControlErrorCode::Forbidden,
                                                       std::string(MACHINES_CANNOT_READ_RULES)});
    }
    auto list = [network = device->network](Store& store) {
      return list_port_rules(store, network);
    };
    base::Result<std::vector<proto::PortRule>> rules =
        co_await on_store(server.store(), std::move(list));
    if (!rules) {
      co_return port_rules_refused(to_internal_control_error(rules.error()));
    }
    co_return proto::PortRulesReply{proto::PortRulesReply::PortRules{std::move(*rules)}};
  }
  if (auto* add = std::get_if<proto::NetworkRequest::AddPortRule>(&request.value)) {
    base::Result<DeviceRow> device =
        co_await require_admin_device(server.store(), server.clock(), server.live(), id);
    if (!device) {
      co_return port_rules_refused(device.error());
    }
    auto store_rule = [network = device->network, spec = std::move(add->spec)](Store& store) {
      return add_port_rule(store, network, spec);
    };
    base::Result<proto::PortRule> rule =
        co_await commit_port_rule_change(server, *device, std::move(store_rule), RULE_ADDED);
    if (!rule) {
      co_return port_rules_refused(rule.error());
    }
    log_port_rule_change(PORT_RULE_ADDED_LOG, *device, *rule);
    co_return proto::PortRulesReply{proto::PortRulesReply::PortRuleAdded{std::move(*rule)}};
  }
  if (const auto* remove = std::get_if<proto::NetworkRequest::RemovePortRule>(&request.value)) {
    base::Result<DeviceRow> device =
        co_await require_admin_device(server.store(), server.clock(), server.live(), id);
    if (!device) {
      co_return port_rules_refused(device.error());
    }
    auto drop_rule = [network = device->network, rule_id = remove->id](Store& store) {
      return remove_port_rule(store, network, rule_id);
    };
    base::Result<proto::PortRule> rule =
        co_await commit_port_rule_change(server, *device, std::move(drop_rule), RULE_REMOVED);
    if (!rule) {
      co_return port_rules_refused(rule.error());
    }
    log_port_rule_change(PORT_RULE_REMOVED_LOG, *device, *rule);
    co_return proto::PortRulesReply{proto::PortRulesReply::PortRuleRemoved{std::move(*rule)}};
  }
  co_return port_rules_refused(proto::ControlError{proto::ControlErrorCode::Invalid,
                                                   std::string(proto::WATCH_IS_NOT_A_QUESTION)});
}

} // namespace quorvel::control
