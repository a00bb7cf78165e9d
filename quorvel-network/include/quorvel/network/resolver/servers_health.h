#pragma once
// The verdict on the network's servers for all names: forwarded questions keep it fresh, and
// when they keep failing for more than 5 s after the last verdict, the resolver task probes the
// servers with a question of its own (NS of the root).

#include "quorvel/network/resolver/resolver_shared.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::network {

// With SERVERS_ANSWER or SERVERS_DO_NOT_ANSWER_WORDS in its place.
inline constexpr std::string_view NETWORK_SERVERS = "the network's DNS servers {}";
inline constexpr std::string_view SERVERS_ANSWER = "answer";
inline constexpr std::string_view SERVERS_DO_NOT_ANSWER_WORDS = "do not answer";

void set_servers_verdict(ResolverShared& shared, bool answering);
// For every question raced over the servers for all names.
void report_forward_outcome(ResolverShared& shared, bool good);
// True when an answer of 4 bytes or more with RCODE 0 came.
boost::asio::awaitable<bool> probe_network_servers(std::shared_ptr<ResolverShared> shared);

} // namespace quorvel::network
