/*
 * Gathers small helpers the engine shares: a locked inbox, addresses derived from the network
 * ranges, device lookup and endpoint key checks. A producer queues an input and then rings the
 * bell, and the consumer empties the whole queue in one call. Key checks come in two forms, one
 * that parses the bytes and one that remembers the verdict in the engine.
 */
#include "quorvel/network/engine/engine.h"

#include "quorvel/crypto/ed25519.h"

namespace quorvel::network {

const base::log::Logger& engine_log() {
  static const base::log::Logger logger{std::string(ENGINE_LOG_TARGET)};
  return logger;
}

void EngineInbox::push(EngineInput input) {
  std::uint64_t rung = 0;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(input));
    rung = ++rung_;
  }
  // Rings after the lock is released, so a reader woken by it can take the queue at once.
  bell_.set(rung);
}

std::deque<EngineInput> EngineInbox::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(queue_, {});
}

base::Ipv4Address resolver_ipv4_address(const proto::NetworkRanges& ranges) {
  base::Ipv4Address address = ranges.v4;
  address.octets[2] |= 0x0f;
  address.octets[3] = 254;
  return address;
}

base::Ipv6Address resolver_ipv6_address(const proto::NetworkRanges& ranges) {
  base::Ipv6Address address = ranges.v6;
  address.octets[15] = 0x35;
  return address;
}

ip::DeviceAddresses device_addresses(const proto::PeerMap& map, const proto::Peer& device) {
  return ip::DeviceAddresses{device.v4, proto::private_ipv6_address(map.ranges, device.id)};
}

const proto::Peer* find_map_device(const proto::PeerMap& map, const crypto::EndpointId& id) {
  if (map.me.id == id) {
    return &map.me;
  }
  for (const proto::Peer& peer : map.peers) {
    if (peer.id == id) {
      return &peer;
    }
  }
  return nullptr;
}

bool is_valid_endpoint_key(const crypto::EndpointId& id) {
  return crypto::Ed25519PublicKey::from_bytes(id.view()).has_value();
}

bool is_valid_endpoint_key(Engine& engine, const crypto::EndpointId& id) {
  // Ids come from the map and the rules only; the memory is dropped when it grows past them.
  constexpr std::size_t MAX_KEY_CHECKS = 65536;
  if (auto known = engine.key_checks.find(id); known != engine.key_checks.end()) {
    return known->second;
  }
  // The verdict depends on the id alone, so emptying the memory costs repeated parsing but changes
  // no answer.
  if (engine.key_checks.size() >= MAX_KEY_CHECKS) {
    engine.key_checks.clear();
  }
  const bool valid = is_valid_endpoint_key(id);
  engine.key_checks.emplace(id, valid);
  return valid;
}

} // namespace quorvel::network
