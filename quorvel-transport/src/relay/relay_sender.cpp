#include "relay/relay_sender.h"

#include "quorvel/crypto/random.h"

#include <algorithm>
#include <optional>

namespace quorvel::transport::detail {

StandInAddresses::StandInAddresses() {
  crypto::random_bytes(prefix_);
}

base::SocketAddress StandInAddresses::address_of(const EndpointId& peer) {
  if (auto found = by_peer_.find(peer); found != by_peer_.end()) {
    return found->second;
  }
  // fd00::/8, the unique-local block: 40 random bits of prefix, then the peer's number.
  base::Ipv6Address ip;
  ip.octets[0] = 0xfd;
  std::copy(prefix_.begin(), prefix_.begin() + 5, ip.octets.begin() + 1);
  std::uint64_t number = next_++;
  for (int i = 0; i < 8; ++i) {
    ip.octets[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  base::SocketAddress address{base::IpAddress(ip), 1};
  by_peer_.emplace(peer, address);
  by_address_.emplace(address, peer);
  return address;
}

const EndpointId* StandInAddresses::peer_of(const base::SocketAddress& address) const {
  auto found = by_address_.find(address);
  return found == by_address_.end() ? nullptr : &found->second;
}

base::Result<std::size_t> RelaySender::send(std::span<const sys::OutgoingDatagram> batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const sys::OutgoingDatagram& datagram = batch[i];
    const EndpointId* peer = stand_ins_.peer_of(datagram.to);
    if (peer == nullptr) {
      continue; // no way of ours names it; nothing to send it to
    }
    if (!client_) {
      if (!connecting_) {
        if (i > 0) {
          return i;
        }
        return base::Error::of_kind(base::ErrorKind::ConnectionReset, "no session with relay {}",
                                    url_.text());
      }
      // A grouped entry waits as its packets.
      const std::size_t segment = datagram.segment_size > 0
                                      ? datagram.segment_size
                                      : std::max<std::size_t>(datagram.data.size(), 1);
      std::size_t at = 0;
      do {
        if (waiting_.size() >= MAX_PACKETS_WHILE_CONNECTING) {
          break;
        }
        base::ByteView packet =
            datagram.data.subspan(at, std::min(segment, datagram.data.size() - at));
        waiting_.emplace_back(*peer, base::Bytes(packet.begin(), packet.end()));
        at += segment;
      } while (at < datagram.data.size());
      continue;
    }
    outgoing_.push_back({peer, datagram.data, datagram.segment_size});
    outgoing_at_.push_back(i);
  }
  if (outgoing_.empty()) {
    return batch.size();
  }
  // One write to the relay for the whole batch: each costs the kernel's whole TCP path.
  base::Result<std::size_t> sent = client_->send(outgoing_);
  // The datagram of the first entry not taken; those before it with no peer count as sent.
  std::optional<std::size_t> stopped_at;
  if (!sent || *sent < outgoing_.size()) {
    stopped_at = outgoing_at_[sent ? *sent : 0];
  }
  outgoing_.clear();
  outgoing_at_.clear();
  if (!stopped_at) {
    return batch.size();
  }
  if (*stopped_at > 0) {
    return *stopped_at;
  }
  return sent ? base::Result<std::size_t>(0) : base::Result<std::size_t>(sent.error());
}

boost::asio::awaitable<base::Result<void>> RelaySender::wait_writable() {
  std::shared_ptr<RelayClient> client = client_;
  if (!client) {
    co_return base::ok();
  }
  co_return co_await client->wait_writable();
}

void RelaySender::on_connecting() {
  connecting_ = true;
}

void RelaySender::attach(std::shared_ptr<RelayClient> client) {
  client_ = std::move(client);
  connecting_ = false;
  for (auto& [peer, packet] : waiting_) {
    (void)client_->send(peer, packet); // a full queue loses them, as the network would
  }
  waiting_.clear();
}

void RelaySender::detach() {
  client_.reset();
  connecting_ = false;
  waiting_.clear();
}

} // namespace quorvel::transport::detail
