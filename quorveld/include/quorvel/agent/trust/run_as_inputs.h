#pragma once
// The inputs from which this machine's accounts for commands are computed, kept in the Trust
// behind a lock of their own and announced through a change counter of their own.
//
// The control plane delivers a run-as setting with the passwords sealed to this machine, and
// this machine's tags; when the network's rules are signed, their setting and this machine's
// tags in them take the place of the delivery. A change here wakes only the watchers of these
// inputs, never a session that waits for a permission to go.

#include "quorvel/proto/control_watch.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/watch_value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent {

// The run-as part of the signed rules: the document's setting bytes and this machine's tags.
struct RuleAccounts {
  std::vector<std::uint8_t> setting;
  std::vector<std::string> tags;

  friend bool operator==(const RuleAccounts&, const RuleAccounts&) = default;
};

struct RunAsInputs {
  // The control plane's delivery (or the `run_as` file's at start-up).
  proto::WatchRunAs delivery;
  // This machine's tags as the control plane lists them.
  std::vector<std::string> names;
  // Present while the network's rules are signed.
  std::optional<RuleAccounts> rules;
  // This machine's endpoint id; all zero until start-up sets it.
  crypto::EndpointId own_id;

  friend bool operator==(const RunAsInputs&, const RunAsInputs&) = default;
};

// The inputs behind one reader-writer lock, with their change counter beside it.
class RunAsState {
public:
  RunAsState() = default;
  RunAsState(const RunAsState&) = delete;
  RunAsState& operator=(const RunAsState&) = delete;

  RunAsInputs snapshot() const {
    std::shared_lock lock(mu_);
    return inputs_;
  }

  // Runs `read(const RunAsInputs&)` under the read lock and returns what it returns.
  template <class Read> auto read(Read&& read) const {
    std::shared_lock lock(mu_);
    return std::forward<Read>(read)(std::as_const(inputs_));
  }

  // Runs `change(RunAsInputs&)` under the write lock and returns what it returns; the caller
  // wakes the watchers afterwards, outside the lock, when the inputs changed.
  template <class Change> auto update(Change&& change) {
    std::unique_lock lock(mu_);
    return std::forward<Change>(change)(inputs_);
  }

  // Increments the change counter and wakes every watcher of these inputs.
  void wake() {
    std::lock_guard lock(wake_mu_);
    changes_.set(changes_.current().value + 1);
  }

  // The change counter, 0 at creation; watchers wait on it with `changed_since`.
  const base::WatchValue<std::uint64_t>& changes() const { return changes_; }

private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  RunAsInputs inputs_;

  // Serialises the read and the increment of the counter.
  std::mutex wake_mu_;
  base::WatchValue<std::uint64_t> changes_{0};
};

} // namespace quorvel::agent
