#pragma once
// Test support for the activity log: a device's log as the device writes it.

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include <array>
#include <cstdint>
#include <optional>

namespace quorvel::control::testing {

// Each record chains to the one written before it and is signed in short form with `keys`,
// which must outlive the log.
class DeviceLog {
public:
  explicit DeviceLog(const mesh::SigningKeys& keys, std::uint64_t log = 7)
      : keys_(&keys), log_(log) {}

  // The next record of the log.
  proto::SignedRecord next(std::uint64_t time_ms,
                           proto::AuditEvent event = {proto::AuditEvent::Rejected{}},
                           std::optional<proto::EndpointId> peer = std::nullopt);
  // A new log: its records start again at 1.
  void start_log(std::uint64_t log);
  // Leaves out the next `count` positions, as records the control plane never gets.
  void skip(std::uint64_t count);

  // `record` signed with the log's keys, as it stands.
  proto::SignedRecord sign(const proto::AuditRecord& record) const;
  proto::EndpointId id() const { return keys_->id(); }

private:
  const mesh::SigningKeys* keys_;
  std::uint64_t log_;
  std::uint64_t seq_ = 0;
  std::array<std::uint8_t, 32> prev_{};
};

} // namespace quorvel::control::testing
