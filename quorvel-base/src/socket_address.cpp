#include "quorvel/base/socket_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::base {
namespace {

constexpr std::size_t MAX_PORT_DIGITS = 5;

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto bad = [&] {
    return Error::of_kind(ErrorKind::InvalidInput, "not a socket address: \"{}\"", text);
  };
  const bool bracketed = text.starts_with('[');
  std::string_view host;
  std::string_view port;
  std::string_view zone;
  if (bracketed) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return bad();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      zone = host.substr(percent + 1);
      host = host.substr(0, percent);
      if (!all_digits(zone)) {
        return bad();
      }
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return bad();
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  SocketAddress address;
  if (!all_digits(port) || port.size() > MAX_PORT_DIGITS ||
      std::from_chars(port.data(), port.data() + port.size(), address.port).ec != std::errc()) {
    return bad();
  }
  if (!zone.empty() &&
      std::from_chars(zone.data(), zone.data() + zone.size(), address.scope_id).ec != std::errc()) {
    return bad();
  }
  Result<IpAddress> ip = IpAddress::parse(host);
  // Brackets exactly around IPv6, so that the port's colon is never read into the address.
  if (!ip || ip->is_v6() != bracketed) {
    return bad();
  }
  address.ip = *ip;
  return address;
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) {
    return fmt::format("{}:{}", ip.to_string(), port);
  }
  if (scope_id != 0) {
    return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  }
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

} // namespace quorvel::base
