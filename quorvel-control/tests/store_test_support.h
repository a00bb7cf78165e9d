#pragma once
// Helpers of the store's tests: real database files in a temporary folder, and plain SQLite
// connections beside the store to set up rows and read back what the store wrote.

#include "quorvel/control/store/secret_seal.h"
#include "quorvel/control/store/store.h"

#include "store/schema.h"

#include "store_failure.h"

#include "quorvel/base/testing/temp_folder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quorvel::control::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/quorvel-control/tests/fixtures/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Seals by turning each byte over behind a marker byte, so a test sees both forms.
class FlippingSeal final : public SecretSeal {
public:
  base::Result<base::Bytes> seal(std::string_view secret) const override {
    base::Bytes out{0x5e};
    for (char c : secret) {
      out.push_back(static_cast<std::uint8_t>(~static_cast<std::uint8_t>(c)));
    }
    return out;
  }
  base::Result<std::string> open(base::ByteView sealed) const override {
    if (sealed.empty() || sealed[0] != 0x5e) {
      return std::unexpected(base::Error("not sealed here"));
    }
    std::string out;
    for (std::uint8_t byte : sealed.subspan(1)) {
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(~byte)));
    }
    return out;
  }
};

// A plain connection, for what the store must not do itself.
inline SQLite::Database raw_database(const std::filesystem::path& path) {
  return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
}

// Opens the store at `path`, failing the test when it does not open.
inline Store must_open(const std::filesystem::path& path) {
  base::Result<Store> store = open_store(path);
  if (!store) {
    ADD_FAILURE() << "opening " << path << ": " << store.error().chain_text();
    std::abort();
  }
  return std::move(*store);
}

// A file as the first version left it, then given the first `steps` added columns, the way a
// version of that time left it.
inline void make_older_file(const std::filesystem::path& path, std::size_t steps) {
  SQLite::Database db = raw_database(path);
  db.exec("BEGIN");
  db.exec(read_fixture("control_db_first.sql"));
  for (std::size_t i = 0; i < steps; ++i) {
    const detail::ColumnMigration& migration = detail::column_migrations()[i];
    db.exec("ALTER TABLE " + std::string(migration.table) + " ADD COLUMN " +
            std::string(migration.column) + " " + std::string(migration.definition));
  }
  db.exec("COMMIT");
}

// Every table's columns (name, type, not-null, default, key), references and unique
// constraints, every index with its columns and every trigger, in name order: two files with the
// same text have the same schema.
inline std::string describe_schema(const std::filesystem::path& path) {
  SQLite::Database db = raw_database(path);
  std::string text;
  SQLite::Statement objects(db, "SELECT type, name, tbl_name FROM sqlite_master "
                                "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  while (objects.executeStep()) {
    const std::string type = objects.getColumn(0).getString();
    const std::string name = objects.getColumn(1).getString();
    text += type + " " + name + " on " + objects.getColumn(2).getString() + "\n";
    if (type == "table") {
      SQLite::Statement columns(db, "SELECT name, type, \"notnull\", dflt_value, pk "
                                    "FROM pragma_table_info(?1) ORDER BY cid");
      columns.bind(1, name);
      while (columns.executeStep()) {
        text +=
            "  " + columns.getColumn(0).getString() + " " + columns.getColumn(1).getString() +
            (columns.getColumn(2).getInt() != 0 ? " NOT NULL" : "") +
            (columns.getColumn(3).isNull() ? "" : " DEFAULT " + columns.getColumn(3).getString()) +
            (columns.getColumn(4).getInt() != 0 ? " KEY " + columns.getColumn(4).getString() : "") +
            "\n";
      }
      SQLite::Statement keys(db, "SELECT \"table\", \"from\", \"to\", on_delete "
                                 "FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
      keys.bind(1, name);
      while (keys.executeStep()) {
        text += "  " + keys.getColumn(1).getString() + " references " +
                keys.getColumn(0).getString() + "(" + keys.getColumn(2).getString() +
                ") on delete " + keys.getColumn(3).getString() + "\n";
      }
      SQLite::Statement unique(db, "SELECT i.name, group_concat(c.name, ', ') FROM "
                                   "pragma_index_list(?1) i, pragma_index_info(i.name) c "
                                   "WHERE i.origin = 'u' GROUP BY i.name ORDER BY i.name");
      unique.bind(1, name);
      while (unique.executeStep()) {
        text += "  unique (" + unique.getColumn(1).getString() + ")\n";
      }
    } else if (type == "index") {
      SQLite::Statement columns(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      columns.bind(1, name);
      while (columns.executeStep()) {
        text += "  " + columns.getColumn(0).getString() + "\n";
      }
    }
  }
  return text;
}

// Every row of every table as text, for "opening again changes nothing".
inline std::string dump_rows(const std::filesystem::path& path) {
  SQLite::Database db = raw_database(path);
  std::string text;
  SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (tables.executeStep()) {
    const std::string table = tables.getColumn(0).getString();
    text += table + ":\n";
    // The names come from sqlite_master of the test's own file.
    SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
    while (rows.executeStep()) {
      text += " ";
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        SQLite::Column column = rows.getColumn(i);
        text += " " + (column.isNull() ? std::string("NULL") : column.getString());
      }
      text += "\n";
    }
  }
  return text;
}

// Runs `write` in a child process and kills it with SIGKILL when it calls the function it is
// handed, which waits there for the end: `write` calls it inside the writes it is to be killed
// in. Fails the test unless the child dies of the signal.
inline void
kill_writer_when_ready(const std::function<void(const std::function<void()>& ready)>& write) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    write([fd = ready[1]] {
      (void)!::write(fd, "x", 1);
      ::pause();
    });
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));
}

} // namespace quorvel::control::testing
