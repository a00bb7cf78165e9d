#pragma once
// The inputs from which this machine's accounts for commands are computed, kept in the Trust
// as a snapshot of their own and announced through a change counter of their own.
//
// The control plane delivers a run-as setting with the passwords sealed to this machine, and
// this machine's tags; when the network's rules are signed, their setting and this machine's
// tags in them take the place of the delivery. A change here wakes only the watchers of these
// inputs, never a session that waits for a permission to go.

#include "quorvel/proto/control_watch.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/watch_value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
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

// The inputs as immutable snapshots behind one mutex, which a reader holds only to copy the
// pointer and an update while it edits a copy and publishes it, with their change counter
// beside them.
class RunAsState {
public:
  RunAsState() = default;
  RunAsState(const RunAsState&) = delete;
  RunAsState& operator=(const RunAsState&) = delete;

  // The inputs as they are now; never null, never changed once handed out.
  std::shared_ptr<const RunAsInputs> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }

  RunAsInputs snapshot() const { return *inputs(); }

  // Runs `read(const RunAsInputs&)` on one snapshot and returns what it returns.
  template <class Read> auto read(Read&& read) const {
    const std::shared_ptr<const RunAsInputs> now = inputs();
    return std::forward<Read>(read)(*now);
  }

  // Runs `change(RunAsInputs&)` on a copy of the inputs under the lock, publishes the copy
  // whole and returns what `change` returned. The caller wakes the watchers afterwards when the
  // inputs changed.
  template <class Change> auto update(Change&& change) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<RunAsInputs>(*inputs_);
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, RunAsInputs&>>) {
      change(*next);
      inputs_ = std::move(next);
    } else {
      auto result = change(*next);
      inputs_ = std::move(next);
      return result;
    }
  }

  // Increments the change counter and wakes every watcher of these inputs.
  void wake() {
    std::lock_guard lock(wake_mu_);
    changes_.set(changes_.current().value + 1);
  }

  // The change counter, 0 at creation; watchers wait on it with `changed_since`.
  const base::WatchValue<std::uint64_t>& changes() const { return changes_; }

private:
  mutable std::mutex mu_;
  // Guarded by mu_. Never null; replaced whole.
  std::shared_ptr<const RunAsInputs> inputs_ = std::make_shared<const RunAsInputs>();

  // Serialises the read and the increment of the counter; never held with mu_.
  std::mutex wake_mu_;
  base::WatchValue<std::uint64_t> changes_{0};
};

} // namespace quorvel::agent
