#pragma once
// A client of the network service's pipe, as the app and the command-line tool are: typed
// requests in, typed answers out, one at a time.

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::control::e2e {

using PipeRequest = ip::NetworkPipeRequest;
using PipeReply = ip::NetworkPipeReply;

// A connection to the service's pipe, asked in typed messages.
class PipeClient {
public:
  explicit PipeClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PipeClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const PipeRequest& request) {
    const base::Bytes body = proto::encode(request).value();
    base::Bytes frame{static_cast<std::uint8_t>(body.size() >> 8),
                      static_cast<std::uint8_t>(body.size()), 1};
    frame.insert(frame.end(), body.begin(), body.end());
    // A connection that the service closed fails the write, not the test program.
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  std::optional<PipeReply> receive() {
    std::uint8_t header[3];
    if (!read_all(header, 3)) {
      return std::nullopt;
    }
    base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
    if (!read_all(body.data(), body.size())) {
      return std::nullopt;
    }
    auto reply = proto::decode<PipeReply>(body);
    return reply ? std::optional<PipeReply>(std::move(*reply)) : std::nullopt;
  }
  std::optional<PipeReply> ask(const PipeRequest& request) {
    send(request);
    return receive();
  }
  // Whether an answer has come, without waiting for one.
  bool has_answer() const {
    std::uint8_t byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

private:
  bool read_all(std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, into + got, size - got);
      if (n <= 0) {
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// The status an answer carries; an empty one, with the failure added, otherwise.
inline ip::ServiceStatus status_in(const std::optional<PipeReply>& reply) {
  if (!reply) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  if (const auto* error = std::get_if<PipeReply::Error>(&reply->value)) {
    ADD_FAILURE() << "refused: " << error->text;
    return {};
  }
  const auto* status = std::get_if<ip::ServiceStatus>(&reply->value);
  if (status == nullptr) {
    ADD_FAILURE() << "answer " << reply->value.index();
    return {};
  }
  return *status;
}

inline std::string pipe_refusal(const std::optional<PipeReply>& reply) {
  if (!reply) {
    return "no answer";
  }
  const auto* error = std::get_if<PipeReply::Error>(&reply->value);
  return error == nullptr ? "not refused" : error->text;
}

} // namespace quorvel::control::e2e
