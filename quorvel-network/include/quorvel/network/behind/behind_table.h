#pragma once
// Names whose addresses a machine of the network looks up for this computer: a DNS record of
// the settings leads the name to a host behind a machine, the machine is asked over the mesh,
// and what it answers is kept a while (addresses 60 s, a failure 10 s, at most 512 pairs: the
// 513th empties the table).

#include "quorvel/proto/dns_settings_form.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::network {

inline constexpr std::chrono::seconds BEHIND_ADDRESSES_LIFETIME{60};
inline constexpr std::chrono::seconds BEHIND_FAILURE_LIFETIME{10};
inline constexpr std::chrono::seconds BEHIND_LOOKUP_TIME{5};
inline constexpr std::size_t MAX_BEHIND_ENTRIES = 512;
// With the host and the error's text.
inline constexpr std::string_view MACHINE_DID_NOT_LOOK_UP = "a machine did not look up {}: {}";

struct BehindTarget {
  proto::EndpointId machine;
  std::string host;
  friend bool operator==(const BehindTarget&, const BehindTarget&) = default;
};

// What the machine found: its addresses (none, when it found nothing to give), or a failure.
struct BehindFailed {
  friend bool operator==(const BehindFailed&, const BehindFailed&) = default;
};
using BehindResult = std::variant<std::vector<base::IpAddress>, BehindFailed>;

// Asks the machine `machine` to look `host` up.
using BehindLookup =
    std::function<boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>(
        proto::EndpointId machine, std::string host)>;

// The target of `name` (lower case), after the rewriting of an earlier domain still kept at
// `now_ms`: the first record with that name that leads behind a machine of `map`. A record
// naming no device of the network is passed over.
std::optional<BehindTarget> find_behind_target(const proto::PeerMap& map,
                                               const std::vector<proto::DnsRecord>& records,
                                               std::string_view name, std::uint64_t now_ms);

class BehindTable {
public:
  explicit BehindTable(base::Clock& clock) : clock_(clock) {}

  // The live result of the pair, or nothing when it has none.
  std::optional<BehindResult> lookup(const BehindTarget& target) const;
  void store(const BehindTarget& target, BehindResult result);
  void set_lookup(BehindLookup lookup);

  // Asks the machine (at most 5 s), logs MACHINE_DID_NOT_LOOK_UP for an error it gives, and
  // keeps the result. Without a lookup function the result is a failure and nothing is kept.
  boost::asio::awaitable<BehindResult> resolve(BehindTarget target);

private:
  struct Entry {
    BehindResult result;
    base::Clock::time_point stored_at;
  };

  base::Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::pair<proto::EndpointId, std::string>, Entry> entries_;
  BehindLookup lookup_;
};

} // namespace quorvel::network
