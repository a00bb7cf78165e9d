/*
 * Gives the activity tests a store with two registered devices, fixed signing keys and short
 * helpers for writing activity. `take_in` and `append` write through the store under test, while
 * `rows` reads the `audit` table over the separate `db_` handle, so a test sees what was stored
 * without using the query code. `log_` keeps its position between calls, so records have to be
 * taken in the order they are made to form an unbroken chain.
 */
#pragma once
// The fixture of the activity tests: the two networks of `NetworkStoreTest`, a sending machine
// and a device of a person in the first, and the rows of `audit` read back beside the store.

#include "quorvel/control/activity/activity.h"

#include "network_fixture.h"
#include "store_test_support.h"

#include "quorvel/control/testing/activity_log.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::testing {

inline const std::string NETWORK = OFFICE;
inline const std::string OTHER_NETWORK = HOME;

// The three key pairs come from different seeds, so a record signed by one fails the check against
// another. Each is built at its first use and then shared by reference.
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
  // The text of the device's id, or "control" for a record of the control plane, which has no
  // `source_name`.
  std::string source;
  std::optional<std::string> source_name;
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_user;
  proto::AuditRecord record;
  std::vector<std::uint8_t> sig;
  // True if the record follows directly on the stored one before it, or is the first ever seen
  // from its source.
  bool chain_ok = false;
  // The clock of the intake or append, which may differ from `record.time_ms`.
  std::int64_t stored_ms = 0;
};

class ActivityTest : public NetworkStoreTest {
protected:
  proto::Device sender_{.id = sender_keys().id(), .name = "nas"};
  DeviceLog log_{sender_keys()};

  // The laptop is tied to the person by `user_id`, so the person is added first. "nas" gets no
  // user, which leaves it without one when records name it.
  ActivityTest() {
    add_device(sender_keys().id(), NETWORK, "nas");
    add_device(peer_keys().id(), NETWORK, "laptop", "client");
    add_person(1, NETWORK, "ann@example.com");
    exec("UPDATE devices SET user_id = 1 WHERE name = 'laptop'");
  }

  ActivityIntake take_in(const std::vector<proto::SignedRecord>& records,
                         std::uint64_t now_ms = 5000) {
    return take_in_from(sender_, records, now_ms);
  }
  // A failed intake marks the test as failed but does not stop it; the caller then gets an intake
  // with its default counts.
  ActivityIntake take_in_from(const proto::Device& sender,
                              const std::vector<proto::SignedRecord>& records,
                              std::uint64_t now_ms = 5000) {
    base::Result<ActivityIntake> intake =
        store_device_activity(store_, NETWORK, sender, records, now_ms);
    EXPECT_TRUE(intake.has_value()) << intake.error().chain_text();
    return intake.value_or(ActivityIntake{});
  }

  // A failed assertion here leaves only this helper, and the calling test goes on. A null `signer`
  // stores the record unsigned.
  void append(std::string_view network, std::string_view text, std::uint64_t now_ms,
              const mesh::SigningKeys* signer = &control_keys(),
              const proto::Device* acting = nullptr) {
    base::Result<void> appended =
        append_control_activity_tx(store_, network, acting, text, now_ms, signer);
    ASSERT_TRUE(appended.has_value()) << appended.error().chain_text();
  }

  // The rows of `network`, of one source when one is given, in storing order.
  std::vector<StoredRow> rows(std::string_view network = NETWORK,
                              const std::optional<std::string>& source = std::nullopt) {
    SQLite::Statement query(db_, "SELECT source, source_name, peer_name, peer_user, record, sig, "
                                 "chain_ok, stored_ms FROM audit WHERE network = ?1 AND "
                                 "(?2 IS NULL OR source = ?2) ORDER BY id");
    query.bind(1, std::string(network));
    // Without a source the second parameter stays unbound, which SQLite reads as NULL, so the
    // condition holds for each row of the network.
    if (source) {
      query.bind(2, *source);
    }
    std::vector<StoredRow> found;
    // Keeps NULL apart from an empty text, which `getString` alone would not.
    const auto optional_text = [&](int i) -> std::optional<std::string> {
      if (query.getColumn(i).isNull()) {
        return std::nullopt;
      }
      return query.getColumn(i).getString();
    };
    while (query.executeStep()) {
      // The blob pointers are valid only until the statement steps on, so both blobs are decoded
      // or copied within this pass. An unsigned record has a signature of 0 bytes and yields an
      // empty vector. Each record read here is expected to decode.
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

  std::vector<bool> chain_flags(const proto::EndpointId& device) {
    std::vector<bool> flags;
    // A device's rows carry the text of its id as their source, so this returns its flags in
    // storing order, and an empty list if nothing was stored.
    for (const StoredRow& row : rows(NETWORK, device.to_string())) {
      flags.push_back(row.chain_ok);
    }
    return flags;
  }
};

} // namespace quorvel::control::testing
