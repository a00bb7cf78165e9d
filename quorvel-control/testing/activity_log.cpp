#include "quorvel/control/testing/activity_log.h"

#include "store/connection.h"

#include "quorvel/mesh/audit_signature.h"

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
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)next(0);
  }
}

proto::SignedRecord DeviceLog::sign(const proto::AuditRecord& record) const {
  auto sig = mesh::sign_activity_record(*keys_, record, mesh::AuditSignatureForm::Short);
  EXPECT_TRUE(sig.has_value());
  return {record, sig.value_or(std::vector<std::uint8_t>{})};
}

void insert_network_row(Store& store, std::string_view network, std::uint32_t keep_activity_days) {
  auto inserted =
      store.connection()
          .query("INSERT INTO networks (id, name, created_ms, keep_activity_days) "
                 "VALUES (?1, ?2, 1, ?3)",
                 network, std::string("net-") + std::string(network), keep_activity_days)
          .execute();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
}

void insert_device_row(Store& store, std::string_view network, const proto::EndpointId& id,
                       std::string_view name, const std::optional<std::string>& email) {
  detail::Connection& conn = store.connection();
  std::optional<std::int64_t> user;
  if (email) {
    auto added = conn.query("INSERT INTO users (network, email, name, role, created_ms) VALUES "
                            "(?1, ?2, ?2, 'member', 1)",
                            network, *email)
                     .execute();
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    user = conn.last_insert_rowid();
  }
  auto inserted =
      conn.query("INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, "
                 "version, created_ms, user_id) VALUES (?1, ?2, ?3, 'agent', 'member', 'host', "
                 "'linux', 'x86_64', '1', 1, ?4)",
                 id.bytes, network, name, user)
          .execute();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
}

} // namespace quorvel::control::testing
