#pragma once
// The handler of `quorvel/port/1`: a peer forwards TCP connections to one allowed port of this
// machine's loopback address.
//
//     peer                                   agent
//     connect, post-quantum proof     --->   admission: a right or a port here (403), a slot
//                                            (429), the proof
//     stream 1: PortQuestion          --->   within 30 s (408); the port must be allowed now
//                                     <---   PortAnswer Open, or Refused with a text; a
//                                            refusal ends the connection
//     each further stream: one byte   --->   within 30 s: 1 joins the stream to a new TCP
//                                            connection to the port, 2 asks for the SSH host keys
//
// Every request is audited (`PortOpen`), every granted connection ends with one `PortClose`
// that carries its counters and why it ended. The connection ends as soon as the port is no
// longer allowed (403 "unauthorized", reason "revoked"). A peer has at most 64 streams to one
// port at a time over all its connections (a further stream waits), and a quarter of the
// machine's 1024 (a further stream is refused with code 2). A peer holding none still gets one
// when all 1024 are out: the peer holding the most gives up its oldest stream, which is reset.
// A stream whose TCP connection cannot be made is refused with code 1.

#include "quorvel/agent/admission/peer_shares.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/base/permits.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvel::agent {

inline constexpr std::size_t PORT_REQUEST_LIMIT = 4096;
inline constexpr std::chrono::seconds PORT_REQUEST_WAIT{30};
inline constexpr std::chrono::seconds OPENING_BYTE_WAIT{30};
inline constexpr std::chrono::seconds LOCAL_CONNECT_WAIT{10};
inline constexpr std::size_t STREAMS_PER_PEER_PORT = 64;
inline constexpr std::size_t FORWARDED_STREAMS = 1024;
inline constexpr std::size_t FORWARDED_STREAMS_PER_PEER = FORWARDED_STREAMS / 4;
// How long a refused connection is left for the peer to close.
inline constexpr std::chrono::seconds REFUSAL_CLOSE_GRACE{5};

// The opening bytes of a forwarded stream.
inline constexpr std::uint8_t OPEN_TCP_CONNECTION = 1;
inline constexpr std::uint8_t SEND_SSH_HOST_KEYS = 2;

inline constexpr std::string_view PORTS_TARGET = "quorveld::ports";
inline constexpr std::string_view PORT_REQUESTED = "port requested";
inline constexpr std::string_view PORT_REQUEST_FAILED = "port request failed: {}";
inline constexpr std::string_view PORT_NO_LONGER_ALLOWED = "port no longer allowed; disconnecting";
inline constexpr std::string_view PORT_CLOSE_REVOKED = "revoked";
inline constexpr std::string_view PORT_CLOSE_CLOSED = "closed";

// What a forward of one connection counts, shared with its streams' tasks.
struct PortCounters {
  // TCP connections made.
  std::atomic<std::uint64_t> connections{0};
  // Bytes from the peer written to the port.
  std::atomic<std::uint64_t> received{0};
  // Bytes read from the port sent to the peer.
  std::atomic<std::uint64_t> sent{0};
};

struct PortsSetup {
  Agent agent;
  // The folder of the SSH server's host keys.
  std::filesystem::path ssh_folder;
  // Where host keys are read.
  boost::asio::any_io_executor blocking;
};

class Ports final : public transport::ProtocolHandler {
public:
  Ports(PortsSetup setup, boost::asio::any_io_executor executor);

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  // The limit of the peer's streams to `port` that all its connections share; made when no
  // connection holds it any more.
  std::shared_ptr<base::Permits> port_stream_limit(const crypto::EndpointId& peer,
                                                   std::uint16_t port);

private:
  boost::asio::awaitable<void> serve_port_connection(transport::Connection connection);

  const PortsSetup setup_;
  const boost::asio::any_io_executor executor_;
  // Shared with the streams' tasks, which may outlive the handler.
  const std::shared_ptr<PeerShares> streams_;
  std::mutex mu_;
  // Guarded by mu_; entries whose limit is gone are dropped at the next lookup.
  std::map<std::pair<crypto::EndpointId, std::uint16_t>, std::weak_ptr<base::Permits>> per_port_;
};

// Tries 127.0.0.1 and then [::1] on `port`; the last failure when neither answers.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>
connect_local_port(std::uint16_t port);

} // namespace quorvel::agent
