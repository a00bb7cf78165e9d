#pragma once
// Joining a network from the agent: what `quorveld join` does with the ticket it read.
//
// The ticket's key is trimmed and checked first (the sign-in tickets of people and of the
// e-mail sign-in are refused), then the control plane's id; none of this contacts anyone or
// writes anything. Then one `Join` request goes to the control plane on the control protocol,
// and its answer is handed to the shared join of the mesh, which writes `control.toml`, starts
// this machine's copy of the signed rules in `signed_rules` and takes the membership back when
// the rules refuse the join. A running agent is not told; it reads the new membership when it
// starts again.

#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::agent {

// How long `quorveld join` gives the control plane for its answer, connecting included.
inline constexpr std::chrono::seconds JOIN_LIMIT{30};

inline constexpr std::string_view EMAIL_TICKET_REFUSED =
    "this is a ticket for signing in with an email address: use `qv signin <email> --service "
    "<ticket>`";
inline constexpr std::string_view PEOPLE_TICKET_REFUSED =
    "this is a sign-in ticket for people: use `qv login` (machines join with `qv key create "
    "--agent`)";

// What `quorveld join` prints: the network and this machine's name in it, the hint for a
// machine that waits for an admin (its name), and how to start the agent ("--system " or
// nothing, twice).
inline constexpr std::string_view JOINED_LINE = "joined network {} as {}";
inline constexpr std::string_view WAITS_FOR_ADMIN_LINE =
    "an admin has to say yes to this machine in the app, or with `qv approve {}`";
inline constexpr std::string_view START_AGENT_LINE =
    "start the agent with `quorveld {}run`, or keep it running with `quorveld {}service "
    "install` (restart a running agent to apply)";

struct JoinedMachine {
  // The network's name as the control plane answered it.
  std::string network;
  // This machine's record: as the signed rules list it when they were brought in step, else
  // as the control plane answered.
  proto::Device device;
};

// Makes this machine a member of the network of `ticket`, asking its control plane through
// `device.node` with `info`. The request is bounded as a whole by `limit` on the node's clock.
// Fails, before contacting anyone, with EMAIL_TICKET_REFUSED, PEOPLE_TICKET_REFUSED (kind
// InvalidInput) or "invalid control plane ID: <cause>"; then with the failures of connecting
// ("timed out connecting to the control plane <id>", "connecting to the control plane <id>:
// ..."), of the exchange ("the control plane does not answer", "opening stream", "reading
// control response"), the control plane's refusal, and those of `mesh::join_network`. Nothing
// is retried.
boost::asio::awaitable<base::Result<JoinedMachine>>
join_network_with_ticket(mesh::JoinDevice device, proto::JoinTicket ticket, proto::DeviceInfo info,
                         std::chrono::seconds limit);

// The lines `quorveld join` prints after a join; `system` when it acts on the machine-wide
// agent. Names are escaped.
std::vector<std::string> joined_lines(const JoinedMachine& joined, bool system);

} // namespace quorvel::agent
