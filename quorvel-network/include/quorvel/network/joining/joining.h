#pragma once
// Joining a network with a ticket and leaving it, as the pipe's `Join` and `Leave` do.
//
// A join runs in three parts, so that the service's lock is free while the control plane is
// asked (the other questions, `Status` first, are answered meanwhile):
//
//   start_join    with the lock     checks, turns the private network off, marks `joining`
//   enrol_device  without the lock  in the target folder only: the key, a node of its own,
//                                   the control plane's answer, the membership and rules
//   finish_join   with the lock     puts the result in place, clears the mark, turns the
//                                   private network back on
//
// A second join while one is under way is refused; what would stop, start or change the
// membership waits for the mark to go (service_state.h).
//
// A join never overwrites a working membership before the new one is complete:
//
//   same control plane     the join works in the state folder and keeps the device key
//   another control plane  it prepares a new key and membership in `joining`, forgets the
//                          old membership, then moves `device.key`, `signed_rules` and
//                          `control.toml` into place
//
// The private network is off while the join runs; afterwards it comes back with whatever
// membership the state folder then holds. `leave_network` runs wholly under the lock.

#include "quorvel/network/service/service_state.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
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
inline constexpr std::string_view JOIN_UNDER_WAY =
    "this computer is joining a network already; ask again when that join has ended";

// A join between its start and its finish.
struct StartedJoin {
  proto::JoinTicket ticket;
  // The state folder, or `joining` in it.
  std::filesystem::path target;
  bool same_control_plane = false;
};

// What the control plane made of the device.
struct Joined {
  std::string network;
  std::string name;
};

// With the lock held. Fails, with nothing changed, with JOIN_UNDER_WAY, the ticket decoder's
// texts or NEEDS_TICKET_WITH_KEY; then, the private network turned off and not on again, with
// TICKETS_CONTROL_PLANE around the key's failure. Success marks `joining`: finish_join must
// follow.
boost::asio::awaitable<base::Result<StartedJoin>> start_join(ServiceState& state,
                                                             std::string_view ticket_text);

// Without the lock; touches nothing of the state but the target folder. Fails with
// DELETING_UNFINISHED_JOIN, "creating <path>", the device key's and the bind's failures, or
// those of asking the control plane and of the shared join.
boost::asio::awaitable<base::Result<Joined>> enrol_device(ServiceRuntime runtime, StartedJoin join);

// With the lock held; clears the mark. Fails with the failure of `enrolled`, then with those
// of forgetting the old membership, or SAVING_THE_MEMBERSHIP around a failed move; the private
// network is then on again with the membership the folder holds. Success clears the problem,
// logs JOINED and turns the private network on.
boost::asio::awaitable<base::Result<void>> finish_join(ServiceState& state, const StartedJoin& join,
                                                       base::Result<Joined> enrolled);

// With the lock held, between joins. Releases the kill switch, ends a recheck, turns the
// private network off, clears the problem and forgets the membership; fails with the failure
// of the last (DELETING_THE_KEY for the key), the steps before it staying done. The person's
// on/off choice is kept.
boost::asio::awaitable<base::Result<void>> leave_network(ServiceState& state);

} // namespace quorvel::network
