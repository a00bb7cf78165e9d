#include "quorvel/agent/flows/kernel_tcp.h"

#include "quorvel/agent/flows/forwarded_flow.h"

#include "flow_sockets.h"

#include "quorvel/sys/flow_namespace.h"
#include "quorvel/sys/sockets.h"

#include "quorvel/ip/packets/packet_flow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using flow_sockets::address_of;

tcp::acceptor acceptor_of(asio::any_io_executor executor, sys::FileDescriptor& listener,
                          tcp protocol) {
  tcp::acceptor acceptor(executor);
  if (listener.get() >= 0) {
    boost::system::error_code ignored;
    acceptor.assign(protocol, listener.release(), ignored);
  }
  return acceptor;
}

// The room for one packet read from the device.
constexpr std::size_t LARGEST_PACKET_BYTES = 65536;
// The room for the packets read in one wake-up before those read go to their links: a few
// 64 KiB segments of the kernel's TCP, cut into packets.
constexpr std::size_t GATHERED_PACKET_BYTES = 4 * LARGEST_PACKET_BYTES;

} // namespace

base::Result<std::shared_ptr<KernelTcp>> KernelTcp::open(asio::any_io_executor executor) {
  sys::ProcessCommandRunner runner;
  base::Result<sys::FlowNamespace> flows = sys::open_flow_namespace(executor, runner);
  if (!flows) {
    return std::move(flows.error());
  }
  return std::shared_ptr<KernelTcp>(new KernelTcp(std::move(executor), std::move(*flows)));
}

KernelTcp::KernelTcp(asio::any_io_executor executor, sys::FlowNamespace flows)
    : executor_(executor), adapter_(std::move(flows.adapter)),
      listener_v4_(acceptor_of(executor, flows.listener_v4, tcp::v4())),
      listener_v6_(acceptor_of(executor, flows.listener_v6, tcp::v6())) {}

KernelTcp::~KernelTcp() = default;

asio::awaitable<void> KernelTcp::run() {
  const std::shared_ptr<KernelTcp> self = shared_from_this();
  if (listener_v6_.is_open()) {
    co_await (read_device() || accept_on(listener_v4_) || accept_on(listener_v6_));
  } else {
    co_await (read_device() || accept_on(listener_v4_));
  }
}

std::shared_ptr<KernelTcp::Accepted> KernelTcp::expect(const FlowEnds& ends,
                                                       std::shared_ptr<FlowPeerLink> link) {
  auto accepted = std::make_shared<Accepted>(executor_, 1);
  const std::lock_guard lock(mu_);
  expected_[ends] = Expected{std::move(link), accepted};
  return accepted;
}

void KernelTcp::forget(const FlowEnds& ends) {
  const std::lock_guard lock(mu_);
  expected_.erase(ends);
}

std::optional<KernelTcp::Expected> KernelTcp::expected(const FlowEnds& ends) {
  const std::lock_guard lock(mu_);
  auto found = expected_.find(ends);
  if (found == expected_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void KernelTcp::write_packet(base::ByteView packet) {
  (void)adapter_->try_write_packet(packet);
}

void KernelTcp::write_packets(std::span<const base::ByteView> packets) {
  while (!packets.empty()) {
    const base::Result<std::size_t> wrote = adapter_->try_write_packets(packets);
    if (!wrote) {
      // The first one the device refused goes alone; the rest still go.
      packets = packets.subspan(1);
    } else if (*wrote == 0) {
      // No room: the peer's TCP sends them again.
      return;
    } else {
      packets = packets.subspan(*wrote);
    }
  }
}

asio::awaitable<void> KernelTcp::read_device() {
  // The packets of one wake-up are gathered and go to their links a run at a time, each run
  // from where its packets were read: a link takes a run of datagrams in one turn of its queue.
  std::vector<std::uint8_t> room(GATHERED_PACKET_BYTES);
  std::vector<base::ByteView> run;
  std::shared_ptr<FlowPeerLink> run_link;
  std::size_t used = 0;
  const auto send_run = [&] {
    if (!run.empty()) {
      run_link->send_packets(run);
    }
    run.clear();
    run_link.reset();
  };
  for (;;) {
    base::Result<std::size_t> first =
        co_await adapter_->read_packet(std::span(room).first(LARGEST_PACKET_BYTES));
    if (!first) {
      co_return;
    }
    // What each flow may still send in this wake-up: a link takes so many packets as its free
    // datagram space holds, and the kernel's retransmission deals with the rest.
    std::map<FlowEnds, std::pair<std::shared_ptr<FlowPeerLink>, std::size_t>> left;
    used = 0;
    std::optional<std::size_t> size = *first;
    while (size) {
      const base::ByteView packet(room.data() + used, *size);
      if (std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
          flow && flow->kind == ip::PacketFlowKind::Plain &&
          flow->flow_key.kind == ip::ConversationKind::Tcp) {
        const FlowEnds ends{{flow->flow_key.from, flow->flow_key.from_port, 0},
                            {flow->flow_key.to, flow->flow_key.to_port, 0}};
        auto seen = left.find(ends);
        if (seen == left.end()) {
          std::optional<Expected> to = expected(ends);
          std::shared_ptr<FlowPeerLink> link = to ? to->link : nullptr;
          const std::size_t budget =
              link ? link->free_datagram_space().value_or(0) / FLOW_DATAGRAM_BYTES : 0;
          seen = left.emplace(ends, std::pair{std::move(link), budget}).first;
        }
        auto& [link, budget] = seen->second;
        if (budget > 0) {
          --budget;
          if (run_link != link) {
            send_run();
            run_link = link;
          }
          run.push_back(packet);
          used += packet.size();
        }
      }
      if (room.size() - used < LARGEST_PACKET_BYTES) {
        send_run();
        used = 0;
      }
      base::Result<std::optional<std::size_t>> next =
          adapter_->try_read_packet(std::span(room).subspan(used, LARGEST_PACKET_BYTES));
      size = next ? *next : std::nullopt;
    }
    send_run();
  }
}

asio::awaitable<void> KernelTcp::accept_on(tcp::acceptor& listener) {
  for (;;) {
    auto [code, socket] = co_await sys::accept_socket(listener);
    if (code == asio::error::operation_aborted) {
      co_return;
    }
    if (code) {
      // Out of descriptors, say: try again a moment later.
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code local_error;
    boost::system::error_code peer_error;
    const tcp::endpoint local = socket.local_endpoint(local_error);
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    std::optional<Expected> to;
    if (!local_error && !peer_error) {
      to = expected({address_of(local), address_of(peer)});
    }
    if (!to) {
      flow_sockets::reset_socket(socket);
      continue;
    }
    std::optional<tcp::socket> handed(std::move(socket));
    if (!to->accepted->try_send(boost::system::error_code(), std::move(handed)) && handed) {
      flow_sockets::reset_socket(*handed);
    }
  }
}

} // namespace quorvel::agent
