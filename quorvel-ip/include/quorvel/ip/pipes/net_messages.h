#pragma once
// The messages of the network helper's pipe, between the privileged helper and its two
// callers: the network service (role Client, the only caller that exchanges packets) and the
// agent (role Machine, settings only). Each message rides in one frame of kind Message;
// packets ride in frames of kind Packet and are no message. Variants are known only by their
// position, so the order of variants and fields below is the wire format:
//
//     NetHello       version u16, role NetCallerRole (0 Machine | 1 Client)
//     AdapterPlan    ipv4_block [4], ipv6_prefix [16], own_ipv4 [4]?, own_ipv6 [16], names bool
//     ExitWish       lan bool, allow [IpAddress]
//     NetRequest     0 Introduction NetHello | 1 Adapter AdapterPlan? | 2 Alive
//                    3 Names all bool, names [text], search [text] | 4 Networks [network]
//                    5 Exit ExitWish? | 6 Authorities [bytes] (from version 2)
//                    7 StrictSubnets bool (from version 3)
//     NetworkOutcome network, reason (0 CoveredBy network | 1 NameServerInside IpAddress
//                    | 2 NotRouted)?, local_inside network?
//     NetReply       0 Version u16 | 1 Status ipv4_range [4]?, names bool, problems [text],
//                    machine ([4]?, [16])? | 2 Failure text | 3 Ping
//                    4 NetworkOutcomes [NetworkOutcome] | 5 ExitStatus exit_on bool,
//                    kill_switch_on bool, problem text?
//
// A network is an IP address and its prefix length as one byte. A request decodes only when
// each of its networks could have been typed (no longer than its address, at least /8 or
// /32, no bits behind the prefix).

#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/pipes/local_frame.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::ip {

// The version this helper speaks; it also serves callers of versions 1 and 2.
inline constexpr std::uint16_t NET_PROTOCOL_VERSION = 3;
// The first versions with `Authorities` and with `StrictSubnets`.
inline constexpr std::uint16_t NET_VERSION_AUTHORITIES = 2;
inline constexpr std::uint16_t NET_VERSION_STRICT_SUBNETS = 3;

enum class NetCallerRole {
  Machine, // the agent: settings and authorities only
  Client,  // the network service: packets, names, networks, exit and strict subnets
};
constexpr std::uint32_t variant_count(NetCallerRole) {
  return 2;
}
std::string_view role_name(NetCallerRole role);

struct NetHello {
  std::uint16_t version = 0;
  NetCallerRole role = NetCallerRole::Machine;
  friend bool operator==(const NetHello&, const NetHello&) = default;
};

// The addresses a caller wants for the private network on this computer.
struct AdapterPlan {
  base::Ipv4Address ipv4_block;              // the base of the network's /20
  base::Ipv6Address ipv6_prefix;             // the network's /48
  std::optional<base::Ipv4Address> own_ipv4; // this device's, when it has one
  base::Ipv6Address own_ipv6;
  bool names = false; // the caller wants the network's name rules on this computer
  friend bool operator==(const AdapterPlan&, const AdapterPlan&) = default;
};

struct ExitWish {
  bool lan = false;                   // the local network stays reachable
  std::vector<base::IpAddress> allow; // addresses that stay reachable
  friend bool operator==(const ExitWish&, const ExitWish&) = default;
};

struct NetRequest {
  struct Introduction {
    NetHello hello;
    friend bool operator==(const Introduction&, const Introduction&) = default;
  };
  struct Adapter {
    std::optional<AdapterPlan> plan; // absent: the caller wants no adapter
    friend bool operator==(const Adapter&, const Adapter&) = default;
  };
  // The answer to `Ping`.
  struct Alive {
    friend bool operator==(const Alive&, const Alive&) = default;
  };
  struct Names {
    bool all = false; // every name goes to the private network's name server
    std::vector<std::string> names;
    std::vector<std::string> search;
    friend bool operator==(const Names&, const Names&) = default;
  };
  // The networks this computer reaches through machines of the network.
  struct Networks {
    std::vector<proto::Subnet> networks;
    friend bool operator==(const Networks&, const Networks&) = default;
  };
  struct Exit {
    std::optional<ExitWish> wish; // absent: no exit
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  // The network's authority certificates to be trusted on this computer.
  struct Authorities {
    std::vector<base::Bytes> certificates;
    friend bool operator==(const Authorities&, const Authorities&) = default;
  };
  struct StrictSubnets {
    bool on = false;
    friend bool operator==(const StrictSubnets&, const StrictSubnets&) = default;
  };

  std::variant<Introduction, Adapter, Alive, Names, Networks, Exit, Authorities, StrictSubnets>
      value;
  friend bool operator==(const NetRequest&, const NetRequest&) = default;
};

// What became of one of the network service's networks.
struct NetworkOutcome {
  // A network of this computer contains it.
  struct CoveredBy {
    proto::Subnet network;
    friend bool operator==(const CoveredBy&, const CoveredBy&) = default;
  };
  // A name server of this computer lies in it.
  struct NameServerInside {
    base::IpAddress server;
    friend bool operator==(const NameServerInside&, const NameServerInside&) = default;
  };
  struct NotRouted {
    friend bool operator==(const NotRouted&, const NotRouted&) = default;
  };
  using Reason = std::variant<CoveredBy, NameServerInside, NotRouted>;

  proto::Subnet network;                     // as the caller sent it
  std::optional<Reason> reason;              // absent: routed through the adapter
  std::optional<proto::Subnet> local_inside; // a network of this computer inside it
  friend bool operator==(const NetworkOutcome&, const NetworkOutcome&) = default;
};

struct NetReply {
  // No member initializer: the first alternative must be default-constructible while the
  // enclosing record is still incomplete.
  struct Version {
    std::uint16_t version;
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Status {
    // The base of the /20 this computer uses for the caller's network.
    std::optional<base::Ipv4Address> ipv4_range;
    bool names = false; // the name rules in force are this caller's
    std::vector<std::string> problems;
    std::optional<DeviceAddresses> machine; // the agent's own addresses
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Failure {
    std::string text;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  // Asks whether the caller is still there; it answers `Alive`.
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // In the order of the caller's networks.
  struct NetworkOutcomes {
    std::vector<NetworkOutcome> outcomes;
    friend bool operator==(const NetworkOutcomes&, const NetworkOutcomes&) = default;
  };
  struct ExitStatus {
    bool exit_on = false;
    bool kill_switch_on = false;
    std::optional<std::string> problem;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  };

  std::variant<Version, Status, Failure, Ping, NetworkOutcomes, ExitStatus> value;
  friend bool operator==(const NetReply&, const NetReply&) = default;
};

// What the helper reads from a caller, and what it writes to one: a packet or a message.
using NetInboundItem = LocalItem<NetRequest>;
using NetOutboxItem = LocalItem<NetReply>;

// The refusal of the session when a caller's plan is not its network's.
inline constexpr std::string_view NOT_OUR_ADDRESSES = "these are not our addresses";

// Whether every network of a decoded request could have been typed. Fails with kind
// InvalidData "a message that is not known".
base::Result<void> check_net_request(const NetRequest& request);

// Decodes a Message frame's body as a request (bytes after it are ignored). Fails with kind
// InvalidData "a message that is not known" when it does not decode or `check_net_request`
// refuses it.
base::Result<NetRequest> decode_net_request(base::ByteView body);

} // namespace quorvel::ip
