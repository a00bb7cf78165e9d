#include "route_netlink.h"

#include "quorvel/base/system_error.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace quorvel::sys::detail {

void NetlinkRequest::add(std::uint16_t type, const void* data, std::size_t length) {
  const std::size_t at = NLMSG_ALIGN(bytes_.size());
  bytes_.resize(at + RTA_SPACE(length));
  auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + at);
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  if (length > 0) {
    std::memcpy(RTA_DATA(attribute), data, length);
  }
  header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

std::size_t NetlinkRequest::begin_nested(std::uint16_t type) {
  const std::size_t at = NLMSG_ALIGN(bytes_.size());
  add(type, nullptr, 0);
  return at;
}

void NetlinkRequest::end_nested(std::size_t at) {
  auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + at);
  attribute->rta_len = static_cast<unsigned short>(bytes_.size() - at);
}

void for_each_attribute(const nlmsghdr* message, std::size_t body_size,
                        const std::function<void(const rtattr*)>& visit) {
  if (message->nlmsg_len < NLMSG_LENGTH(body_size)) {
    return;
  }
  int left = static_cast<int>(message->nlmsg_len - NLMSG_SPACE(body_size));
  const auto* attribute = reinterpret_cast<const rtattr*>(
      static_cast<const std::uint8_t*>(NLMSG_DATA(message)) + NLMSG_ALIGN(body_size));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    visit(attribute);
  }
}

void for_each_nested(const rtattr* attribute, const std::function<void(const rtattr*)>& visit) {
  int left = static_cast<int>(RTA_PAYLOAD(attribute));
  for (const auto* nested = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(nested, left);
       nested = RTA_NEXT(nested, left)) {
    visit(nested);
  }
}

int address_family_of(base::IpFamily family) {
  return family == base::IpFamily::V4 ? AF_INET : AF_INET6;
}

std::optional<base::IpAddress> address_attribute(const rtattr* attribute, int family) {
  const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
  if (family == AF_INET && RTA_PAYLOAD(attribute) == 4) {
    base::Ipv4Address address;
    std::memcpy(address.octets.data(), data, 4);
    return base::IpAddress(address);
  }
  if (family == AF_INET6 && RTA_PAYLOAD(attribute) == 16) {
    base::Ipv6Address address;
    std::memcpy(address.octets.data(), data, 16);
    return base::IpAddress(address);
  }
  return std::nullopt;
}

void add_address(NetlinkRequest& request, std::uint16_t type, const base::IpAddress& address) {
  const base::ByteView bytes = address.octets();
  request.add(type, bytes.data(), bytes.size());
}

base::Result<RouteNetlink> RouteNetlink::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return base::error_from_errno(errno).context("opening a routing socket");
  }
  // Errors come back without the request they answer.
  const int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return RouteNetlink(fd);
}

RouteNetlink::RouteNetlink(RouteNetlink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

RouteNetlink& RouteNetlink::operator=(RouteNetlink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
  }
  return *this;
}

RouteNetlink::~RouteNetlink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

base::Result<void> RouteNetlink::send(NetlinkRequest& request) {
  request.header()->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd_, request.bytes().data(), request.bytes().size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) {
      return base::ok();
    }
    if (errno != EINTR) {
      return base::error_from_errno(errno);
    }
  }
}

namespace {

// Reads the answers to request `sequence` and hands each message to `take` until it says
// that the answer is complete.
template <class Take> base::Result<void> read_answer(int fd, std::uint32_t sequence, Take take) {
  // Aligned for the headers read in place; a dump's part never exceeds a page or two.
  alignas(nlmsghdr) static thread_local std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::error_from_errno(errno);
    }
    auto left = static_cast<unsigned int>(got);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) {
        continue;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == 0) {
          return base::ok();
        }
        // The routing socket's word for a route or address that is not there.
        if (-error->error == ESRCH || -error->error == EADDRNOTAVAIL) {
          return base::Error(base::error_from_errno(-error->error).message(),
                             base::ErrorKind::NotFound);
        }
        return base::error_from_errno(-error->error);
      }
      if (message->nlmsg_type == NLMSG_DONE) {
        return base::ok();
      }
      take(message);
    }
  }
}

} // namespace

base::Result<void> RouteNetlink::change(NetlinkRequest request) {
  request.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (auto sent = send(request); !sent) {
    return sent;
  }
  return read_answer(fd_, sequence_, [](const nlmsghdr*) {});
}

base::Result<std::vector<std::vector<std::uint8_t>>>
RouteNetlink::answer_of(NetlinkRequest request) {
  if (auto sent = send(request); !sent) {
    return std::move(sent.error());
  }
  std::vector<std::vector<std::uint8_t>> messages;
  auto read = read_answer(fd_, sequence_, [&messages](const nlmsghdr* message) {
    const auto* start = reinterpret_cast<const std::uint8_t*>(message);
    messages.emplace_back(start, start + message->nlmsg_len);
  });
  if (!read) {
    return std::move(read.error());
  }
  return messages;
}

base::Result<std::vector<std::vector<std::uint8_t>>> RouteNetlink::dump(NetlinkRequest request) {
  request.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  return answer_of(std::move(request));
}

base::Result<std::vector<std::vector<std::uint8_t>>> RouteNetlink::ask(NetlinkRequest request) {
  // The acknowledgement comes after the answer and ends it.
  request.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  return answer_of(std::move(request));
}

} // namespace quorvel::sys::detail
