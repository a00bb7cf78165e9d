#pragma once
// The tables of `control.db`, and how a file of any older version is brought up to date.
//
// There is no schema version number: the presence of each column is the version. A new file
// is made from the creation script with the columns the first version had, then gains every
// later column through the same migrations an old file goes through, so both end alike.
// Columns are only ever added; none is dropped or renamed.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"

#include <span>
#include <string_view>

namespace quorvel::control::detail {

// One column added after the first version.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Every column migration, oldest first.
std::span<const ColumnMigration> column_migrations();

// The creation script, then every missing column, then the closing script (the indexes on
// migrated columns, back-filled values and the removal of admin keys that could be reused or
// never expire). Each statement may run again on a file that has it; each column is added by
// its own statement, so a failure leaves the next opening the same column to add.
base::Result<void> create_and_migrate(SqliteConnection& conn);

} // namespace quorvel::control::detail
