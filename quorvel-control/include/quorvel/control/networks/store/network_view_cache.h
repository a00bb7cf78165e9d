#pragma once
// What every view of one network's private network is made of, read once and shared by the
// watchers of the network while nothing changed: nothing was written to the store since (its
// connection's count of changed rows and the file's data version are the same) and no
// person's device reached its age limit since. The network's devices are kept longer, across
// the store's own writes that changed none of the tables they are read from: a change of rules
// reads only the rules again.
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

// The part of the inputs read from the network's devices and its own row.
struct NetworkViewDevices {
  mesh::Ranges ranges;
  // Each device with a host number, at its private address.
  std::map<proto::EndpointId, proto::Ipv4Address> addresses;
  std::vector<proto::Device> devices;
  // The network's name, and where each device stands in `devices`: the watchers of a round are
  // looked up here rather than read again (`find_view_device`).
  std::string network_name;
  std::map<proto::EndpointId, std::size_t> device_at;
  // Where the active people's devices stand in `devices`, in its order: the only devices that a
  // machine's view can hold, so that each machine's view passes over them alone.
  std::vector<std::size_t> active_clients;
};

// `devices` with the lookups above filled in.
NetworkViewDevices index_view_devices(std::vector<proto::Device> devices);

struct NetworkViewInputs {
  // Shared with the inputs read before while it stays valid; never null once read.
  std::shared_ptr<const NetworkViewDevices> network;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  proto::DnsSettings dns;
};

// When the store was last written: by its own connection, in the tables that the devices' part
// is read from, and by any other connection.
struct StoreWrites {
  std::int64_t own = 0;
  std::int64_t own_device_tables = 0;
  std::int64_t others = 0;
  friend bool operator==(const StoreWrites&, const StoreWrites&) = default;
};

class NetworkViewCache {
public:
  // What is kept of a network's inputs: all of them, or only the devices' part with the moment
  // it stops being valid, or nothing.
  struct Kept {
    std::shared_ptr<const NetworkViewInputs> inputs;
    std::shared_ptr<const NetworkViewDevices> devices;
    std::uint64_t valid_until_ms = 0;
  };
  // What is kept for `network` that is still valid at `writes` and `now_ms`.
  Kept find(const std::string& network, StoreWrites writes, std::uint64_t now_ms) const;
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
