#pragma once
// The addresses of a host behind this machine that a peer may reach: names looked up with the
// system resolver (cached for 10 s and shared by every peer, one lookup per name at a time, at
// most 16 on the machine and 4 per peer), each address checked against the peer's rules, and
// uses audited at most once a minute per peer, host, port and outcome.

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/permits.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t SYSTEM_LOOKUPS = 16;
inline constexpr std::size_t LOOKUPS_PER_PEER = 4;
inline constexpr std::chrono::seconds ANSWER_FRESH{10};
inline constexpr std::chrono::seconds LOOKUP_WAIT{5};
inline constexpr std::chrono::seconds AUDIT_QUIET{60};
// Each map of `Kept` is trimmed once it holds this many entries.
inline constexpr std::size_t KEPT_BOUND = 1024;
inline constexpr std::size_t BEHIND_ADDRESSES = 16;

// "{}" is the host.
inline constexpr std::string_view LOOKUP_TOO_SLOW = "this machine did not find {} in time";
inline constexpr std::string_view TOO_MANY_LOOKUPS =
    "this device looks up too many names at once; try again";
inline constexpr std::string_view MACHINE_STOPPING = "this machine is stopping";
inline constexpr std::string_view LOOKUP_FAILED = "this machine could not look up {}";
// "{0}" is the host, "{1}" what the resolver said.
inline constexpr std::string_view NOT_FOUND_HERE = "this machine does not find {}: {}";
// "{}" is the host for a lookup, "port <port> of <host>" for a connection.
inline constexpr std::string_view NO_RULE_FOR_HOST =
    "no rule lets you use {} behind this machine; an admin can allow its address";
inline constexpr std::string_view PORT_OF_HOST = "port {} of {}";

// The system's lookup of a name: its addresses in the resolver's order, or what the resolver
// said. Blocks.
using HostResolver =
    std::function<base::Result<std::vector<base::IpAddress>>(const std::string& host)>;

// `getaddrinfo` with port 0.
base::Result<std::vector<base::IpAddress>> resolve_with_system(const std::string& host);

// What a resolution is for: a lookup (no port; any allowed port will do) or a connection.
struct BehindUse {
  std::optional<std::uint16_t> port;
};

// The lookups and audit records that all peers share, behind one mutex held only for map
// operations.
class Kept {
public:
  struct Answer {
    std::vector<base::IpAddress> addresses;
    base::Clock::time_point found;
  };
  // The peer, the host, the port and whether the outcome was Ok.
  using AuditKey = std::tuple<crypto::EndpointId, std::string, std::uint16_t, bool>;

  std::optional<std::vector<base::IpAddress>> fresh_answer(const std::string& host,
                                                           base::Clock::time_point now) const;
  void store_answer(const std::string& host, std::vector<base::IpAddress> addresses,
                    base::Clock::time_point now);
  // The host's lock, shared by every lookup of that name.
  std::shared_ptr<base::Permits> host_lock(const std::string& host,
                                           const boost::asio::any_io_executor& executor);
  // A turn for one more system lookup of `peer`; false when it has LOOKUPS_PER_PEER running.
  bool take_turn(const crypto::EndpointId& peer);
  void give_turn_back(const crypto::EndpointId& peer);
  // Whether a record for `key` is due now; notes it when it is.
  bool audit_due(const AuditKey& key, base::Clock::time_point now);

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Answer> answers_;
  std::unordered_map<crypto::EndpointId, std::size_t> busy_;
  std::unordered_map<std::string, std::shared_ptr<base::Permits>> locks_;
  std::map<AuditKey, base::Clock::time_point> audited_;
};

// What resolutions use; every part is shared by the handler's connections.
struct HostResolution {
  std::shared_ptr<const Trust> trust;
  std::shared_ptr<const Forwarder> forwarder;
  std::shared_ptr<Audit> audit;
  HostResolver resolver;
  // Where the system lookups run.
  boost::asio::any_io_executor blocking;
  base::Clock* clock = nullptr;
  std::shared_ptr<base::Permits> lookups;
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();
};

// 1 to 16 distinct addresses of `host` (as `parse_host_behind` gives it) that `peer` may reach
// for `use`, in the resolver's order; else an error whose text is for the peer.
boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
resolve_behind_host(const HostResolution& resolution, std::string host, crypto::EndpointId peer,
                    BehindUse use);

bool may_reach_behind_address(const HostResolution& resolution, const crypto::EndpointId& peer,
                              const base::IpAddress& address, BehindUse use);

// Appends a `SubnetUse` record unless the same one was written less than a minute ago.
void note_behind_use(const HostResolution& resolution, const crypto::EndpointId& peer,
                     const std::string& host, const base::SocketAddress& destination,
                     proto::Outcome outcome);

} // namespace quorvel::agent
