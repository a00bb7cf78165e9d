/*
 * Checks what opening a store repairs in an older database file, and then the helpers that do such
 * work. The `Repairs` tests build an old file, change it over a raw connection where needed, open
 * it as a store and read the tables back. Their order matters: changes that stand for the old
 * state must come before the opening. `AddressesTest` starts from a new store and calls the
 * address functions directly on its connection, with random bytes it chooses itself.
 */
#include "store/repairs.h"

#include "../network_fixture.h"
#include "../store_test_support.h"
#include "store/addresses.h"
#include "store/sqlite_connection.h"

#include "quorvel/control/store/device_description.h"
#include "quorvel/control/store/random_hex.h"

#include <gtest/gtest.h>

#include <deque>

namespace quorvel::control {
namespace {

using base::testing::TempFolder;
using testing::make_older_file;
using testing::must_open;
using testing::raw_database;

namespace fs = std::filesystem;

using testing::HOME;
using testing::OFFICE;

// Puts the rules of one network in a single string in id order, such as "* * 31;", so one
// comparison covers their content, number and order.
std::string rules_of(SQLite::Database& db, const char* network) {
  SQLite::Statement rows(db, "SELECT from_sel || ' ' || to_sel || ' ' || allow FROM rules WHERE "
                             "network = ?1 ORDER BY id");
  rows.bind(1, network);
  std::string text;
  while (rows.executeStep()) {
    text += rows.getColumn(0).getString() + ";";
  }
  return text;
}

TEST(Repairs, OlderNetworksGetTheirFirstRuleAndOldRulesTheScreenPermissionOnce) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  make_older_file(path, 0);
  {
    // Opening is what runs the repairs; the store is closed again at the end of the block, before
    // the file is read.
    Store store = must_open(path);
  }

  SQLite::Database db = raw_database(path);
  // The rule `* * 127` is the one added on opening. It has the highest id and so comes last.
  EXPECT_EQ(rules_of(db, OFFICE), "* * 31;role:member tag:print 4;* * 127;");
  EXPECT_EQ(rules_of(db, HOME), "* * 31;* * 127;");
  // There is one `rules_init:` marker per network but a single `rules_screen` for the whole file.
  // The query takes in the entire settings table, so an extra key would fail it too.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings "
                          "ORDER BY key)")
                .getString(),
            std::string("rules_init:") + OFFICE + "=1,rules_init:" + HOME + "=1,rules_screen=1");

  // Once the markers exist, a rule set to 15 stays 15 and no further first rule comes.
  db.exec("UPDATE rules SET allow = 15 WHERE allow = 4");
  {
    Store store = must_open(path);
  }
  EXPECT_EQ(rules_of(db, OFFICE), "* * 31;role:member tag:print 15;* * 127;");
  EXPECT_EQ(rules_of(db, HOME), "* * 31;* * 127;");
}

TEST(Repairs, SignedNetworkWithoutTheMarkerGetsOnlyTheMarker) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  make_older_file(path, 0);
  {
    // A version that kept signed rules but never wrote the marker for this network.
    SQLite::Database db = raw_database(path);
    // The table is made by hand before any store opens the file. HOME's row in it is all that sets
    // HOME apart from OFFICE here.
    db.exec("CREATE TABLE trust (network TEXT PRIMARY KEY REFERENCES networks(id), document BLOB "
            "NOT NULL, directory BLOB NOT NULL)");
    db.exec(std::string("INSERT INTO trust VALUES ('") + HOME + "', X'00', X'')");
  }
  base::Result<Store> store = open_store(path);
  ASSERT_TRUE(store.has_value()) << store.error().chain_text();

  SQLite::Database db = raw_database(path);
  // HOME keeps its one rule without `* * 127`, while OFFICE, with no signed rules, gets that rule
  // from the same opening.
  EXPECT_EQ(rules_of(db, HOME), "* * 31;");
  EXPECT_EQ(rules_of(db, OFFICE), "* * 31;role:member tag:print 4;* * 127;");
  EXPECT_EQ(
      db.execAndGet(std::string("SELECT value FROM settings WHERE key = 'rules_init:") + HOME + "'")
          .getString(),
      "1");
}

TEST(Repairs, DevicesWithoutHostNumbersGetThemOldestFirstThenByName) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  make_older_file(path, 0);
  {
    Store store = must_open(path);
  }

  SQLite::Database db = raw_database(path);
  // Numbers start at 1 in each network: laptop, build and printer share one, and desk is alone in
  // the other.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name || '=' || host) FROM (SELECT * FROM devices "
                          "ORDER BY network, host)")
                .getString(),
            "laptop=1,build=2,printer=3,desk=1");
  // `next_host` is one past the highest number given out: 4 after three devices, 2 after one.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(next_host) FROM (SELECT * FROM networks ORDER BY "
                          "id)")
                .getString(),
            "4,2");
  // Every network got ranges of the form its addresses need.
  SQLite::Statement ranges(db, "SELECT range_v4, range_v6 FROM networks");
  while (ranges.executeStep()) {
    const std::int64_t v4 = ranges.getColumn(0).getInt64();
    const std::int64_t v6 = ranges.getColumn(1).getInt64();
    EXPECT_EQ((v4 - 0xc6120000) % 4096, 0);
    EXPECT_GE(v4, 0xc6121000);
    EXPECT_LE(v4, 0xc613e000);
    // The IPv6 range is stored as a 48-bit number whose top byte is fd, the prefix of locally
    // assigned unique local addresses.
    EXPECT_EQ(v6 >> 40, 0xfd);
  }
}

TEST(Repairs, StoredDescriptionsLoseControlCharactersAndLength) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  make_older_file(path, 0);
  // 255 bytes and a two-byte character make 257. Cutting at 256 would split that character, so 255
  // bytes are expected to remain.
  const std::string long_version = std::string(255, 'v') + "\xc3\xa9";
  {
    SQLite::Database db = raw_database(path);
    SQLite::Statement update(db, "UPDATE devices SET hostname = ?1, version = ?2 WHERE name = "
                                 "'desk'");
    // A tab, DEL and the two-byte C1 control U+0085 all have to go, which leaves "desk".
    update.bind(1, std::string("de\tsk\x7f\xc2\x85"));
    update.bind(2, long_version);
    update.exec();
  }
  {
    Store store = must_open(path);
  }
  SQLite::Database db = raw_database(path);
  // The cast makes `length` count bytes; on text it counts characters.
  EXPECT_EQ(db.execAndGet("SELECT hostname || ' ' || length(CAST(version AS BLOB)) FROM devices "
                          "WHERE name = 'desk'")
                .getString(),
            "desk 255");
}

TEST(DeviceDescription, DropsControlCharactersAndCutsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The text with a zero byte needs its length, 6, because a plain C string would end there.
  // Literals are split after some escapes because a following b or c would be read as another hex
  // digit. c2 a0 lies just past the C1 controls, c2 80 to c2 9f. At the limit, 254 + 2 bytes fit
  // in 256 and stay, while 255 + 3 do not.
  const Case cases[] = {
      {"plain", "laptop", "laptop"},
      {"C0 controls and DEL",
       std::string("a\0b\x1f"
                   "c\x7f",
                   6),
       "abc"},
      {"C1 controls",
       "a\xc2\x80"
       "b\xc2\x9f",
       "ab"},
      {"no-break space is no control",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"cut at 256 bytes", std::string(300, 'x'), std::string(256, 'x')},
      {"cut before a character that would cross 256", std::string(255, 'x') + "\xe2\x82\xac",
       std::string(255, 'x')},
      {"a character ending at 256 stays", std::string(254, 'x') + "\xc3\xa9",
       std::string(254, 'x') + "\xc3\xa9"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The same text goes into all four fields, so a field that is left out of the cleaning shows
    // up.
    const proto::DeviceInfo cleaned =
        truncate_device_description({test.text, test.text, test.text, test.text});
    EXPECT_EQ(cleaned, (proto::DeviceInfo{test.want, test.want, test.want, test.want}));
  }
}

class AddressesTest : public ::testing::Test {
protected:
  // Keep this order: `store_` needs the folder, `conn_` refers into the store, and destruction in
  // reverse closes the database before its folder goes.
  TempFolder folder_;
  Store store_ = must_open(folder_.path() / "control.db");
  detail::SqliteConnection& conn_ = store_.connection();

  void SetUp() override {
    // The network is inserted after the store was opened, past the repairs, so its ranges are
    // still NULL.
    ASSERT_TRUE(conn_
                    .execute_script("INSERT INTO networks (id, name, created_ms) VALUES "
                                    "('0a1b2c3d4e5f6071', 'office', 1)")
                    .has_value());
  }
  // Devices named d<i> with ids of i's decimal text.
  void add_devices(int first, int last, const char* host) {
    SQLite::Database db = raw_database(folder_.path() / "control.db");
    // `host` is pasted in as an SQL expression: "i" gives each device its own number, "NULL"
    // leaves it without one. Casting an integer to a blob goes through its text, so device 7 has
    // the single byte 0x37 as its id.
    SQLite::Statement add(db, std::string("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + "
                                          "1 FROM n WHERE i < ?2) INSERT INTO devices (id, "
                                          "network, name, kind, role, hostname, os, arch, "
                                          "version, created_ms, host) SELECT CAST(i AS BLOB), "
                                          "'0a1b2c3d4e5f6071', 'd' || i, 'agent', 'member', 'h', "
                                          "'o', 'a', 'v', 1, ") +
                                  host + " FROM n");
    add.bind(1, first);
    add.bind(2, last);
    add.exec();
  }
  std::optional<std::int64_t> host_of(int device) {
    const std::string id = std::to_string(device);
    base::Result<std::optional<std::int64_t>> host =
        conn_.query("SELECT host FROM devices WHERE id = ?1", base::as_bytes(id))
            .one([](const detail::Row& row) { return row.optional_integer(0); });
    EXPECT_TRUE(host.has_value());
    // Flattens two layers into one. A failed query also gives nullopt, but the check above has
    // reported it by then.
    return host.value_or(std::nullopt);
  }
  std::int64_t next_host() {
    // No WHERE, as the database holds a single network; the range queries below rely on that too.
    return conn_.query("SELECT next_host FROM networks")
        .one(detail::read_integer_column<0>)
        .value();
  }
  void assign(int device) {
    const std::string id = std::to_string(device);
    // The ids are stored as the text's bytes in a blob.
    ASSERT_TRUE(
        detail::assign_host_number(conn_, "0a1b2c3d4e5f6071", base::as_bytes(id)).has_value());
  }
};

TEST_F(AddressesTest, HostNumbersRunToTheLastThenReuseTheLowestFree) {
  // 4092 devices already numbered, and one without a number whose turn comes at 4093.
  add_devices(1, 4092, "i");
  // The rows were inserted directly, which does not move the counter, so it is set by hand to the
  // number after 4092.
  ASSERT_TRUE(conn_.execute_script("UPDATE networks SET next_host = 4093").has_value());
  add_devices(5000, 5002, "NULL");
  // Frees number 7, the only gap below the counter.
  ASSERT_TRUE(conn_.execute_script("DELETE FROM devices WHERE id = CAST(7 AS BLOB)").has_value());

  assign(5000);
  // The counter goes first: 4093 is handed out although 7 is free.
  EXPECT_EQ(host_of(5000), 4093);
  EXPECT_EQ(next_host(), 4094);
  assign(5001);
  // 4094 is past the last number, so now the lowest gap is used, and the counter stays where it
  // is.
  EXPECT_EQ(host_of(5001), 7);
  EXPECT_EQ(next_host(), 4094);
  // Every number taken: no number, and no error.
  assign(5002);
  EXPECT_EQ(host_of(5002), std::nullopt);
}

TEST_F(AddressesTest, RangesComeFromTheDrawnBytes) {
  struct Case {
    std::uint8_t first;
    std::int64_t v4;
  };
  // The first byte modulo 30 picks the block, counted from 198.18.16.0. 29 gives the last one and
  // 30 starts over. 255 is 8 * 30 + 15, hence 15 blocks further on.
  const Case cases[] = {
      {0, 0xc6121000},  // 198.18.16.0
      {29, 0xc613e000}, // 198.19.224.0
      {30, 0xc6121000},
      {255, 0xc6121000 + 15 * 4096},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.first));
    // Fills any request of up to six bytes from the start of the array; only the first byte
    // differs between cases.
    const RandomSource source = [&](std::span<std::uint8_t> out) -> base::Result<void> {
      const std::uint8_t bytes[] = {test.first, 1, 2, 3, 4, 5};
      std::copy(bytes, bytes + out.size(), out.begin());
      return base::ok();
    };
    // The same row is drawn again in each case, so a new draw replaces the ranges that are already
    // there.
    ASSERT_TRUE(detail::draw_address_ranges(conn_, "0a1b2c3d4e5f6071", source).has_value());
    EXPECT_EQ(
        conn_.query("SELECT range_v4 FROM networks").one(detail::read_integer_column<0>).value(),
        test.v4);
    // The fixed byte fd is followed by drawn bytes two to six. The first byte has no part in it,
    // so the value is the same in each case.
    EXPECT_EQ(
        conn_.query("SELECT range_v6 FROM networks").one(detail::read_integer_column<0>).value(),
        0xfd0102030405);
  }
}

TEST_F(AddressesTest, FailingRandomSourceChangesNothing) {
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Result<void> {
    return base::Error("the generator is not seeded");
  };
  base::Result<void> drawn = detail::draw_address_ranges(conn_, "0a1b2c3d4e5f6071", broken);
  ASSERT_FALSE(drawn.has_value());
  // The source's own error is kept as the cause under the `NO_RANDOMNESS` message; further down
  // the two are joined as text with a colon.
  EXPECT_EQ(
      testing::store_error_of(drawn.error()),
      StoreError::invalid(std::string(NO_RANDOMNESS), base::Error("the generator is not seeded")));
  // The range is still NULL as `SetUp` left it, so the failure came before anything was written.
  EXPECT_TRUE(conn_.query("SELECT 1 FROM networks WHERE range_v4 IS NULL").exists().value());

  base::Result<std::string> id = random_hex(8, broken);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(testing::store_error_of(id.error()).to_string(),
            "no randomness: the generator is not seeded");
}

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerByte) {
  for (std::size_t n : {8u, 24u}) {
    base::Result<std::string> text = random_hex(n);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 2 * n);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
  }
  // Two draws of 64 random bits practically never agree, so equal texts would mean a source that
  // repeats itself.
  EXPECT_NE(random_hex(8).value(), random_hex(8).value());
}

} // namespace
} // namespace quorvel::control
