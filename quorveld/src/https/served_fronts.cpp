/*
 * Works out which of the chosen fronts this machine serves, and why each of the others is not.
 * Every chosen front yields one served entry, and an accepted one also yields a route. Each front
 * is tested against the routes accepted so far, so the result depends on order: local choices go
 * first and win a name over an administrator's choice.
 */
#include "quorvel/agent/https/served_fronts.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorvel::agent {
namespace {

bool inside(const proto::IpAddress& address, const proto::Subnet& network) {
  return address.family() == network.address.family() &&
         proto::same_prefix(address.octets(), network.address.octets(), network.length);
}

// Why `front` is not served, or none when it is; `target` is set for a served one.
std::optional<std::string> refusal(const proto::Front& front, bool by_admins,
                                   const FrontChoices& choices,
                                   const std::vector<FrontRoute>& routes,
                                   std::optional<mesh::FrontTarget>& target) {
  auto checked = mesh::check_front(front);
  if (!checked) {
    return checked.error().message();
  }
  // Only accepted routes hold a name, so a front that was refused leaves its name free for a later
  // one. Nameless fronts compare equal, so at most one of them is served.
  if (std::ranges::any_of(
          routes, [&front](const FrontRoute& route) { return route.front.name == front.name; })) {
    return std::string(FRONT_NAME_TAKEN);
  }
  if (by_admins && !choices.admins_may_choose) {
    return std::string(FRONT_WAITS_FOR_ADMINISTRATOR);
  }
  // Without rules, no administrator's front passes, not even one to a loopback target.
  if (by_admins &&
      (choices.rules == nullptr ||
       !admins_target_allowed(*checked, *choices.rules, choices.machine, choices.offers))) {
    return std::string(FRONT_TARGET_NOT_FOR_ADMINS);
  }
  if (front.name && std::ranges::find(choices.names, *front.name) == choices.names.end()) {
    return fmt::format(fmt::runtime(FRONT_NOT_A_NAME_HERE), *front.name);
  }
  // Set only after the last check, so a refused front leaves `target` empty.
  target = std::move(*checked);
  return std::nullopt;
}

} // namespace

bool admins_target_allowed(const mesh::FrontTarget& target, const mesh::Document& rules,
                           const proto::EndpointId& machine,
                           std::span<const proto::Subnet> offers) {
  if (std::holds_alternative<mesh::FrontTarget::PortOnly>(target.value)) {
    return true;
  }
  const auto* address = std::get_if<mesh::FrontTarget::SocketAddress>(&target.value);
  // A target that is neither a bare port nor a socket address is refused.
  if (address == nullptr) {
    return false;
  }
  const proto::IpAddress& ip = address->at.ip;
  if (ip.is_loopback()) {
    return true;
  }
  return std::ranges::any_of(rules.subnets.approved, [&](const mesh::Approval& approval) {
    return approval.machine == machine &&
           std::ranges::find(offers, approval.subnet) != offers.end() &&
           inside(ip, approval.subnet);
  });
}

ServedFronts compute_served_fronts(const FrontChoices& choices) {
  ServedFronts result;
  const auto take = [&](const proto::Front& front, bool by_admins) {
    std::optional<mesh::FrontTarget> target;
    std::optional<std::string> problem = refusal(front, by_admins, choices, result.routes, target);
    if (!problem) {
      result.routes.push_back(FrontRoute{front, std::move(*target)});
    }
    result.served.push_back(proto::Served{front, by_admins, std::move(problem)});
  };
  for (const proto::Front& front : choices.local) {
    take(front, false);
  }
  for (const proto::Front& front : choices.by_admins) {
    take(front, true);
  }
  return result;
}

} // namespace quorvel::agent
