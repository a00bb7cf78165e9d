/*
 * Checks a batch of signed records in parallel, in parts that threads claim from one shared
 * counter. The helpers and the thread calling `at` use the same claim and check steps, and a flag
 * per part publishes its results. As each part has a single claimant, results are written without
 * a lock.
 */
#include "store/activity_checks.h"

#include "quorvel/control/activity.h"

#include "quorvel/mesh/audit_signature.h"

#include "quorvel/proto/codec.h"

#include <algorithm>
#include <system_error>

namespace quorvel::control::detail {

// The key is read once per batch, as checking that it is a valid curve point is not free.
ActivityChecks::ActivityChecks(const proto::Device& sender,
                               std::span<const proto::SignedRecord> records)
    : records_(records), key_(crypto::Ed25519PublicKey::from_bytes(sender.id.bytes())),
      checks_(records.size(), RecordCheck::Sound),
      parts_((records.size() + RECORDS_PER_CHECKED_PART - 1) / RECORDS_PER_CHECKED_PART),
      done_(std::make_unique<std::atomic<bool>[]>(parts_)) {
  // The part count rounds up: 33 records make 3 parts, the last with one record. An empty batch
  // has 0 parts and starts no helper. `hardware_concurrency` may return 0, hence the floor of 1.
  const std::size_t helpers =
      std::min({static_cast<std::size_t>(std::max(1U, std::thread::hardware_concurrency())),
                MAX_CHECKING_THREADS, parts_});
  helpers_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ActivityChecks::~ActivityChecks() {
  // Set before `clear` joins the threads, or they would first work through all remaining parts.
  stopping_.store(true);
  helpers_.clear();
}

RecordCheck ActivityChecks::at(std::size_t index) {
  const std::size_t part = index / RECORDS_PER_CHECKED_PART;
  // `index` must be below the number of records. The part taken here may not be the awaited one;
  // once none is left to take, another thread already has the awaited part and will wake this one.
  while (!done_[part].load(std::memory_order_acquire)) {
    if (const std::optional<std::size_t> taken = take_part()) {
      check_part(*taken);
    } else {
      done_[part].wait(false, std::memory_order_acquire);
    }
  }
  return checks_[index];
}

std::optional<std::size_t> ActivityChecks::take_part() {
  if (stopping_.load()) {
    return std::nullopt;
  }
  const std::size_t part = next_part_.fetch_add(1);
  if (part >= parts_) {
    return std::nullopt;
  }
  return part;
}

void ActivityChecks::check_part(std::size_t part) {
  const std::size_t end = std::min(records_.size(), (part + 1) * RECORDS_PER_CHECKED_PART);
  for (std::size_t i = part * RECORDS_PER_CHECKED_PART; i < end; ++i) {
    const proto::SignedRecord& signed_record = records_[i];
    base::Result<base::Bytes> encoded = proto::encode(signed_record);
    // A record that cannot be encoded counts as `Oversized` too.
    if (!encoded || encoded->size() > MAX_ACTIVITY_RECORD_BYTES) {
      checks_[i] = RecordCheck::Oversized;
    } else if (!key_ || !mesh::verify_activity_signature(*key_, signed_record)) {
      checks_[i] = RecordCheck::BadSignature;
    }
  }
  // The release pairs with the acquire in `at`, so a reader that sees the flag also sees the
  // results written above.
  done_[part].store(true, std::memory_order_release);
  done_[part].notify_all();
}

void ActivityChecks::help() {
  while (const std::optional<std::size_t> part = take_part()) {
    check_part(*part);
  }
}

} // namespace quorvel::control::detail
