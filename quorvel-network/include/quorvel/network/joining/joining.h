#pragma once
// Joining a network with a ticket and leaving it, as the pipe's `Join` and `Leave` do, with
// the service's lock held throughout (across the round trips to the control plane).
//
// A join never overwrites a working membership before the new one is complete:
//
//   same control plane     the join works in the state folder and keeps the device key
//   another control plane  it prepares a new key and membership in `joining`, forgets the
//                          old membership, then moves `device.key`, `signed_rules` and
//                          `control.toml` into place
//
// The private network is off while the join runs; afterwards it comes back with whatever
// membership the state folder then holds.

#include "quorvel/network/service/service_state.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quorvel::network {

// The whole question to the control plane, connecting included.
inline constexpr std::chrono::seconds JOIN_LIMIT{30};

inline constexpr std::string_view NEEDS_TICKET_WITH_KEY =
    "the network service needs a ticket with a key; turn it on in the app or with `qv network "
    "on`";
inline constexpr std::string_view TICKETS_CONTROL_PLANE = "the ticket's control plane";
inline constexpr std::string_view SAVING_THE_MEMBERSHIP = "saving the membership";
inline constexpr std::string_view JOINED = "joined";

// Fails, with nothing changed, with the ticket decoder's texts or NEEDS_TICKET_WITH_KEY; then
// with TICKETS_CONTROL_PLANE around the key's failure, DELETING_UNFINISHED_JOIN, "creating
// <path>", the device key's and the bind's failures, those of asking the control plane and of
// the shared join, those of forgetting the old membership, or SAVING_THE_MEMBERSHIP around a
// failed move. Success clears the problem, logs JOINED and turns the private network on.
boost::asio::awaitable<base::Result<void>> join_with_ticket(ServiceState& state,
                                                            std::string_view ticket_text);

// Releases the kill switch, ends a recheck, turns the private network off, clears the problem
// and forgets the membership; fails with the failure of the last (DELETING_THE_KEY for the key),
// the steps before it staying done. The person's on/off choice is kept.
boost::asio::awaitable<base::Result<void>> leave_network(ServiceState& state);

} // namespace quorvel::network
