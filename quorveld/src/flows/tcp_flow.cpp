#include "quorvel/agent/flows/tcp_flow.h"

#include "flow_sockets.h"

#include "quorvel/sys/flow_namespace.h"
#include "quorvel/sys/socket_splice.h"
#include "quorvel/sys/sockets.h"
#include "quorvel/sys/tun_offload.h"

#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using flow_sockets::reset_socket;

constexpr std::size_t COPY_BUFFER_BYTES = 64 * 1024;
// The pipe holds as much as the socket buffers of a flow with a large permit, so that one move
// takes all that the socket received.
constexpr std::size_t COPY_PIPE_BYTES = 256 * 1024;
// How long the namespace's reader still finds an ended flow, so that the resets its sockets
// send on their way out reach the peer.
constexpr std::chrono::milliseconds RESETS_OUT{200};
// How often a joined flow looks at its peer side's state.
constexpr std::chrono::seconds LINGER_CHECK{1};

base::log::Logger& tcp_flow_log() {
  static base::log::Logger logger("quorveld::packets");
  return logger;
}

bool is_reset(const base::Bytes& packet) {
  std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  return flow && flow->flow_key.kind == ip::ConversationKind::Tcp &&
         (flow->tcp_flags & ip::TCP_RST) != 0;
}

enum class WhileConnecting { PeerGaveUp };

// Drops the peer's segments while the connection to the destination is made (it repeats its
// SYN); ends when the peer resets its attempt or the conversation is dropped.
asio::awaitable<WhileConnecting> drop_until_peer_gives_up(const ForwardedFlow& flow) {
  for (;;) {
    auto [error, packet] = co_await flow.packets->async_receive(flow_sockets::AS_TUPLE);
    if (error || is_reset(packet)) {
      co_return WhileConnecting::PeerGaveUp;
    }
  }
}

// Hands the peer's segments to the kernel until the conversation is dropped.
asio::awaitable<void> pass_to_kernel(const ForwardedFlow& flow, KernelTcp& kernel) {
  for (;;) {
    auto [error, packet] = co_await flow.packets->async_receive(flow_sockets::AS_TUPLE);
    if (error) {
      co_return;
    }
    // What else waits, without a wait for each, goes in one write: the device merges a run of
    // the flow's segments into one, so the kernel's TCP takes 64 KiB at a time, not a packet.
    std::vector<base::Bytes> waiting;
    waiting.push_back(std::move(packet));
    while (waiting.size() < sys::MERGED_SEGMENTS_MAX &&
           flow.packets->try_receive([&](boost::system::error_code, base::Bytes more) {
             waiting.push_back(std::move(more));
           })) {
    }
    const std::vector<base::ByteView> views(waiting.begin(), waiting.end());
    kernel.write_packets(views);
  }
}

// The two ways of one direction: each moves what `from` receives into `to` until `from`'s end,
// which shuts `to` for sending, and is false on a failure. Through the kernel's pipe, the bytes
// that the real connection received reach the peer side's send queue without a copy of the
// process (a download through an exit ran about a tenth faster); what the peer side received,
// whose pages the kernel made from the flows device's writes, goes faster through the
// process's buffer (an upload into a subnet ran a quarter slower through a pipe).
asio::awaitable<bool> copy_through_buffer(tcp::socket& from, tcp::socket& to,
                                          std::atomic<std::uint64_t>& count,
                                          std::atomic<bool>& ended) {
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  for (;;) {
    auto [read_error, got] =
        co_await from.async_read_some(asio::buffer(buffer), flow_sockets::AS_TUPLE);
    if (read_error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      ended = true;
      co_return true;
    }
    if (read_error) {
      co_return false;
    }
    auto [write_error, wrote] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), got), flow_sockets::AS_TUPLE);
    if (write_error) {
      co_return false;
    }
    count += wrote;
  }
}

asio::awaitable<bool> copy_through_pipe(tcp::socket& from, tcp::socket& to,
                                        std::atomic<std::uint64_t>& count,
                                        std::atomic<bool>& ended) {
  boost::system::error_code error;
  std::optional<sys::SocketSplice> pipe = sys::SocketSplice::open(COPY_PIPE_BYTES, error);
  if (!pipe) {
    co_return false;
  }
  from.native_non_blocking(true, error);
  if (!error) {
    to.native_non_blocking(true, error);
  }
  if (error) {
    co_return false;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  bool from_ended = false;
  for (;;) {
    const std::size_t filled = pipe->fill_from(from.native_handle(), from_ended, error);
    if (error) {
      co_return false;
    }
    const std::size_t drained = pipe->drain_to(to.native_handle(), error);
    if (error) {
      co_return false;
    }
    count += drained;
    if (from_ended && pipe->held() == 0) {
      to.shutdown(tcp::socket::shutdown_send, error);
      ended = true;
      co_return true;
    }
    if (filled > 0 || drained > 0) {
      // The other flows of the copying loop take their turn between two moves.
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // Nothing moved: `to` takes nothing more while the pipe holds bytes, else `from` has none.
    // Two waits, not one in ?:, which g++ 12 mishandles with co_await.
    boost::system::error_code waited;
    if (pipe->held() > 0) {
      std::tie(waited) = co_await to.async_wait(tcp::socket::wait_write, flow_sockets::AS_TUPLE);
    } else {
      std::tie(waited) = co_await from.async_wait(tcp::socket::wait_read, flow_sockets::AS_TUPLE);
    }
    if (waited) {
      co_return false;
    }
  }
}

// Once the peer's side has ended both ways (its socket in TIME_WAIT or CLOSED) while what the
// peer sent is still being written to the destination, that writing has TCP_FLOW_LINGER.
asio::awaitable<void> linger_once_peer_side_closed(base::Clock& clock, tcp::socket& peer_side,
                                                   std::atomic<bool>& real_shut) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    const std::optional<sys::TcpState> state = sys::tcp_state(peer_side.native_handle());
    if (!real_shut && (state == sys::TcpState::TimeWait || state == sys::TcpState::Closed)) {
      auto lingering = clock.wait_for(TCP_FLOW_LINGER);
      (void)co_await std::move(lingering);
      co_return;
    }
    poll.expires_after(LINGER_CHECK);
    co_await poll.async_wait(flow_sockets::AS_TUPLE);
  }
}

// Both directions; true when both came to their end.
asio::awaitable<bool> join_within_linger(tcp::socket& peer_side, tcp::socket& real,
                                         FlowTraffic& traffic, base::Clock& clock) {
  std::atomic<bool> real_shut{false};
  std::atomic<bool> real_done{false};
  auto first = co_await ((copy_through_buffer(peer_side, real, traffic.received, real_shut) &&
                          copy_through_pipe(real, peer_side, traffic.sent, real_done)) ||
                         linger_once_peer_side_closed(clock, peer_side, real_shut));
  if (first.index() == 1) {
    co_return false;
  }
  auto [to_real, to_peer] = std::get<0>(first);
  co_return to_real&& to_peer;
}

enum class Joined { Clean, Abort };

// Resets both sockets on its way out; a socket closed already stays closed.
struct ResetOnExit {
  tcp::socket& first;
  tcp::socket& second;
  ResetOnExit(tcp::socket& one, tcp::socket& other) : first(one), second(other) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    reset_socket(first);
    reset_socket(second);
  }
};

// On the flows' copying loop, which owns the two sockets from here on: copies both ways, then
// closes both, with a reset unless both ways came to their end.
asio::awaitable<Joined> copy_both_ways(tcp::socket peer_side, tcp::socket real,
                                       std::shared_ptr<FlowTraffic> traffic, base::Clock& clock) {
  const ResetOnExit reset(peer_side, real);
  bool clean = false;
  std::exception_ptr failure;
  try {
    clean = co_await join_within_linger(peer_side, real, *traffic, clock);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A drop of the flow ends the waits of both ways, and some of them by exceptions: one way's,
    // or both ways' together.
    const asio::cancellation_state dropped = co_await asio::this_coro::cancellation_state;
    if (dropped.cancelled() == asio::cancellation_type::none) {
      std::rethrow_exception(failure);
    }
    co_return Joined::Abort;
  }
  if (!clean) {
    co_return Joined::Abort;
  }
  boost::system::error_code ignored;
  real.close(ignored);
  peer_side.close(ignored);
  co_return Joined::Clean;
}

asio::awaitable<Joined> carry(const ForwardedFlow& flow, KernelTcp& kernel,
                              std::shared_ptr<KernelTcp::Accepted> accepted, tcp::socket& real,
                              tcp::socket& peer_side) {
  base::Clock& clock = flow.flows->clock();
  kernel.write_packet(flow.first_packet);
  auto handshake =
      co_await (accepted->async_receive(flow_sockets::AS_TUPLE) || pass_to_kernel(flow, kernel) ||
                clock.wait_for(TCP_FLOW_HANDSHAKE_LIMIT));
  if (handshake.index() != 0) {
    co_return Joined::Abort;
  }
  auto [error, socket] = std::get<0>(std::move(handshake));
  if (error || !socket) {
    co_return Joined::Abort;
  }
  peer_side = std::move(*socket);
  std::optional<base::Permit> large = flow.flows->large()->try_take();
  (void)sys::tune_forwarded_tcp(peer_side.native_handle(),
                                {large ? TCP_FLOW_LARGE_BUFFER_BYTES : TCP_FLOW_BUFFER_BYTES,
                                 std::chrono::seconds(60), std::chrono::seconds(900)});
  // The copying's calls run both kernels' TCP, as much work as this loop's packets; it moves to
  // the loop the flows copy on, with both sockets.
  const asio::any_io_executor& copying = flow.flows->copying();
  tcp::socket copied_peer_side = sys::move_socket_to(peer_side, copying, error);
  if (error) {
    co_return Joined::Abort;
  }
  tcp::socket copied_real = sys::move_socket_to(real, copying, error);
  if (error) {
    reset_socket(copied_peer_side);
    co_return Joined::Abort;
  }
  auto joined =
      co_await (asio::co_spawn(copying,
                               copy_both_ways(std::move(copied_peer_side), std::move(copied_real),
                                              flow.traffic, clock),
                               asio::use_awaitable) ||
                pass_to_kernel(flow, kernel));
  if (joined.index() == 0) {
    co_return std::get<0>(joined);
  }
  co_return Joined::Abort;
}

} // namespace

asio::awaitable<void> run_tcp_flow(ForwardedFlow flow) {
  const std::optional<base::SocketAddress> target = co_await flow_target_address(flow);
  if (!target) {
    refuse_flow_packet(flow, ip::RefusalKind::HostUnreachable);
    co_return;
  }
  const std::shared_ptr<KernelTcp> kernel = flow.flows->kernel_tcp();
  if (!kernel) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      tcp_flow_log().warn("{}", TCP_FORWARDING_NEEDS_THE_MACHINE_AGENT);
    }
    refuse_flow_packet(flow, ip::RefusalKind::HostUnreachable);
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  base::Clock& clock = flow.flows->clock();
  const tcp::endpoint to = flow_sockets::endpoint_of<tcp>(*target);
  tcp::socket real(executor);
  boost::system::error_code error;
  sys::open_socket(real, to.protocol(), error);
  if (error) {
    refuse_flow_packet(flow, refusal_for_error(error));
    co_return;
  }
  auto connecting =
      co_await (real.async_connect(to, flow_sockets::AS_TUPLE) || drop_until_peer_gives_up(flow) ||
                wait_until_flow_disallowed(flow) || clock.wait_for(TCP_FLOW_CONNECT_LIMIT));
  switch (connecting.index()) {
  case 0:
    if (auto [connect_error] = std::get<0>(connecting); connect_error) {
      refuse_flow_packet(flow, refusal_for_error(connect_error));
      co_return;
    }
    break;
  case 1:
    co_return;
  case 2:
    refuse_flow_packet(flow, ip::RefusalKind::Prohibited);
    co_return;
  default:
    refuse_flow_packet(flow, ip::RefusalKind::HostUnreachable);
    co_return;
  }
  if (const tcp::endpoint local = real.local_endpoint(error);
      !error && flow_leads_to_this_machine(flow, flow_sockets::ip_of(local.address()))) {
    reset_socket(real);
    refuse_flow_packet(flow, ip::RefusalKind::Prohibited);
    co_return;
  }
  real.set_option(tcp::no_delay(true), error);

  const KernelTcp::FlowEnds ends{flow.destination, flow.source};
  std::shared_ptr<KernelTcp::Accepted> accepted = kernel->expect(ends, flow.link);
  tcp::socket peer_side(executor);
  auto carried = co_await (carry(flow, *kernel, accepted, real, peer_side) ||
                           wait_until_flow_disallowed(flow));
  if (carried.index() == 0 && std::get<0>(carried) == Joined::Clean) {
    real.close(error);
    peer_side.close(error);
  } else {
    reset_socket(real);
    reset_socket(peer_side);
    // The kernel's reset toward the peer leaves the namespace a moment later.
    asio::steady_timer out(executor, RESETS_OUT);
    co_await out.async_wait(flow_sockets::AS_TUPLE);
  }
  kernel->forget(ends);
}

} // namespace quorvel::agent
