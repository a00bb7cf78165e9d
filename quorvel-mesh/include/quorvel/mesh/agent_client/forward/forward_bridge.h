#pragma once
// One local connection of a forwarded port, carried over a stream of its own on the forward's
// connection to the machine. The stream starts with the byte 1, then carries the program's
// bytes unchanged; the machine's side carries the port's bytes. Either side's end of sending
// is passed on as a half-close; a failure on either side resets both, and a reset from the
// machine with code 1 means that the machine could not reach its port.

#include "quorvel/mesh/agent_client/forward/forward_state.h"

#include "quorvel/transport/endpoint/connection.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace quorvel::mesh {

// Local connections that carry data over one connection to the machine at a time.
inline constexpr std::size_t BRIDGE_PERMITS = 64;
// The code of this side's resets and stop requests.
inline constexpr std::uint64_t BRIDGE_FAILURE_CODE = 2;
// The machine's reset code for a port it could not connect to.
inline constexpr std::uint64_t MACHINE_PORT_REFUSED_CODE = 1;
// The first byte of each bridge's stream.
inline constexpr std::uint8_t BRIDGE_FIRST_BYTE = 1;
// Each direction of a bridge reads this much at a time: with 64 KiB the runtime's thread woke four
// times as often and a bulk transfer lost about a fifth of the stream's speed.
inline constexpr std::size_t BRIDGE_BUFFER_BYTES = 256 * 1024;

// The turns to carry data over one connection to the machine: handed out in the order they
// were asked for. Used on one strand only.
class BridgePermits {
public:
  explicit BridgePermits(std::size_t permits) : free_(permits) {}
  BridgePermits(const BridgePermits&) = delete;
  BridgePermits& operator=(const BridgePermits&) = delete;

  // A permit (true), or false once the permits were shut, also for the waiting ones.
  boost::asio::awaitable<bool> acquire();
  void release();
  // The connection is gone: every waiting and later `acquire` gets false.
  void shut();

  std::size_t waiting() const { return waiting_.size(); }

private:
  struct Waiter;

  std::size_t free_;
  bool shut_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Closes `socket` with a reset rather than an orderly close.
void reset_local_connection(boost::asio::ip::tcp::socket& socket);

// What a bridge is given of its forward.
struct BridgeLink {
  // The forward's strand, on which every bridge runs.
  boost::asio::any_io_executor strand;
  transport::Connection connection;
  std::shared_ptr<BridgePermits> permits;
  std::shared_ptr<ForwardStateWatch> state;
};

// Admits `local` (counting it in the state's `open`) and starts its bridge, or resets it when
// MOST_BRIDGED_CONNECTIONS are open. Returns at once.
void spawn_forward_bridge(const BridgeLink& link, boost::asio::ip::tcp::socket local);

} // namespace quorvel::mesh
