#include "quorvel/control/people/store/join_keys.h"

#include "../../network_fixture.h"
#include "store/sqlite_connection.h"

#include "quorvel/crypto/blake3.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::NetworkStoreTest;
using testing::OFFICE;

class JoinKeysTest : public NetworkStoreTest {
protected:
  // A key stored under `hash`, with the given columns.
  void add_key(const JoinKeyHash& hash, const std::string& columns, const std::string& values) {
    SQLite::Statement insert(db_, "INSERT INTO join_keys (hash, network, kind, role, reusable, "
                                  "created_ms" +
                                      columns + ") VALUES (?1, '" + OFFICE +
                                      "', 'client', 'member', " + values + ")");
    insert.bind(1, hash.data(), static_cast<int>(hash.size()));
    insert.exec();
  }
  static JoinKeyHash hash_of(std::uint8_t fill) {
    JoinKeyHash hash;
    hash.fill(fill);
    return hash;
  }
  static std::string key_text(std::uint8_t n) {
    return "qvk-" + std::string(47, '0') + std::to_string(n);
  }
};

TEST(JoinKeyHash, IgnoresWhiteSpaceAroundTheKey) {
  const std::string key = "qvk-" + std::string(48, 'a');
  EXPECT_EQ(join_key_hash(" " + key + "\r\n"), crypto::blake3(base::as_bytes(key)));
  EXPECT_NE(join_key_hash(key + "b"), join_key_hash(key));
}

TEST(JoinKeyTerms, KeysThatMakeAdminsAreSingleUseAndShortLived) {
  struct Case {
    bool reusable;
    std::uint64_t lifetime;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {true, 3600, mesh::ADMIN_KEYS_NOT_REUSABLE},
      {false, 0, mesh::ADMIN_INVITES_LAST_A_WEEK},
      {false, 604801, mesh::ADMIN_INVITES_LAST_A_WEEK},
      {false, 604800, std::nullopt},
      {false, 1, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.lifetime);
    base::Result<void> checked = check_join_key_terms(test.reusable, test.lifetime);
    if (test.refusal) {
      EXPECT_EQ(checked,
                base::Result<void>(StoreError::invalid(std::string(*test.refusal)).to_error()));
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
}

TEST_F(JoinKeysTest, ListedKeysCarryTheirReadFields) {
  db_.exec(std::string("INSERT INTO users (id, network, email, name, role, created_ms) VALUES "
                       "(1, '") +
           OFFICE + "', 'ada@example.com', 'Ada', 'admin', 1)");
  add_key(hash_of(1), ", uses", "0, 10, 1");          // spent
  add_key(hash_of(2), ", expires_ms", "1, 10, 1000"); // expires at the present millisecond
  add_key(hash_of(3), ", uses", "1, 20, 5000000000");
  add_key(hash_of(4), ", user_id, created_by_name", "0, 30, 1, 'laptop (ada@example.com)'");
  add_key(hash_of(5), "", "0, -1");

  base::Result<std::vector<proto::JoinKeyInfo>> keys = list_join_keys(store_, OFFICE, 1000);
  ASSERT_TRUE(keys.has_value()) << keys.error().chain_text();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ(keys->at(0), (proto::JoinKeyInfo{"040404040404", proto::DeviceKind::Client,
                                             proto::MemberRole::Admin, false, "ada@example.com",
                                             "laptop (ada@example.com)", 30, std::nullopt, 0}));
  // A use count beyond 32 bits shows the 32-bit maximum.
  EXPECT_EQ(keys->at(1), (proto::JoinKeyInfo{"030303030303", proto::DeviceKind::Client,
                                             proto::MemberRole::Member, true, std::nullopt, "", 20,
                                             std::nullopt, 4294967295}));
  EXPECT_EQ(keys->at(2).id, "050505050505");
  EXPECT_EQ(keys->at(2).created_ms, 0u);
}

TEST_F(JoinKeysTest, KeysInForceForEnrolment) {
  add_key(join_key_hash(key_text(1)), ", uses", "0, 10, 1");
  add_key(join_key_hash(key_text(2)), ", expires_ms", "0, 10, 1000");
  add_key(join_key_hash(key_text(3)), ", uses, self_service, renewed_ms", "1, 10, 5, 1, 77");
  struct Case {
    std::uint8_t key;
    std::uint64_t now;
    bool usable;
  } cases[] = {
      {1, 0, false}, // spent
      {2, 999, true},
      {2, 1000, false}, // expiry at the present millisecond
      {3, 0, true},     // reusable whatever its uses
      {9, 0, false},    // no such key
      {2, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.key) * 10000 + static_cast<int>(test.now % 10000));
    // Pasted with a line end, as keys often are.
    EXPECT_EQ(is_join_key_usable(store_, " " + key_text(test.key) + "\n", test.now), test.usable);
    base::Result<JoinKeyRow> found = detail::find_join_key_in_force(
        store_.connection(), join_key_hash(key_text(test.key)), test.now);
    EXPECT_EQ(found.has_value(), test.usable);
    if (!found) {
      EXPECT_TRUE(testing::store_error_of(found.error()).is<StoreError::InvalidKey>());
    }
  }
  EXPECT_EQ(
      detail::find_join_key_in_force(store_.connection(), join_key_hash(key_text(3)), 0).value(),
      (JoinKeyRow{OFFICE, "client", "member", true, std::nullopt, 5, std::nullopt, true, 77}));
}

} // namespace
} // namespace quorvel::control
