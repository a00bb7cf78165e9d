#include "quorvel/mesh/rules_keepers.h"

#include <algorithm>

namespace quorvel::mesh {

std::shared_ptr<RulesKeeper> RulesKeepers::open(const proto::EndpointId& device,
                                                const proto::EndpointId& control,
                                                boost::asio::thread_pool& files) {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<RulesKeeper>& keeper : keepers_) {
    if (keeper->device() == device && keeper->control() == control) {
      return keeper;
    }
  }
  return keepers_.emplace_back(std::make_shared<RulesKeeper>(device, control, files));
}

std::optional<proto::Bytes32>
RulesKeepers::recorded_pq_key_digest(const proto::EndpointId& own,
                                     const proto::EndpointId& peer) const {
  std::vector<std::shared_ptr<RulesKeeper>> keepers;
  {
    // A copy, so that no keeper's lock is taken under the table's.
    const std::lock_guard lock(mutex_);
    keepers = keepers_;
  }
  for (const std::shared_ptr<RulesKeeper>& keeper : keepers) {
    if (keeper->device() != own) {
      continue;
    }
    const std::shared_ptr<const Known> known = keeper->known();
    if (!known || !known->document.pq) {
      continue;
    }
    const std::vector<proto::KeyDigest>& keys = known->document.pq->keys;
    const auto found = std::find_if(
        keys.begin(), keys.end(), [&](const proto::KeyDigest& key) { return key.device == peer; });
    if (found == keys.end()) {
      continue;
    }
    return found->digest;
  }
  return std::nullopt;
}

RulesKeepers& process_rules_keepers() {
  // Never destroyed: a keeper's file work runs on a pool of its opener, which may be gone by
  // the time statics are destroyed, and a keeper going away then would touch it.
  static auto* keepers = new RulesKeepers();
  return *keepers;
}

std::shared_ptr<RulesKeeper> open_rules_keeper(const proto::EndpointId& device,
                                               const proto::EndpointId& control,
                                               boost::asio::thread_pool& files) {
  return process_rules_keepers().open(device, control, files);
}

std::optional<proto::Bytes32> recorded_pq_key_digest(const proto::EndpointId& own,
                                                     const proto::EndpointId& peer) {
  return process_rules_keepers().recorded_pq_key_digest(own, peer);
}

} // namespace quorvel::mesh
