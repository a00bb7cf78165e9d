#pragma once
// The checks of a batch of a device's activity records that do not depend on the chain: the
// record's size and its signature. Verifying the signatures is most of an intake's work and no
// record's check depends on another's, so helper threads check the batch a part at a time, in
// order, while the intake goes through the records in order, each as soon as its part is done.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quorvel::control::detail {

// At most this many helper threads check one batch, each part holding this many records.
inline constexpr std::size_t MAX_CHECKING_THREADS = 16;
inline constexpr std::size_t RECORDS_PER_CHECKED_PART = 16;

enum class RecordCheck : std::uint8_t { Sound, Oversized, BadSignature };

class ActivityChecks {
public:
  // Starts checking `records` (which must outlive this) as sent by `sender`. A helper that
  // cannot be started leaves its parts to the others and to the caller's thread.
  ActivityChecks(const proto::Device& sender, std::span<const proto::SignedRecord> records);
  ActivityChecks(const ActivityChecks&) = delete;
  ActivityChecks& operator=(const ActivityChecks&) = delete;
  // Parts not started yet are left unchecked; the helpers end with the parts they are on.
  ~ActivityChecks();

  // The check of record `index`, waiting for its part (or checking parts on this thread while
  // none of the helpers is free to).
  RecordCheck at(std::size_t index);

private:
  // The next part nobody has taken, or none when all are taken or checking stops.
  std::optional<std::size_t> take_part();
  void check_part(std::size_t part);
  void help();

  std::span<const proto::SignedRecord> records_;
  base::Result<crypto::Ed25519PublicKey> key_;
  std::vector<RecordCheck> checks_;
  std::size_t parts_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_part_{0};
  std::atomic<bool> stopping_{false};
  // Last, so they stop (in the destructor) before anything they use goes.
  std::vector<std::jthread> helpers_;
};

} // namespace quorvel::control::detail
