#pragma once
// The post-quantum admission of every acceptor of the agent: it sends this machine's proof on
// the accepted connection and, when the signed rules record a key for the peer, requires the
// peer's proof of that key within 10 seconds before anything else is served (pq_proof.h). A
// peer that fails is closed with 4033 "no post-quantum proof" and logged as a warning with its
// id; the acceptor then ends the connection's handling. A connection that closed before the
// proof was checked is refused silently: there is nobody left to serve.
//
//     acceptor                      warning's target       besides
//     signed rules (trust/1)        quorveld::rules        nothing
//     update questions (upgrade/1)  quorvel_mesh::upgrade  nothing
//     the agent protocol, features  quorveld               the peer counts as rejected

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view REFUSED_WITHOUT_PQ_PROOF =
    "refused a device that did not prove its post-quantum key: {}";

enum class PqAdmission {
  // Go on with the protocol.
  Admitted,
  // Closed with 4033 and logged.
  Refused,
  // The connection had closed before the proof was checked; nothing logged.
  Closed,
};

// The admission of the connection's peer (see above), logging a refusal under `log_target`.
// `key` and `clock` must outlive the call.
boost::asio::awaitable<PqAdmission> admit_pq_peer(transport::Connection connection,
                                                  const mesh::DeviceKey& key, base::Clock& clock,
                                                  std::string_view log_target);

} // namespace quorvel::agent
