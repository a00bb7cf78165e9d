#pragma once
// The keepers of signed rules in this process: one per device and network, shared by all who
// use that network's rules.
//
// Each network is named by its control plane's id. The first open of a (device, control plane)
// pair makes its keeper; later opens give the same one. Keepers stay for the life of the
// process. Connections ask the table which post-quantum key the rules record for a peer, so the
// table is the one place that sees every network a device takes part in.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/signed_rules.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel::mesh {

class RulesKeepers {
public:
  RulesKeepers() = default;
  RulesKeepers(const RulesKeepers&) = delete;
  RulesKeepers& operator=(const RulesKeepers&) = delete;

  // The keeper of `device`'s rules of the network of the control plane `control`, made empty
  // on first use with its file work on `files`, which must outlive the table.
  std::shared_ptr<RulesKeeper> open(const proto::EndpointId& device,
                                    const proto::EndpointId& control,
                                    boost::asio::thread_pool& files);
  // The keeper of that pair when one was opened; null otherwise. Never makes one, so that a
  // reader without the file pool (the window's frame) sees only what the session opened.
  std::shared_ptr<RulesKeeper> find(const proto::EndpointId& device,
                                    const proto::EndpointId& control) const;

  // The key digest that the current rules of `own`'s keepers record for `peer`, from the first
  // keeper (in the order they were opened) whose rules record one; nothing when no keeper of
  // `own` has rules or none records the peer. Takes each keeper's lock only while it reads,
  // and never waits.
  std::optional<proto::Bytes32> recorded_pq_key_digest(const proto::EndpointId& own,
                                                       const proto::EndpointId& peer) const;
  // The same over the keepers of every device in the process, for a program that speaks for
  // whichever of its networks the peer belongs to.
  std::optional<proto::Bytes32> recorded_pq_key_digest(const proto::EndpointId& peer) const;

  // For a device that leaves its network: removes the log in `folder` and empties every
  // keeper whose folder it is, each with a change. They keep the folder, the in-step flag and
  // their offers. Removing the file blocks, so call it off the event loop.
  void forget_saved_rules(const std::filesystem::path& folder);

private:
  std::optional<proto::Bytes32> find_pq_key_digest(const proto::EndpointId* own,
                                                   const proto::EndpointId& peer) const;

  mutable std::mutex mutex_;
  // Guarded by mutex_. In the order they were opened; never shrinks.
  std::vector<std::shared_ptr<RulesKeeper>> keepers_;
};

// The process's table; made on first use and kept until the process ends.
RulesKeepers& process_rules_keepers();

// `process_rules_keepers().open(...)`: `files` must live as long as the process.
std::shared_ptr<RulesKeeper> open_rules_keeper(const proto::EndpointId& device,
                                               const proto::EndpointId& control,
                                               boost::asio::thread_pool& files);

// `process_rules_keepers().find(...)`.
std::shared_ptr<RulesKeeper> find_rules_keeper(const proto::EndpointId& device,
                                               const proto::EndpointId& control);

// The same keeper, given `folder` as its state folder (`RulesKeeper::use_folder`) before it is
// handed out.
boost::asio::awaitable<std::shared_ptr<RulesKeeper>>
open_rules_keeper(proto::EndpointId device, proto::EndpointId control,
                  boost::asio::thread_pool& files, std::filesystem::path folder);

// `process_rules_keepers().forget_saved_rules(...)`.
void forget_saved_rules(const std::filesystem::path& folder);

// `process_rules_keepers().recorded_pq_key_digest(...)`.
std::optional<proto::Bytes32> recorded_pq_key_digest(const proto::EndpointId& own,
                                                     const proto::EndpointId& peer);

// The key digest that the current rules of any network loaded in the process record for
// `peer`: `process_rules_keepers().recorded_pq_key_digest(peer)`.
std::optional<proto::Bytes32> find_device_pq_fingerprint(const proto::EndpointId& peer);

} // namespace quorvel::mesh
