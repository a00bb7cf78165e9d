// TCP throughput of a conversation that this machine forwards into a subnet (the peer's
// computer, a TUN bridged to forwarded flows, this machine's kernel TCP in the flows'
// namespace, the real connection to the lan host) against a direct TCP connection between
// the peer's namespace and the lan's in the same run. Each iteration sends 64 MiB to a sink
// on the lan host and waits for its end. Needs root, iproute2, nftables and socat.

#include "quorvel/agent/flows/forwarded_flow.h"
#include "quorvel/agent/flows/kernel_tcp.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/tun_adapter.h"

#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/transport/testing/netns.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using transport::testing::NamespaceThread;

constexpr std::size_t BYTES_PER_ITERATION = std::size_t{64} << 20;
constexpr std::size_t ROOMY_LINK = 256 * FLOW_DATAGRAM_BYTES;

bool shell(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

class TunLink final : public FlowPeerLink {
public:
  explicit TunLink(std::shared_ptr<sys::TunAdapter> tun) : tun_(std::move(tun)) {}
  void send_packet(base::ByteView packet) override { (void)tun_->try_write_packet(packet); }
  std::optional<std::size_t> free_datagram_space() const override { return ROOMY_LINK; }

private:
  std::shared_ptr<sys::TunAdapter> tun_;
};

// The three namespaces: this machine ("qvbm"), the lan host ("qvbl", 10.61.0.2 from the
// machine, 10.63.0.2 from the peer directly) and the peer's computer ("qvbp", 100.64.17.5).
class Setup {
public:
  Setup() {
    const std::string pid = std::to_string(::getpid());
    machine_ = "qvbm" + pid;
    lan_ = "qvbl" + pid;
    peer_ = "qvbp" + pid;
    if (::geteuid() != 0 ||
        !shell("ip netns add " + machine_ + " && ip netns add " + lan_ + " && ip netns add " +
               peer_ + " && for n in " + machine_ + " " + lan_ + " " + peer_ +
               "; do ip -n $n link set lo up; done && ip -n " + machine_ +
               " link add qvm0 type veth peer name qvl0 netns " + lan_ + " && ip -n " + peer_ +
               " link add qvp1 type veth peer name qvl1 netns " + lan_ + " && ip -n " + machine_ +
               " addr add 10.61.0.1/24 dev qvm0 && ip -n " + machine_ +
               " link set qvm0 up && ip -n " + lan_ + " addr add 10.61.0.2/24 dev qvl0 && ip -n " +
               lan_ + " link set qvl0 up && ip -n " + lan_ +
               " addr add 10.63.0.2/24 dev qvl1 && ip -n " + lan_ + " link set qvl1 up && ip -n " +
               peer_ + " addr add 10.63.0.1/24 dev qvp1 && ip -n " + peer_ + " link set qvp1 up") ||
        !shell("(ip netns exec " + lan_ +
               " socat TCP-LISTEN:7000,fork,reuseaddr SYSTEM:'cat >/dev/null' &)")) {
      return;
    }
    machine_thread_ = std::make_unique<NamespaceThread>(machine_);
    asio::io_context& io = machine_thread_->io();
    const bool ready = machine_thread_->call([&] {
      base::Result<std::shared_ptr<KernelTcp>> kernel = KernelTcp::open(io.get_executor());
      if (!kernel) {
        return false;
      }
      kernel_ = *kernel;
      auto trust = std::make_shared<Trust>(TrustedPeers{}, base::SystemClock::instance());
      (void)trust->set_trust_signed(SignedGrants{});
      BehindGrant grant;
      grant.networks = {{base::IpAddress::parse("10.61.0.0").value(), 24}};
      (void)trust->set_trust_behind({{peer_id_, std::make_shared<const BehindGrant>(grant)}});
      flows_ =
          std::make_shared<Flows>(io.get_executor(), Flows::Setup{trust,
                                                                  std::make_shared<Forwarder>(),
                                                                  base::SystemClock::instance(),
                                                                  pool_.get_executor(),
                                                                  kernel_,
                                                                  {}});
      return true;
    });
    bool tun_made = false;
    (void)transport::testing::NamespacePair::in_namespace(peer_, [&] {
      base::Result<sys::OpenedTunAdapter> opened =
          sys::TunAdapter::open(io.get_executor(), "qvpeer");
      if (opened) {
        tun_ = opened->adapter;
        tun_made = true;
      }
    });
    if (!ready || !tun_made ||
        !shell("ip -n " + peer_ + " addr add 100.64.17.5/32 dev qvpeer && ip -n " + peer_ +
               " route add 10.61.0.0/24 dev qvpeer")) {
      return;
    }
    machine_thread_->call([this] {
      asio::co_spawn(machine_thread_->io(), kernel_->run(), asio::detached);
      asio::co_spawn(machine_thread_->io(), bridge(tun_, flows_, peer_id_), asio::detached);
      return true;
    });
    for (int i = 0; i < 100 && !shell("ip netns exec " + lan_ + " ss -ltn | grep -q :7000"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ok_ = true;
  }

  ~Setup() {
    if (machine_thread_) {
      // The adapter, the kernel's TCP and the flows hold descriptors of the machine's
      // io_context and must go before it does. Dropped on its thread, they are left to the
      // tasks running there alone, which the io_context ends and frees as it goes.
      machine_thread_->call([this] {
        tun_.reset();
        flows_.reset();
        kernel_.reset();
        return true;
      });
      machine_thread_.reset();
    }
    shell("ip netns pids " + lan_ + " | xargs -r kill; ip netns del " + machine_ +
          "; ip netns del " + lan_ + "; ip netns del " + peer_);
  }

  bool ok() const { return ok_; }
  const std::string& peer() const { return peer_; }

private:
  // The peer's packets to the lan, each conversation's into its flow. Holds what it uses
  // rather than this object, which lets go of them before the task ends.
  static asio::awaitable<void> bridge(std::shared_ptr<sys::TunAdapter> tun,
                                      std::shared_ptr<Flows> flows, crypto::EndpointId peer) {
    std::vector<std::uint8_t> buffer(65536);
    auto link = std::make_shared<TunLink>(tun);
    Talks talks;
    for (;;) {
      base::Result<std::size_t> got = co_await tun->read_packet(buffer);
      if (!got) {
        co_return;
      }
      // Every packet waiting now, then wait again.
      std::optional<std::size_t> size = *got;
      while (size) {
        co_await take(base::ByteView(buffer.data(), *size), link, talks, flows, peer);
        base::Result<std::optional<std::size_t>> next = tun->try_read_packet(buffer);
        size = next ? *next : std::nullopt;
      }
    }
  }

  using Talks =
      std::map<std::pair<base::SocketAddress, base::SocketAddress>, std::shared_ptr<FlowPackets>>;

  // One packet of the peer: into its conversation's flow, or the start of one.
  static asio::awaitable<void> take(base::ByteView bytes, const std::shared_ptr<TunLink>& link,
                                    Talks& talks, const std::shared_ptr<Flows>& flows,
                                    crypto::EndpointId peer) {
    base::Bytes packet(bytes.begin(), bytes.end());
    std::optional<ip::PacketFlow> seen = ip::classify_packet(packet);
    if (!seen || seen->kind != ip::PacketFlowKind::Plain ||
        seen->flow_key.kind != ip::ConversationKind::Tcp) {
      co_return;
    }
    const auto key =
        std::pair{base::SocketAddress{seen->flow_key.from, seen->flow_key.from_port, 0},
                  base::SocketAddress{seen->flow_key.to, seen->flow_key.to_port, 0}};
    if (auto talk = talks.find(key); talk != talks.end() && talk->second->is_open()) {
      (void)talk->second->try_send(boost::system::error_code(), std::move(packet));
      co_return;
    }
    ForwardedFlow flow;
    flow.flows = flows;
    flow.transport = FlowTransport::Tcp;
    flow.first_packet = std::move(packet);
    flow.packets = std::make_shared<FlowPackets>(co_await asio::this_coro::executor, 256);
    flow.link = link;
    flow.traffic = std::make_shared<FlowTraffic>();
    flow.peer = peer;
    flow.source = key.first;
    flow.destination = key.second;
    talks[key] = flow.packets;
    asio::co_spawn(co_await asio::this_coro::executor, run_forwarded_flow(std::move(flow)),
                   asio::detached);
  }

  std::string machine_;
  std::string lan_;
  std::string peer_;
  bool ok_ = false;
  crypto::EndpointId peer_id_ = mesh::DeviceKey::generate().value().id();
  asio::thread_pool pool_{1};
  std::unique_ptr<NamespaceThread> machine_thread_;
  std::shared_ptr<KernelTcp> kernel_;
  std::shared_ptr<Flows> flows_;
  std::shared_ptr<sys::TunAdapter> tun_;
};

Setup& setup() {
  static Setup made;
  return made;
}

// Sends BYTES_PER_ITERATION from the peer's namespace to `address`:7000 and waits for the end.
bool send_from_peer(const std::string& address) {
  bool sent = false;
  std::thread peer([&] {
    if (!transport::testing::join_network_namespace(setup().peer())) {
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      std::vector<char> chunk(std::size_t{1} << 20, 'q');
      std::size_t left = BYTES_PER_ITERATION;
      while (left > 0) {
        const ssize_t wrote = ::send(fd, chunk.data(), std::min(left, chunk.size()), 0);
        if (wrote <= 0) {
          break;
        }
        left -= static_cast<std::size_t>(wrote);
      }
      ::shutdown(fd, SHUT_WR);
      char end = 0;
      sent = left == 0 && ::recv(fd, &end, 1, 0) == 0;
    }
    ::close(fd);
  });
  peer.join();
  return sent;
}

void run(benchmark::State& state, const std::string& address) {
  if (!setup().ok()) {
    state.SkipWithError("cannot make the namespaces (root, iproute2, nftables and socat)");
    return;
  }
  for (auto _ : state) {
    if (!send_from_peer(address)) {
      state.SkipWithError("the transfer did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BYTES_PER_ITERATION));
}

void BM_ForwardedTcp(benchmark::State& state) {
  run(state, "10.61.0.2");
}

void BM_DirectTcp(benchmark::State& state) {
  run(state, "10.63.0.2");
}

BENCHMARK(BM_ForwardedTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_RATIO(forwarded_tcp_vs_direct, "BM_ForwardedTcp/iterations:3/real_time",
                    "BM_DirectTcp/iterations:3/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::agent
