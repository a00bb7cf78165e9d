// Sends arbitrary bytes to the DNS-over-TCP server on the loopback as one client's whole stream,
// then ends it. The server may answer, close or reset, but each answer it writes is one whole
// frame, it answers no more frames than the client sent whole, it ends every connection whose
// client has finished, and it goes on serving the next client.

#include "quorvel/network/dns_transport/dns_over_tcp.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {
using namespace quorvel;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A client's connection; closed with a reset so that no port waits in TIME-WAIT across runs.
class Client {
public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A server that stops reading or answering shows as a time-out, never as a hung run.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~Client() {
    const linger abort_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

private:
  int fd_;
  bool connected_ = false;
};

enum class StreamEnd { Closed, Reset, TimedOut };

// Reads `size` bytes, or says how the stream ended first.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size, StreamEnd& end) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    end = n == 0                                    ? StreamEnd::Closed
          : errno == EAGAIN || errno == EWOULDBLOCK ? StreamEnd::TimedOut
                                                    : StreamEnd::Reset;
    return false;
  }
  return true;
}

// The server for every run, on a thread of its own. Its clock never moves, so no client is
// reset for idling: each stream ends only by what it holds.
struct Server {
  Server() {
    resolver = network::new_resolver_shared(
        network::new_upstream_state(mesh::build_upstream_tls_config(), clock, blocking));
    proto::PeerMap map;
    map.ranges.v4 = base::Ipv4Address{{100, 96, 16, 0}};
    map.label = "office";
    map.me = proto::Peer{crypto::EndpointId(crypto::Ed25519SecretKey::generate()->public_key()),
                         "laptop",
                         base::Ipv4Address{{100, 96, 16, 1}},
                         {},
                         false};
    resolver->set_network_map(map);
    stop = std::make_unique<base::StopSource>(io.get_executor());
    stop->spawn("dns", network::run_dns_over_tcp(
                           resolver, {base::IpAddress::loopback(base::IpFamily::V4)}, clock, port));
    worker = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
    for (int attempt = 0; attempt < 500 && !Client(port).connected(); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
  }

  base::ManualClock clock;
  boost::asio::thread_pool blocking{1};
  boost::asio::io_context io;
  std::shared_ptr<network::ResolverShared> resolver;
  std::uint16_t port = transport::testing::free_tcp_and_udp_port();
  std::unique_ptr<base::StopSource> stop;
  std::thread worker;
};

// The frames a server may answer: those sent whole with a length it reads, up to the first
// length that ends the connection.
std::size_t whole_frames(const std::uint8_t* data, std::size_t size) {
  std::size_t frames = 0;
  for (std::size_t at = 0; at + 2 <= size; ++frames) {
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    if (length == 0 || length > network::MAX_DNS_TCP_QUERY || at + 2 + length > size) {
      break;
    }
    at += 2 + length;
  }
  return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Left running at exit: the server's thread serves every run of the process.
  static Server* server = new Server();
  Client client(server->port);
  if (!client.connected()) {
    std::abort();
  }
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(client.fd(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      // A server that reset the connection takes no more; what it answered is read below.
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.fd(), SHUT_WR);

  std::size_t answers = 0;
  StreamEnd end = StreamEnd::Closed;
  for (;;) {
    std::uint8_t length[2];
    if (!read_exactly(client.fd(), length, sizeof length, end)) {
      break;
    }
    const std::size_t answer_size = std::size_t{length[0]} << 8 | length[1];
    auto answer = std::make_unique<std::uint8_t[]>(answer_size + 1);
    if (!read_exactly(client.fd(), answer.get(), answer_size, end)) {
      // Cut inside an answer: the server writes each frame whole.
      if (end != StreamEnd::Reset) {
        std::abort();
      }
      break;
    }
    ++answers;
  }
  if (end == StreamEnd::TimedOut || answers > whole_frames(data, size)) {
    std::abort();
  }
  return 0;
}
