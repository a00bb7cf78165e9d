#pragma once
// The checks of a batch of a device's activity records that do not depend on the chain: the
// record's size and its signature. Verifying the signatures is most of an intake's work and no
// record's check depends on another's, so the store's checking threads check the batch a part
// at a time, in order, while the intake goes through the records in order, each as soon as its
// part is done. Each sound record's encoding and hash are kept for the intake, which stores
// the one and chains the next record to the other.

#include "activity/checking_threads.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::control::detail {

// Each part of a batch holds this many records.
inline constexpr std::size_t RECORDS_PER_CHECKED_PART = 16;

enum class RecordCheck : std::uint8_t { Sound, Oversized, BadSignature };

class ActivityChecks {
public:
  // Starts checking `records` (which must outlive this) as sent by `sender`, with the help of
  // `threads` where there are any; without, every part is checked on the caller's thread.
  ActivityChecks(const proto::Device& sender, std::span<const proto::SignedRecord> records,
                 CheckingThreads* threads);
  ActivityChecks(const ActivityChecks&) = delete;
  ActivityChecks& operator=(const ActivityChecks&) = delete;
  // Parts not started yet are left unchecked; waits for the helpers to end the parts they
  // are on.
  ~ActivityChecks();

  // The check of record `index`, waiting for its part (or checking parts on this thread while
  // none of the helpers is free to).
  RecordCheck at(std::size_t index);
  // A record found Sound by `at`: its encoding and its `proto::hash_audit_record`.
  base::ByteView encoded(std::size_t index) const { return checked_[index].encoded; }
  const std::array<std::uint8_t, 32>& hash(std::size_t index) const { return checked_[index].hash; }

private:
  struct Checked {
    RecordCheck check = RecordCheck::Sound;
    base::Bytes encoded;
    std::array<std::uint8_t, 32> hash{};
  };
  // The next part nobody has taken, or none when all are taken or checking stops.
  std::optional<std::size_t> take_part();
  void check_part(std::size_t part);
  void check_record(std::size_t index);
  void help();

  std::span<const proto::SignedRecord> records_;
  base::Result<crypto::Ed25519PublicKey> key_;
  std::vector<Checked> checked_;
  std::size_t parts_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_part_{0};
  std::atomic<bool> stopping_{false};
  // The helpers handed to the threads that have not ended yet.
  std::mutex helpers_mutex_;
  std::condition_variable helpers_ended_;
  std::size_t helpers_left_ = 0;
};

} // namespace quorvel::control::detail
