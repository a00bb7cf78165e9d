/*
 * Brings an empty or older database up to the present tables and columns, and can run again on the
 * same database. The creation batches make missing tables in their first form, the column list
 * adds what came later, and the closing script builds indexes and corrects rows. The order
 * matters: a column can only be added to a table that exists, and the closing statements use
 * columns that creation leaves out. No version number is kept; what is missing is found by looking
 * at the tables themselves.
 */
#include "store/schema.h"

#include <array>
#include <fmt/format.h>

namespace quorvel::control::detail {
namespace {

// The creation script in its six batches, with the columns of the first version of each table.
constexpr std::array<const char*, 6> CREATION_SCRIPT = {
    R"sql(
CREATE TABLE IF NOT EXISTS networks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id BLOB PRIMARY KEY,
  network TEXT NOT NULL REFERENCES networks(id),
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  role TEXT NOT NULL,
  hostname TEXT NOT NULL,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  version TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  last_seen_ms INTEGER,
  UNIQUE (network, name)
);
CREATE TABLE IF NOT EXISTS join_keys (
  hash BLOB PRIMARY KEY,
  network TEXT NOT NULL REFERENCES networks(id),
  kind TEXT NOT NULL,
  role TEXT NOT NULL,
  reusable INTEGER NOT NULL,
  expires_ms INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_tags (
  device BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (device, tag)
);
CREATE TABLE IF NOT EXISTS rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id),
  from_sel TEXT NOT NULL,
  to_sel TEXT NOT NULL,
  allow INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL,
  source TEXT NOT NULL,
  source_name TEXT,
  peer_name TEXT,
  time_ms INTEGER NOT NULL,
  record BLOB NOT NULL,
  chain_ok INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit (network, time_ms);
CREATE TABLE IF NOT EXISTS audit_heads (
  source TEXT PRIMARY KEY,
  record BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_cuts (
  network TEXT NOT NULL,
  source TEXT NOT NULL,
  record BLOB NOT NULL,
  PRIMARY KEY (network, source)
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id),
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  UNIQUE (network, email)
);
CREATE TABLE IF NOT EXISTS sso (
  network TEXT PRIMARY KEY REFERENCES networks(id),
  issuer TEXT NOT NULL,
  client_id TEXT NOT NULL,
  client_secret TEXT,
  domains TEXT NOT NULL,
  allow_http INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blocked (
  network TEXT NOT NULL REFERENCES networks(id),
  email TEXT NOT NULL,
  issuer TEXT,
  subject TEXT,
  PRIMARY KEY (network, email)
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS trust (
  network TEXT PRIMARY KEY REFERENCES networks(id),
  document BLOB NOT NULL,
  directory BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS trust_headers (
  network TEXT NOT NULL REFERENCES networks(id),
  number INTEGER NOT NULL,
  header BLOB NOT NULL,
  PRIMARY KEY (network, number)
);
CREATE TABLE IF NOT EXISTS trust_seals (
  network TEXT NOT NULL REFERENCES networks(id),
  number INTEGER NOT NULL,
  seal BLOB NOT NULL,
  PRIMARY KEY (network, number)
);
CREATE TABLE IF NOT EXISTS trust_bindings (
  network TEXT NOT NULL REFERENCES networks(id),
  device BLOB NOT NULL,
  binding BLOB NOT NULL,
  PRIMARY KEY (network, device)
);
CREATE TABLE IF NOT EXISTS trust_claims (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id),
  claim BLOB NOT NULL
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS subnet_offers (
  device BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  subnet TEXT NOT NULL,
  since_ms INTEGER NOT NULL,
  refused INTEGER NOT NULL DEFAULT 0,
  offered INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (device, subnet)
);
CREATE TABLE IF NOT EXISTS exit_offers (
  device BLOB PRIMARY KEY NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  since_ms INTEGER NOT NULL,
  refused INTEGER NOT NULL DEFAULT 0,
  offered INTEGER NOT NULL DEFAULT 1
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS https (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  ask BLOB,
  asked_ms INTEGER NOT NULL DEFAULT 0,
  certs BLOB,
  given_ms INTEGER NOT NULL DEFAULT 0,
  given_by BLOB
);
CREATE TABLE IF NOT EXISTS https_serving (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  serving BLOB NOT NULL,
  at_ms INTEGER NOT NULL
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS run_as_policy (
  network TEXT PRIMARY KEY REFERENCES networks(id) ON DELETE CASCADE,
  wire BLOB NOT NULL,
  set_by BLOB,
  set_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS run_as_reports (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  report BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS run_as_sealed (
  device BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  account TEXT NOT NULL,
  version INTEGER NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY (device, account)
);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS connection_halves (
  sender BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  connection INTEGER NOT NULL,
  other BLOB NOT NULL,
  network TEXT NOT NULL,
  half BLOB NOT NULL,
  closed INTEGER NOT NULL,
  received_ms INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  unknown_ms INTEGER,
  stream INTEGER NOT NULL,
  PRIMARY KEY (sender, connection, other)
);
CREATE INDEX IF NOT EXISTS connection_halves_by_network ON connection_halves (network, received_ms);
CREATE TABLE IF NOT EXISTS connection_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL,
  a BLOB NOT NULL,
  b BLOB NOT NULL,
  time_ms INTEGER NOT NULL,
  by BLOB NOT NULL,
  connection INTEGER NOT NULL,
  way_before BLOB NOT NULL,
  way_after BLOB NOT NULL,
  vpn_before INTEGER NOT NULL,
  vpn_after INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS connection_log_by_pair ON connection_log (network, a, b, id);
CREATE INDEX IF NOT EXISTS connection_log_by_time ON connection_log (time_ms);
CREATE TRIGGER IF NOT EXISTS connection_map_of_removed AFTER DELETE ON devices
BEGIN
  DELETE FROM connection_halves WHERE other = OLD.id;
  DELETE FROM connection_log WHERE a = OLD.id OR b = OLD.id;
END;
)sql",
};

// Columns that the creation script lacks. `CREATE TABLE IF NOT EXISTS` leaves an existing table
// untouched, so a column added only there would not reach an older database. SQLite refuses to add
// a NOT NULL column without a default that is not null, so each such entry has one, and rows
// already present read as that default: an older device has `approved` 1, an older network
// `max_device_age_secs` 0. The other entries read as null in older rows. The array size must match
// the number of entries, since a larger one would leave empty entries at the end.
constexpr std::array<ColumnMigration, 43> COLUMN_MIGRATIONS = {{
    {"devices", "user_id", "INTEGER"},
    {"join_keys", "user_id", "INTEGER"},
    {"audit", "log", "INTEGER"},
    {"audit", "seq", "INTEGER"},
    {"audit", "sig", "BLOB"},
    {"audit", "peer_user", "TEXT"},
    {"join_keys", "created_by", "BLOB"},
    {"join_keys", "created_by_user", "INTEGER"},
    {"join_keys", "created_by_name", "TEXT"},
    {"join_keys", "self_service", "INTEGER NOT NULL DEFAULT 0"},
    {"join_keys", "renewed_ms", "INTEGER"},
    {"devices", "approved", "INTEGER NOT NULL DEFAULT 1"},
    {"sso", "require_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"sso", "allowed_tenants", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "renewed_ms", "INTEGER"},
    {"networks", "approve_devices", "INTEGER NOT NULL DEFAULT 0"},
    {"networks", "max_device_age_secs", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "issuer", "TEXT"},
    {"users", "subject", "TEXT"},
    {"sso", "accept_username", "INTEGER NOT NULL DEFAULT 0"},
    {"sso", "allow_unverified_email", "INTEGER NOT NULL DEFAULT 0"},
    {"sso", "redirect_port", "INTEGER NOT NULL DEFAULT 0"},
    {"sso", "domain_hint", "TEXT"},
    {"networks", "email_sign_in", "INTEGER NOT NULL DEFAULT 0"},
    {"networks", "owner", "TEXT"},
    {"rules", "ports", "TEXT NOT NULL DEFAULT ''"},
    {"networks", "range_v4", "INTEGER"},
    {"networks", "range_v6", "INTEGER"},
    {"networks", "next_host", "INTEGER NOT NULL DEFAULT 1"},
    {"networks", "relays", "TEXT NOT NULL DEFAULT ''"},
    {"networks", "relay_fallback", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "host", "INTEGER"},
    {"networks", "dns", "TEXT"},
    {"networks", "dns_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "limited", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "again_ms", "INTEGER"},
    {"devices", "checked", "INTEGER NOT NULL DEFAULT 0"},
    {"networks", "keep_activity_days", "INTEGER NOT NULL DEFAULT 0"},
    {"audit", "stored_ms", "INTEGER"},
    {"networks", "reports", "INTEGER NOT NULL DEFAULT 1"},
    {"networks", "reports_log", "INTEGER NOT NULL DEFAULT 1"},
    {"networks", "map_size", "INTEGER NOT NULL DEFAULT 50"},
    {"networks", "update_channel", "TEXT NOT NULL DEFAULT 'dev'"},
}};

// Runs on every call, so each statement must bear repetition. The first index needs `log` and
// `seq`, and the update and second index need `stored_ms`, all of them added by the column step.
// The update gives audit rows without a storing time their own `time_ms`: a row of time 5000 gets
// 5000, and the next run passes it over. The delete removes admin join keys that are reusable or
// never expire, including ones inserted since the last run; a single-use admin key with an expiry
// stays.
constexpr const char* CLOSING_SCRIPT = R"sql(
CREATE INDEX IF NOT EXISTS audit_by_seq ON audit (source, log, seq);
UPDATE audit SET stored_ms = time_ms WHERE stored_ms IS NULL;
CREATE INDEX IF NOT EXISTS audit_by_stored ON audit (network, source, stored_ms);
CREATE INDEX IF NOT EXISTS audit_by_source ON audit (source, id);
DELETE FROM join_keys WHERE role = 'admin' AND (reusable != 0 OR expires_ms IS NULL);
)sql";

base::Result<void> add_missing_column(SqliteConnection& conn, const ColumnMigration& migration) {
  // Table and column names are this file's constants; only they are put into the text.
  base::Result<bool> present =
      conn.query(
              fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", migration.table),
              migration.column)
          .exists();
  if (!present) {
    return std::move(present.error());
  }
  if (*present) {
    return {};
  }
  // Names and column definitions cannot be bound as parameters, so the statement is put together
  // as text. The entry for `approved` becomes `ALTER TABLE devices ADD COLUMN approved INTEGER NOT
  // NULL DEFAULT 1`.
  const std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", migration.table,
                                        migration.column, migration.definition);
  return conn.execute_script(alter.c_str());
}

} // namespace

// The span views a constant array with static storage, so it stays valid for the whole run of the
// program.
std::span<const ColumnMigration> column_migrations() {
  return COLUMN_MIGRATIONS;
}

// The first step that fails ends the run, and its error is returned. No transaction is opened
// here, so a caller that wants all or nothing has to bring its own. A repeated call passes over
// the tables and columns that already exist and goes on with the rest.
base::Result<void> create_and_migrate(SqliteConnection& conn) {
  // The batches must keep their order: the last one puts a trigger on `devices`, and SQLite
  // refuses a trigger on a table that does not exist yet.
  for (const char* batch : CREATION_SCRIPT) {
    if (base::Result<void> created = conn.execute_script(batch); !created) {
      return created;
    }
  }
  // Each entry is checked on its own, so a database that already has the first 30 columns gets
  // just the other 13, and a gap in the middle is filled too.
  for (const ColumnMigration& migration : COLUMN_MIGRATIONS) {
    if (base::Result<void> added = add_missing_column(conn, migration); !added) {
      return added;
    }
  }
  return conn.execute_script(CLOSING_SCRIPT);
}

} // namespace quorvel::control::detail
