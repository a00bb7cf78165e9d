/*
 * Exercises the SQLite connection beneath the store: binding values, reading columns strictly by
 * kind, reusing prepared statements and counting changed rows for each table. A query takes its
 * SQL and values, then a finishing call such as one, optional, all or execute runs it, handing
 * rows to a reader where one is given. Failures travel back as results holding a store error, so
 * the tests check the error's kind and text. The fixture opens a store in a temporary folder, and
 * the tests work on that store's connection.
 */
#include "store/sqlite_connection.h"

#include "../store_test_support.h"

#include "quorvel/base/hex.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>

namespace quorvel::control::detail {
namespace {

using base::testing::TempFolder;
using testing::must_open;

// Lets a table of cases name a Row reader as plain data; the readers themselves return different
// types and could not share one column.
enum class Kind { Text, OptionalText, Integer, Flag, Port, Count, Bytes, Words };

// Column 0 read as `kind`, shown as text.
base::Result<std::string> read_as(const Row& row, Kind kind) {
  // A generic lambda folds the readers' different results into one text type, so the cases can be
  // compared alike. A failed read passes its own error on, which lets the caller still check what
  // kind it was.
  auto show = [](auto result) -> base::Result<std::string> {
    if (!result) {
      return std::move(result.error());
    }
    using T = std::decay_t<decltype(*result)>;
    // The choice is made at compile time because a branch would not compile for the other types:
    // an integer, for one, has no value_or.
    if constexpr (std::same_as<T, std::optional<std::string>>) {
      return result->value_or("none");
    } else if constexpr (std::same_as<T, base::Bytes>) {
      return base::to_hex(*result);
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      return fmt::format("{}", fmt::join(*result, "|"));
    } else {
      return fmt::format("{}", *result);
    }
  };
  switch (kind) {
  case Kind::Text:
    return show(row.text(0));
  case Kind::OptionalText:
    return show(row.optional_text(0));
  case Kind::Integer:
    return show(row.integer(0));
  case Kind::Flag:
    return show(row.flag(0));
  case Kind::Port:
    return show(row.port(0));
  case Kind::Count:
    return show(row.count32(0));
  case Kind::Bytes:
    return show(row.bytes(0));
  case Kind::Words:
    return show(row.word_list(0));
  }
  // Each Kind returns from the switch, so this only gives the function a value after it.
  return "unreachable";
}

// The order of the members matters. The folder must exist before the store opens its file there,
// and since members are destroyed in reverse, the store closes before the folder goes. conn_
// refers into store_ and must come after it.
class SqliteConnectionTest : public ::testing::Test {
protected:
  TempFolder folder_;
  Store store_ = must_open(folder_.path() / "control.db");
  SqliteConnection& conn_ = store_.connection();

  // What SQLite holds after binding `value`: its storage class and its text.
  template <class T> std::string bound(const T& value) {
    // Both functions look at the same bound ?1. A failed query gives failed, which equals none of
    // the expected texts, so it shows up as an ordinary mismatch.
    return conn_.query("SELECT typeof(?1) || ':' || quote(?1)", value)
        .one(read_text_column<0>)
        .value_or("failed");
  }
};

TEST_F(SqliteConnectionTest, ValuesBindAsTheirOwnKind) {
  EXPECT_EQ(bound(std::string("")), "text:''");
  EXPECT_EQ(bound(std::string_view("a'b")), "text:'a''b'");
  // Empty bytes must stay an empty blob. If they were bound as NULL, a NOT NULL column would
  // refuse them.
  EXPECT_EQ(bound(base::Bytes{}), "blob:X''");
  EXPECT_EQ(bound(base::Bytes{0xab, 0x01}), "blob:X'AB01'");
  EXPECT_EQ(bound(std::optional<std::string>()), "null:NULL");
  EXPECT_EQ(bound(true), "integer:1");
  EXPECT_EQ(bound(std::int64_t{-5}), "integer:-5");
  // Unsigned times past the signed range are written as its largest value.
  EXPECT_EQ(bound(std::numeric_limits<std::uint64_t>::max()), "integer:9223372036854775807");
  EXPECT_EQ(bound(std::uint16_t{65535}), "integer:65535");
  // query_values takes its values as a list built at run time. A default SqlValue binds as NULL,
  // and the three quoted values are joined into one text.
  EXPECT_EQ(conn_
                .query_values("SELECT quote(?1) || quote(?2) || quote(?3)",
                              {SqlValue{}, SqlValue{2.5}, SqlValue{std::string("x")}})
                .one(read_text_column<0>)
                .value(),
            "NULL2.5'x'");
}

TEST_F(SqliteConnectionTest, QueriesThatCannotRunAreDatabaseErrors) {
  // The queries run while this table is built; the loop only looks at their results. SQLite would
  // treat an unbound ?2 as NULL, so the number of values has to be checked before the statement
  // runs.
  struct Case {
    const char* name;
    base::Result<std::int64_t> result;
    std::string want;
  } cases[] = {
      {"too few values", conn_.query("SELECT ?1 + ?2", 1).one(read_integer_column<0>),
       "database: wrong number of parameters: 1 given, the statement has 2"},
      {"no row", conn_.query("SELECT 1 WHERE 0").one(read_integer_column<0>),
       "database: query returned no rows"},
      {"no such table", conn_.query("SELECT x FROM missing_table").one(read_integer_column<0>),
       "database: no such table: missing_table"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_FALSE(test.result.has_value());
    EXPECT_TRUE(testing::store_error_of(test.result.error()).is<StoreError::Db>());
    EXPECT_EQ(testing::store_error_of(test.result.error()).to_string(), test.want);
  }
  // The same empty answer that is an error for one is a plain nullopt for optional.
  EXPECT_EQ(conn_.query("SELECT 1 WHERE 0").optional(read_integer_column<0>).value(), std::nullopt);
}

TEST_F(SqliteConnectionTest, ColumnsReadOnlyAsTheirOwnKind) {
  // SQLite converts freely, so asking it for an integer would turn '7' into 7 and 7.5 into 7. The
  // readers have to look at the stored type first and refuse. X'616263' holds the bytes of abc but
  // is a blob, and the byte ff is typed as text but is not valid UTF-8, so neither reads as text.
  struct Case {
    const char* sql;
    Kind kind;
    std::optional<std::string> want; // none: the read fails
  };
  // A flag is true for anything but 0, hence -2. A port must fit 16 bits and a count 32, so
  // 4294967295 is the largest count. Words split at runs of spaces and newlines, and also at
  // char(8195), a space outside ASCII.
  const Case cases[] = {
      {"SELECT 'abc'", Kind::Text, "abc"},
      {"SELECT X'616263'", Kind::Text, std::nullopt},
      {"SELECT CAST(X'ff' AS TEXT)", Kind::Text, std::nullopt},
      {"SELECT NULL", Kind::Text, std::nullopt},
      {"SELECT NULL", Kind::OptionalText, "none"},
      {"SELECT 7", Kind::Integer, "7"},
      {"SELECT 7.5", Kind::Integer, std::nullopt},
      {"SELECT '7'", Kind::Integer, std::nullopt},
      {"SELECT -2", Kind::Flag, "true"},
      {"SELECT 0", Kind::Flag, "false"},
      {"SELECT 0", Kind::Port, "0"},
      {"SELECT 70000", Kind::Port, std::nullopt},
      {"SELECT 4294967295", Kind::Count, "4294967295"},
      {"SELECT -1", Kind::Count, std::nullopt},
      {"SELECT X''", Kind::Bytes, ""},
      {"SELECT X'0a0b'", Kind::Bytes, "0a0b"},
      {"SELECT NULL", Kind::Bytes, std::nullopt},
      {"SELECT 'ab'", Kind::Bytes, std::nullopt},
      {"SELECT ' two  names\n next '", Kind::Words, "two|names|next"},
      {"SELECT 'a' || char(8195) || 'b'", Kind::Words, "a|b"},
      {"SELECT ''", Kind::Words, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    base::Result<std::string> got =
        conn_.query(test.sql).one([&](const Row& row) { return read_as(row, test.kind); });
    if (!test.want) {
      // The value is printed only when this check fails, which is when there is one to print.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(testing::store_error_of(got.error()).is<StoreError::Db>());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().chain_text();
      EXPECT_EQ(*got, *test.want);
    }
  }
}

TEST_F(SqliteConnectionTest, ColumnsByNameIgnoreAsciiCaseAndTakeTheFirst) {
  const auto first = conn_.query("SELECT 1 AS Value, 2 AS value").one([](const Row& row) {
    // The reader is passed as a member pointer, so looking up a column by name goes through the
    // same strict reading as by number.
    return row.by_name("VALUE", &Row::integer);
  });
  EXPECT_EQ(first.value(), 1);
  const auto missing = conn_.query("SELECT 1 AS value").one([](const Row& row) {
    return row.by_name("other", &Row::integer);
  });
  // An unknown column name is an error of the read, not a NULL or a zero.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(testing::store_error_of(missing.error()).is<StoreError::Db>());
}

TEST_F(SqliteConnectionTest, CachedStatementsServeNestedAndManyQueries) {
  // The outer and inner query must share this exact text, or the test would not reach the case of
  // a cached statement that is still in use.
  constexpr const char* THREE = "SELECT column1 FROM (VALUES (1), (2), (3))";
  // The same text again inside its own loop over rows gets a statement of its own.
  const std::vector<std::int64_t> sums =
      conn_.query(THREE)
          .all([&](const Row& row) -> base::Result<std::int64_t> {
            base::Result<std::vector<std::int64_t>> inner =
                conn_.query(THREE).all(read_integer_column<0>);
            if (!inner) {
              return std::move(inner.error());
            }
            // The outer row is read only after the inner loop has finished. If both shared a
            // statement, the inner run would have moved or reset it. Row 1 gives 1 * 10 + 3 = 13.
            return *row.integer(0) * 10 + static_cast<std::int64_t>(inner->size());
          })
          .value();
  EXPECT_EQ(sums, (std::vector<std::int64_t>{13, 23, 33}));

  // More texts than the cache holds: the oldest are prepared again when they come back.
  for (int round = 0; round < 2; ++round) {
    // The 40 texts differ only in the number added, so the result i + 1 shows which statement ran,
    // and a mix-up in the cache would give a wrong sum.
    for (int i = 0; i < 40; ++i) {
      const std::string sql = "SELECT ?1 + " + std::to_string(i);
      EXPECT_EQ(conn_.query(sql, 1).one(read_integer_column<0>).value(), i + 1);
    }
  }
}

TEST_F(SqliteConnectionTest, TableChangesCountEveryRowWrittenThroughTheConnection) {
  ASSERT_TRUE(
      conn_
          .execute_script("CREATE TABLE owners (id INTEGER PRIMARY KEY);"
                          "CREATE TABLE owned (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES "
                          "owners(id) ON DELETE CASCADE);"
                          "CREATE TABLE borrowed (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES "
                          "owners(id) ON DELETE SET NULL);"
                          "CREATE TABLE gone (id INTEGER);"
                          "CREATE TRIGGER owners_gone AFTER DELETE ON owners BEGIN INSERT INTO "
                          "gone VALUES (old.id); END;")
          .has_value());
  ASSERT_TRUE(conn_.query("INSERT INTO owners (id) VALUES (1), (2)").execute());
  ASSERT_TRUE(conn_.query("INSERT INTO owned (owner) VALUES (1), (1), (2)").execute());
  ASSERT_TRUE(conn_.query("INSERT INTO borrowed (owner) VALUES (1)").execute());
  ASSERT_TRUE(conn_.query("UPDATE owned SET owner = 2 WHERE owner = 2").execute());
  EXPECT_EQ(conn_.table_changes("owners"), 2);
  // Three inserted rows and one update make 4. The update set owner to the value it already had,
  // and still counts.
  EXPECT_EQ(conn_.table_changes("owned"), 4);
  EXPECT_EQ(conn_.table_changes("borrowed"), 1);

  // What a foreign key's action or a trigger writes counts for its own table, and a whole-table
  // delete counts each of its rows.
  ASSERT_TRUE(conn_.query("DELETE FROM owners WHERE id = 1").execute());
  // The counts run on from before: 2 inserts and this delete make 3.
  EXPECT_EQ(conn_.table_changes("owners"), 3);
  // Both owned rows of owner 1 are deleted by the cascade, 4 + 2 = 6, and the borrowed row set to
  // NULL adds 1 to its table. This needs foreign keys enforced, which SQLite leaves off by default
  // for each connection.
  EXPECT_EQ(conn_.table_changes("owned"), 6);
  EXPECT_EQ(conn_.table_changes("borrowed"), 2);
  EXPECT_EQ(conn_.table_changes("gone"), 1);
  // Without a WHERE, SQLite may empty a table without visiting its rows, and then its update hook
  // is not called for them. The count must still rise by the one row.
  ASSERT_TRUE(conn_.query("DELETE FROM gone").execute());
  EXPECT_EQ(conn_.table_changes("gone"), 2);

  // Rows of a transaction rolled back still count; reads and other tables' writes do not.
  ASSERT_TRUE(conn_.execute_script("BEGIN; INSERT INTO owners (id) VALUES (3); ROLLBACK;"));
  ASSERT_TRUE(conn_.query("SELECT * FROM owned").execute());
  // The rolled back insert takes owners from 3 to 4, so a rising count means that rows were
  // written, not that the table differs now.
  EXPECT_EQ(conn_.table_changes("owners"), 4);
  EXPECT_EQ(conn_.table_changes("owned"), 6);
  // A table that was never written to, or does not exist, counts 0 and is no error.
  EXPECT_EQ(conn_.table_changes("no_such_table"), 0);
}

} // namespace
} // namespace quorvel::control::detail
