#pragma once
// The connection behind one attempt of a forwarded local port: to a port of a machine, or to
// a port of a host behind the machine. The local bridge that listens and copies bytes calls
// `open_forward_connection` for each attempt and gets a connection the machine agreed to
// serve the forward on, or a `ForwardError` that says whether the machine was unreachable or
// refused. And the question for the addresses of a host behind a machine, which the private
// network's resolver asks for a name that leads there.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// Connecting, the post-quantum exchange and the question together.
inline constexpr std::chrono::seconds FORWARD_TIME_LIMIT{20};

inline constexpr std::string_view MACHINE_DOES_NOT_ANSWER_TEXT =
    "the machine does not answer; if it is online, it may need a newer Quorvel";
// Followed by ": " and the error with its causes.
inline constexpr std::string_view CANNOT_REACH_MACHINE_TEXT = "cannot reach the machine";
inline constexpr std::string_view PORT_NOT_ALLOWED_FORMAT =
    "you may not use port {} of this machine; an admin can allow it with a rule";
inline constexpr std::string_view TOO_MANY_MACHINE_CONNECTIONS_TEXT =
    "too many connections to this machine are open";
inline constexpr std::string_view LOST_MACHINE_FORMAT = "lost the machine: {}";
inline constexpr std::string_view CANNOT_LOOK_UP_BEHIND_TEXT =
    "cannot reach the machine; if it is online, it may need a newer Quorvel to look up names in "
    "its network";
inline constexpr std::string_view NOTHING_REACHABLE_BEHIND_TEXT =
    "the machine found nothing that can be reached through it";

struct ForwardError {
  enum class Kind {
    // Unreachable, no answer in time, or the connection was lost.
    Unreachable,
    // The machine, or the post-quantum check, said no.
    Refused,
  };
  Kind kind = Kind::Unreachable;
  // For people.
  std::string text;

  // The general error: `text` as its one message, kind PermissionDenied for a refusal and
  // Other for an unreachable machine, and this as its reason.
  base::Error to_error() const;

  friend bool operator==(const ForwardError&, const ForwardError&) = default;
};

// Opens a connection to `machine` through `node` for a forward to `port` of `host` behind it
// (`quorvel/behind/1`) or, without a host, to `port` of the machine itself (`quorvel/port/1`),
// proves `key`'s post-quantum key, registers the connection with the node's halves registry
// and asks the machine whether it serves the forward, all within FORWARD_TIME_LIMIT on the
// node's clock. Gives the connection, ready for the forwarded bytes, which the caller owns.
// Every failure is a `ForwardError` (`error.reason<ForwardError>()`); a connection made
// before it is closed with code 0 "done".
boost::asio::awaitable<base::Result<transport::Connection>>
open_forward_connection(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                        std::optional<std::string> host, std::uint16_t port);

// What a machine's close of a forward's connection means: code 403 from the machine refuses
// `port`, 429 says too many connections are open, any other reason is a lost machine.
ForwardError format_forward_error(std::uint16_t port, const transport::CloseReason& reason);

// Asks `machine` through `node` for the addresses of `name` behind it (`quorvel/behind/1`),
// after proving `key`'s post-quantum key, and closes the connection with code 0 "done" however
// the question ends (also when the caller stops waiting). Gives the addresses as the machine
// answered them, reserved ones included, never none; else an error whose text is for people:
// the machine's own reason, CANNOT_LOOK_UP_BEHIND_TEXT, the proof's failure,
// NOTHING_REACHABLE_BEHIND_TEXT for an empty answer or `proto::MACHINE_ANSWERED_ELSE_TEXT`. It
// has no time limit of its own.
boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
ask_machine_for_name_behind(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                            std::string name);

// `ask_machine_for_name_behind` for a forward: gives only the addresses that may be used behind
// a machine (reserved networks are left out), never none; an answer of reserved addresses only
// fails with NOTHING_REACHABLE_BEHIND_TEXT.
boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
lookup_host_behind_machine(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                           std::string host);

// Closes `connection` with code 0 and the reason "done" and releases the handle.
void close_connection_done(transport::Connection connection);

} // namespace quorvel::mesh
