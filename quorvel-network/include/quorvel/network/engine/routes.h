#pragma once
// Subnet routes: which of them fit the budget, which a relay forbids, and what the service
// shows of them.
//
// The budget walks the routes in table order: at most 200 routes, and public networks count
// their addresses against 2^24 IPv4 and 2^98 IPv6 addresses; private networks (10/8,
// 100.64/10, 172.16/12, 192.168/16, fc00::/7) cost nothing but their place.

#include "quorvel/network/engine/engine.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::size_t MAX_ROUTES = 200;
inline constexpr std::size_t ROUTE_STATE_ENTRIES = 40;

inline constexpr std::string_view RELAYS_NOT_KNOWN =
    "the addresses of the Quorvel network's relays are not known yet";
inline constexpr std::string_view RELAY_INSIDE =
    "a relay of the Quorvel network is in it, which has to be reached directly";
inline constexpr std::string_view TOO_MANY_ROUTES = "there are too many, or they are too large";
inline constexpr std::string_view ROUTE_BEING_SET_UP = "it is being set up";
inline constexpr std::string_view ROUTE_MACHINE_UNREACHABLE = "its machine cannot be reached now";
inline constexpr std::string_view ROUTE_TAKEN =
    "this computer reaches {}/{} in another way already, and that counts";
inline constexpr std::string_view ROUTE_NAMES_INSIDE =
    "{} is in it, where this computer asks for names and which it has to reach directly";
inline constexpr std::string_view ROUTE_SETTINGS_FAILED =
    "this computer's settings could not be changed";

bool network_contains(const proto::Subnet& network, const base::IpAddress& address);

// How many routes, from the first, fit the budget.
std::size_t count_routes_within_budget(const std::vector<SubnetRoute>& routes);

std::optional<std::string_view>
route_relay_conflict(const SubnetRoute& route, std::size_t index, std::size_t count,
                     const std::optional<std::vector<base::IpAddress>>& relays);

std::vector<proto::Subnet>
collect_routed_networks(const std::vector<SubnetRoute>& routes, bool switch_on, std::size_t count,
                        const std::optional<std::vector<base::IpAddress>>& relays);

// Whether the rules let `peer` carry the conversation `key` into a subnet.
bool route_allows_conversation(const RulesView& rules, const crypto::EndpointId& peer,
                               const ip::ConversationKey& key);

// The effective subnet switch: the person's choice, or the rules' default when none is made.
bool subnets_on(const Engine& engine);

} // namespace quorvel::network
