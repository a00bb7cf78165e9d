#pragma once
// The fixture of the activity tests: a store in a file of its own with two networks, a
// sending device and a device of a person, and the rows of `audit` read back with a plain
// connection.

#include "quorvel/control/activity.h"

#include "store_test_support.h"

#include "quorvel/control/testing/activity_log.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::testing {

using base::testing::TempFolder;

namespace fs = std::filesystem;

inline constexpr std::string_view NETWORK = "0a1b2c3d4e5f6071";
inline constexpr std::string_view OTHER_NETWORK = "1111222233334444";

inline const mesh::SigningKeys& sender_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(71);
  return keys;
}
inline const mesh::SigningKeys& peer_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(72);
  return keys;
}
inline const mesh::SigningKeys& control_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(73);
  return keys;
}

inline proto::AuditEvent control_event(std::string text) {
  return {proto::AuditEvent::Control{std::move(text)}};
}

// One stored `audit` row as the tests look at it.
struct StoredRow {
  std::string source;
  std::optional<std::string> source_name;
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_user;
  proto::AuditRecord record;
  std::vector<std::uint8_t> sig;
  bool chain_ok = false;
  std::int64_t stored_ms = 0;
};

class ActivityTest : public ::testing::Test {
protected:
  TempFolder folder_;
  fs::path path_ = folder_.path() / "control.db";
  Store store_ = must_open(path_);
  ActivityDevice sender_{sender_keys().id(), "nas", std::nullopt};
  DeviceLog log_{sender_keys()};

  void SetUp() override { add_rows(); }

  // Starts again with a new file.
  void reopen_empty(const fs::path& path) {
    path_ = path;
    store_ = must_open(path_);
    add_rows();
  }

  void add_rows() {
    insert_network_row(store_, NETWORK);
    insert_network_row(store_, OTHER_NETWORK);
    insert_device_row(store_, NETWORK, sender_keys().id(), "nas");
    insert_device_row(store_, NETWORK, peer_keys().id(), "laptop", "ann@example.com");
  }

  ActivityIntake take_in(const std::vector<proto::SignedRecord>& records,
                         std::uint64_t now_ms = 5000) {
    StoreResult<ActivityIntake> intake =
        store_device_activity(store_, NETWORK, sender_, records, now_ms);
    EXPECT_TRUE(intake.has_value()) << intake.error().to_string();
    return intake.value_or(ActivityIntake{});
  }

  void append(std::string_view network, std::string_view text, std::uint64_t now_ms,
              const mesh::SigningKeys* signer = &control_keys(),
              const std::optional<ActivityDevice>& acting = std::nullopt) {
    StoreResult<void> appended =
        append_control_activity_tx(store_, network, acting, text, now_ms, signer);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  }

  // The rows of `network`, in storing order.
  std::vector<StoredRow> rows(std::string_view network = NETWORK) {
    SQLite::Database db = raw_database(path_);
    SQLite::Statement query(db, "SELECT source, source_name, peer_name, peer_user, record, sig, "
                                "chain_ok, stored_ms FROM audit WHERE network = ?1 ORDER BY id");
    query.bind(1, std::string(network));
    std::vector<StoredRow> found;
    const auto optional_text = [&](int i) -> std::optional<std::string> {
      if (query.getColumn(i).isNull()) {
        return std::nullopt;
      }
      return query.getColumn(i).getString();
    };
    while (query.executeStep()) {
      const SQLite::Column record = query.getColumn(4);
      const auto* bytes = static_cast<const std::uint8_t*>(record.getBlob());
      const SQLite::Column sig = query.getColumn(5);
      const auto* sig_bytes = static_cast<const std::uint8_t*>(sig.getBlob());
      found.push_back({query.getColumn(0).getString(), optional_text(1), optional_text(2),
                       optional_text(3),
                       proto::decode<proto::AuditRecord>(
                           base::ByteView(bytes, static_cast<std::size_t>(record.getBytes())))
                           .value(),
                       std::vector<std::uint8_t>(sig_bytes, sig_bytes + sig.getBytes()),
                       query.getColumn(6).getInt() != 0, query.getColumn(7).getInt64()});
    }
    return found;
  }

  std::vector<bool> chain_flags() {
    std::vector<bool> flags;
    for (const StoredRow& row : rows()) {
      flags.push_back(row.chain_ok);
    }
    return flags;
  }
};

} // namespace quorvel::control::testing
