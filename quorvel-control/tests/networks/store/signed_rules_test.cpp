#include "quorvel/control/networks/store/signed_rules.h"

#include "../../signed_rules_fixture.h"

#include "quorvel/mesh/rules/rules_join.h"
#include "quorvel/mesh/rules/rules_signing.h"
#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::member;
using testing::must_open;
using testing::OFFICE;
using testing::SignedRulesTest;
using testing::T0;

using KnownResult = base::Result<std::shared_ptr<const mesh::Known>>;

std::string error_text(const KnownResult& result) {
  return result ? std::string("no error") : testing::store_error_of(result.error()).to_string();
}

TEST_F(SignedRulesTest, NetworkWithoutSignedRulesLoadsNoneAndStaysUncached) {
  KnownResult loaded = load_known_rules(store_, OFFICE);
  ASSERT_TRUE(loaded.has_value()) << error_text(loaded);
  EXPECT_EQ(*loaded, nullptr);
  EXPECT_TRUE(store_.known_rules().empty());
  EXPECT_FALSE(has_signed_rules(store_, OFFICE).value());
}

void bind_blob(SQLite::Statement& statement, int index, const base::Bytes& bytes) {
  statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

TEST_F(SignedRulesTest, StoredVersionIsCachedAndVerifiedAgainByTheNextRun) {
  KnownResult stored = store_version(office_document(), T0);
  ASSERT_TRUE(stored.has_value()) << error_text(stored);
  EXPECT_TRUE(has_signed_rules(store_, OFFICE).value());

  // The cache answers without reading the tables, so damage to them goes unseen in this run.
  exec("UPDATE trust SET document = x'00'");
  KnownResult cached = load_known_rules(store_, OFFICE);
  ASSERT_TRUE(cached.has_value()) << error_text(cached);
  EXPECT_EQ(cached->get(), stored->get());

  // A later run reads the stored version, with the claims as stored, and checks it again.
  SQLite::Statement restore(db_, "UPDATE trust SET document = ?1");
  bind_blob(restore, 1, (*stored)->document_bytes);
  restore.exec();
  const proto::Claim claim{device_id(9), proto::Place::App, {}, "phone", std::nullopt, T0};
  SQLite::Statement insert(db_, "INSERT INTO trust_claims (network, claim) VALUES (?1, ?2)");
  insert.bind(1, OFFICE);
  bind_blob(insert, 2, *proto::encode(claim));
  insert.exec();
  Store again = must_open(path_);
  KnownResult loaded = load_known_rules(again, OFFICE);
  ASSERT_TRUE(loaded.has_value()) << error_text(loaded);
  EXPECT_EQ((*loaded)->document, (*stored)->document);
  EXPECT_EQ((*loaded)->directory, (*stored)->directory);
  EXPECT_EQ((*loaded)->headers, (*stored)->headers);
  EXPECT_EQ((*loaded)->claims, std::vector<proto::Claim>{claim});
  EXPECT_EQ(again.known_rules().at(OFFICE), *loaded);
}

TEST_F(SignedRulesTest, DamagedStoredRulesAreRefusedAndNotCached) {
  must_store(office_document(), T0);
  const std::string damaged =
      std::string("the signed rules are damaged: the rules are not the ones of version 1");
  struct Case {
    const char* name;
    const char* damage;
    std::string want;
  } cases[] = {
      {"a changed document", "UPDATE trust SET document = x'00'", damaged},
      {"a header that does not decode", "UPDATE trust_headers SET header = x'00'",
       signed_rules_unreadable(THE_NEWEST_VERSION).to_string()},
      {"a seal that does not decode",
       "INSERT INTO trust_seals (network, number, seal) VALUES ('0a1b2c3d4e5f6071', 1, x'00')",
       signed_rules_unreadable(A_PQ_SIGNATURE).to_string()},
      {"a claim that does not decode",
       "INSERT INTO trust_claims (network, claim) VALUES ('0a1b2c3d4e5f6071', x'ff')",
       signed_rules_unreadable(A_PROOF).to_string()},
      {"no header at all", "DELETE FROM trust_headers", StoreError::no_rows().to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store later = must_open(changed_copy(c.damage));
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(error_text(load_known_rules(later, OFFICE)), c.want);
    }
    EXPECT_TRUE(later.known_rules().empty());
  }
}

TEST_F(SignedRulesTest, OnlyHeadersAboveTheNewestStoredAreAdded) {
  must_store(office_document(), T0);
  mesh::Document second = office_document();
  second.name = "office 2";
  std::shared_ptr<const mesh::Known> known = verified(second, T0 + 1000);
  ASSERT_EQ(known->headers.size(), 2u);
  // Version 1 comes again with version 2, as a device hands in what it holds.
  KnownResult stored = store_known(known, T0 + 1000);
  ASSERT_TRUE(stored.has_value()) << error_text(stored);
  EXPECT_EQ(rows("SELECT number FROM trust_headers ORDER BY number"), "1\n2\n");

  base::Result<std::vector<proto::SignedHeader>> after =
      list_trust_headers_after(store_, OFFICE, 0, 10, 1 << 20);
  ASSERT_TRUE(after.has_value()) << after.error().chain_text();
  EXPECT_EQ(*after, known->headers);
  // The first header is given even when it alone exceeds the budget.
  EXPECT_EQ(list_trust_headers_after(store_, OFFICE, 0, 10, 1).value(),
            std::vector{known->headers[0]});
  EXPECT_EQ(list_trust_headers_after(store_, OFFICE, 0, 1, 1 << 20).value().size(), 1u);
  EXPECT_EQ(list_trust_headers_after(store_, OFFICE, 1, 10, 1 << 20).value(),
            std::vector{known->headers[1]});
  EXPECT_TRUE(list_trust_headers_after(store_, OFFICE, 2, 10, 1 << 20).value().empty());
  exec("UPDATE trust_headers SET header = x'00' WHERE number = 2");
  EXPECT_EQ(
      testing::store_error_of(list_trust_headers_after(store_, OFFICE, 0, 10, 1 << 20).error()),
      signed_rules_unreadable(A_VERSION));
}

TEST_F(SignedRulesTest, AFailedStoreLeavesTablesAndCacheAsTheyWere) {
  mesh::Document first = office_document();
  first.devices.push_back(member(device_id(1), "web"));
  first.devices.push_back(member(device_id(2), "db"));
  first.next = 3;
  must_store(first, T0);
  const std::string before = testing::dump_rows(path_);
  const std::shared_ptr<const mesh::Known> cached = store_.known_rules().at(OFFICE);

  mesh::Document second = first;
  second.devices[1].name = "db-old";
  second.devices[2].name = "web-new";
  std::shared_ptr<const mesh::Known> known = verified(second, T0 + 1000);
  // Two members under one name fail on the table's unique names half-way through the apply.
  auto broken = std::make_shared<mesh::Known>(*known);
  broken->document.devices[2].name = "db-old";
  KnownResult stored = store_known(broken, T0 + 1000);
  ASSERT_FALSE(stored.has_value());
  ASSERT_NE(testing::store_error_of(stored.error()).cause(), nullptr)
      << stored.error().chain_text();
  EXPECT_EQ(testing::store_error_of(stored.error()).cause()->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(testing::dump_rows(path_), before);
  EXPECT_EQ(store_.known_rules().at(OFFICE), cached);

  // Nothing half-stored stands in the way of the right version.
  KnownResult fixed = store_known(known, T0 + 1000);
  ASSERT_TRUE(fixed.has_value()) << error_text(fixed);
  EXPECT_EQ(rows("SELECT name FROM devices ORDER BY name"), "admin-1\ndb-old\nweb-new\n");
}

TEST_F(SignedRulesTest, AVersionWithoutItsListOfPeopleIsRefused) {
  std::shared_ptr<const mesh::Known> known = verified(office_document(), T0);
  auto without = std::make_shared<mesh::Known>(*known);
  without->directory.reset();
  EXPECT_EQ(error_text(store_known(without, T0)),
            signed_rules_unreadable(THE_LIST_OF_PEOPLE).to_string());
  EXPECT_FALSE(has_signed_rules(store_, OFFICE).value());
  EXPECT_TRUE(store_.known_rules().empty());
}

proto::Binding marked_binding(const proto::EndpointId& device, std::uint8_t mark) {
  return proto::Binding{device, base::Bytes(4, mark), base::Bytes(2, mark), base::Bytes(3, mark)};
}

TEST_F(SignedRulesTest, BindingsLastUntilTheRulesCarryTheKeyOrTheDeviceGoes) {
  mesh::Document first = office_document(true);
  first.devices.push_back(member(device_id(1), "web"));
  first.devices.push_back(member(device_id(2), "db"));
  first.next = 3;
  must_store(first, T0);
  const proto::EndpointId admin = testing::admin_keys().id();
  for (const proto::EndpointId& device : {admin, device_id(1), device_id(2), device_id(3)}) {
    EXPECT_TRUE(insert_trust_binding(store_, OFFICE, marked_binding(device, 1)).value());
  }
  // The first binding of a device stays.
  EXPECT_FALSE(insert_trust_binding(store_, OFFICE, marked_binding(device_id(1), 2)).value());

  // The admin's device has its key in the rules, "db" is no member any more, and device 3
  // never was one; "web" keeps its binding.
  mesh::Document second = first;
  second.devices.pop_back();
  KnownResult stored = store_version(second, T0 + 1000);
  ASSERT_TRUE(stored.has_value()) << error_text(stored);
  base::Result<std::vector<proto::Binding>> bindings = list_trust_bindings(store_, OFFICE);
  ASSERT_TRUE(bindings.has_value()) << bindings.error().chain_text();
  EXPECT_EQ(*bindings, std::vector{marked_binding(device_id(1), 1)});

  // Both versions are sealed, and their seals are kept.
  base::Result<std::vector<proto::Seal>> seals = list_trust_seals(store_, OFFICE, 1, 2);
  ASSERT_TRUE(seals.has_value()) << seals.error().chain_text();
  EXPECT_EQ(*seals, (*stored)->seals);
  EXPECT_EQ(list_trust_seals(store_, OFFICE, 2, 2).value().size(), 1u);
  exec("UPDATE trust_bindings SET binding = x'00'");
  EXPECT_EQ(testing::store_error_of(list_trust_bindings(store_, OFFICE).error()),
            signed_rules_unreadable(A_PQ_KEY));
}

// A device that joins between versions: the admin's device says yes to it.
proto::Claim vouched_claim(const mesh::Document& document, const proto::EndpointId& device,
                           std::string name, std::uint64_t time_ms) {
  const mesh::testing::DeviceKeys& admin = testing::admin_keys();
  proto::Claim claim{
      device,          proto::Place::App, {proto::ClaimProof::Vouch{admin.id(), 1, time_ms, {}}},
      std::move(name), std::nullopt,      time_ms};
  const auto sig =
      admin.ed.sign(mesh::claim_message(document.id, device, claim.place, claim.proof));
  std::get<proto::ClaimProof::Vouch>(claim.proof.value).sig = base::Bytes(sig->begin(), sig->end());
  return claim;
}

TEST_F(SignedRulesTest, ClaimsOfTheCurrentVersionAreStoredWithoutAHeader) {
  must_store(office_document(), T0);
  for (const proto::EndpointId& device : {device_id(9), device_id(3)}) {
    ASSERT_TRUE(insert_trust_binding(store_, OFFICE, marked_binding(device, 1)).has_value());
  }
  auto joined = std::make_shared<mesh::Known>(*current_);
  joined->claims = {vouched_claim(joined->document, device_id(9), "phone", T0 + 500)};
  ASSERT_EQ(mesh::sort_claims_into_members(*joined, T0 + 1000).size(), 2u);

  KnownResult stored = store_signed_rules(store_, OFFICE, {}, joined, T0 + 1000);
  ASSERT_TRUE(stored.has_value()) << error_text(stored);
  EXPECT_EQ(rows("SELECT number FROM trust_headers"), "1\n");
  EXPECT_EQ(rows("SELECT claim FROM trust_claims"),
            base::to_hex(*proto::encode(joined->claims[0])) + "\n");
  EXPECT_EQ(store_.known_rules().at(OFFICE), joined);
  // The tables follow the claim, and device 3, no member, loses its binding.
  EXPECT_EQ(rows("SELECT name, approved FROM devices ORDER BY name"), "admin-1 1\nphone 1\n");
  EXPECT_EQ(list_trust_bindings(store_, OFFICE).value(),
            std::vector{marked_binding(device_id(9), 1)});
}

TEST_F(SignedRulesTest, CheckedDevicesAndHostNumbers) {
  add_device(device_id(1), OFFICE, "web");
  add_device(device_id(2), OFFICE, "db");
  add_device(device_id(3), testing::HOME, "nas");
  exec("UPDATE devices SET checked = 4, host = 7 WHERE name = 'db'");
  exec("UPDATE devices SET checked = 2 WHERE name = 'nas'");
  EXPECT_EQ(list_checked_devices(store_, OFFICE).value(),
            (std::vector{proto::Checked{device_id(2), 4}}));
  EXPECT_EQ(get_device_host(store_, device_id(2)).value(), std::optional<std::uint16_t>(7));
  EXPECT_EQ(get_device_host(store_, device_id(1)).value(), std::nullopt);
  EXPECT_EQ(get_device_host(store_, device_id(9)).value(), std::nullopt);
  exec("UPDATE devices SET host = 70000 WHERE name = 'web'");
  EXPECT_FALSE(get_device_host(store_, device_id(1)).has_value());
}

} // namespace
} // namespace quorvel::control
