// DNS answers per second over UDP at the resolver's own socket on the loopback: names that an
// upstream server answered and the answer cache holds, and the network's own names. Beside
// them, unbound answers the same names from its cache, in front of a second unbound that holds
// them as local data (the resolver's upstream server is the caching one). Both servers answer
// on one thread; several clients keep the same number of questions in flight at each, so that
// the server, not a client, sets the pace.

#include "quorvel/network/dns_transport/dns_over_tcp.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../tests/dns_test_messages.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t NAMES = 200;
// Questions in flight at once for each client: together enough to keep a server busy, few
// enough that no socket buffer of the loopback overflows.
constexpr std::size_t IN_FLIGHT = 24;
constexpr int CLIENTS = 2;
const std::string OWN_SUFFIX = ".office." + std::string(proto::PRIVATE_TLD);

std::string cached_name(std::size_t i) {
  return fmt::format("www{}.example.com", i);
}
std::string own_name(std::size_t i) {
  return fmt::format("host{}{}", i, OWN_SUFFIX);
}

// A loopback port free for both UDP and TCP just now.
std::uint16_t free_port() {
  for (;;) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(tcp, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&at), &size);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool both = ::bind(udp, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) {
      return ntohs(at.sin_port);
    }
  }
}

// One UDP socket connected to a server on the loopback, sending and taking many datagrams a
// call so that the client costs little beside the server it measures.
class Asker {
public:
  explicit Asker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int buffer = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    limit(2s);
  }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  ~Asker() { ::close(fd_); }

  void send(const base::Bytes& query) { (void)::send(fd_, query.data(), query.size(), 0); }
  // Sends the questions of `queries` at once.
  void send_all(const std::vector<const base::Bytes*>& queries) {
    std::vector<iovec> parts(queries.size());
    std::vector<mmsghdr> messages(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      parts[i] = {const_cast<std::uint8_t*>(queries[i]->data()), queries[i]->size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t sent = 0; sent < messages.size();) {
      const int now =
          ::sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
      if (now <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(now);
    }
  }
  // The RCODEs of the answers waiting, at least one and at most `most`; empty when nothing came
  // within the limit.
  std::vector<int> receive_some(std::size_t most) {
    buffers_.resize(most * ANSWER_ROOM);
    std::vector<iovec> parts(most);
    std::vector<mmsghdr> messages(most);
    for (std::size_t i = 0; i < most; ++i) {
      parts[i] = {buffers_.data() + i * ANSWER_ROOM, ANSWER_ROOM};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(most), MSG_WAITFORONE, nullptr);
    std::vector<int> codes;
    for (int i = 0; i < got; ++i) {
      const std::uint8_t* answer = buffers_.data() + static_cast<std::size_t>(i) * ANSWER_ROOM;
      const bool response = messages[i].msg_len >= 12 && (answer[2] & 0x80) != 0;
      codes.push_back(response ? answer[3] & 0x0f : -1);
    }
    return codes;
  }
  // The answer's RCODE, or none when nothing came within the limit.
  std::optional<int> receive() {
    const std::vector<int> codes = receive_some(1);
    return codes.empty() ? std::nullopt : std::optional<int>(codes.front());
  }
  void limit(std::chrono::milliseconds wait) {
    const timeval limit{static_cast<time_t>(wait.count() / 1000),
                        static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

private:
  static constexpr std::size_t ANSWER_ROOM = 1500;
  int fd_;
  std::vector<std::uint8_t> buffers_;
};

// Asks each of `names` once and waits for every answer: true when all were NOERROR.
bool ask_each_once(std::uint16_t port, const std::vector<std::string>& names) {
  Asker asker(port);
  for (std::size_t i = 0; i < names.size(); ++i) {
    asker.send(testing::question(names[i], 1, static_cast<std::uint16_t>(i)));
    if (asker.receive() != std::optional<int>(0)) {
      return false;
    }
  }
  return true;
}

std::optional<sys::ChildProcess> start_unbound(const fs::path& config, std::uint16_t port) {
  auto unbound = sys::ChildProcess::spawn(
      {.program = "/usr/sbin/unbound", .arguments = {"-d", "-c", config.string()}});
  if (!unbound) {
    return std::nullopt;
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  Asker probe(port);
  probe.limit(100ms);
  while (std::chrono::steady_clock::now() < give_up) {
    probe.send(testing::question("localhost", 1, 1));
    if (probe.receive()) {
      return std::move(*unbound);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Everything the benchmarks ask: the two unbounds and the resolver, each on its own port.
struct Stage {
  Stage() {
    if (!fs::exists("/usr/sbin/unbound")) {
      problem = "unbound is not installed";
      return;
    }
    std::ofstream holder(folder.path() / "holder.conf");
    holder << common_settings(holder_port, "holder") << "  local-zone: \"example.com.\" static\n"
           << "  local-zone: \"" << proto::PRIVATE_TLD << ".\" static\n";
    for (std::size_t i = 0; i < NAMES; ++i) {
      holder << "  local-data: \"" << cached_name(i) << ". 3600 IN A 198.51.100." << (i % 250 + 1)
             << "\"\n"
             << "  local-data: \"" << own_name(i) << ". 3600 IN A 100.96.16." << (i % 250 + 2)
             << "\"\n";
    }
    holder.close();
    std::ofstream(folder.path() / "cache.conf")
        << common_settings(cache_port, "cache") << "  do-not-query-localhost: no\n"
        << "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@" << holder_port << "\n";
    holder_server = start_unbound(folder.path() / "holder.conf", holder_port);
    cache_server = start_unbound(folder.path() / "cache.conf", cache_port);
    if (!holder_server || !cache_server) {
      problem = "unbound did not start";
      return;
    }

    resolver = new_resolver_shared(new_upstream_state(mesh::build_upstream_tls_config(),
                                                      base::SystemClock::instance(), blocking));
    proto::PeerMap map;
    map.ranges.v4 = base::Ipv4Address{{100, 96, 16, 0}};
    map.label = "office";
    map.me = proto::Peer{new_id(), "laptop", base::Ipv4Address{{100, 96, 16, 1}}, {}, false};
    for (std::size_t i = 0; i < NAMES; ++i) {
      map.peers.push_back(
          proto::Peer{new_id(),
                      fmt::format("host{}", i),
                      base::Ipv4Address{{100, 96, static_cast<std::uint8_t>(16 + i / 250),
                                         static_cast<std::uint8_t>(i % 250 + 2)}},
                      {},
                      false});
    }
    resolver->set_network_map(map);
    proto::DnsSettings settings;
    settings.servers = {proto::DnsServer{
        proto::DnsServer::Plain{{base::IpAddress(base::Ipv4Address{{127, 0, 0, 1}}), cache_port}}}};
    resolver->replace_settings(settings);
    stop = std::make_unique<base::StopSource>(io.get_executor());
    stop->spawn("dns", run_dns_over_tcp(resolver, {base::IpAddress::loopback(base::IpFamily::V4)},
                                        base::SystemClock::instance(), resolver_port));
    worker = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });

    // Each cached name asked once through the resolver fills both caches.
    std::vector<std::string> cached;
    std::vector<std::string> own;
    for (std::size_t i = 0; i < NAMES; ++i) {
      cached.push_back(cached_name(i));
      own.push_back(own_name(i));
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!ask_each_once(resolver_port, {cached.front()}) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
    if (!ask_each_once(resolver_port, cached) || !ask_each_once(cache_port, own)) {
      problem = "the names are not answered";
    }
    for (std::size_t i = 0; i < NAMES; ++i) {
      cached_questions.push_back(testing::question(cached[i], 1, static_cast<std::uint16_t>(i)));
      own_questions.push_back(testing::question(own[i], 1, static_cast<std::uint16_t>(i)));
    }
  }
  ~Stage() {
    io.stop();
    if (worker.joinable()) {
      worker.join();
    }
  }

  static crypto::EndpointId new_id() {
    return crypto::EndpointId(crypto::Ed25519SecretKey::generate()->public_key());
  }
  std::string common_settings(std::uint16_t port, std::string_view name) const {
    return fmt::format("server:\n  interface: 127.0.0.1@{}\n  num-threads: 1\n"
                       "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
                       "  directory: \"{}\"\n  use-syslog: no\n  logfile: \"{}\"\n"
                       "  module-config: \"iterator\"\n  qname-minimisation: no\n"
                       "  access-control: 127.0.0.0/8 allow\n",
                       port, folder.path().string(),
                       (folder.path() / (std::string(name) + ".log")).string());
  }

  base::testing::TempFolder folder;
  std::uint16_t holder_port = free_port();
  std::uint16_t cache_port = free_port();
  std::uint16_t resolver_port = free_port();
  std::optional<sys::ChildProcess> holder_server;
  std::optional<sys::ChildProcess> cache_server;
  boost::asio::thread_pool blocking{1};
  boost::asio::io_context io;
  std::shared_ptr<ResolverShared> resolver;
  std::unique_ptr<base::StopSource> stop;
  std::thread worker;
  std::vector<base::Bytes> cached_questions;
  std::vector<base::Bytes> own_questions;
  std::string problem;
};

Stage& stage() {
  static Stage made;
  return made;
}

// Keeps IN_FLIGHT questions at `port`: the answers that came back let as many new questions go.
void answer_rate(benchmark::State& state, std::uint16_t port,
                 const std::vector<base::Bytes>& questions) {
  if (!stage().problem.empty()) {
    state.SkipWithError(stage().problem.c_str());
    return;
  }
  Asker asker(port);
  std::size_t next = 0;
  std::vector<const base::Bytes*> batch;
  auto send_more = [&](std::size_t count) {
    batch.clear();
    for (std::size_t i = 0; i < count; ++i, ++next) {
      batch.push_back(&questions[next % questions.size()]);
    }
    asker.send_all(batch);
  };
  send_more(IN_FLIGHT);
  std::size_t answers = 0;
  std::size_t wrong = 0;
  for (auto _ : state) {
    const std::vector<int> codes = asker.receive_some(IN_FLIGHT);
    if (codes.empty()) {
      state.SkipWithError("an answer did not come");
      break;
    }
    for (const int code : codes) {
      wrong += code != 0 ? 1 : 0;
    }
    answers += codes.size();
    send_more(codes.size());
  }
  asker.limit(200ms);
  for (std::size_t left = 0; left < IN_FLIGHT && asker.receive(); ++left) {
  }
  if (wrong != 0) {
    state.SkipWithError("an answer was not NOERROR");
  }
  state.counters["answers_per_second"] =
      benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
}

void BM_ResolverCachedNames(benchmark::State& state) {
  answer_rate(state, stage().resolver_port, stage().cached_questions);
}
BENCHMARK(BM_ResolverCachedNames)->UseRealTime()->Threads(CLIENTS)->MinTime(2);

void BM_ResolverOwnNames(benchmark::State& state) {
  answer_rate(state, stage().resolver_port, stage().own_questions);
}
BENCHMARK(BM_ResolverOwnNames)->UseRealTime()->Threads(CLIENTS)->MinTime(2);

void BM_UnboundCachedNames(benchmark::State& state) {
  answer_rate(state, stage().cache_port, stage().cached_questions);
}
BENCHMARK(BM_UnboundCachedNames)->UseRealTime()->Threads(CLIENTS)->MinTime(2);

void BM_UnboundOwnNames(benchmark::State& state) {
  answer_rate(state, stage().cache_port, stage().own_questions);
}
BENCHMARK(BM_UnboundOwnNames)->UseRealTime()->Threads(CLIENTS)->MinTime(2);

// The answers of all clients over the run's time.
QUORVEL_BENCH_COUNTER_RATIO(dns_cached_answers_vs_unbound,
                            "BM_ResolverCachedNames/min_time:2.000/real_time/threads:2",
                            "BM_UnboundCachedNames/min_time:2.000/real_time/threads:2",
                            "answers_per_second");
QUORVEL_BENCH_COUNTER_RATIO(dns_own_answers_vs_unbound,
                            "BM_ResolverOwnNames/min_time:2.000/real_time/threads:2",
                            "BM_UnboundOwnNames/min_time:2.000/real_time/threads:2",
                            "answers_per_second");
QUORVEL_BENCH_FIGURE(dns_cached_answers_per_s,
                     "BM_ResolverCachedNames/min_time:2.000/real_time/threads:2",
                     "answers_per_second");
QUORVEL_BENCH_FIGURE(dns_own_answers_per_s,
                     "BM_ResolverOwnNames/min_time:2.000/real_time/threads:2",
                     "answers_per_second");
QUORVEL_BENCH_FIGURE(unbound_cached_answers_per_s,
                     "BM_UnboundCachedNames/min_time:2.000/real_time/threads:2",
                     "answers_per_second");

} // namespace
} // namespace quorvel::network
