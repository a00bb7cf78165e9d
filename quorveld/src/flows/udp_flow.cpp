#include "quorvel/agent/flows/udp_flow.h"

#include "flow_sockets.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/packets/packet_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

// A wait that ended because another one finished first.
bool cancelled(const boost::system::error_code& error) {
  return error == asio::error::operation_aborted ||
         error == asio::experimental::error::channel_cancelled;
}

// Carries datagrams until the flow is idle or its packets end.
asio::awaitable<void> carry(const ForwardedFlow& flow, udp::socket& socket) {
  base::Clock& clock = flow.flows->clock();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buffer(65536);
  std::optional<base::Bytes> pending = flow.first_packet;
  base::Clock::time_point last = clock.now();
  for (;;) {
    if (pending) {
      if (std::optional<base::ByteView> payload = udp_payload(*pending)) {
        auto [error, wrote] = co_await socket.async_send(
            asio::buffer(payload->data(), payload->size()), flow_sockets::AS_TUPLE);
        if (refused(error)) {
          refuse_flow_packet(flow, ip::RefusalKind::PortUnreachable);
        } else if (!error) {
          flow.traffic->received += wrote;
        }
      }
      pending.reset();
    }
    // Every wait reports, also one that finished as another won: a packet taken from the
    // queue, or a datagram read from the socket, in that moment is carried, never dropped.
    auto [order, packet_error, packet, receive_error, got, idle_exception, idle] =
        co_await asio::experimental::make_parallel_group(
            flow.packets->async_receive(asio::deferred),
            socket.async_receive(asio::buffer(buffer), asio::deferred),
            asio::co_spawn(executor, clock.wait_until(last + UDP_FLOW_IDLE), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool answered = !receive_error;
    if (answered) {
      last = clock.now();
      flow.traffic->sent += got;
      std::optional<base::Bytes> reply =
          ip::build_udp_packet(flow.destination, flow.source, base::ByteView(buffer.data(), got));
      if (reply && reply->size() <= UDP_FLOW_REPLY_PACKET_BYTES) {
        flow.link->send_packet(*reply);
      }
    } else if (refused(receive_error)) {
      refuse_flow_packet(flow, ip::RefusalKind::PortUnreachable);
    } else if (!cancelled(receive_error)) {
      asio::steady_timer pause(executor, AFTER_RECEIVE_ERROR);
      co_await pause.async_wait(flow_sockets::AS_TUPLE);
    }
    if (!packet_error) {
      pending = std::move(packet);
      last = clock.now();
    } else if (!cancelled(packet_error)) {
      co_return; // the conversation was dropped
    }
    if (order[0] == 2 && !answered && !pending) {
      co_return; // idle
    }
  }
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
