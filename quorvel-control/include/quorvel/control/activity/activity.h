#pragma once
// The activity log of a network: the signed, hash-chained activity records that its devices
// hand in, and the control plane's own records of what it did, all in table `audit`.
//
// A record's source is the device that wrote it, as its id in 64 lower-case hexadecimal
// digits, or "control" for the control plane. Each source's records chain by `prev` within a
// log. The control plane continues its own chain per network from `audit_heads`; a device's
// chain continues from its newest stored record, or after pruning from its cut in
// `audit_cuts`: the newest of its records that were removed, kept so that whoever checks the
// chain can go on from there.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/audit_text.h"
#include "quorvel/proto/device.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::control {

// The source of the control plane's own records.
inline constexpr std::string_view CONTROL_SOURCE = proto::CONTROL_CHAIN_SOURCE;

// A record whose encoding with its signature is longer is refused at intake.
inline constexpr std::size_t MAX_ACTIVITY_RECORD_BYTES = 262144;
// A page holds this many entries when the query names no limit, and never more than the most.
inline constexpr std::uint32_t DEFAULT_ACTIVITY_PAGE = 100;
inline constexpr std::uint32_t MAX_ACTIVITY_PAGE = 1000;
// Beyond its first entry a page holds at most this many record bytes, counting each row's
// overhead too.
inline constexpr std::size_t ACTIVITY_PAGE_BUDGET_BYTES = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t ACTIVITY_ROW_OVERHEAD_BYTES = 512;

// Which of a network's records a page holds.
struct ActivityQuery {
  // Only records with `time_ms` at or after this; none means 0.
  std::optional<std::uint64_t> from_ms;
  // Only rows with a greater id; none means 0.
  std::optional<std::uint64_t> after_id;
  // Only records of the source of this name; "control" selects the control plane's own.
  std::optional<std::string> source_name;
  // Only records whose acting device has this name.
  std::optional<std::string> peer_name;
  // Only records whose acting device belongs to this e-mail address (in any letter case).
  std::optional<std::string> peer_user;
  // 0 means DEFAULT_ACTIVITY_PAGE; more than MAX_ACTIVITY_PAGE means that.
  std::uint32_t limit = 0;
  // True: oldest first by id, with a continuation point. False: newest first by time, equal
  // times by the greater id, never continued.
  bool ascending = false;
};

// The page that the control protocol's activity query asks for.
ActivityQuery activity_query_of(const proto::AuditQuery& query);

// What the intake of one batch of a device's records did.
struct ActivityIntake {
  std::uint64_t stored = 0;
  // The same record is stored already, or its place in the log can no longer be checked.
  std::uint64_t already_held = 0;
  // Positions at which a different record is stored.
  std::vector<std::uint64_t> conflicting_seqs;
  // Refused: the signature is not the sending device's.
  std::uint64_t bad_signature = 0;
  // Refused: cannot be encoded, or longer than MAX_ACTIVITY_RECORD_BYTES.
  std::uint64_t oversized = 0;

  friend bool operator==(const ActivityIntake&, const ActivityIntake&) = default;
};

// Where a device's log continues: the log and the next sequence number in it.
struct ActivityLogPosition {
  std::uint64_t log = 0;
  std::uint64_t seq = 1;

  friend bool operator==(const ActivityLogPosition&, const ActivityLogPosition&) = default;
};

// One page of the network's activity. Stored rows that cannot be read back are left out of the
// page but count towards its size. Fails with `Db`.
base::Result<proto::AuditPage> query_activity(Store& store, std::string_view network,
                                              const ActivityQuery& query);

// After the device's newest stored record, or its cut; (0, 1) when there is neither. Fails with
// `Db`.
base::Result<ActivityLogPosition> next_activity_seq(Store& store, std::string_view network,
                                                    const proto::EndpointId& device);

// Takes in a batch of `sender`'s records, in their order, in one transaction: refused,
// resent and conflicting records are counted, every other record is stored with whether it
// continues the chain of the one before it, stamped `now_ms`. Acting devices are named from
// the network's devices, by name and person, or by the first 12 hex digits of an id the
// network does not have. Fails with `Db`, or `Invalid` when a record cannot be encoded for
// storing; then nothing of the batch is stored.
base::Result<ActivityIntake> store_device_activity(Store& store, std::string_view network,
                                                   const proto::Device& sender,
                                                   std::span<const proto::SignedRecord> records,
                                                   std::uint64_t now_ms);

// Removes the network's records stored more than its `keep_activity_days` before `now_ms`,
// leaving each source's cut, and notes the removal as a control-plane record signed by
// `signer` (unsigned without one), all in one transaction. Returns the number removed; 0 and
// no change when the network keeps activity for ever. Fails with `Db` (a missing network is
// "no rows"), or the failures of `append_control_activity_tx`, and then removes nothing.
base::Result<std::uint64_t> prune_old_activity(Store& store, std::string_view network,
                                               std::uint64_t now_ms,
                                               const mesh::SigningKeys* signer);

// Appends the control plane's own record `text` to the network's chain in a transaction of its
// own, naming `acting` (by id, name and person) when a device asked for the change. Signed by
// `signer`, unsigned without one: in full on the first record of a log and when the last full
// signature of the log is a minute old or older, else in short. Fails with `Db`, or `Invalid` when
// randomness for a new log, the signature or the encoding fails.
base::Result<void> append_control_activity_tx(Store& store, std::string_view network,
                                              const proto::Device* acting, std::string_view text,
                                              std::uint64_t now_ms,
                                              const mesh::SigningKeys* signer);

// A record of the control plane's own that a change notes about itself: `text` in `network`'s
// activity, naming `acting` when a device asked for the change.
struct ControlActivity {
  std::string network;
  std::optional<proto::Device> acting;
  std::string text;
};
using ControlActivities = std::vector<ControlActivity>;

// Runs `change`, which adds the records of what it did to `noted`, and then appends those
// records in their order (as `append_control_activity_tx` does, at `now_ms`, signed by
// `signer`), all in one transaction: the change and its records are stored together or not at
// all. The store operations that `change` calls run as steps of that transaction. After a
// failure `noted` is emptied and the cached verified rules are dropped, since the change may
// have cached rules that the rollback took back. Fails as `change` does, or as
// `append_control_activity_tx`.
base::Result<void> run_recorded_change(Store& store, std::uint64_t now_ms,
                                       const mesh::SigningKeys* signer, ControlActivities& noted,
                                       const std::function<base::Result<void>()>& change);

// The same for a `change` that returns a `base::Result` of a value, which it gives when the
// change and its records were stored.
template <class Change>
  requires std::invocable<Change&>
auto recorded_change(Store& store, std::uint64_t now_ms, const mesh::SigningKeys* signer,
                     ControlActivities& noted, Change&& change) -> std::invoke_result_t<Change&> {
  using R = std::invoke_result_t<Change&>;
  std::optional<R> changed;
  base::Result<void> stored =
      run_recorded_change(store, now_ms, signer, noted, [&]() -> base::Result<void> {
        changed.emplace(change());
        if (!*changed) {
          return changed->error();
        }
        return {};
      });
  if (!stored) {
    return R(std::move(stored.error()));
  }
  return std::move(*changed);
}

} // namespace quorvel::control
