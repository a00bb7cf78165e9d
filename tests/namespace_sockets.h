#pragma once
// Sockets made in network namespaces of a test, whoever uses them then: ICMP echo from a raw
// socket, TCP connections and listeners, and the output of a command.

#include "quorvel/base/internet_checksum.h"
#include "quorvel/base/ip_address.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {

// What a command printed on its standard output; empty when it could not run.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
    out += chunk.data();
  }
  ::pclose(pipe);
  return out;
}

// The first IPv4 address other than loopback in `netns`, once something made one there, waiting
// at most `limit`.
inline std::optional<base::Ipv4Address> ipv4_address_in(const std::string& netns,
                                                        std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream lines(shell_output("ip -n " + netns + " -4 -o addr show 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      while (words >> word && word != "inet") {
      }
      if (words >> word && !word.starts_with("127.")) {
        if (auto address = base::IpAddress::parse(word.substr(0, word.find('/')));
            address && address->is_v4()) {
          return *address->v4();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Runs `make` on a thread of its own in the network namespace `netns`, so that the sockets it
// makes belong there whoever uses them; false when the namespace could not be entered.
template <typename Make> bool in_netns(const std::string& netns, Make&& make) {
  bool entered = false;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) {
      ::close(ns);
    }
    if (entered) {
      make();
    }
  }).join();
  return entered;
}

// A socket made in the network namespace `netns`; it stays there whoever uses it. -1 when it
// could not be made.
inline int socket_in(const std::string& netns, int type, int protocol) {
  int fd = -1;
  in_netns(netns, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); });
  return fd;
}

inline void set_timeouts(int fd, std::chrono::seconds limit) {
  const timeval time{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
}

inline sockaddr_in socket_address(const base::Ipv4Address& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.octets.data(), 4);
  return to;
}

inline std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
  return base::internet_checksum(base::ByteView(data, size));
}

// ICMP echo from a raw socket of one namespace: each `echo` sends one request and waits up to
// a second for its reply.
class Pinger {
public:
  explicit Pinger(const std::string& netns) : fd_(socket_in(netns, SOCK_RAW, IPPROTO_ICMP)) {
    set_timeouts(fd_, std::chrono::seconds(1));
  }
  ~Pinger() { ::close(fd_); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  bool echo(const base::Ipv4Address& to) {
    const std::uint16_t sequence = ++sequence_;
    std::array<std::uint8_t, 16> request{ICMP_ECHO,
                                         0,
                                         0,
                                         0,
                                         0x51,
                                         0x57,
                                         static_cast<std::uint8_t>(sequence >> 8),
                                         static_cast<std::uint8_t>(sequence)};
    const std::uint16_t sum = internet_checksum(request.data(), request.size());
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum);
    const sockaddr_in address = socket_address(to, 0);
    if (::sendto(fd_, request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::array<std::uint8_t, 1500> reply{};
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t got = ::recv(fd_, reply.data(), reply.size(), 0);
      if (got < 0) {
        return false;
      }
      const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
      if (static_cast<std::size_t>(got) >= header + 8 && reply[header] == ICMP_ECHOREPLY &&
          std::equal(reply.begin() + static_cast<std::ptrdiff_t>(header) + 4,
                     reply.begin() + static_cast<std::ptrdiff_t>(header) + 8,
                     request.begin() + 4) &&
          std::equal(reply.begin() + 12, reply.begin() + 16, to.octets.begin())) {
        return true;
      }
    }
    return false;
  }

private:
  int fd_;
  std::uint16_t sequence_ = 0;
};

// A TCP connection from a socket of `netns` to `to`: 0 when it was made, else the error.
inline int connect_from(const std::string& netns, const base::Ipv4Address& to, std::uint16_t port) {
  const int fd = socket_in(netns, SOCK_STREAM, 0);
  set_timeouts(fd, std::chrono::seconds(10));
  const sockaddr_in address = socket_address(to, port);
  const int made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = made == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// A listener on every address of `netns` at `port`.
inline int listen_in(const std::string& netns, std::uint16_t port) {
  const int fd = socket_in(netns, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in any = socket_address(base::Ipv4Address{}, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes TCP connections on `port` of 127.0.0.1 in `netns` and carries each to the same port of
// 127.0.0.1 where the test runs, until it is destroyed: programs of that namespace reach a
// server on the test's loopback, as they would reach it on their own machine.
class LoopbackDoor {
public:
  LoopbackDoor(const std::string& netns, std::uint16_t port)
      : port_(port), listener_(socket_in(netns, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in loopback = socket_address(base::Ipv4Address{{127, 0, 0, 1}}, port);
    listening_ =
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0 &&
        ::listen(listener_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDoor() {
    stopped_ = true;
    thread_.join();
    for (std::thread& carrier : carriers_) {
      carrier.join();
    }
    ::close(listener_);
  }
  LoopbackDoor(const LoopbackDoor&) = delete;
  LoopbackDoor& operator=(const LoopbackDoor&) = delete;

  bool listening() const { return listening_; }

private:
  void serve() {
    while (!stopped_ && listening_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) {
        continue;
      }
      const int inside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (inside < 0) {
        continue;
      }
      const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = socket_address(base::Ipv4Address{{127, 0, 0, 1}}, port_);
      if (::connect(outside, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(outside);
        ::close(inside);
        continue;
      }
      set_timeouts(inside, std::chrono::seconds(10));
      set_timeouts(outside, std::chrono::seconds(10));
      carriers_.emplace_back([this, inside, outside] { carry(inside, outside); });
    }
  }
  // Both ways until both ends closed their sending side, or one failed, or the door closes.
  void carry(int a, int b) {
    std::array<pollfd, 2> ends{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    std::array<char, 1 << 16> chunk{};
    int open_ways = 2;
    while (!stopped_ && open_ways > 0) {
      if (::poll(ends.data(), ends.size(), 50) <= 0) {
        continue;
      }
      for (std::size_t from = 0; from < ends.size(); ++from) {
        if (ends[from].fd < 0 || (ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const int to = from == 0 ? b : a;
        const ssize_t got = ::recv(ends[from].fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
          ::shutdown(to, SHUT_WR);
          ends[from].fd = -1;
          --open_ways;
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t put =
              ::send(to, chunk.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (put <= 0) {
            open_ways = 0;
            break;
          }
          sent += put;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t port_;
  int listener_;
  bool listening_ = false;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  // Only the serving thread adds to it, and it has ended before the destructor reads it.
  std::vector<std::thread> carriers_;
};

} // namespace quorvel::control::e2e
