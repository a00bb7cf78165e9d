#pragma once
// The handler of `quorvel/behind/1`: a peer looks up a host in the networks behind this machine,
// or connects to one port of such a host.
//
//     peer                                   agent
//     connect, post-quantum proof     --->   admission: a grant behind the machine or approved
//                                            subnets (403), a slot (429), the proof
//     stream 1: BehindRequest         --->   within 35 s (408)
//       Lookup host                   <---   Addresses (at most 16) | Refused text
//       Connect host, port            <---   Open | Refused text; only Open goes on
//     each further stream: byte 1     --->   within 30 s: the host is looked up again and the
//                                            stream joined to a new TCP connection to it
//
// A stream whose TCP connection cannot be made is reset with code 1, any other failure with
// code 2. The machine forwards at most 256 streams at once, a peer a quarter of them (a further
// one is refused at once), a connection at most 64 (a further one waits). A peer holding none
// still gets one when all 256 are out: the peer holding the most gives up its oldest stream,
// which is reset. A connection ends with 403 when its peer loses
// its grant behind the machine, and each forwarding when its destination is no longer allowed.

#include "quorvel/agent/admission/peer_shares.h"
#include "quorvel/agent/behind/host_resolution.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t BEHIND_REQUEST_LIMIT = 4096;
inline constexpr std::chrono::seconds BEHIND_REQUEST_WAIT{35};
inline constexpr std::chrono::seconds BEHIND_OPENING_WAIT{30};
inline constexpr std::chrono::seconds BEHIND_CONNECT_WAIT{10};
inline constexpr std::size_t BEHIND_STREAMS = 256;
inline constexpr std::size_t BEHIND_STREAMS_PER_PEER = BEHIND_STREAMS / 4;
inline constexpr std::size_t BEHIND_STREAMS_PER_CONNECTION = 64;
inline constexpr std::uint8_t BEHIND_OPEN_TCP = 1;

inline constexpr std::string_view BEHIND_TARGET = "quorveld::behind";
inline constexpr std::string_view BEHIND_QUESTION_FAILED =
    "a question about a host behind this machine failed: {}";
inline constexpr std::string_view BEHIND_CONNECTION_ENDED =
    "a connection to a host behind this machine ended: {}";
inline constexpr std::string_view PORT_ZERO = "port 0 is nobody's";
// "{}" is the host.
inline constexpr std::string_view BEHIND_NO_RULE = "{}: no rule allows it";
inline constexpr std::string_view STAYS_ON_THIS_MACHINE = "it stays on this machine";
// "{}" is the host as the peer named it.
inline constexpr std::string_view BEHIND_AS_HOST = "as {}";

struct HostsSetup {
  Agent agent;
  std::shared_ptr<const Forwarder> forwarder;
  HostResolver resolver = resolve_with_system;
  // Where the system lookups run.
  boost::asio::any_io_executor blocking;
};

class Hosts final : public transport::ProtocolHandler {
public:
  Hosts(HostsSetup setup, boost::asio::any_io_executor executor);

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  const HostResolution& resolution() const { return *resolution_; }

private:
  boost::asio::awaitable<void> serve_behind_connection(transport::Connection connection);

  const Agent agent_;
  // Shared with the streams' tasks, which may outlive the handler.
  const std::shared_ptr<const HostResolution> resolution_;
  // Shared with the streams' tasks, which may outlive the handler.
  const std::shared_ptr<PeerShares> streams_;
};

} // namespace quorvel::agent
