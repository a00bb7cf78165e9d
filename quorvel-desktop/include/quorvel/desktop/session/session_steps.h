#pragma once
// What the window does with the session when the person acts on the welcome and sign-in
// screens or leaves the network. None waits for the network: each aborts the running session
// task first, sets the phase, and starts a new task where one is needed.

#include "quorvel/desktop/session/network_session.h"

#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/error.h"

#include <string>

namespace quorvel::desktop {

// Joining, and a new task that joins with `ticket` (a join key, or a people sign-in key).
void start_join(NetworkSession& session, proto::JoinTicket ticket);

// With a service ticket: Joining, and a new task that asks for a code for `email`. Without one
// nothing happens.
void start_email_sign_in(NetworkSession& session, std::string email);

// In EmailCode, with a service ticket: Joining, and a new task that hands `code` in for the
// address shown. In any other phase the code is dropped.
void submit_email_code(NetworkSession& session, std::string code);

// In SignInPrompt, EmailCode or JoinFailed: the task is aborted and the app is in no network.
// In any other phase nothing happens.
void start_over(NetworkSession& session);

// Leaves the network: aborts the task, forgets the signed rules, clears the post-quantum-only
// switch, removes control.toml, takes the network's HTTPS authorities out of `store`, and
// starts afresh in no network (the device list's version one more). Leaving always ends so; the
// failure to take the authorities out ("the network's authorities are still trusted on this
// computer: ..." with its causes) is returned for the window to show.
base::Result<void> leave_network_session(NetworkSession& session,
                                         const sys::AuthorityFolder& store);

} // namespace quorvel::desktop
