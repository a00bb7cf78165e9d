#pragma once
// How a network that the network service reaches through machines lies among the computer's
// own networks: inside one of them (the computer reaches it already), holding one of them, or
// holding a name server that the computer would no longer reach its own way.
//
// Only networks of the same family count, and among the computer's networks only those with a
// prefix of 8 or more: default routes and other very wide ones hold everything.

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <optional>
#include <span>

namespace quorvel::net {

// The first of `others` that contains `network` (its prefix no longer than the network's).
std::optional<proto::Subnet> covering_network(const proto::Subnet& network,
                                              std::span<const proto::Subnet> others);

// The first of `others` that lies inside `network` (its prefix at least the network's).
std::optional<proto::Subnet> local_network_inside(const proto::Subnet& network,
                                                  std::span<const proto::Subnet> others);

// The first of `servers` inside `network` that no network of `others` holds, so that routing
// the network through a machine would take the server away.
std::optional<base::IpAddress> name_server_inside(const proto::Subnet& network,
                                                  std::span<const base::IpAddress> servers,
                                                  std::span<const proto::Subnet> others);

} // namespace quorvel::net
