#include "quorvel/agent/flows/udp_flow.h"

#include "flow_sockets.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/packets/packet_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

constexpr std::size_t IPV4_UDP_HEADERS = 28;
constexpr std::size_t IPV6_UDP_HEADERS = 48;
constexpr std::chrono::milliseconds AFTER_RECEIVE_ERROR{10};

// The payload of a packet of the flow's conversation; none for anything else.
std::optional<base::ByteView> udp_payload(base::ByteView packet) {
  std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow || flow->kind != ip::PacketFlowKind::Plain ||
      flow->flow_key.kind != ip::ConversationKind::Udp) {
    return std::nullopt;
  }
  const std::size_t headers = flow->source.is_v4() ? IPV4_UDP_HEADERS : IPV6_UDP_HEADERS;
  if (packet.size() < headers) {
    return std::nullopt;
  }
  return packet.subspan(headers);
}

bool refused(const boost::system::error_code& error) {
  return error == asio::error::connection_refused;
}

// Writes the peer's packets to the destination as they come, the first one first. The wait on
// the packets' queue lasts as long as the flow: a queue whose wait was cancelled turns the next
// packet away until it is waited on again, so racing that wait against the answers would lose
// the packet that comes as an answer is carried.
asio::awaitable<void> send_packets(const ForwardedFlow& flow, udp::socket& socket,
                                   base::Clock::time_point& last) {
  base::Bytes packet = flow.first_packet;
  for (;;) {
    if (std::optional<base::ByteView> payload = udp_payload(packet)) {
      auto [error, wrote] = co_await socket.async_send(
          asio::buffer(payload->data(), payload->size()), flow_sockets::AS_TUPLE);
      if (refused(error)) {
        refuse_flow_packet(flow, ip::RefusalKind::PortUnreachable);
      } else if (!error) {
        flow.traffic->received += wrote;
      }
    }
    auto [error, next] = co_await flow.packets->async_receive(flow_sockets::AS_TUPLE);
    if (error) {
      co_return; // the conversation was dropped
    }
    last = flow.flows->clock().now();
    packet = std::move(next);
  }
}

// Carries the destination's answers to the peer as they come.
asio::awaitable<void> carry_answers(const ForwardedFlow& flow, udp::socket& socket,
                                    base::Clock::time_point& last) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [error, got] = co_await socket.async_receive(asio::buffer(buffer), flow_sockets::AS_TUPLE);
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (refused(error)) {
      refuse_flow_packet(flow, ip::RefusalKind::PortUnreachable);
    } else if (error) {
      asio::steady_timer pause(co_await asio::this_coro::executor, AFTER_RECEIVE_ERROR);
      co_await pause.async_wait(flow_sockets::AS_TUPLE);
    } else {
      last = flow.flows->clock().now();
      flow.traffic->sent += got;
      std::optional<base::Bytes> reply =
          ip::build_udp_packet(flow.destination, flow.source, base::ByteView(buffer.data(), got));
      if (reply && reply->size() <= UDP_FLOW_REPLY_PACKET_BYTES) {
        flow.link->send_packet(*reply);
      }
    }
  }
}

// Completes once the flow carried nothing either way for UDP_FLOW_IDLE.
asio::awaitable<void> until_idle(const ForwardedFlow& flow, const base::Clock::time_point& last) {
  base::Clock& clock = flow.flows->clock();
  for (;;) {
    const base::Clock::time_point deadline = last + UDP_FLOW_IDLE;
    if (!(clock.now() < deadline) || !co_await clock.wait_until(deadline)) {
      co_return;
    }
  }
}

// Carries datagrams until the flow is idle or its packets end. Its three parts run on the
// flow's executor, which is a strand: they share `last` without a lock.
asio::awaitable<void> carry(const ForwardedFlow& flow, udp::socket& socket) {
  base::Clock::time_point last = flow.flows->clock().now();
  co_await (send_packets(flow, socket, last) || carry_answers(flow, socket, last) ||
            until_idle(flow, last));
}

} // namespace

asio::awaitable<void> run_udp_flow(ForwardedFlow flow) {
  const std::optional<base::SocketAddress> target = co_await flow_target_address(flow);
  if (!target) {
    refuse_flow_packet(flow, ip::RefusalKind::HostUnreachable);
    co_return;
  }
  const udp::endpoint to = flow_sockets::endpoint_of<udp>(*target);
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  sys::open_socket(socket, to.protocol(), error);
  if (!error) {
    socket.bind(udp::endpoint(to.protocol(), 0), error);
  }
  if (!error) {
    socket.connect(to, error);
  }
  if (error) {
    refuse_flow_packet(flow, refusal_for_error(error));
    co_return;
  }
  if (const udp::endpoint local = socket.local_endpoint(error);
      !error && flow_leads_to_this_machine(flow, flow_sockets::ip_of(local.address()))) {
    refuse_flow_packet(flow, ip::RefusalKind::Prohibited);
    co_return;
  }
  auto ended = co_await (carry(flow, socket) || wait_until_flow_disallowed(flow));
  if (ended.index() == 1) {
    refuse_flow_packet(flow, ip::RefusalKind::Prohibited);
  }
}

} // namespace quorvel::agent
