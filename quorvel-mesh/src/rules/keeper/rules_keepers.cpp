/*
 * Keeps a table with one shared keeper for each pair of device and control endpoint. Opening and
 * finding scan the same list under one mutex, and entries are added but not removed here, so a
 * keeper lives at least as long as the table. The key digest lookups copy the list first and then
 * read each keeper's current rules. Forgetting a folder deletes its rules log and then resets the
 * keepers that use that folder. The free functions at the end pass their calls on to a single
 * table for the whole process.
 */
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/sys/same_folder.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel::mesh {

// The search and the insertion happen under one hold of the lock, so two threads that open the
// same pair at once get the same keeper. When the pair is already listed, `files` goes unused:
// only the first open hands its pool to the keeper.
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

// Creates nothing, unlike `open`: null means that this pair has not been opened in this table.
std::shared_ptr<RulesKeeper> RulesKeepers::find(const proto::EndpointId& device,
                                                const proto::EndpointId& control) const {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<RulesKeeper>& keeper : keepers_) {
    if (keeper->device() == device && keeper->control() == control) {
      return keeper;
    }
  }
  return nullptr;
}

std::optional<proto::Bytes32>
RulesKeepers::recorded_pq_key_digest(const proto::EndpointId& own,
                                     const proto::EndpointId& peer) const {
  return find_pq_key_digest(&own, peer);
}

std::optional<proto::Bytes32>
RulesKeepers::recorded_pq_key_digest(const proto::EndpointId& peer) const {
  return find_pq_key_digest(nullptr, peer);
}

// A null `own` searches the keepers of every device. The first hit in opening order wins, so if
// two keepers record different digests for one peer, the one opened earlier answers.
std::optional<proto::Bytes32>
RulesKeepers::find_pq_key_digest(const proto::EndpointId* own,
                                 const proto::EndpointId& peer) const {
  std::vector<std::shared_ptr<RulesKeeper>> keepers;
  {
    // A copy, so that no keeper's lock is taken under the table's.
    const std::lock_guard lock(mutex_);
    keepers = keepers_;
  }
  for (const std::shared_ptr<RulesKeeper>& keeper : keepers) {
    if (own != nullptr && keeper->device() != *own) {
      continue;
    }
    // Holding this pointer keeps one set of rules alive for the whole turn, so `keys` and `found`
    // stay valid even if the keeper takes newer rules meanwhile.
    const std::shared_ptr<const Known> known = keeper->known();
    // A keeper without rules or without a `pq` part is passed over and does not end the search,
    // since a later one may still list the peer.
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

void RulesKeepers::forget_saved_rules(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove(folder / RULES_LOG_FILE_NAME, ignored);
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<RulesKeeper>& keeper : keepers_) {
    const std::optional<std::filesystem::path> used = keeper->folder();
    if (used && sys::is_same_folder(*used, folder)) {
      // The whole state returns to its defaults, so the ticket anchor, the lists and any load
      // problem go together with the rules. The signal comes afterwards, so that whoever it wakes
      // reads the emptied state.
      keeper->change_state([](KeeperState& state) { state = KeeperState{}; });
      keeper->signal_change();
    }
  }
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

std::shared_ptr<RulesKeeper> find_rules_keeper(const proto::EndpointId& device,
                                               const proto::EndpointId& control) {
  return process_rules_keepers().find(device, control);
}

// The endpoints and the folder are taken by value because the coroutine may run after the caller's
// arguments are gone; `files` is a reference and has to outlive it. The keeper is in the table
// before its folder is in use, so a lookup during the wait can already return it.
boost::asio::awaitable<std::shared_ptr<RulesKeeper>>
open_rules_keeper(proto::EndpointId device, proto::EndpointId control,
                  boost::asio::thread_pool& files, std::filesystem::path folder) {
  std::shared_ptr<RulesKeeper> keeper = open_rules_keeper(device, control, files);
  auto using_folder = keeper->use_folder(std::move(folder));
  co_await std::move(using_folder);
  co_return keeper;
}

void forget_saved_rules(const std::filesystem::path& folder) {
  process_rules_keepers().forget_saved_rules(folder);
}

std::optional<proto::Bytes32> recorded_pq_key_digest(const proto::EndpointId& own,
                                                     const proto::EndpointId& peer) {
  return process_rules_keepers().recorded_pq_key_digest(own, peer);
}

// Asks without an own device, so a digest recorded by any keeper of the process counts.
std::optional<proto::Bytes32> find_device_pq_fingerprint(const proto::EndpointId& peer) {
  return process_rules_keepers().recorded_pq_key_digest(peer);
}

} // namespace quorvel::mesh
