#pragma once
// The compact form in which a network's DNS settings travel and are stored.
//
// What versions without the network's own domain understood comes first; the rest is the part
// `more`, which such versions wrote empty. Wire layouts, fields in order:
//
//     DnsServer        0 Plain SocketAddress | 1 Tls host, at SocketAddress
//                      2 Https host, path, at SocketAddress
//     DomainServers    domain, servers [DnsServer]
//     DnsTarget        0 Address IpAddress | 1 Machine name | 2 Behind machine, host
//     DnsRecord        name, to DnsTarget
//     OldDomain        label, until_ms u64
//     DnsMore          known bool, only_listed bool, kept [DnsServer], domain?,
//                      old_domains [OldDomain], behind [(name, machine, host)],
//                      own_records [DnsRecord], own_search [text]
//     DnsSettingsForm  servers [DnsServer], domains [DomainServers], search [text],
//                      records [DnsRecord], encrypted bool, lists [text], allowed [text],
//                      more DnsMore
//
// A socket address is its family index (0 IPv4, 1 IPv6), the address bytes and the port.
//
// A writer that lacks the newer part ends the form after `allowed`; readers then take `more`
// as empty with `known` false, which marks the settings as written by such a version. A
// `more` part that begins is read like any other field. Readers of `DnsSettings` refuse a form
// that no writer makes (`check_dns_settings_form` in dns_settings.h).

#include "quorvel/proto/address.h"
#include "quorvel/proto/socket_address.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace quorvel::proto {

// An upstream DNS server.
struct DnsServer {
  // Plain DNS, usually on port 53.
  struct Plain {
    SocketAddress at;
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  // DNS over TLS to `host`, reached at `at`; usually port 853.
  struct Tls {
    std::string host;
    SocketAddress at;
    friend bool operator==(const Tls&, const Tls&) = default;
  };
  // DNS over HTTPS to `host` and `path`, reached at `at`; usually port 443.
  struct Https {
    std::string host;
    std::string path;
    SocketAddress at;
    friend bool operator==(const Https&, const Https&) = default;
  };

  std::variant<Plain, Tls, Https> value;

  friend bool operator==(const DnsServer&, const DnsServer&) = default;
};

// A domain with servers of its own.
struct DomainServers {
  std::string domain;
  std::vector<DnsServer> servers;
  friend bool operator==(const DomainServers&, const DomainServers&) = default;
};

// Where a private name leads. Ordered Address < Machine < Behind, then by content: IPv4
// before IPv6, addresses by their bytes, names by byte order (a `Behind` by machine, then
// host).
struct DnsTarget {
  struct Address {
    IpAddress address;
    friend auto operator<=>(const Address&, const Address&) = default;
  };
  // A machine of the network, by its one-label name.
  struct Machine {
    std::string name;
    friend auto operator<=>(const Machine&, const Machine&) = default;
  };
  // A host that the named machine looks up and forwards to.
  struct Behind {
    std::string machine;
    std::string host;
    friend auto operator<=>(const Behind&, const Behind&) = default;
  };

  std::variant<Address, Machine, Behind> value;

  friend auto operator<=>(const DnsTarget&, const DnsTarget&) = default;
};

// A private name record. Records are ordered by name (byte order), then by target.
struct DnsRecord {
  std::string name;
  DnsTarget to;
  friend auto operator<=>(const DnsRecord&, const DnsRecord&) = default;
};

// An earlier domain label of the network that keeps working for a while.
struct OldDomain {
  std::string label;
  // After this time, milliseconds since 1970, the label stops working.
  std::uint64_t until_ms = 0;
  friend bool operator==(const OldDomain&, const OldDomain&) = default;
};

// The part of the settings that versions without the network's own domain lacked.
struct DnsMore {
  // False when the settings come from such a version (the whole part is then empty).
  bool known = false;
  bool only_listed = false;
  // The servers when `only_listed` is set.
  std::vector<DnsServer> kept;
  std::optional<std::string> domain;
  std::vector<OldDomain> old_domains;
  // Records whose target is a host behind a machine: name, machine, host.
  std::vector<std::tuple<std::string, std::string, std::string>> behind;
  // Records and search domains under the network's own domain.
  std::vector<DnsRecord> own_records;
  std::vector<std::string> own_search;
  friend bool operator==(const DnsMore&, const DnsMore&) = default;
};

struct DnsSettingsForm {
  // `more` is a tail field: see the header comment.
  static constexpr std::size_t REQUIRED_FIELDS = 7;

  std::vector<DnsServer> servers;
  std::vector<DomainServers> domains;
  std::vector<std::string> search;
  std::vector<DnsRecord> records;
  bool encrypted = false;
  // Addresses of block lists.
  std::vector<std::string> lists;
  // Names that are never blocked.
  std::vector<std::string> allowed;
  DnsMore more;
  friend bool operator==(const DnsSettingsForm&, const DnsSettingsForm&) = default;
};

} // namespace quorvel::proto
