#pragma once
// The messages of the network service's pipe, between the service and the programs of its
// computer (the app and the command-line tool). Each rides in one frame of kind Message; a
// program asks one question and reads one answer, in turn. Variants are known only by their
// position, so the order of variants and fields below is the wire format:
//
//     NetworkPipeRequest  0 Status | 1 On | 2 Off | 3 Join ticket | 4 Leave | 5 Names
//                         6 SetNetworkNames bool | 7 Subnets | 8 SetSubnets bool | 9 Exit
//                         10 SetExit choice | 11 SetLan bool | 12 Https
//                         13 SetTrustHttps bool | 14 SetStrictSubnets bool
//     NetworkPipeReply    0 Status ServiceStatus | 1 Error text | 2 Names NamesReport
//                         3 Subnets SubnetsReport | 4 Exit ExitReport | 5 Https bool
//     ServiceStatus       version, on bool, running bool, member (network, name)?, control?,
//                         map_flag bool, dns_name?, addresses ([4], [16])?, own_ipv4 [4]?,
//                         own_ipv6 [16]?, link NetReply::Status (ipv4_range [4]?, names bool,
//                         problems [text], machine ([4]?, [16])?), status_text?
//     NamesReport         network_names bool, own_dns bool, internet_names bool, blocked u64,
//                         problems [text]
//     SubnetsReport       use_subnets bool, subnets [SubnetEntry], value u32
//     SubnetEntry         prefix (0 [4] | 1 [16]) prefix_len u8, name, via?, note?
//     ExitReport          choice, lan bool, exits [text], through?, exit_on bool,
//                         kill_switch_on bool, problem?

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::ip {

struct NetworkPipeRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct On {
    friend bool operator==(const On&, const On&) = default;
  };
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Join {
    std::string ticket;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  struct Names {
    friend bool operator==(const Names&, const Names&) = default;
  };
  struct SetNetworkNames {
    bool on = false;
    friend bool operator==(const SetNetworkNames&, const SetNetworkNames&) = default;
  };
  struct Subnets {
    friend bool operator==(const Subnets&, const Subnets&) = default;
  };
  struct SetSubnets {
    bool on = false;
    friend bool operator==(const SetSubnets&, const SetSubnets&) = default;
  };
  struct Exit {
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  struct SetExit {
    std::string choice;
    friend bool operator==(const SetExit&, const SetExit&) = default;
  };
  struct SetLan {
    bool on = false;
    friend bool operator==(const SetLan&, const SetLan&) = default;
  };
  struct Https {
    friend bool operator==(const Https&, const Https&) = default;
  };
  struct SetTrustHttps {
    bool on = false;
    friend bool operator==(const SetTrustHttps&, const SetTrustHttps&) = default;
  };
  struct SetStrictSubnets {
    bool on = false;
    friend bool operator==(const SetStrictSubnets&, const SetStrictSubnets&) = default;
  };

  std::variant<Status, On, Off, Join, Leave, Names, SetNetworkNames, Subnets, SetSubnets, Exit,
               SetExit, SetLan, Https, SetTrustHttps, SetStrictSubnets>
      value;
  friend bool operator==(const NetworkPipeRequest&, const NetworkPipeRequest&) = default;
};

struct MemberNames {
  std::string network;
  std::string name; // this device's name in the network
  friend bool operator==(const MemberNames&, const MemberNames&) = default;
};

struct NetworkAddresses {
  base::Ipv4Address v4;
  base::Ipv6Address v6;
  friend bool operator==(const NetworkAddresses&, const NetworkAddresses&) = default;
};

struct ServiceStatus {
  std::string version;
  bool on = false;      // a member, and the private network is wanted on
  bool running = false; // running, its link is up and a network map is known
  std::optional<MemberNames> member;
  std::optional<std::string> control;  // the control plane's endpoint id
  bool map_flag = false;               // published by the running network beside its map
  std::optional<std::string> dns_name; // "<device>.<network>.quorvel"
  std::optional<NetworkAddresses> addresses;
  std::optional<base::Ipv4Address> own_ipv4;
  std::optional<base::Ipv6Address> own_ipv6;
  NetReply::Status link; // the running network's link to the network helper
  std::optional<std::string> status_text;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct NamesReport {
  bool network_names = false;  // this computer uses the network's names
  bool own_dns = false;        // the network has DNS settings of its own
  bool internet_names = false; // names on the internet are asked of the network's servers
  std::uint64_t blocked = 0;   // names that the loaded block lists block
  std::vector<std::string> problems;
  friend bool operator==(const NamesReport&, const NamesReport&) = default;
};

// An IP network as one family byte (0 IPv4, 1 IPv6), the address, then the prefix length.
struct IpNetwork {
  std::variant<base::Ipv4Address, base::Ipv6Address> address;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

struct SubnetEntry {
  IpNetwork prefix;
  std::string name;
  std::optional<std::string> via;
  std::optional<std::string> note;
  friend bool operator==(const SubnetEntry&, const SubnetEntry&) = default;
};

struct SubnetsReport {
  bool use_subnets = false;
  std::vector<SubnetEntry> subnets;
  std::uint32_t value = 0; // published by the packet engine with its subnets
  friend bool operator==(const SubnetsReport&, const SubnetsReport&) = default;
};

struct ExitReport {
  std::string choice; // "off", "any" or a machine's name
  bool lan = false;
  std::vector<std::string> exits;
  std::optional<std::string> through; // the machine that internet traffic leaves through now
  bool exit_on = false;
  bool kill_switch_on = false;
  std::optional<std::string> problem;
  friend bool operator==(const ExitReport&, const ExitReport&) = default;
};

struct NetworkPipeReply {
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Https {
    bool trusted = false;
    friend bool operator==(const Https&, const Https&) = default;
  };

  std::variant<ServiceStatus, Error, NamesReport, SubnetsReport, ExitReport, Https> value;
  friend bool operator==(const NetworkPipeReply&, const NetworkPipeReply&) = default;
};

} // namespace quorvel::ip
