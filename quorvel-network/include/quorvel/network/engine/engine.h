#pragma once
// The packet engine's state, owned by its main loop alone, and the handlers that change it.
//
// Packets from the adapter go to `route_adapter_packet`: to the device they are addressed to,
// to a machine of a subnet route, to the exit, or back as a refusal. Packets from peers go
// through `deliver_peer_packet`, which lets in only answers to conversations this computer
// opened. The tasks the engine starts for peers (connect attempts, receive tasks, reconnect
// timers, the gathering of the addresses kept outside the exit) end as one `EngineEvent`
// each, which reaches `handle_engine_event` on the main loop through the inbox.

#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/engine/peer_link.h"
#include "quorvel/network/resolver/resolver_shared.h"
#include "quorvel/network/settings/exit_settings.h"
#include "quorvel/network/settings/marker_files.h"

#include "quorvel/mesh/network_map/network_map_watch.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/ip/pipes/net_pipe_link.h"
#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/socket_address.h"
#include "quorvel/base/watch_value.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view ENGINE_LOG_TARGET = "quorvel_network::engine";
inline constexpr std::string_view CONNECTED = "connected";
inline constexpr std::string_view CANNOT_CONNECT = "cannot connect: {}";
inline constexpr std::string_view DISCONNECTED = "disconnected: {}";
inline constexpr std::string_view CONNECT_NO_ANSWER = "it does not answer";
inline constexpr std::size_t MAX_QUESTION_TASKS = 256;

const base::log::Logger& engine_log();

// Results of the engine's tasks.
struct EngineEvent {
  struct Connected {
    std::shared_ptr<PeerConnection> connection;
    crypto::EndpointId peer;
  };
  struct CannotConnect {
    base::Error error;
    crypto::EndpointId peer;
  };
  struct Disconnected {
    LinkEnd reason;
    std::shared_ptr<Link> link;
    crypto::EndpointId peer;
  };
  struct ReconnectDue {
    crypto::EndpointId peer;
  };
  struct RelayAddrs {
    std::vector<base::IpAddress> addresses;
  };
  std::variant<Connected, CannotConnect, Disconnected, ReconnectDue, RelayAddrs> value;
};

// The main loop's one input queue: packets from the adapter, ended tasks, changed watches and
// timer ticks arrive here in order and are handled one at a time.
enum class EngineWake : std::uint8_t {
  NetworkMap,
  AdapterState,
  Rules,
  SubnetSwitch,
  RelayAddresses,
  ExitSetting,
  ExitReport,
  BypassTick,
  RouteReport,
  IdleTick,
};
using EngineInput = std::variant<base::Bytes, EngineEvent, EngineWake>;

class EngineInbox {
public:
  void push(EngineInput input);
  // Everything queued, oldest first.
  std::deque<EngineInput> take_all();
  // Rings on every push; the loop waits for a version newer than the one it has drained.
  const base::WatchValue<std::uint64_t>& bell() const { return bell_; }
  void close() { bell_.close(); }

private:
  std::mutex mu_;
  std::deque<EngineInput> queue_; // guarded by mu_
  std::uint64_t rung_ = 0;        // guarded by mu_
  base::WatchValue<std::uint64_t> bell_;
};

// A subnet route of the rules: a network and the machines behind which it lies, preferred in
// their order.
struct SubnetRoute {
  proto::Subnet network;
  std::vector<crypto::EndpointId> machines;
  friend bool operator==(const SubnetRoute&, const SubnetRoute&) = default;
};

struct SubnetPortRule {
  proto::Subnet network;
  std::vector<proto::PortRange> ports;
  friend bool operator==(const SubnetPortRule&, const SubnetPortRule&) = default;
};

// What the signed rules let this device reach beyond the devices' own addresses.
struct RulesView {
  std::vector<SubnetRoute> routes; // most specific first
  std::vector<SubnetPortRule> subnet_ports;
  std::vector<crypto::EndpointId> usable_exits;
  bool subnet_default = false;
  friend bool operator==(const RulesView&, const RulesView&) = default;
};

// What became of the subnet routes, and of the exit, as the service's answers show them.
using RouteState = ip::SubnetsReport;
using ExitStatus = ip::ExitReport;
using RelayAddressesWatch = base::WatchValue<std::optional<std::vector<base::IpAddress>>>;

struct Engine {
  base::Clock* clock = nullptr;
  crypto::EndpointId self;
  std::shared_ptr<PeerConnector> connector;
  // The node's own UDP sockets, whose packets never enter the tunnel.
  std::vector<base::SocketAddress> local_sockets;
  std::optional<proto::PeerMap> map;
  // The map watch carries no such flag: it stays false.
  bool connect_services_only = false;
  RulesView rules;
  std::shared_ptr<const base::WatchValue<SubnetsChoice>> subnet_switch;
  std::shared_ptr<const base::WatchValue<ExitSettings>> exit_setting;
  std::shared_ptr<const RelayAddressesWatch> relay_addresses;
  // The network's signed rules; without a keeper the view comes from `rules_view`.
  std::shared_ptr<const mesh::RulesKeeper> keeper;
  std::shared_ptr<const base::WatchValue<RulesView>> rules_view;
  // Read by the adapter link.
  std::shared_ptr<base::WatchValue<std::vector<proto::Subnet>>> routed_networks;
  std::shared_ptr<base::WatchValue<ip::ExitSetting>> exit_request;
  // Read by the service.
  std::shared_ptr<base::WatchValue<RouteState>> route_state;
  std::shared_ptr<base::WatchValue<std::optional<ExitStatus>>> exit_status;
  std::optional<crypto::EndpointId> exit_in_use;
  std::vector<base::IpAddress> bypass_addresses;
  std::optional<std::filesystem::path> state_dir;
  base::Clock::duration idle_time{};
  ip::NetPipeLink adapter;
  // True while the link holds the adapter; the map watch tells the control plane so.
  std::shared_ptr<base::WatchValue<bool>> adapter_ready;
  std::map<crypto::EndpointId, PeerEntry> peers;
  // The packets for linked peers of the pass over the adapter's packets under way.
  LinkRuns link_runs;
  // Which ids of the map and the rules are Ed25519 keys, learnt once each: checking one costs
  // more than routing a packet.
  std::map<crypto::EndpointId, bool> key_checks;
  // The private resolver; none where the engine runs without one.
  std::shared_ptr<ResolverShared> resolver;
  // The tasks answering UDP questions, at most MAX_QUESTION_TASKS; their ends are not awaited.
  std::shared_ptr<base::StopSource> question_tasks;
  // DNS on the resolver's addresses over the kernel's sockets: the addresses it serves, the
  // generation that ends an earlier run when it moves on, and the last generation whose sockets
  // are closed.
  std::shared_ptr<base::StopSource> dns_tasks;
  std::vector<base::IpAddress> dns_addresses;
  std::shared_ptr<base::WatchValue<std::uint64_t>> dns_generation;
  std::shared_ptr<base::WatchValue<std::uint64_t>> dns_closed;
  // The engine's task set: every task here ends as one event in `inbox`.
  std::shared_ptr<base::StopSource> tasks;
  std::shared_ptr<EngineInbox> inbox;
};

// The resolver's addresses in the network: a.b.c+15.254 of the /20 and <prefix>::35.
base::Ipv4Address resolver_ipv4_address(const proto::NetworkRanges& ranges);
base::Ipv6Address resolver_ipv6_address(const proto::NetworkRanges& ranges);

// This device's or a peer's private addresses from the map.
ip::DeviceAddresses device_addresses(const proto::PeerMap& map, const proto::Peer& device);
// The map's own entry for this device's id, else the first peer with `id`.
const proto::Peer* find_map_device(const proto::PeerMap& map, const crypto::EndpointId& id);

// Whether the 32 bytes are an Ed25519 public key, as every endpoint id must be.
bool is_valid_endpoint_key(const crypto::EndpointId& id);
// The same, remembered in `engine.key_checks`.
bool is_valid_endpoint_key(Engine& engine, const crypto::EndpointId& id);

// Hands a refusal of `packet` to the adapter, when the packet gets one.
void refuse_packet(const Engine& engine, base::ByteView packet, RefusalCode code);

void route_adapter_packet(Engine& engine, base::Bytes packet);
// Whether `packet` from a peer may reach the adapter: it answers a conversation this computer
// opened with the peer. Marks destinations the peer reports unreachable (see above).
bool admit_peer_packet(base::ByteView packet, PeerFlows& flows, base::Clock::time_point now);
// Hands `packet` to the adapter when it is admitted.
void deliver_peer_packet(base::Bytes packet, PeerFlows& flows, const ip::NetPipeLink& adapter,
                         base::Clock::time_point now);
// Reads the link until it ends and delivers each packet; the result is `Disconnected`.
boost::asio::awaitable<base::Result<EngineEvent>>
receive_from_peer_link(std::shared_ptr<Link> link, std::shared_ptr<PeerFlows> flows,
                       ip::NetPipeLink adapter, crypto::EndpointId peer, base::Clock& clock);

// Hands one packet to a peer: sends it, queues it while the link is made, starts the link,
// or answers it with the peer's refusal.
void send_to_peer(Engine& engine, const crypto::EndpointId& peer, base::Bytes packet,
                  bool no_new_link);
// Starts a connect attempt whose result arrives as `Connected` or `CannotConnect`.
void start_peer_connect(Engine& engine, const crypto::EndpointId& peer);
// Settling for SETTLE_TIME with `code`; the packets a Connecting state held are returned.
std::deque<base::Bytes> set_peer_link_state(Engine& engine, const crypto::EndpointId& peer,
                                            RefusalCode code);
void schedule_peer_reconnect(Engine& engine, const crypto::EndpointId& peer);

void handle_engine_event(Engine& engine, EngineEvent event);

// The exit in use chosen again, the exit request and the exit status brought up to date.
void refresh_exit_routing(Engine& engine);
// The signed rules' view taken again and applied to peers, routes and the exit.
void apply_rules_to_engine(Engine& engine);
void publish_route_state(Engine& engine);

// Closes idle links and forgets idle peers without conversations; prunes each peer's tables.
void close_idle_peers(Engine& engine);

} // namespace quorvel::network
