#pragma once
// What every view of one network's private network is made of, read once and shared by the
// watchers of the network while nothing changed: nothing was written to the store since (its
// connection's count of changed rows and the file's data version are the same) and no
// person's device reached its age limit since.
//
// Only jobs on the store's strand touch the cache.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/network_messages.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::control {

struct NetworkViewInputs {
  mesh::Ranges ranges;
  // Each device with a host number, at its private address.
  std::map<proto::EndpointId, proto::Ipv4Address> addresses;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  std::vector<proto::Device> devices;
  proto::DnsSettings dns;
  // The network's name, and where each device stands in `devices`: the watchers of a round are
  // looked up here rather than read again (`find_view_device`).
  std::string network_name;
  std::map<proto::EndpointId, std::size_t> device_at;
};

// When the store was last written: by its own connection, and by any other.
struct StoreWrites {
  std::int64_t own = 0;
  std::int64_t others = 0;
  friend bool operator==(const StoreWrites&, const StoreWrites&) = default;
};

class NetworkViewCache {
public:
  // The inputs kept for `network` when the store's writes are still `writes` and `now_ms` is
  // before the moment they stop being valid; null otherwise.
  std::shared_ptr<const NetworkViewInputs> find(const std::string& network, StoreWrites writes,
                                                std::uint64_t now_ms) const;
  // Keeps `inputs` of `network`, read at `writes`, until `valid_until_ms`.
  void keep(const std::string& network, StoreWrites writes, std::uint64_t valid_until_ms,
            std::shared_ptr<const NetworkViewInputs> inputs);

private:
  struct Entry {
    StoreWrites writes;
    std::uint64_t valid_until_ms = 0;
    std::shared_ptr<const NetworkViewInputs> inputs;
  };
  std::map<std::string, Entry> entries_;
};

} // namespace quorvel::control
