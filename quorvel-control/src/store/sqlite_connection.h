#pragma once
// The store's one SQLite connection: a cache of prepared statements, parameters bound by
// number, and strict reading of result columns.
//
// Every statement of the store is a fixed text with numbered parameters (?1, ?2, ...); values
// are only ever bound, never put into the text. SQLiteCpp reports failures by throwing; this
// file is where they are caught and become `StoreError::Db`.
//
//     auto name = conn.query("SELECT name FROM networks WHERE id = ?1", network)
//                     .optional(read_text_column<0>);
//
// A `SqliteConnection` is used by one thread at a time (the running server holds its store lock
// around every operation); it takes no locks itself.

#include "quorvel/control/store/store_error.h"

#include "quorvel/base/bytes.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control::detail {

// How many prepared statements the connection keeps for reuse.
inline constexpr std::size_t STATEMENT_CACHE_CAPACITY = 16;
// A statement that meets another connection's lock waits this long before it fails as busy.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The database failure of a caught SQLiteCpp exception.
DbError db_error_of(const SQLite::Exception& exception);
StoreError db_failure(const SQLite::Exception& exception);
// A failure of our own checks (a column of the wrong kind, a parameter count), reported as a
// database error the way SQLite reports a misuse.
StoreError column_failure(std::string message);

// An unsigned time or count as it is written: clamped to the largest signed 64-bit value.
inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > MAX ? MAX : value);
}

// A stored time, count or id read back unsigned: a negative value reads as 0.
inline std::uint64_t clamp_to_u64(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A value of a parameter list built at run time (activity queries bind such a list).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, base::Bytes>;

// One result row while its statement stands on it. Readers by position take the column's
// index; readers by name take the first result column whose name equals `name` ignoring ASCII
// case. Each kind is strict: a value of another storage class, text that is not UTF-8 or an
// integer outside the target range fails with a database error naming the column.
class Row {
public:
  explicit Row(SQLite::Statement& statement) : statement_(statement) {}

  int column_count() const;
  base::Result<int> index_of(std::string_view name) const;
  bool is_null(int index) const;

  base::Result<std::string> text(int index) const;
  base::Result<std::optional<std::string>> optional_text(int index) const;
  base::Result<std::int64_t> integer(int index) const;
  base::Result<std::optional<std::int64_t>> optional_integer(int index) const;
  // Any integer other than 0 is true.
  base::Result<bool> flag(int index) const;
  base::Result<std::uint16_t> port(int index) const;
  base::Result<std::uint32_t> count32(int index) const;
  base::Result<base::Bytes> bytes(int index) const;
  base::Result<std::optional<base::Bytes>> optional_bytes(int index) const;
  // Exactly 32 bytes.
  base::Result<std::array<std::uint8_t, 32>> id32(int index) const;
  // The text split at runs of Unicode white space, empty pieces dropped.
  base::Result<std::vector<std::string>> word_list(int index) const;

  // The same readers by column name.
  template <class Read> auto by_name(std::string_view name, Read read) const {
    using R = std::invoke_result_t<Read, const Row&, int>;
    base::Result<int> index = index_of(name);
    if (!index) {
      return R(std::move(index.error()));
    }
    return std::invoke(read, *this, *index);
  }

private:
  // Column `index`, which must hold `type` (an SQLite storage class), or NULL when `null_ok`:
  // none then. Each reader takes its column once, since each handle of a column counts one
  // more owner of the statement.
  base::Result<std::optional<SQLite::Column>> typed_column(int index, int type, bool null_ok) const;
  // The value of a text column, which must be UTF-8.
  base::Result<std::string> text_of(const SQLite::Column& column, int index) const;
  static base::Bytes bytes_of(const SQLite::Column& column);

  SQLite::Statement& statement_;
  // The result columns' names, read on the first lookup by name: read from the statement for
  // each lookup, the names cost more than the values of a row read by name.
  mutable std::vector<std::string> names_;
};

// A prepared statement borrowed from the cache; back into it when dropped, reset and with its
// bindings cleared. Borrowing takes it out, so a statement in use is never evicted.
class CachedStatement {
public:
  CachedStatement(class SqliteConnection& owner, std::string sql,
                  std::unique_ptr<SQLite::Statement> statement)
      : owner_(&owner), sql_(std::move(sql)), statement_(std::move(statement)) {}
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  SQLite::Statement& get() { return *statement_; }

private:
  class SqliteConnection* owner_;
  std::string sql_;
  std::unique_ptr<SQLite::Statement> statement_;
};

// A statement with its parameters bound, waiting for one of its ways of running.
class Query {
public:
  explicit Query(base::Result<CachedStatement> statement) : statement_(std::move(statement)) {}

  // Steps to the end; the number of rows the statement changed.
  base::Result<std::int64_t> run();
  // Steps to the end.
  base::Result<void> execute();
  // Whether the statement gives a row.
  base::Result<bool> exists();

  // The first row mapped by `map` (base::Result<T>(const Row&)), or none without a row.
  template <class Map>
  auto optional(Map&& map)
      -> base::Result<std::optional<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Row&>::value_type;
    std::optional<T> found;
    base::Result<void> stepped = step_rows([&](const Row& row) -> base::Result<bool> {
      auto value = std::invoke(map, row);
      if (!value) {
        return std::move(value.error());
      }
      found.emplace(std::move(*value));
      return false;
    });
    if (!stepped) {
      return std::move(stepped.error());
    }
    return found;
  }

  // The first row; the database's "no rows" error without one.
  template <class Map>
  auto one(Map&& map) -> base::Result<typename std::invoke_result_t<Map, const Row&>::value_type> {
    auto found = optional(std::forward<Map>(map));
    if (!found) {
      return std::move(found.error());
    }
    if (!found->has_value()) {
      return StoreError::no_rows().to_error();
    }
    return std::move(**found);
  }

  // Every row in the statement's order; the first row that fails to map fails the whole read.
  template <class Map>
  auto all(Map&& map)
      -> base::Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Row&>::value_type;
    std::vector<T> rows;
    base::Result<void> stepped = step_rows([&](const Row& row) -> base::Result<bool> {
      auto value = std::invoke(map, row);
      if (!value) {
        return std::move(value.error());
      }
      rows.push_back(std::move(*value));
      return true;
    });
    if (!stepped) {
      return std::move(stepped.error());
    }
    return rows;
  }

  // Calls `visit` (base::Result<bool>(const Row&): true to go on) for each row.
  base::Result<void> step_rows(const std::function<base::Result<bool>(const Row&)>& visit);

private:
  base::Result<CachedStatement> statement_;
};

class SqliteConnection {
public:
  // Opens (creating when missing) the database at `path` read-write, with URI file names and
  // no per-connection mutex, and the busy timeout already set. Fails with `Db`.
  static base::Result<std::unique_ptr<SqliteConnection>> open(const std::filesystem::path& path);

  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Binds `args` to ?1, ?2, ... in order. Texts bind as text (empty stays empty, never NULL),
  // bytes as a blob, integers as signed 64-bit (unsigned 64-bit values clamped), bool as 0 or
  // 1, an empty optional or `std::nullopt` as NULL. The count must equal the statement's.
  template <class... Args> Query query(std::string_view sql, const Args&... args) {
    base::Result<CachedStatement> statement = prepare(sql);
    if (!statement) {
      return Query(std::move(statement));
    }
    base::Result<void> bound = bind_all(statement->get(), sizeof...(Args), [&] {
      int index = 0;
      (bind_value(statement->get(), ++index, args), ...);
    });
    if (!bound) {
      return Query(std::move(bound.error()));
    }
    return Query(std::move(statement));
  }

  // The same with a list of values made at run time.
  Query query_values(std::string_view sql, const std::vector<SqlValue>& values);

  // Runs a script of several statements without parameters (the creation script, BEGIN,
  // COMMIT).
  base::Result<void> execute_script(const char* sql);

  // SQLite's autocommit flag is off: a transaction is open.
  bool in_transaction() const;
  // Rows changed by the last statement, and the last inserted row id.
  std::int64_t changes() const;
  // Rows changed by every statement since the connection opened, those of triggers included.
  std::int64_t total_changes() const;
  // Rows that this connection's statements inserted, updated or deleted in `table` since it
  // opened, those of triggers and foreign-key actions included; rows of a transaction that was
  // rolled back still count. Other connections' writes are not seen here (`data_version`).
  // Counted by SQLite's update hook, which does not see tables made WITHOUT ROWID: the store
  // makes none.
  std::int64_t table_changes(std::string_view table) const;
  // Changes whenever another connection to the file committed.
  base::Result<std::int64_t> data_version();
  std::int64_t last_insert_rowid() const;

  SQLite::Database& database() { return database_; }

private:
  friend class CachedStatement;

  explicit SqliteConnection(SQLite::Database database) : database_(std::move(database)) {}

  base::Result<CachedStatement> prepare(std::string_view sql);
  void give_back(std::string sql, std::unique_ptr<SQLite::Statement> statement);
  static base::Result<void> bind_all(SQLite::Statement& statement, std::size_t count,
                                     const std::function<void()>& bind);

  static void bind_value(SQLite::Statement& statement, int index, std::nullopt_t);
  static void bind_value(SQLite::Statement& statement, int index, std::string_view text);
  static void bind_value(SQLite::Statement& statement, int index, base::ByteView bytes);
  static void bind_value(SQLite::Statement& statement, int index, std::int64_t value);
  static void bind_value(SQLite::Statement& statement, int index, double value);
  static void bind_value(SQLite::Statement& statement, int index, const SqlValue& value);
  static void bind_value(SQLite::Statement& statement, int index, const std::string& text) {
    bind_value(statement, index, std::string_view(text));
  }
  static void bind_value(SQLite::Statement& statement, int index, const char* text) {
    bind_value(statement, index, std::string_view(text));
  }
  static void bind_value(SQLite::Statement& statement, int index, const base::Bytes& bytes) {
    bind_value(statement, index, base::ByteView(bytes));
  }
  template <std::size_t N>
  static void bind_value(SQLite::Statement& statement, int index,
                         const std::array<std::uint8_t, N>& bytes) {
    bind_value(statement, index, base::ByteView(bytes));
  }
  static void bind_value(SQLite::Statement& statement, int index, bool value) {
    bind_value(statement, index, std::int64_t{value ? 1 : 0});
  }
  static void bind_value(SQLite::Statement& statement, int index, std::uint64_t value) {
    bind_value(statement, index, clamp_to_i64(value));
  }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t> &&
             !std::same_as<I, std::uint64_t>)
  static void bind_value(SQLite::Statement& statement, int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      bind_value(statement, index, static_cast<std::uint64_t>(value));
    } else {
      bind_value(statement, index, static_cast<std::int64_t>(value));
    }
  }
  template <class T>
  static void bind_value(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
      bind_value(statement, index, *value);
    } else {
      bind_value(statement, index, std::nullopt);
    }
  }

  SQLite::Database database_;
  // By table name, counted by SQLite's update hook as the rows change.
  std::map<std::string, std::int64_t, std::less<>> table_changes_;
  // Most recently used first; at most STATEMENT_CACHE_CAPACITY entries.
  std::list<std::pair<std::string, std::unique_ptr<SQLite::Statement>>> cache_;
};

// Single-column readers for `Query::optional`, `one` and `all`.
template <int I> base::Result<std::string> read_text_column(const Row& row) {
  return row.text(I);
}
template <int I> base::Result<std::int64_t> read_integer_column(const Row& row) {
  return row.integer(I);
}
template <int I> base::Result<base::Bytes> read_bytes_column(const Row& row) {
  return row.bytes(I);
}

} // namespace quorvel::control::detail
