/*
 * Keeps the adapter plan each caller holds and refuses a plan that collides with one held in
 * another role. `hold` and `release` work on one list under one mutex, with at most one entry for
 * a caller.
 */
#include "quorvel/net/network/session/held_addresses.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::net {
namespace {

// What `plan` takes that `other` holds, named; none when the two keep apart. One network with
// two devices' addresses is shared, not taken.
std::optional<std::string> conflict(const ip::AdapterPlan& plan, const ip::AdapterPlan& other) {
  const bool same_ipv6 = plan.ipv6_prefix == other.ipv6_prefix;
  const bool same_ipv4 = plan.ipv4_block == other.ipv4_block;
  // Sharing just one of the two blocks is a conflict: the same /48 with a different /20 cannot be
  // the same network. The text names the shared block.
  if (same_ipv6 != same_ipv4) {
    return same_ipv6 ? fmt::format(fmt::runtime(NETWORK_HELD),
                                   proto::to_string({base::IpAddress(plan.ipv6_prefix), 48}))
                     : fmt::format(fmt::runtime(NETWORK_HELD),
                                   proto::to_string({base::IpAddress(plan.ipv4_block), 20}));
  }
  if (!same_ipv6) {
    return std::nullopt;
  }
  if (plan.own_ipv6 == other.own_ipv6) {
    return fmt::format(fmt::runtime(ADDRESS_HELD), base::IpAddress(plan.own_ipv6).to_string());
  }
  // Two plans that both lack an IPv4 address do not collide on it.
  if (plan.own_ipv4 && plan.own_ipv4 == other.own_ipv4) {
    return fmt::format(fmt::runtime(ADDRESS_HELD), base::IpAddress(*plan.own_ipv4).to_string());
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> HeldAddresses::hold(CallerNumber caller, ip::NetCallerRole part,
                                               const ip::AdapterPlan& plan) {
  // One lock covers the check and the insertion; otherwise two callers could both pass and hold
  // the same address.
  std::lock_guard lock(mu_);
  for (const Held& held : held_) {
    // Plans of the same role are not compared with each other.
    if (held.part == part) {
      continue;
    }
    if (std::optional<std::string> taken = conflict(plan, held.plan)) {
      return taken;
    }
  }
  // Replaced only after every check has passed, so a refused caller keeps the plan it held before.
  std::erase_if(held_, [&](const Held& held) { return held.caller == caller; });
  held_.push_back({caller, part, plan});
  return std::nullopt;
}

void HeldAddresses::release(CallerNumber caller) {
  std::lock_guard lock(mu_);
  std::erase_if(held_, [&](const Held& held) { return held.caller == caller; });
}

} // namespace quorvel::net
