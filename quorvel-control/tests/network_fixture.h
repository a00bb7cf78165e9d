#pragma once
// A store on a real file with networks and devices written as bare rows beside it, for the
// tests of what hangs off devices (offers, HTTPS, accounts for commands, people).

#include "store_test_support.h"

#include "quorvel/control/store/stored_values.h"

#include "quorvel/proto/device.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::control::testing {

inline constexpr const char* OFFICE = "0a1b2c3d4e5f6071";
inline constexpr const char* HOME = "8192a3b4c5d6e7f8";

// A device id of 32 equal bytes.
inline proto::EndpointId device_id(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// A device id of `first` and then zero bytes.
inline proto::EndpointId id_starting_with(std::uint8_t first) {
  proto::EndpointId::Array bytes{};
  bytes[0] = first;
  return proto::EndpointId(bytes);
}

// The control plane as an end of a connection in the map.
inline proto::MapDeviceKind control_end() {
  return {proto::MapDeviceKind::Control{}};
}

// The texts of the control plane's records in the networks' activity, oldest first.
inline std::vector<std::string> control_records(SQLite::Database& db) {
  std::vector<std::string> texts;
  SQLite::Statement rows(db, "SELECT record FROM audit WHERE source = 'control' ORDER BY id");
  while (rows.executeStep()) {
    const auto* data = static_cast<const std::uint8_t*>(rows.getColumn(0).getBlob());
    const base::Bytes bytes(data, data + rows.getColumn(0).getBytes());
    const proto::AuditRecord record = decode_audit_record(bytes).value();
    texts.push_back(std::get<proto::AuditEvent::Control>(record.event.value).action);
  }
  return texts;
}

class NetworkStoreTest : public ::testing::Test {
protected:
  NetworkStoreTest() {
    add_network(OFFICE, "office");
    add_network(HOME, "home");
  }

  void add_network(const std::string& id, const std::string& name) {
    SQLite::Statement insert(db_, "INSERT INTO networks (id, name, created_ms) VALUES (?1, ?2, 1)");
    insert.bind(1, id);
    insert.bind(2, name);
    insert.exec();
  }

  // kind "agent" for a machine, "client" for a person's device.
  void add_device(const proto::EndpointId& id, const std::string& network, const std::string& name,
                  const std::string& kind = "agent") {
    SQLite::Statement insert(db_, "INSERT INTO devices (id, network, name, kind, role, hostname, "
                                  "os, arch, version, created_ms) VALUES (?1, ?2, ?3, ?4, "
                                  "'member', 'host', 'linux', 'x86_64', '1.0', 1)");
    insert.bind(1, id.bytes().data(), static_cast<int>(id.bytes().size()));
    insert.bind(2, network);
    insert.bind(3, name);
    insert.bind(4, kind);
    insert.exec();
  }

  // A person with row id `id`; `role` "admin" or "member".
  void add_person(std::int64_t id, const std::string& network, const std::string& email,
                  const std::string& role = "member") {
    SQLite::Statement insert(db_, "INSERT INTO users (id, network, email, name, role, created_ms) "
                                  "VALUES (?1, ?2, ?3, '', ?4, 1)");
    insert.bind(1, id);
    insert.bind(2, network);
    insert.bind(3, email);
    insert.bind(4, role);
    insert.exec();
  }

  // A rule row of the office written as given, readable or not; a port rule has `allow` 0.
  void add_rule_row(const std::string& from, const std::string& to, std::int64_t allow,
                    const std::string& ports = "") {
    SQLite::Statement insert(db_, "INSERT INTO rules (network, from_sel, to_sel, allow, ports) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, OFFICE);
    insert.bind(2, from);
    insert.bind(3, to);
    insert.bind(4, allow);
    insert.bind(5, ports);
    insert.exec();
  }

  // Marks the network's rules as signed by its admins' devices.
  void sign_rules(const std::string& network) {
    SQLite::Statement insert(db_, "INSERT INTO trust (network, document, directory) VALUES (?1, "
                                  "X'00', X'')");
    insert.bind(1, network);
    insert.exec();
  }

  // The network's own relays, one relay text a line as the store keeps them.
  void relays_of(const std::string& network, const std::string& text) {
    SQLite::Statement update(db_, "UPDATE networks SET relays = ?2 WHERE id = ?1");
    update.bind(1, network);
    update.bind(2, text);
    update.exec();
  }

  // Sets columns of the device's row; `assignments` is SQL of the test's own.
  void set(const proto::EndpointId& id, const std::string& assignments) {
    SQLite::Statement update(db_, "UPDATE devices SET " + assignments + " WHERE id = ?1");
    update.bind(1, id.bytes().data(), static_cast<int>(id.bytes().size()));
    update.exec();
  }

  void remove_device(const proto::EndpointId& id) {
    SQLite::Statement remove(db_, "DELETE FROM devices WHERE id = ?1");
    remove.bind(1, id.bytes().data(), static_cast<int>(id.bytes().size()));
    remove.exec();
  }

  void exec(const std::string& sql) { db_.exec(sql); }

  // The network's access rules as "<from> <to> <allow>", joined by ";" in their order.
  std::string rules_of(const std::string& network) {
    SQLite::Statement rows(db_, "SELECT group_concat(from_sel || ' ' || to_sel || ' ' || allow, "
                                "';') FROM (SELECT * FROM rules WHERE network = ?1 ORDER BY id)");
    rows.bind(1, network);
    rows.executeStep();
    return rows.getColumn(0).isNull() ? "" : rows.getColumn(0).getString();
  }

  std::int64_t count_rows(const std::string& table) {
    // The table names are the test's own constants.
    return db_.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  base::testing::TempFolder folder_;
  std::filesystem::path path_ = folder_.path() / "control.db";
  Store store_ = must_open(path_);
  // Foreign keys on, as the store has them, so that deleting a device cascades.
  SQLite::Database db_ = [this] {
    SQLite::Database db = raw_database(path_);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
  }();
};

} // namespace quorvel::control::testing
