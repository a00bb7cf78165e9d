/*
 * Checks the size and signature of a batch's records in parts, shared between helper threads and
 * the thread that asks for results. A shared counter hands out the parts in order, and a flag per
 * part publishes its results. The constructor posts the helpers, `at` joins in or waits, and the
 * destructor stops the handing out and waits for the helpers.
 */
#include "activity/activity_checks.h"

#include "quorvel/control/activity/activity.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/proto/audit_record_hash.h"
#include "quorvel/proto/codec.h"

#include <algorithm>
#include <new>

namespace quorvel::control::detail {

// The key is read once per batch, as checking that it is a valid curve point is not free.
ActivityChecks::ActivityChecks(const proto::Device& sender,
                               std::span<const proto::SignedRecord> records,
                               CheckingThreads* threads)
    : records_(records), key_(crypto::Ed25519PublicKey::from_bytes(sender.id.bytes())),
      checked_(records.size()),
      parts_((records.size() + RECORDS_PER_CHECKED_PART - 1) / RECORDS_PER_CHECKED_PART),
      done_(std::make_unique<std::atomic<bool>[]>(parts_)) {
  if (threads == nullptr) {
    return;
  }
  // More helpers than parts would find nothing to take.
  const std::size_t helpers = std::min(threads->size(), parts_);
  for (std::size_t i = 0; i < helpers; ++i) {
    {
      std::lock_guard lock(helpers_mutex_);
      // Counted before the post, since a helper may end before `post` returns and would otherwise
      // lower a count that does not include it yet.
      ++helpers_left_;
    }
    try {
      threads->post([this] {
        help();
        // Under the lock, so the batch cannot end between the count and the notice.
        std::lock_guard lock(helpers_mutex_);
        if (--helpers_left_ == 0) {
          helpers_ended_.notify_all();
        }
      });
    } catch (const std::bad_alloc&) {
      // The parts are left to the helpers handed over and to the caller's thread.
      std::lock_guard lock(helpers_mutex_);
      --helpers_left_;
      break;
    }
  }
}

ActivityChecks::~ActivityChecks() {
  // Set before waiting, so helpers end after their current part, and those still queued end
  // without taking one. They all use this object, so it must not go before the count is 0.
  stopping_.store(true);
  std::unique_lock lock(helpers_mutex_);
  helpers_ended_.wait(lock, [this] { return helpers_left_ == 0; });
}

RecordCheck ActivityChecks::at(std::size_t index) {
  const std::size_t part = index / RECORDS_PER_CHECKED_PART;
  // The caller checks whichever part is next, not necessarily its own. Record 20 lies in part 1;
  // if part 0 is still free, that one is done first. The acquiring load makes the results written
  // before the flag visible.
  while (!done_[part].load(std::memory_order_acquire)) {
    if (const std::optional<std::size_t> taken = take_part()) {
      check_part(*taken);
    } else {
      // With no part left to take, another thread holds this one and will set its flag. The wait
      // returns at once if that has already happened.
      done_[part].wait(false, std::memory_order_acquire);
    }
  }
  return checked_[index].check;
}

std::optional<std::size_t> ActivityChecks::take_part() {
  if (stopping_.load()) {
    return std::nullopt;
  }
  // The atomic step gives each part to one thread only. The counter runs on past the last part,
  // hence the comparison.
  const std::size_t part = next_part_.fetch_add(1);
  if (part >= parts_) {
    return std::nullopt;
  }
  return part;
}

void ActivityChecks::check_part(std::size_t part) {
  // The last part may be short: 40 records make parts 0-15, 16-31 and 32-39.
  const std::size_t end = std::min(records_.size(), (part + 1) * RECORDS_PER_CHECKED_PART);
  for (std::size_t i = part * RECORDS_PER_CHECKED_PART; i < end; ++i) {
    check_record(i);
  }
  done_[part].store(true, std::memory_order_release);
  done_[part].notify_all();
}

void ActivityChecks::check_record(std::size_t index) {
  const proto::SignedRecord& signed_record = records_[index];
  Checked& out = checked_[index];
  const base::Result<base::Bytes> whole = proto::encode(signed_record);
  base::Result<base::Bytes> encoded = proto::encode(signed_record.record);
  // The limit applies to the record with its signature, while the kept encoding and the hash cover
  // the record alone. A record that cannot be encoded counts as oversized too.
  if (!whole || whole->size() > MAX_ACTIVITY_RECORD_BYTES || !encoded) {
    out.check = RecordCheck::Oversized;
    return;
  }
  out.hash = proto::hash_encoded_audit_record(*encoded);
  // If the sender's id is no valid key, every record that passes the size check ends here.
  if (!key_ || !mesh::verify_activity_signature(*key_, out.hash, signed_record.sig)) {
    out.check = RecordCheck::BadSignature;
    return;
  }
  out.encoded = std::move(*encoded);
}

void ActivityChecks::help() {
  while (const std::optional<std::size_t> part = take_part()) {
    check_part(*part);
  }
}

} // namespace quorvel::control::detail
