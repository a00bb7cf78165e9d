/*
 * Wraps one SQLite connection so that callers get results instead of exceptions. A query takes a
 * compiled statement from the cache or compiles one, binds its values and holds either the
 * statement or the error until it is run. Rows are then read through strict typed getters that
 * refuse a value of another storage type instead of converting it. When a statement's handle is
 * destroyed, the statement is reset and goes back to the cache. The connection also counts changed
 * rows by table through SQLite's update hook.
 */
#include "store/sqlite_connection.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control::detail {
namespace {

std::string_view storage_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "Integer";
  case SQLITE_FLOAT:
    return "Real";
  case SQLITE_TEXT:
    return "Text";
  case SQLITE_BLOB:
    return "Blob";
  default:
    return "Null";
  }
}

} // namespace

// A negative code is none of SQLite's own, so it becomes the general `SQLITE_ERROR`. Otherwise the
// low byte is the primary code: the extended 2067 (`SQLITE_CONSTRAINT_UNIQUE`) & 0xff is 19,
// `SQLITE_CONSTRAINT`, so callers can compare with the primary codes.
DbError db_error_of(const SQLite::Exception& exception) {
  const int code = exception.getErrorCode();
  return DbError{code < 0 ? SQLITE_ERROR : code & 0xff,
                 code < 0 ? SQLITE_ERROR : exception.getExtendedErrorCode(), exception.what()};
}

StoreError db_failure(const SQLite::Exception& exception) {
  return StoreError::db(db_error_of(exception));
}

// Gives a value of the wrong type, range or form the same shape as an SQLite error, with
// `SQLITE_MISMATCH` as both codes.
StoreError column_failure(std::string message) {
  return StoreError::db(DbError{SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(message)});
}

int Row::column_count() const {
  return statement_.getColumnCount();
}

// The names are fetched on the first call and kept in the row object, so later lookups only scan
// the list. Case is ignored for ASCII letters only, and of two columns with the same name the
// first wins.
base::Result<int> Row::index_of(std::string_view name) const {
  if (names_.empty()) {
    const int count = column_count();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      names_.emplace_back(statement_.getColumnName(i));
    }
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (base::ascii_equal_ignoring_case(names_[i], name)) {
      return static_cast<int>(i);
    }
  }
  return StoreError::db(
             DbError{SQLITE_RANGE, SQLITE_RANGE, fmt::format("no column named {}", name)})
      .to_error();
}

// An index outside the row also gives false, so false alone does not prove that there is a value.
bool Row::is_null(int index) const {
  return index >= 0 && index < column_count() && statement_.getColumn(index).isNull();
}

// The common gate of the getters. The outer result carries the failure; the inner none means an
// accepted NULL. With `null_ok` false a NULL fails the type comparison like any other mismatch.
base::Result<std::optional<SQLite::Column>> Row::typed_column(int index, int type,
                                                              bool null_ok) const {
  if (index < 0 || index >= column_count()) {
    return StoreError::db(
               DbError{SQLITE_RANGE, SQLITE_RANGE, fmt::format("no column at index {}", index)})
        .to_error();
  }
  SQLite::Column column = statement_.getColumn(index);
  // Read before the value itself, because SQLite leaves a column's type undefined once a getter
  // has converted it.
  const int got = column.getType();
  if (got == SQLITE_NULL && null_ok) {
    return std::nullopt;
  }
  if (got != type) {
    return column_failure(fmt::format("invalid column type {} at index {}, name {}",
                                      storage_name(got), index, statement_.getColumnName(index)))
        .to_error();
  }
  return column;
}

base::Result<std::string> Row::text_of(const SQLite::Column& column, int index) const {
  // The pointer first: taking the size before it could convert the value's encoding.
  const char* data = column.getText();
  // Built with an explicit length, so a text with a zero byte inside is not cut short there.
  std::string text(data, static_cast<std::size_t>(column.getBytes()));
  if (!base::is_valid_utf8(text)) {
    return column_failure(fmt::format("invalid UTF-8 at index {}, name {}", index,
                                      statement_.getColumnName(index)))
        .to_error();
  }
  return text;
}

base::Result<std::optional<std::string>> Row::optional_text(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_TEXT, true);
  if (!column) {
    return std::move(column.error());
  }
  if (!*column) {
    return std::nullopt;
  }
  return text_of(**column, index);
}

base::Result<std::string> Row::text(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_TEXT, false);
  if (!column) {
    return std::move(column.error());
  }
  return text_of(**column, index);
}

base::Result<std::optional<std::int64_t>> Row::optional_integer(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_INTEGER, true);
  if (!column) {
    return std::move(column.error());
  }
  if (!*column) {
    return std::nullopt;
  }
  return (*column)->getInt64();
}

base::Result<std::int64_t> Row::integer(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_INTEGER, false);
  if (!column) {
    return std::move(column.error());
  }
  return (*column)->getInt64();
}

base::Result<bool> Row::flag(int index) const {
  base::Result<std::int64_t> value = integer(index);
  if (!value) {
    return std::move(value.error());
  }
  // Any integer but 0 counts as true, negative ones too.
  return *value != 0;
}

base::Result<std::uint16_t> Row::port(int index) const {
  base::Result<std::int64_t> value = integer(index);
  if (!value) {
    return std::move(value.error());
  }
  // Checked before the cast, which would otherwise turn 65536 into port 0. Zero itself is
  // accepted.
  if (*value < 0 || *value > 65535) {
    return column_failure(fmt::format("integer {} out of range at index {}, name {}", *value, index,
                                      statement_.getColumnName(index)))
        .to_error();
  }
  return static_cast<std::uint16_t>(*value);
}

base::Result<std::uint32_t> Row::count32(int index) const {
  base::Result<std::int64_t> value = integer(index);
  if (!value) {
    return std::move(value.error());
  }
  // The bound is the largest 32-bit value; one more would wrap to 0 in the cast.
  if (*value < 0 || *value > 4294967295) {
    return column_failure(fmt::format("integer {} out of range at index {}, name {}", *value, index,
                                      statement_.getColumnName(index)))
        .to_error();
  }
  return static_cast<std::uint32_t>(*value);
}

// NULL gives none, while a blob of no bytes gives an empty value, so the two stay apart.
base::Result<std::optional<base::Bytes>> Row::optional_bytes(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_BLOB, true);
  if (!column) {
    return std::move(column.error());
  }
  if (!*column) {
    return std::nullopt;
  }
  return bytes_of(**column);
}

base::Bytes Row::bytes_of(const SQLite::Column& column) {
  const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
  const int size = column.getBytes();
  // SQLite returns a null pointer for a zero-length blob, and no range may be built from it.
  if (data == nullptr || size <= 0) {
    return base::Bytes{};
  }
  return base::Bytes(data, data + size);
}

base::Result<base::Bytes> Row::bytes(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_BLOB, false);
  if (!column) {
    return std::move(column.error());
  }
  return bytes_of(**column);
}

base::Result<std::array<std::uint8_t, 32>> Row::id32(int index) const {
  base::Result<std::optional<SQLite::Column>> column = typed_column(index, SQLITE_BLOB, false);
  if (!column) {
    return std::move(column.error());
  }
  // Read in place: the ids of every row of a network come through here.
  const auto* data = static_cast<const std::uint8_t*>((*column)->getBlob());
  // A null pointer counts as size 0, so an empty blob fails the length check and the copy below
  // always has 32 bytes to read.
  const int size = data == nullptr ? 0 : (*column)->getBytes();
  if (size != 32) {
    return column_failure(fmt::format("a blob of {} bytes where 32 belong at index {}, name {}",
                                      std::max(size, 0), index, statement_.getColumnName(index)))
        .to_error();
  }
  std::array<std::uint8_t, 32> id{};
  std::copy(data, data + 32, id.begin());
  return id;
}

// Splits on white space and drops empty words. In `ab  cd` the blank at 2 ends `ab`, the blank at
// 3 ends nothing as the next word would start there, and the end of the text at 6 closes `cd`.
base::Result<std::vector<std::string>> Row::word_list(int index) const {
  base::Result<std::string> value = text(index);
  if (!value) {
    return std::move(value.error());
  }
  std::vector<std::string> words;
  const std::string& text = *value;
  std::size_t word_start = 0;
  auto end_word = [&](std::size_t end) {
    if (end > word_start) {
      words.emplace_back(text.substr(word_start, end - word_start));
    }
  };
  // The loop has no step of its own: `next_code_point` moves `at` past the character it reads. A
  // white space of several bytes is thus skipped whole, with the word ending at its first byte.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (base::is_white_space(base::next_code_point(text, at))) {
      end_word(start);
      word_start = at;
    }
  }
  end_word(text.size());
  return words;
}

// Hands the statement back for reuse instead of destroying it. The connection must outlive the
// handle, since it is called here.
CachedStatement::~CachedStatement() {
  if (statement_ != nullptr && owner_ != nullptr) {
    owner_->give_back(std::move(sql_), std::move(statement_));
  }
}

base::Result<std::int64_t> Query::run() {
  // A failure to prepare or bind has waited in the query since it was built and surfaces here.
  if (!statement_) {
    return std::move(statement_.error());
  }
  try {
    SQLite::Statement& statement = statement_->get();
    // Stepped to the end so that the statement finishes its work; rows it returns are dropped.
    while (statement.executeStep()) {
    }
    // SQLite updates this count only for INSERT, UPDATE and DELETE. After another kind of
    // statement it still holds the number from an earlier change.
    return std::int64_t{statement.getChanges()};
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

base::Result<void> Query::execute() {
  base::Result<std::int64_t> changed = run();
  if (!changed) {
    return std::move(changed.error());
  }
  return {};
}

base::Result<bool> Query::exists() {
  bool found = false;
  base::Result<void> stepped = step_rows([&](const Row&) -> base::Result<bool> {
    found = true;
    // One row settles the answer, so false stops the stepping.
    return false;
  });
  if (!stepped) {
    return std::move(stepped.error());
  }
  return found;
}

// Calls `visit` for each row: true goes on, false stops without error, and a failure stops and is
// passed on. An SQLite exception thrown while `visit` reads a column is caught here too.
base::Result<void> Query::step_rows(const std::function<base::Result<bool>(const Row&)>& visit) {
  if (!statement_) {
    return std::move(statement_.error());
  }
  try {
    SQLite::Statement& statement = statement_->get();
    // One object serves every row, so names found by `index_of` are kept between them. It shows
    // the current row only, so a visitor must copy what it wants to keep.
    Row row(statement);
    while (statement.executeStep()) {
      base::Result<bool> more = visit(row);
      if (!more) {
        return std::move(more.error());
      }
      if (!*more) {
        // Leaves the statement in mid-run; it is reset when its handle gives it back to the cache.
        break;
      }
    }
    return {};
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

base::Result<std::unique_ptr<SqliteConnection>>
SqliteConnection::open(const std::filesystem::path& path) {
  try {
    // `OPEN_NOMUTEX` turns off SQLite's lock on the connection, so two threads must not use it at
    // the same time. `OPEN_URI` lets a path starting with `file:` be read as a URI.
    SQLite::Database database(path.string(),
                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI |
                                  SQLite::OPEN_NOMUTEX,
                              BUSY_TIMEOUT_MS);
    // Placed on the heap before the hook is set, because the hook keeps this raw pointer.
    std::unique_ptr<SqliteConnection> conn(new SqliteConnection(std::move(database)));
    // A private member function's lambda may touch the counts; the connection never moves,
    // as it lives behind this pointer until it closes.
    auto count = [](void* self, int, const char*, const char* table, sqlite3_int64) {
      auto& counts = static_cast<SqliteConnection*>(self)->table_changes_;
      const std::string_view name(table);
      if (auto found = counts.find(name); found != counts.end()) {
        ++found->second;
      } else {
        counts.emplace(std::string(name), 1);
      }
    };
    // SQLite calls the hook as each row changes, so rows that are later rolled back stay counted.
    // It does not call it for WITHOUT ROWID tables.
    sqlite3_update_hook(conn->database_.getHandle(), count, conn.get());
    // A DELETE without WHERE would otherwise empty its table at once, past the hook; this
    // answer makes SQLite delete such rows one by one, and changes nothing else.
    auto delete_row_by_row = [](void*, int action, const char*, const char*, const char*,
                                const char*) {
      return action == SQLITE_DELETE ? SQLITE_IGNORE : SQLITE_OK;
    };
    sqlite3_set_authorizer(conn->database_.getHandle(), delete_row_by_row, nullptr);
    return conn;
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

SqliteConnection::~SqliteConnection() {
  // Statements go before the connection they belong to.
  cache_.clear();
}

// A hit takes the entry out of the cache, so a statement has one user at a time. If the same SQL
// is asked for again while the first is still out, a second statement is compiled.
base::Result<CachedStatement> SqliteConnection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // The text and the statement are moved out before the entry is erased.
      CachedStatement statement(*this, std::move(it->first), std::move(it->second));
      cache_.erase(it);
      return statement;
    }
  }
  try {
    auto statement = std::make_unique<SQLite::Statement>(database_, std::string(sql));
    return CachedStatement(*this, std::string(sql), std::move(statement));
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

void SqliteConnection::give_back(std::string sql, std::unique_ptr<SQLite::Statement> statement) {
  // A failed reset repeats the statement's last error, which its caller has already had.
  statement->tryReset();
  try {
    // Old values must not reach the next user of the statement. If clearing fails, the statement
    // is destroyed instead of cached.
    statement->clearBindings();
  } catch (const SQLite::Exception&) {
    return;
  }
  for (const auto& entry : cache_) {
    // Two statements with the same SQL may have been out at once. The first one back is kept, and
    // the other is destroyed on return.
    if (entry.first == sql) {
      return;
    }
  }
  // New entries go to the front and the surplus leaves from the back, so the statement returned
  // longest ago is dropped first.
  cache_.emplace_front(std::move(sql), std::move(statement));
  if (cache_.size() > STATEMENT_CACHE_CAPACITY) {
    cache_.pop_back();
  }
}

base::Result<void> SqliteConnection::bind_all(SQLite::Statement& statement, std::size_t count,
                                              const std::function<void()>& bind) {
  const int declared = statement.getBindParameterCount();
  // SQLite would treat a missing value as NULL without complaint, so the counts must agree. The
  // count is the highest parameter number: a statement that uses ?1 twice and ?2 once declares 2.
  if (static_cast<std::size_t>(declared) != count) {
    return StoreError::db(
               DbError{SQLITE_RANGE, SQLITE_RANGE,
                       fmt::format("wrong number of parameters: {} given, the statement has {}",
                                   count, declared)})
        .to_error();
  }
  try {
    bind();
    return {};
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, std::nullopt_t) {
  statement.bind(index);
}

// SQLiteCpp copies texts and blobs. SQLite binds a null pointer as NULL, so a zero-length value
// points at this byte to stay an empty text or blob.
constexpr char EMPTY_VALUE = '\0';

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, std::string_view text) {
  // SQLiteCpp binds a std::string through c_str(), so an empty text stays a text.
  statement.bind(index, std::string(text));
}

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, base::ByteView bytes) {
  // The length is passed as an int, so a larger size would be mangled by the cast. This throws
  // because the binders return nothing; `bind_all` turns it into an error.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SQLite::Exception("string or blob too big", SQLITE_TOOBIG);
  }
  statement.bind(index, bytes.empty() ? static_cast<const void*>(&EMPTY_VALUE) : bytes.data(),
                 static_cast<int>(bytes.size()));
}

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, std::int64_t value) {
  statement.bind(index, static_cast<int64_t>(value));
}

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, double value) {
  statement.bind(index, value);
}

void SqliteConnection::bind_value(SQLite::Statement& statement, int index, const SqlValue& value) {
  // The type held picks the overload, and an empty variant is bound as NULL.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, std::monostate>) {
          bind_value(statement, index, std::nullopt);
        } else {
          bind_value(statement, index, v);
        }
      },
      value);
}

// For values whose number and types are known only at run time. It does not fail itself: an error
// from preparing or binding is stored in the returned query.
Query SqliteConnection::query_values(std::string_view sql, const std::vector<SqlValue>& values) {
  base::Result<CachedStatement> statement = prepare(sql);
  if (!statement) {
    return Query(std::move(statement));
  }
  base::Result<void> bound = bind_all(statement->get(), values.size(), [&] {
    int index = 0;
    for (const SqlValue& value : values) {
      // SQLite numbers parameters from 1, so the index is raised before its use.
      bind_value(statement->get(), ++index, value);
    }
  });
  if (!bound) {
    return Query(std::move(bound.error()));
  }
  return Query(std::move(statement));
}

// Runs several statements in turn, without parameters, and drops any rows. It stops at the first
// failure; what ran before stays unless the script or the caller has a transaction open.
base::Result<void> SqliteConnection::execute_script(const char* sql) {
  try {
    database_.exec(sql);
    return {};
  } catch (const SQLite::Exception& exception) {
    return db_failure(exception).to_error();
  }
}

bool SqliteConnection::in_transaction() const {
  // Asked of SQLite rather than tracked here, since some errors make SQLite roll back by itself.
  // Autocommit is off between BEGIN and the end of the transaction.
  return sqlite3_get_autocommit(database_.getHandle()) == 0;
}

std::int64_t SqliteConnection::changes() const {
  // Counts the latest INSERT, UPDATE or DELETE alone, without rows changed by triggers;
  // `total_changes` adds up everything since the connection opened, triggers included.
  return sqlite3_changes64(database_.getHandle());
}

std::int64_t SqliteConnection::total_changes() const {
  return sqlite3_total_changes64(database_.getHandle());
}

std::int64_t SqliteConnection::table_changes(std::string_view table) const {
  auto found = table_changes_.find(table);
  // A table without an entry has had no change counted on this connection, hence 0.
  return found == table_changes_.end() ? 0 : found->second;
}

// SQLite changes this number when another connection commits to the file, not for commits made
// here. Only values read on the same connection can be compared.
base::Result<std::int64_t> SqliteConnection::data_version() {
  return query("PRAGMA data_version").one([](const Row& row) { return row.integer(0); });
}

// 0 until this connection has inserted a row.
std::int64_t SqliteConnection::last_insert_rowid() const {
  return database_.getLastInsertRowid();
}

} // namespace quorvel::control::detail
