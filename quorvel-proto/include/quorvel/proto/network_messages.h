#pragma once
// The two small protocols of the control plane beside the control protocol:
// `quorvel/network/1` (the network's map for the packet engine, the rules for forwarded
// ports, and a watch of the connection map) and `quorvel/subnet/1` (machines offering the
// subnets behind them and offering to be exits, admins refusing such offers).
//
// A request frame is the request enum alone, with no envelope or revision. Records, fields
// in wire order:
//
//     PortRuleSpec  from, to (Selector), ports (list of first u16, last u16)
//     PortRule      id u64, spec
//     SubnetOffer   machine (32 raw bytes), subnet (address, prefix length byte), since_ms,
//                   refused
//     ExitOffer     machine (32 raw bytes), since_ms, refused
//
// `Watch` and `WatchMap` of the network protocol and `Watch` and `WatchExits` of the subnet
// protocol are watches: the control plane sends an answer frame for every event until the
// stream ends. The others are one request and one answer.

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The protocols' names in refusals of unreadable requests.
inline constexpr std::string_view NETWORK_PROTOCOL_WORD = "network";
inline constexpr std::string_view SUBNET_PROTOCOL_WORD = "subnet";

struct PortRuleSpec {
  Selector from;
  Selector to;
  PortRanges ports;

  friend bool operator==(const PortRuleSpec&, const PortRuleSpec&) = default;
};

struct PortRule {
  std::uint64_t id = 0;
  PortRuleSpec spec;

  friend bool operator==(const PortRule&, const PortRule&) = default;
};

struct NetworkRequest {
  // A watch of the network's map for the private IP network.
  struct Watch {
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct ListPortRules {
    friend bool operator==(const ListPortRules&, const ListPortRules&) = default;
  };
  struct AddPortRule {
    PortRuleSpec spec;
    friend bool operator==(const AddPortRule&, const AddPortRule&) = default;
  };
  struct RemovePortRule {
    std::uint64_t id = 0;
    friend bool operator==(const RemovePortRule&, const RemovePortRule&) = default;
  };
  // A watch of the connection map; answered by a stream of `ConnectionMap`.
  struct WatchMap {
    // Set by a device's network service while it serves the network; the control plane counts
    // such a device as serving (peers see it in their views).
    bool serving = false;
    friend bool operator==(const WatchMap&, const WatchMap&) = default;
  };

  std::variant<Watch, ListPortRules, AddPortRule, RemovePortRule, WatchMap> value;

  friend bool operator==(const NetworkRequest&, const NetworkRequest&) = default;
};

inline constexpr std::array<std::string_view, 5> NETWORK_REQUEST_KINDS = {
    "Watch", "ListPortRules", "AddPortRule", "RemovePortRule", "WatchMap"};
static_assert(NETWORK_REQUEST_KINDS.size() == std::variant_size_v<decltype(NetworkRequest::value)>);

struct PortRulesReply {
  struct PortRules {
    std::vector<PortRule> rules;
    friend bool operator==(const PortRules&, const PortRules&) = default;
  };
  struct PortRuleAdded {
    PortRule rule;
    friend bool operator==(const PortRuleAdded&, const PortRuleAdded&) = default;
  };
  struct PortRuleRemoved {
    PortRule rule;
    friend bool operator==(const PortRuleRemoved&, const PortRuleRemoved&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<PortRules, PortRuleAdded, PortRuleRemoved, Refused> value;

  friend bool operator==(const PortRulesReply&, const PortRulesReply&) = default;
};

struct SubnetOffer {
  EndpointId machine;
  Subnet subnet;
  std::uint64_t since_ms = 0;
  bool refused = false;

  friend bool operator==(const SubnetOffer&, const SubnetOffer&) = default;
};

struct ExitOffer {
  EndpointId machine;
  std::uint64_t since_ms = 0;
  bool refused = false;

  friend bool operator==(const ExitOffer&, const ExitOffer&) = default;
};

struct SubnetRequest {
  // A machine offers the subnets behind it.
  struct Offer {
    std::vector<Subnet> subnets;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  // A watch of the network's subnet offers.
  struct Watch {
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  // An admin refuses one offered subnet of a machine.
  struct Refuse {
    EndpointId machine;
    Subnet subnet;
    friend bool operator==(const Refuse&, const Refuse&) = default;
  };
  // A machine offers (true) or stops offering (false) to be an exit to the internet.
  struct OfferExit {
    bool offer = false;
    friend bool operator==(const OfferExit&, const OfferExit&) = default;
  };
  // A watch of the network's exit offers.
  struct WatchExits {
    friend bool operator==(const WatchExits&, const WatchExits&) = default;
  };
  // An admin refuses a machine's exit offer.
  struct RefuseExit {
    EndpointId machine;
    friend bool operator==(const RefuseExit&, const RefuseExit&) = default;
  };

  std::variant<Offer, Watch, Refuse, OfferExit, WatchExits, RefuseExit> value;

  friend bool operator==(const SubnetRequest&, const SubnetRequest&) = default;
};

inline constexpr std::array<std::string_view, 6> SUBNET_REQUEST_KINDS = {
    "Offer", "Watch", "Refuse", "OfferExit", "WatchExits", "RefuseExit"};
static_assert(SUBNET_REQUEST_KINDS.size() == std::variant_size_v<decltype(SubnetRequest::value)>);

struct SubnetReply {
  struct Offered {
    std::vector<Subnet> subnets;
    friend bool operator==(const Offered&, const Offered&) = default;
  };
  struct Offers {
    std::vector<SubnetOffer> offers;
    friend bool operator==(const Offers&, const Offers&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // Whether the machine now offers to be an exit.
  struct ExitOffered {
    bool offered = false;
    friend bool operator==(const ExitOffered&, const ExitOffered&) = default;
  };
  struct Exits {
    std::vector<ExitOffer> exits;
    friend bool operator==(const Exits&, const Exits&) = default;
  };

  std::variant<Offered, Offers, Done, Refused, ExitOffered, Exits> value;

  friend bool operator==(const SubnetReply&, const SubnetReply&) = default;
};

// Name the request of a frame that does not decode, for the refusal.
std::string name_unreadable_network_request(base::ByteView body);
std::string name_unreadable_subnet_request(base::ByteView body);

} // namespace quorvel::proto
