#pragma once
// Test support for the activity log: a device's log as the device writes it, and the rows of
// networks and devices that activity records name, written straight into a store's file.

#include "quorvel/control/store.h"

#include "quorvel/mesh/rules_signing.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A `networks` row, keeping activity for `keep_activity_days` (0: for ever).
void insert_network_row(Store& store, std::string_view network,
                        std::uint32_t keep_activity_days = 0);
// A `devices` row, owned by a new person of `email` when one is given.
void insert_device_row(Store& store, std::string_view network, const proto::EndpointId& id,
                       std::string_view name,
                       const std::optional<std::string>& email = std::nullopt);

} // namespace quorvel::control::testing
