/*
 * Serves the network protocol: watches of port grants, watches of the peer map, and the listing,
 * adding and removing of port rules. handle_network_request decodes the body and picks the path;
 * the two watches keep the stream, while a port rule request gets one PortRulesReply. A rule
 * change needs an admin device and goes through commit_port_rule_change, which stores the rule's
 * change with its activity record before the network is announced. Map watchers are answered in
 * rounds: watch_map_answers reads the network's inputs once and builds the answers of that round
 * from them.
 */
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
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Positions in the list of request kinds, needed when a body does not decode and its leading index
// is the one clue to the answer type. The asserts below stop the build if the list is reordered
// without these numbers.
constexpr std::size_t WATCH_KIND = 0;
constexpr std::size_t WATCH_MAP_KIND = 4;
static_assert(proto::NETWORK_REQUEST_KINDS[WATCH_KIND] == "Watch");
static_assert(proto::NETWORK_REQUEST_KINDS[WATCH_MAP_KIND] == "WatchMap");

// For an error that already has its control code and text. The overload below takes a general
// error and maps it first.
proto::PortRulesReply port_rules_refused(proto::ControlError error) {
  return proto::PortRulesReply{proto::PortRulesReply::Refused{std::move(error)}};
}

proto::PortRulesReply port_rules_refused(const base::Error& error) {
  return port_rules_refused(store_error_to_control_error(error));
}

proto::PeerMapReply map_refused(const base::Error& error) {
  return proto::PeerMapReply{proto::PeerMapReply::Refused{store_error_to_control_error(error)}};
}

// The refusal of a request that does not decode, in the answer type of its kind.
asio::awaitable<base::Result<void>> refuse_unreadable(NetworkServiceParts parts,
                                                      const base::Bytes& body,
                                                      const base::Error& reading_error,
                                                      RequestStream stream) {
  proto::ControlError refusal =
      refuse_unreadable_body(parts.clock, network_service(), stream, body, reading_error);
  // The index may be missing, and an empty optional equals neither constant. So index 0 is
  // answered with a PortsReply, index 4 with a PeerMapReply, and index 2 or no index at all with a
  // PortRulesReply.
  const std::optional<std::uint64_t> kind = leading_kind_index(body);
  if (kind == WATCH_KIND) {
    proto::PortsReply reply{proto::PortsReply::Refused{std::move(refusal)}};
    co_return co_await send_answer_message(parts.clock, stream, reply);
  }
  if (kind == WATCH_MAP_KIND) {
    proto::PeerMapReply reply{proto::PeerMapReply::Refused{std::move(refusal)}};
    co_return co_await send_answer_message(parts.clock, stream, reply);
  }
  const proto::PortRulesReply reply = port_rules_refused(std::move(refusal));
  co_return co_await send_answer_message(parts.clock, stream, reply);
}

// A map watcher's device as its watch keeps it.
struct MapWatcher {
  crypto::EndpointId id;
  std::string network;
};

// The enrolled device of `peer`; none when it is not enrolled, once its refusal is sent. A
// coroutine of its own: the device's row (some hundreds of bytes) lives in this short frame,
// not in the watch's, which stays as long as the device watches.
asio::awaitable<base::Result<std::optional<MapWatcher>>>
enrolled_map_watcher(NetworkServiceParts parts, crypto::EndpointId peer, RequestStream stream) {
  base::Result<DeviceRow> device =
      co_await require_enrolled_device(parts.store, parts.clock, parts.live, peer);
  if (!device) {
    // Just the not-enrolled case is answered on the stream. Another failure, such as one of the
    // store, goes to the caller as an error with its whole chain in the text, and no reply is sent
    // here.
    if (!is_not_enrolled(device.error())) {
      co_return base::Error(device.error().chain_text());
    }
    const proto::PeerMapReply refused = map_refused(device.error());
    if (base::Result<void> sent = co_await send_answer_message(parts.clock, stream, refused);
        !sent) {
      co_return std::move(sent.error());
    }
    // Tells watch_map that the refusal has gone out and there is nothing left to do, which is
    // different from a failure.
    co_return std::nullopt;
  }
  co_return MapWatcher{device->device.id, std::move(device->network)};
}

// The lookup has three outcomes: an error ends the watch with that error, an empty optional ends
// it as a success because the refusal was sent, and a watcher goes on into the round watch.
asio::awaitable<base::Result<void>> watch_map(NetworkServiceParts parts, crypto::EndpointId peer,
                                              bool serving, RequestStream stream) {
  base::Result<std::optional<MapWatcher>> watcher =
      co_await enrolled_map_watcher(parts, peer, stream);
  if (!watcher) {
    co_return std::move(watcher.error());
  }
  if (!*watcher) {
    co_return base::ok();
  }
  // Declared outside the block below so that it lives in this frame until the watch ends. Inside
  // the block it would be destroyed before the watch had started. It stays empty for a device that
  // is not serving.
  std::optional<PresenceGuard> counted;
  if (serving) {
    counted.emplace(mark_device_present(WatchPresenceParts{parts.store, parts.clock, parts.live},
                                        peer, (*watcher)->network, &LiveNetwork::serving));
  }
  RoundWatchParts watch_parts{parts.store, parts.clock, parts.store_jobs, parts.live};
  // The network name is moved out here, after the presence guard has been made from it; the guard
  // has to stay first. watch_map_answers is handed over as the function that prepares a round's
  // answers.
  co_return co_await run_round_watch(std::move(watch_parts), stream, (*watcher)->id,
                                     std::move((*watcher)->network), &StoreJobState::map_watches,
                                     &watch_map_answers);
}

asio::awaitable<base::Result<void>> watch_grants(NetworkServiceParts parts, crypto::EndpointId peer,
                                                 RequestStream stream) {
  // Keeps a copy of the parts for the calls that the watch loop makes later. The grants are worked
  // out afresh from the lookup on each call.
  auto state = [parts](base::Result<DeviceRow> lookup) {
    return list_port_grants(parts, std::move(lookup));
  };
  WatchState watching = encoded_watch_state(std::move(state));
  co_return co_await run_watch_loop(parts.store, parts.clock, parts.live, stream, peer,
                                    std::move(watching));
}

asio::awaitable<base::Result<void>> answer_port_rule_request(NetworkServiceParts parts,
                                                             crypto::EndpointId peer,
                                                             proto::NetworkRequest request,
                                                             RequestStream stream) {
  proto::PortRulesReply reply = co_await handle_port_rule_request(parts, peer, std::move(request));
  co_return co_await send_answer_message(parts.clock, stream, reply);
}

// The first of two dispatches: it separates the watches, which need the stream, from the port rule
// requests, which handle_port_rule_request tells apart.
asio::awaitable<base::Result<void>> handle_network_request(NetworkServiceParts parts,
                                                           crypto::EndpointId peer,
                                                           base::Bytes body, RequestStream stream) {
  base::Result<proto::NetworkRequest> request = proto::decode<proto::NetworkRequest>(body);
  if (!request) {
    // The body and the error are passed by reference to a coroutine. That holds because it is
    // awaited right here, while this frame still owns both.
    co_return co_await refuse_unreadable(std::move(parts), body, request.error(), stream);
  }
  using R = proto::NetworkRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> serving = std::visit(
      base::Overloaded{
          [&](const R::Watch&) { return watch_grants(parts, peer, stream); },
          [&](const R::WatchMap& map) { return watch_map(parts, peer, map.serving, stream); },
          [&](const base::OneOf<R::ListPortRules, R::AddPortRule, R::RemovePortRule> auto&) {
            // The whole request moves on, since handle_port_rule_request visits it again. The
            // visited alternative has no name here because it must not be used after this move.
            return answer_port_rule_request(parts, peer, std::move(*request), stream);
          },
      },
      request->value);
  co_return co_await std::move(serving);
}

void log_port_rule_change(std::string_view event, const DeviceRow& by,
                          const proto::PortRule& rule) {
  // The event text goes in as a format string without arguments, so it must hold no placeholders.
  network_logger()
      .with("by", by.device.name)
      .with("rule", mesh::port_rule_text(rule.spec))
      .info(fmt::runtime(event));
}

// Runs `change(Store&)`, which gives the port rule it changed, with its record `activity`
// worded from the rule, and announces the network once both are stored.
template <class Change>
auto commit_port_rule_change(const NetworkServiceParts& parts, const DeviceRow& by, Change change,
                             std::string_view activity) {
  // Runs on the rule that the change gave back, so an added rule's id is known by then. The first
  // argument of the activity text is the id and the second the rule's text. The view is captured
  // and not the characters, so the text must outlive the commit.
  auto words = [activity](const proto::PortRule& rule) {
    return fmt::format(fmt::runtime(activity), rule.id, mesh::port_rule_text(rule.spec));
  };
  auto recorded = with_one_record(by.network, by.device, std::move(change), std::move(words));
  // This function is no coroutine itself: it hands back the commit for the caller to await.
  return commit_recorded_and_announce(parts.store, parts.clock, parts.identity, parts.live,
                                      std::move(recorded));
}

} // namespace

const base::log::Logger& network_logger() {
  // Made on the first call and kept until the program ends; network_service keeps a pointer to it.
  static const base::log::Logger logger{std::string(NETWORK_LOG_TARGET)};
  return logger;
}

const RequestService& network_service() {
  static const RequestService service{proto::NETWORK_PROTOCOL_WORD, NETWORK_FRAME_LIMIT,
                                      proto::NETWORK_REQUEST_KINDS, NETWORK_STREAM_ENDED,
                                      &network_logger()};
  return service;
}

NetworkServiceParts network_service_parts(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .store_jobs = server.store_jobs(),
          .live = server.live(),
          .identity = server.identity()};
}

NetworkServer::NetworkServer(ControlServer server)
    : RequestServer(std::move(server), network_service(),
                    &handle_with_parts<&network_service_parts, &handle_network_request>) {}

// Works as the state function of a grants watch: it takes the outcome of the device lookup and
// turns a failure into a Refused reply, so the caller has a reply to send either way.
asio::awaitable<proto::PortsReply> list_port_grants(NetworkServiceParts parts,
                                                    base::Result<DeviceRow> lookup) {
  if (!lookup) {
    co_return proto::PortsReply{
        proto::PortsReply::Refused{store_error_to_control_error(lookup.error())}};
  }
  // A device that is not active gets an empty list and no refusal, and the store is not read for
  // it.
  if (lookup->device.status != proto::DeviceStatus::Active) {
    co_return proto::PortsReply{proto::PortsReply::Ports{}};
  }
  // Takes copies of the network, the device and the time, so the store work needs nothing from
  // this coroutine's frame.
  auto read = [network = lookup->network, device = lookup->device,
               now_ms = parts.clock.unix_time_ms()](
                  Store& store) -> base::Result<std::vector<proto::PortGrant>> {
    base::Result<std::vector<proto::PortRule>> rules = list_port_rules(store, network);
    if (!rules) {
      return to_internal_control_error(rules.error()).to_error();
    }
    std::vector<proto::PortGrant> grants;
    // Without rules there can be no grants, so the reading of the device list is saved.
    if (rules->empty()) {
      return grants;
    }
    base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
    if (!devices) {
      return to_internal_control_error(devices.error()).to_error();
    }
    // Each entry of the reach becomes one grant for the other device. The ports are moved out, as
    // the result is not read again.
    for (auto& [ports, other] : device_port_reach(device, *devices, *rules)) {
      grants.push_back(proto::PortGrant{other, std::move(ports)});
    }
    return grants;
  };
  base::Result<std::vector<proto::PortGrant>> grants =
      co_await on_store(parts.store, std::move(read));
  if (!grants) {
    co_return proto::PortsReply{
        proto::PortsReply::Refused{store_error_to_control_error(grants.error())}};
  }
  co_return proto::PortsReply{proto::PortsReply::Ports{std::move(*grants)}};
}

// Prepares one round: the inputs are read once, here, and the two functions returned share them.
// The first makes a watcher's frame, the second finds a device in the same inputs, so both work
// from one reading of the network.
RoundAnswering watch_map_answers(Store& store, StoreJobState& jobs, const LiveNetwork& live,
                                 const std::string& network, std::uint64_t now_ms) {
  // A failure is not returned at once. It stays in this result, and the answer below sends it to
  // each watcher as a refusal.
  base::Result<std::shared_ptr<const NetworkViewInputs>> inputs =
      shared_network_view_inputs(store, jobs.views, network, now_ms);
  // Stays an empty function when the inputs could not be read, so its user has to test it before a
  // call.
  RoundDevices devices;
  if (inputs) {
    // Takes its own share of the inputs, and must do so before the pointer is moved into the
    // answer below.
    devices = [shared = *inputs, network](const crypto::EndpointId& id) {
      return find_view_device(*shared, network, id);
    };
  }
  // The round's views differ little in size: each is made in room for the largest before it.
  // One maker makes them all, from the inputs that the answer keeps.
  std::optional<NetworkViewMaker> maker;
  if (inputs) {
    // The maker gets the object that the pointer refers to. That object stays where it is when the
    // pointer moves into the answer, which then keeps it alive beside the maker.
    maker.emplace(**inputs, live.serving);
  }
  // `expected` starts at 0 and changes from call to call, hence the mutable lambda. If the frames
  // come out at 900, 700 and 1200 bytes, the calls are given 0, 900 and 900, and the next one is
  // given 1200.
  WatchAnswer answer = [inputs = std::move(inputs), maker = std::move(maker), now_ms,
                        expected = std::size_t{0}](const WatchLookup& lookup) mutable {
    if (!lookup) {
      return proto::encode_frame(map_refused(lookup.error()));
    }
    // Must come before the use of the maker, which exists only when the inputs do.
    if (!inputs) {
      return proto::encode_frame(map_refused(inputs.error()));
    }
    // A frame that cannot be made is returned as an error, unlike the two cases above, which
    // become refusals encoded as normal frames.
    base::Result<base::Bytes> frame = maker->make_frame(*lookup, now_ms, expected);
    if (frame) {
      expected = std::max(expected, frame->size());
    }
    return frame;
  };
  return RoundAnswering{std::move(answer), std::move(devices)};
}

namespace {

asio::awaitable<proto::PortRulesReply> list_port_rules_request(NetworkServiceParts parts,
                                                               crypto::EndpointId id) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return port_rules_refused(device.error());
  }
  // Approval alone is not enough to read the rules: a device that is not a client is answered as
  // Forbidden.
  if (device->device.kind != proto::DeviceKind::Client) {
    co_return port_rules_refused(proto::ControlError{proto::ControlErrorCode::Forbidden,
                                                     std::string(MACHINES_CANNOT_READ_RULES)});
  }
  auto list = [network = device->network](Store& store) {
    return list_port_rules(store, network);
  };
  base::Result<std::vector<proto::PortRule>> rules =
      co_await on_store(parts.store, std::move(list));
  if (!rules) {
    // A failed read is first made an internal control error, which picks the overload that takes
    // it without further mapping.
    co_return port_rules_refused(to_internal_control_error(rules.error()));
  }
  co_return proto::PortRulesReply{proto::PortRulesReply::PortRules{std::move(*rules)}};
}

// The admin check comes first, so a refused device causes no store change, no record and no log
// line.
asio::awaitable<proto::PortRulesReply>
add_port_rule_request(NetworkServiceParts parts, crypto::EndpointId id,
                      proto::NetworkRequest::AddPortRule add) {
  base::Result<DeviceRow> device =
      co_await require_admin_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return port_rules_refused(device.error());
  }
  // Gives back the rule as the store returns it. The record, the log line and the reply are all
  // made from that rule and not from the request.
  auto store_rule = [network = device->network, spec = std::move(add.spec)](Store& store) {
    return add_port_rule(store, network, spec);
  };
  base::Result<proto::PortRule> rule =
      co_await commit_port_rule_change(parts, *device, std::move(store_rule), RULE_ADDED);
  if (!rule) {
    co_return port_rules_refused(rule.error());
  }
  // The rule has to be logged before the next line moves it into the reply.
  log_port_rule_change(PORT_RULE_ADDED_LOG, *device, *rule);
  co_return proto::PortRulesReply{proto::PortRulesReply::PortRuleAdded{std::move(*rule)}};
}

asio::awaitable<proto::PortRulesReply>
remove_port_rule_request(NetworkServiceParts parts, crypto::EndpointId id,
                         proto::NetworkRequest::RemovePortRule remove) {
  base::Result<DeviceRow> device =
      co_await require_admin_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return port_rules_refused(device.error());
  }
  // The request carries just an id, so the removed rule must come back from the store for its text
  // to be recorded and logged. The network is the admin's own, not one named by the request.
  auto drop_rule = [network = device->network, rule_id = remove.id](Store& store) {
    return remove_port_rule(store, network, rule_id);
  };
  base::Result<proto::PortRule> rule =
      co_await commit_port_rule_change(parts, *device, std::move(drop_rule), RULE_REMOVED);
  // A failed removal ends here: the error is mapped for the reply, and the log line below is not
  // reached.
  if (!rule) {
    co_return port_rules_refused(rule.error());
  }
  log_port_rule_change(PORT_RULE_REMOVED_LOG, *device, *rule);
  co_return proto::PortRulesReply{proto::PortRulesReply::PortRuleRemoved{std::move(*rule)}};
}

// The refusal of a watch asked for as a question.
asio::awaitable<proto::PortRulesReply> refuse_port_watch_as_question() {
  // Wrapped in a coroutine, though it awaits nothing, because the branches of the visit below must
  // give the same awaitable type.
  co_return port_rules_refused(proto::ControlError{proto::ControlErrorCode::Invalid,
                                                   std::string(proto::WATCH_IS_NOT_A_QUESTION)});
}

} // namespace

// handle_network_request serves the two watch kinds itself, so the branch that refuses them is for
// callers that come here directly. One branch runs per request, which is why each of them may move
// the parts away.
asio::awaitable<proto::PortRulesReply> handle_port_rule_request(NetworkServiceParts parts,
                                                                crypto::EndpointId id,
                                                                proto::NetworkRequest request) {
  using R = proto::NetworkRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<proto::PortRulesReply> answering = std::visit(
      base::Overloaded{
          [&](const R::ListPortRules&) { return list_port_rules_request(std::move(parts), id); },
          [&](R::AddPortRule& add) {
            return add_port_rule_request(std::move(parts), id, std::move(add));
          },
          [&](const R::RemovePortRule& remove) {
            // The alternative is copied into the coroutine's own parameter, so the coroutine holds
            // no reference to the request.
            return remove_port_rule_request(std::move(parts), id, remove);
          },
          [&](const base::OneOf<R::Watch, R::WatchMap> auto&) {
            return refuse_port_watch_as_question();
          },
      },
      request.value);
  co_return co_await std::move(answering);
}

} // namespace quorvel::control
