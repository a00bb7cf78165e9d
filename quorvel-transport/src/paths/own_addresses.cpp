/*
 * Merges bound sockets, interface listings, reflexive addresses, router mappings and the home
 * relay into one set of addresses. Each setter stores its input and then runs rebuild, which
 * computes the whole set afresh and compares it with current_, so the returned bool tells the
 * caller whether there is something new. The per-socket containers share the index of bound_ and
 * keep the size they get in the constructor.
 */
#include "paths/own_addresses.h"

#include <algorithm>

namespace quorvel::transport::detail {
namespace {

bool is_link_local(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return v4->octets[0] == 169 && v4->octets[1] == 254;
  }
  const base::Ipv6Address* v6 = address.v6();
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return v6->octets[0] == 0xfe && (v6->octets[1] & 0xc0) == 0x80;
}

} // namespace

OwnAddresses::OwnAddresses(std::vector<base::SocketAddress> bound)
    : bound_(std::move(bound)), reflexive_(bound_.size()), mapped_(bound_.size()) {
  (void)rebuild();
}

bool OwnAddresses::needs_interfaces() const {
  return std::ranges::any_of(bound_,
                             [](const base::SocketAddress& at) { return at.ip.is_unspecified(); });
}

bool OwnAddresses::set_interfaces(const std::vector<sys::InterfaceAddress>& interfaces) {
  interfaces_ = interfaces;
  return rebuild();
}

bool OwnAddresses::add_reflexive(std::size_t socket, const base::SocketAddress& seen) {
  // An index without a socket is ignored and counts as no change.
  if (socket >= reflexive_.size()) {
    return false;
  }
  std::deque<base::SocketAddress>& known = reflexive_[socket];
  if (auto found = std::ranges::find(known, seen); found != known.end()) {
    // Seen again: the newest now, so that it is the last to be dropped.
    known.erase(found);
  } else if (known.size() == MAX_REFLEXIVE_PER_SOCKET) {
    // Only a new address costs an old one: with four known, a fifth drops the front, the one seen
    // longest ago.
    known.pop_front();
  }
  known.push_back(seen);
  return rebuild();
}

bool OwnAddresses::set_mapped(std::size_t socket, std::optional<base::SocketAddress> external) {
  if (socket >= mapped_.size()) {
    return false;
  }
  mapped_[socket] = external;
  return rebuild();
}

bool OwnAddresses::set_home_relay(std::optional<RelayUrl> url) {
  home_relay_ = std::move(url);
  return rebuild();
}

std::vector<base::SocketAddress> OwnAddresses::direct() const {
  std::vector<base::SocketAddress> out;
  for (const TransportAddress& address : current_) {
    if (const auto* udp = std::get_if<base::SocketAddress>(&address)) {
      out.push_back(*udp);
    }
  }
  return out;
}

bool OwnAddresses::rebuild() {
  TransportAddresses next;
  if (home_relay_) {
    next.insert(*home_relay_);
  }
  for (std::size_t socket = 0; socket < bound_.size(); ++socket) {
    const base::SocketAddress& at = bound_[socket];
    if (!at.ip.is_unspecified()) {
      next.insert(at);
    } else {
      // A wildcard IPv4 socket on port 4433 takes only IPv4 entries, each paired with port 4433;
      // before the first listing it adds nothing here.
      for (const sys::InterfaceAddress& entry : interfaces_) {
        if (entry.up && !entry.loopback && entry.address.family() == at.ip.family() &&
            !is_link_local(entry.address)) {
          next.insert(base::SocketAddress{entry.address, at.port});
        }
      }
    }
    for (const base::SocketAddress& seen : reflexive_[socket]) {
      next.insert(seen);
    }
    if (const std::optional<base::SocketAddress>& mapped = mapped_[socket]) {
      next.insert(*mapped);
    }
  }
  if (next == current_) {
    return false;
  }
  current_ = std::move(next);
  return true;
}

} // namespace quorvel::transport::detail
