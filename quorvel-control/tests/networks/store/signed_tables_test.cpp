// What storing a signed version does to the tables that the signed rules govern.

#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/control/networks/store/network_changes.h"

#include "../../signed_rules_fixture.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::member;
using testing::OFFICE;
using testing::SignedRulesTest;
using testing::T0;

std::string hex_of(const proto::EndpointId& id) {
  return id.to_string();
}

class SignedTablesTest : public SignedRulesTest {
protected:
  void add_join_key(std::uint8_t fill, const std::string& column, const std::string& value) {
    exec("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, " + column +
         ") VALUES (x'" + std::string(64, static_cast<char>('0' + fill)) + "', '" + OFFICE +
         "', 'client', 'member', 1, 1, " + value + ")");
  }

  std::string devices() {
    return rows("SELECT name, kind, role, approved, limited, user_id, host FROM devices WHERE "
                "network = '" +
                std::string(OFFICE) + "' ORDER BY name");
  }
};

TEST_F(SignedTablesTest, FirstVersionTakesOverPeopleDevicesSettingsAndKeys) {
  add_person(1, OFFICE, "ada@example.com", "member");
  // Written by an older version, in another spelling of the address the directory has.
  add_person(2, OFFICE, " Max@Example.com", "member");
  add_person(3, OFFICE, "eve@example.com", "admin");
  exec("UPDATE users SET issuer = 'https://id.example', subject = 'eve-1' WHERE id = 3");
  add_device(device_id(0x11), OFFICE, "eve-laptop", "client");
  add_device(device_id(0x12), OFFICE, "max-laptop", "client");
  add_device(device_id(0x13), OFFICE, "server");
  add_device(device_id(0x14), OFFICE, "old-box");
  add_device(device_id(0x15), OFFICE, "printer");
  exec("UPDATE devices SET user_id = 3 WHERE name = 'eve-laptop'");
  exec("UPDATE devices SET user_id = 2 WHERE name = 'max-laptop'");
  exec("UPDATE devices SET approved = 0 WHERE name = 'printer'");
  add_join_key(1, "user_id", "3");
  add_join_key(2, "created_by", "x'" + hex_of(device_id(0x14)) + "'");

  people_ = {{1, "ada@example.com", "Ada", 5}, {2, "max@example.com", "Max M", 4}};
  mesh::Document document = office_document();
  document.people.push_back({2, proto::MemberRole::Member});
  mesh::Member files = member(device_id(0x13), "files");
  files.tags = {"storage", "nas"};
  files.host = 9;
  document.devices.push_back(files);
  document.removed.push_back({device_id(0x14), 1, T0});
  mesh::Invite invite;
  invite.key.fill(0xaa);
  invite.gate.fill(0xbb);
  invite.kind = proto::DeviceKind::Client;
  invite.owner = 2;
  invite.reusable = true;
  invite.made_ms = T0 - 5;
  invite.until_ms = T0 + 1'000'000;
  invite.by = testing::admin_keys().id();
  invite.since = 1;
  document.invites.push_back(invite);
  document.settings = {true, 86400};
  document.next = 10;
  must_store(document, T0);

  EXPECT_EQ(rows("SELECT id, email, name, role, created_ms FROM users ORDER BY id"),
            "1 ada@example.com Ada admin 1\n"
            "2 max@example.com Max M member 1\n");
  EXPECT_EQ(rows("SELECT network, email, issuer, subject FROM blocked"),
            std::string(OFFICE) + " eve@example.com https://id.example eve-1\n");
  // Eve's laptop went with her, the removed box went, the approved laptop that is no member
  // waits again, and the printer that waited still waits.
  EXPECT_EQ(devices(), "admin-1 client admin 1 0 1 NULL\n"
                       "files agent member 1 0 NULL 9\n"
                       "max-laptop client member 0 0 2 NULL\n"
                       "printer agent member 0 0 NULL NULL\n");
  EXPECT_EQ(rows("SELECT t.tag FROM device_tags t JOIN devices d ON d.id = t.device ORDER BY "
                 "t.tag"),
            "nas\nstorage\n");
  EXPECT_EQ(rows("SELECT hostname, created_ms FROM devices WHERE name = 'admin-1'"),
            "device " + std::to_string(T0) + "\n");
  // The keys made before are gone; the invitation is a key under its join key's digest.
  EXPECT_EQ(rows("SELECT hash, kind, role, reusable, expires_ms, created_ms, user_id, "
                 "created_by, created_by_user, created_by_name, uses FROM join_keys"),
            std::string(64, 'b') + " client member 1 " + std::to_string(T0 + 1'000'000) + " " +
                std::to_string(T0 - 5) + " 2 " + invite.by.to_string() +
                " 1 admin-1 (ada@example.com) 0\n");
  EXPECT_EQ(rows("SELECT approve_devices, max_device_age_secs, range_v4, range_v6 FROM networks "
                 "WHERE id = '" +
                 std::string(OFFICE) + "'"),
            "1 86400 3323072512 278180770546693\n");
  EXPECT_EQ(rows("SELECT dns, dns_revision FROM networks WHERE id = '" + std::string(OFFICE) + "'"),
            dns_settings_to_json(document.dns).value() + " 1\n");
}

TEST_F(SignedTablesTest, LaterVersionsDropRemoveAdmitAndRenewDevices) {
  add_device(device_id(0x23), OFFICE, "kiosk");
  add_device(device_id(0x24), OFFICE, "tablet", "client");
  exec("UPDATE devices SET approved = 0");
  mesh::Document first = office_document();
  mesh::Member web = member(device_id(0x21), "web");
  web.renewed_ms = T0;
  first.devices.push_back(web);
  first.devices.push_back(member(device_id(0x22), "db"));
  first.next = 3;
  must_store(first, T0);
  add_join_key(1, "created_by", "x'" + hex_of(device_id(0x21)) + "'");
  add_join_key(2, "created_by", "x'" + hex_of(device_id(0x22)) + "'");
  exec("UPDATE devices SET again_ms = 123 WHERE name IN ('web', 'admin-1')");

  mesh::Document second = first;
  second.devices.pop_back();
  second.devices[1].renewed_ms = T0 + 500;
  mesh::Member tablet = member(device_id(0x24), "tablet", proto::Place::App);
  tablet.owner = 1;
  second.devices.push_back(tablet);
  second.removed.push_back({device_id(0x22), 2, T0 + 1000});
  second.removed.push_back({device_id(0x23), 2, T0 + 1000});
  must_store(second, T0 + 1000);

  // "db" went with the key it made; the waiting kiosk is not touched although it is listed as
  // removed; the tablet is a member now, limited as a person's device of a member.
  EXPECT_EQ(devices(), "admin-1 client admin 1 0 1 NULL\n"
                       "kiosk agent member 0 0 NULL NULL\n"
                       "tablet client member 1 1 1 NULL\n"
                       "web agent member 1 0 NULL NULL\n");
  EXPECT_EQ(rows("SELECT substr(hex(hash), 1, 2) FROM join_keys"), "11\n");
  // A renewal asked for is settled by a later renewal in the rules, and only by one.
  EXPECT_EQ(rows("SELECT name, renewed_ms, again_ms FROM devices WHERE name IN ('web', "
                 "'admin-1') ORDER BY name"),
            "admin-1 0 123\nweb " + std::to_string(T0 + 500) + " NULL\n");
}

TEST_F(SignedTablesTest, NamesMoveBetweenDevicesAndTakenNamesAreFreed) {
  // A waiting device holds the name a member takes; a rule names the first free name after it.
  add_device(device_id(0x33), OFFICE, "web");
  exec("UPDATE devices SET approved = 0");
  exec(std::string("INSERT INTO rules (network, from_sel, to_sel, allow) VALUES ('") + OFFICE +
       "', 'web-2', '*', 1)");
  mesh::Document first = office_document();
  first.devices.push_back(member(device_id(0x31), "alpha"));
  first.devices.push_back(member(device_id(0x32), "beta"));
  first.devices.push_back(member(device_id(0x34), "web"));
  first.next = 3;
  must_store(first, T0);
  EXPECT_EQ(rows("SELECT id, name FROM devices WHERE name LIKE 'web%' ORDER BY name"),
            hex_of(device_id(0x34)) + " web\n" + hex_of(device_id(0x33)) + " web-3\n");

  mesh::Document second = first;
  second.devices[1].name = "beta";
  second.devices[2].name = "alpha";
  must_store(second, T0 + 1000);
  EXPECT_EQ(rows("SELECT substr(hex(id), 1, 2), name FROM devices WHERE name IN ('alpha', "
                 "'beta') ORDER BY name"),
            "32 alpha\n31 beta\n");
}

TEST_F(SignedTablesTest, MemberEnrolledInAnotherNetworkIsLeftAlone) {
  add_device(device_id(0x41), HOME, "nas");
  mesh::Document first = office_document();
  mesh::Member nas = member(device_id(0x41), "files");
  nas.tags = {"storage"};
  nas.host = 4;
  first.devices.push_back(nas);
  first.next = 3;
  must_store(first, T0);
  EXPECT_EQ(rows("SELECT network, name, approved, host FROM devices WHERE name != 'admin-1'"),
            std::string(HOME) + " nas 1 NULL\n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM device_tags"), "0\n");
}

TEST_F(SignedTablesTest, NoTwoDevicesEndWithOneHostNumber) {
  struct TableDevice {
    std::uint8_t id;
    const char* name;
    int host;
  };
  struct Case {
    const char* name;
    std::vector<TableDevice> table;
    int next_host;
    std::vector<mesh::Member> members;
    const char* want_hosts;
    int want_next_host;
  };
  auto with_host = [](std::uint8_t id, const char* name, std::optional<std::uint16_t> host) {
    mesh::Member m = member(device_id(id), name);
    m.host = host;
    return m;
  };
  const Case cases[] = {
      {"a member without a number keeps the device's",
       {{0x51, "web", 12}},
       13,
       {with_host(0x51, "web", std::nullopt)},
       "web 12\n",
       13},
      {"a device whose number a member now holds gets the next one",
       {{0x52, "old", 5}},
       6,
       {with_host(0x53, "new", 5)},
       "new 5\nold 6\n",
       7},
      {"numbers that admins gave out are passed over",
       {{0x52, "old", 2047}},
       2047,
       {with_host(0x53, "a", 2047), with_host(0x54, "b", 2048)},
       "a 2047\nb 2048\nold 2049\n",
       2050},
      {"numbers from 2047 up leave the next number where it is",
       {},
       3,
       {with_host(0x53, "a", 2047), with_host(0x54, "b", 3000)},
       "a 2047\nb 3000\n",
       3},
      {"the next number moves past the members' before a device is given one",
       {{0x52, "old", 9}},
       1,
       {with_host(0x53, "a", 4), with_host(0x54, "b", 9), with_host(0x55, "c", std::nullopt)},
       "a 4\nb 9\nc NULL\nold 10\n",
       11},
      {"a member without a number whose device's number another member takes",
       {{0x52, "web", 7}},
       8,
       {with_host(0x52, "web", std::nullopt), with_host(0x53, "db", 7)},
       "db 7\nweb 8\n",
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM trust_headers; DELETE FROM trust; DELETE FROM devices");
    store_.known_rules().clear();
    chain_ = {};
    current_ = nullptr;
    for (const TableDevice& device : c.table) {
      add_device(device_id(device.id), OFFICE, device.name);
      exec("UPDATE devices SET approved = 0, host = " + std::to_string(device.host) +
           " WHERE name = '" + device.name + "'");
    }
    exec("UPDATE networks SET next_host = " + std::to_string(c.next_host));
    mesh::Document document = office_document();
    document.devices.insert(document.devices.end(), c.members.begin(), c.members.end());
    document.next = 3;
    must_store(document, T0);
    EXPECT_EQ(rows("SELECT name, host FROM devices WHERE name != 'admin-1' ORDER BY name"),
              c.want_hosts);
    EXPECT_EQ(rows("SELECT next_host FROM networks WHERE id = '" + std::string(OFFICE) + "'"),
              std::to_string(c.want_next_host) + "\n");
  }
}

TEST_F(SignedTablesTest, RulesEqualToTheDocumentsKeepTheirIds) {
  for (const char* rule : {"1, '*', '*', 127, ''", "2, '*', '*', 127, ''", "3, 'tag:x', '*', 1, ''",
                           "4, 'role:member', 'tag:web', 0, '22'"}) {
    exec(std::string("INSERT INTO rules (network, id, from_sel, to_sel, allow, ports) VALUES ('") +
         OFFICE + "', " + rule + ")");
  }
  mesh::Document document = office_document();
  using proto::Selector;
  document.access = {
      {3, {Selector{Selector::Any{}}, Selector{Selector::Any{}}, {127}}},
      {4, {Selector{Selector::User{"#1"}}, Selector{Selector::Tag{"web"}}, {1}}},
  };
  document.ports = {
      {5, {Selector{Selector::Role{}}, Selector{Selector::Tag{"web"}}, {{22, 22}}}},
      {6, {Selector{Selector::Role{}}, Selector{Selector::Tag{"web"}}, {{80, 80}}}},
  };
  document.next = 7;
  must_store(document, T0);
  // The rule stored twice keeps its first row; people's sides carry their addresses.
  EXPECT_EQ(rows("SELECT id, from_sel, to_sel, allow, ports FROM rules ORDER BY id"),
            "1 * * 127 \n"
            "4 role:member tag:web 0 22\n"
            "5 user:ada@example.com tag:web 1 \n"
            "6 role:member tag:web 0 80\n");
}

TEST_F(SignedTablesTest, JoinKeysFollowTheInvitations) {
  auto invite_of = [](std::uint8_t gate, proto::MemberRole role) {
    mesh::Invite invite;
    invite.key.fill(gate);
    invite.gate.fill(gate);
    invite.kind = proto::DeviceKind::Agent;
    invite.role = role;
    invite.made_ms = T0;
    invite.until_ms = T0 + 1000;
    invite.by = testing::admin_keys().id();
    invite.since = 1;
    return invite;
  };
  auto hash_of = [](std::uint8_t gate) {
    return std::string("x'") + base::to_hex(std::vector<std::uint8_t>(32, gate)) + "'";
  };
  // A key of the same digest that another network holds is not touched.
  exec("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, uses) VALUES (" +
       hash_of(0x33) + ", '" + HOME + "', 'client', 'admin', 0, 7, 1)");
  mesh::Document first = office_document();
  first.invites = {invite_of(0x11, proto::MemberRole::Admin),
                   invite_of(0x22, proto::MemberRole::Member),
                   invite_of(0x33, proto::MemberRole::Member)};
  must_store(first, T0);
  exec("UPDATE join_keys SET uses = 5 WHERE hash = " + hash_of(0x11));
  // Keys that belong to no invitation are left alone by later versions.
  exec("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms) VALUES (" +
       hash_of(0x44) + ", '" + OFFICE + "', 'agent', 'member', 0, 1)");

  mesh::Document second = first;
  second.invites = {first.invites[0]};
  second.invites[0].until_ms = T0 + 9000;
  must_store(second, T0 + 1000);
  // The kept key keeps its uses; only the end follows the rules. A machine's key never makes
  // an admin.
  EXPECT_EQ(rows("SELECT substr(hex(hash), 1, 2), network = '" + std::string(OFFICE) +
                 "', kind, role, uses, expires_ms, created_ms FROM join_keys ORDER BY hash"),
            "11 1 agent member 5 " + std::to_string(T0 + 9000) + " " + std::to_string(T0) +
                "\n33 0 client admin 1 NULL 7\n44 1 agent member 0 NULL 1\n");
}

TEST_F(SignedTablesTest, DnsSettingsAreWrittenWhenTheyChange) {
  const std::string network = std::string(OFFICE);
  const std::string stored = "SELECT dns, dns_revision FROM networks WHERE id = '" + network + "'";
  mesh::Document first = office_document();
  first.dns.allowed = {"example.com"};
  const std::string json = dns_settings_to_json(first.dns).value();
  // A first version whose settings are the stored ones leaves the revision.
  SQLite::Statement preset(db_, "UPDATE networks SET dns = ?1, dns_revision = 4 WHERE id = ?2");
  preset.bind(1, json);
  preset.bind(2, network);
  preset.exec();
  must_store(first, T0);
  EXPECT_EQ(rows(stored), json + " 4\n");

  // The same settings as the version before are not written again, whatever the row holds.
  exec("UPDATE networks SET dns = NULL");
  mesh::Document second = first;
  second.settings.approve_devices = true;
  must_store(second, T0 + 1000);
  EXPECT_EQ(rows(stored), "NULL 4\n");

  mesh::Document third = second;
  third.dns.allowed.push_back("example.org");
  must_store(third, T0 + 2000);
  EXPECT_EQ(rows(stored), dns_settings_to_json(third.dns).value() + " 5\n");
}

TEST_F(SignedTablesTest, ReportsSettingOfTheRulesRemovesConnectionData) {
  add_device(device_id(0x61), OFFICE, "web");
  add_device(device_id(0x62), HOME, "nas");
  for (const auto& [network, sender] :
       {std::pair{std::string(OFFICE), device_id(0x61)}, {std::string(HOME), device_id(0x62)}}) {
    const std::string id = "x'" + hex_of(sender) + "'";
    exec("INSERT INTO connection_halves (sender, connection, other, network, half, closed, "
         "received_ms, since_ms, stream) VALUES (" +
         id + ", 1, x'', '" + network + "', x'00', 0, 1, 1, 1)");
    exec("INSERT INTO connection_log (network, a, b, time_ms, by, connection, way_before, "
         "way_after, vpn_before, vpn_after) VALUES ('" +
         network + "', " + id + ", x'', 1, " + id + ", 1, x'00', x'00', 0, 0)");
  }
  const std::string counts = "SELECT (SELECT COUNT(*) FROM connection_halves WHERE network = "
                             "n.id), (SELECT COUNT(*) FROM connection_log WHERE network = n.id) "
                             "FROM networks n ORDER BY n.name";
  mesh::Document first = office_document();
  first.devices.push_back(member(device_id(0x61), "web"));
  first.next = 3;
  first.reports = {true, false};
  must_store(first, T0);
  // The network's own columns still say on; the rules decide.
  EXPECT_EQ(rows("SELECT reports, reports_log FROM networks ORDER BY name"), "1 1\n1 1\n");
  EXPECT_EQ(rows(counts), "1 1\n1 0\n");

  mesh::Document second = first;
  second.reports = {false, false};
  const std::shared_ptr<const mesh::Known> known = verified(second, T0 + 1000);
  // A removal that fails after the commit is reported, with the version stored and cached.
  exec("CREATE TRIGGER refuse_removal BEFORE DELETE ON connection_halves BEGIN "
       "SELECT RAISE(ABORT, 'the disk is busy'); END");
  base::Result<std::shared_ptr<const mesh::Known>> failed =
      store_signed_rules(store_, OFFICE, known->headers, known, T0 + 1000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(testing::store_error_of(failed.error()).is<StoreError::Db>())
      << failed.error().chain_text();
  EXPECT_EQ(rows("SELECT number FROM trust_headers ORDER BY number"), "1\n2\n");
  EXPECT_EQ(store_.known_rules().at(OFFICE), known);
  EXPECT_EQ(rows(counts), "1 1\n1 0\n");

  // Handing the same version in again finishes the removal.
  exec("DROP TRIGGER refuse_removal");
  base::Result<std::shared_ptr<const mesh::Known>> again = store_known(known, T0 + 1000);
  ASSERT_TRUE(again.has_value()) << again.error().chain_text();
  EXPECT_EQ(rows(counts), "1 1\n0 0\n");
}

} // namespace
} // namespace quorvel::control
