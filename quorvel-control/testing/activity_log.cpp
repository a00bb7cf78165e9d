/*
 * Keeps the log number, the last position and the last record's hash between calls, so the order
 * of calls fixes what each record holds.
 */
#include "quorvel/control/testing/activity_log.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include <gtest/gtest.h>

namespace quorvel::control::testing {

proto::SignedRecord DeviceLog::next(std::uint64_t time_ms, proto::AuditEvent event,
                                    std::optional<proto::EndpointId> peer) {
  proto::AuditRecord record{log_, ++seq_, time_ms, prev_, peer, std::move(event)};
  prev_ = proto::hash_audit_record(record);
  return sign(record);
}

void DeviceLog::start_log(std::uint64_t log) {
  log_ = log;
  seq_ = 0;
  prev_ = {};
}

void DeviceLog::skip(std::uint64_t count) {
  // Skipped records are made and hashed too, then dropped: after record 1, skip(2) makes the next
  // one 4, chained to the dropped 3.
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)next(0);
  }
}

proto::SignedRecord DeviceLog::sign(const proto::AuditRecord& record) const {
  auto sig = mesh::sign_activity_record(*keys_, record, mesh::AuditSignatureForm::Short);
  EXPECT_TRUE(sig.has_value());
  return {record, sig.value_or(std::vector<std::uint8_t>{})};
}

} // namespace quorvel::control::testing
