/*
 * Exercises the activity log from both ends: records that the control plane writes itself, signed
 * batches taken in from devices, and the paged queries that read them back. Most tests store
 * through the fixture's helpers and then compare the raw `audit` rows, so that sequence numbers,
 * chain flags and signatures are checked apart from the query code. The rest damage rows, refuse
 * writes or kill a writing process, and check that a change or batch is stored whole or not at
 * all. Each `DeviceLog` carries its position from call to call, so the order in which records are
 * made decides their sequence numbers.
 */
#include "quorvel/control/activity/activity.h"

#include "../activity_fixture.h"
#include "activity/activity_records.h"
#include "activity/checking_threads.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/control/devices/store/devices.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::ActivityTest;
using testing::control_event;
using testing::control_keys;
using testing::DeviceLog;
using testing::must_open;
using testing::NETWORK;
using testing::OTHER_NETWORK;
using testing::peer_keys;
using testing::sender_keys;
using testing::StoredRow;

namespace fs = std::filesystem;

// The step at 60999 comes 59,999 ms after the full signature at 1000 and stays short. The one at
// 61000 is exactly 60,000 ms after it and is full, and 61001 is short again because the minute now
// counts from 61000.
TEST_F(ActivityTest, ControlRecordsChainAndCarryAFullSignatureOnceAMinute) {
  struct Step {
    std::uint64_t now_ms;
    std::size_t sig_bytes;
  };
  // The first record of a log is signed in full, a later one only once the last full
  // signature is a minute old.
  const std::vector<Step> steps = {{1000, mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES},
                                   {11000, crypto::ED25519_SIGNATURE_BYTES},
                                   {60999, crypto::ED25519_SIGNATURE_BYTES},
                                   {61000, mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES},
                                   {61001, crypto::ED25519_SIGNATURE_BYTES}};
  for (const Step& step : steps) {
    append(NETWORK, "changed settings", step.now_ms);
  }

  const std::vector<StoredRow> stored = rows();
  ASSERT_EQ(stored.size(), steps.size());
  // The first record of a log has no predecessor and carries 32 zero bytes; each pass then leaves
  // the hash that the next row must hold.
  std::array<std::uint8_t, 32> prev{};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    const StoredRow& row = stored[i];
    EXPECT_EQ(row.source, "control");
    EXPECT_EQ(row.source_name, std::nullopt);
    EXPECT_TRUE(row.chain_ok);
    EXPECT_EQ(row.record.log, stored[0].record.log);
    EXPECT_EQ(row.record.seq, i + 1);
    EXPECT_EQ(row.record.prev, prev);
    EXPECT_EQ(row.record.time_ms, steps[i].now_ms);
    EXPECT_EQ(row.record.event, control_event("changed settings"));
    EXPECT_EQ(row.sig.size(), steps[i].sig_bytes);
    EXPECT_TRUE(mesh::verify_activity_signature(control_keys().id(), {row.record, row.sig}));
    prev = proto::hash_audit_record(row.record);
  }
  // Log ids stay below 2^63, so they fit SQLite's signed 64-bit integers.
  EXPECT_LT(stored[0].record.log, std::uint64_t{1} << 63);

  // The head row of a control chain is keyed by "control:" and the network, while the `audit` rows
  // have plain "control" as their source. Only the encoded length is compared with that of the
  // newest record, not the bytes.
  SQLite::Statement head(db_, "SELECT record FROM audit_heads WHERE source = ?1");
  head.bind(1, "control:" + std::string(NETWORK));
  ASSERT_TRUE(head.executeStep());
  EXPECT_EQ(head.getColumn(0).getBytes(), proto::encode(stored.back().record).value().size());
}

TEST_F(ActivityTest, ControlChainsAreKeptPerNetworkAndRestartWithoutTheirHead) {
  append(NETWORK, "one", 1000, nullptr);
  append(OTHER_NETWORK, "elsewhere", 1000, nullptr);
  append(NETWORK, "two", 2000, nullptr);

  const std::vector<StoredRow> here = rows();
  const std::vector<StoredRow> there = rows(OTHER_NETWORK);
  ASSERT_EQ(here.size(), 2u);
  ASSERT_EQ(there.size(), 1u);
  // Without a signer the record is stored unsigned and still moves the chain on.
  EXPECT_TRUE(here[0].sig.empty());
  EXPECT_EQ(here[1].record.seq, 2u);
  EXPECT_EQ(here[1].record.prev, proto::hash_audit_record(here[0].record));
  EXPECT_EQ(there[0].source, "control");
  EXPECT_EQ(there[0].record.seq, 1u);
  EXPECT_NE(there[0].record.log, here[0].record.log);

  // The `audit` rows stay in place and only the heads are damaged, one deleted and one made
  // undecodable. Both must lead to a new log with record 1, a zero predecessor and another id,
  // which shows that the chain is continued from the head and not from the stored rows.
  db_.exec("DELETE FROM audit_heads WHERE source = 'control:" + std::string(NETWORK) + "'");
  db_.exec("UPDATE audit_heads SET record = X'ff' WHERE source = 'control:" +
           std::string(OTHER_NETWORK) + "'");
  append(NETWORK, "three", 3000, nullptr);
  append(OTHER_NETWORK, "again", 3000, nullptr);
  for (const auto& [network, before] :
       {std::pair{NETWORK, here[0].record.log}, std::pair{OTHER_NETWORK, there[0].record.log}}) {
    SCOPED_TRACE(network);
    const StoredRow restarted = rows(network).back();
    EXPECT_EQ(restarted.record.seq, 1u);
    EXPECT_EQ(restarted.record.prev, (std::array<std::uint8_t, 32>{}));
    EXPECT_NE(restarted.record.log, before);
  }
}

TEST_F(ActivityTest, ControlRecordNamesTheActingDeviceAndFailsWithoutRandomness) {
  const proto::Device laptop{.id = peer_keys().id(), .name = "laptop", .user = "ann@example.com"};
  append(NETWORK, "turned sign-in off", 1000, &control_keys(), &laptop);
  const StoredRow row = rows().at(0);
  EXPECT_EQ(row.record.peer, peer_keys().id());
  EXPECT_EQ(row.peer_name, "laptop");
  EXPECT_EQ(row.peer_user, "ann@example.com");

  // A new log needs a random id.
  const RandomSource failing = [](std::span<std::uint8_t>) -> base::Result<void> {
    return base::Error("no entropy");
  };
  // The fixture's `append` takes no random source, so the inner function is called directly,
  // inside the transaction it writes through. OTHER_NETWORK has no log yet in this test, so the
  // call has to start one and runs into the failing source.
  base::Result<void> appended =
      detail::with_immediate_transaction(store_.connection(), [&](detail::SqliteConnection& conn) {
        return detail::append_control_activity(conn, OTHER_NETWORK, nullptr, "x", 1000, nullptr,
                                               failing);
      });
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(testing::store_error_of(appended.error()).is<StoreError::Invalid>());
  const std::vector<std::string> chain = appended.error().chain();
  // The error chain runs from the outermost message to the cause. The size is asserted first
  // because `chain.size() - 2` would wrap around on a shorter chain.
  ASSERT_GE(chain.size(), 2u) << appended.error().chain_text();
  EXPECT_EQ(chain[chain.size() - 2], NO_RANDOMNESS);
  EXPECT_EQ(chain.back(), "no entropy");
  EXPECT_EQ(testing::store_error_of(appended.error()).to_string(), "no randomness: no entropy");
  EXPECT_TRUE(rows(OTHER_NETWORK).empty());
}

// A batch that the intake checks on several threads, and the records refused in it.
constexpr std::uint64_t LONG_BATCH = 200;
constexpr std::uint64_t OVERSIZED_SEQ = 101;
// Sequence numbers start at 1, so record 17 sits at index 16 of the batch. With the oversized
// record 101, three of the 200 are refused and 197 are stored; records 18, 102 and 171 lose their
// predecessor.
constexpr std::array<std::uint64_t, 2> BAD_SIGNATURE_SEQS = {17, 170};

// One run of the intake against a log of its own. Both functions get the same `DeviceLog`, so
// `batch` goes on where `earlier` stopped; `want` counts the batch alone, while `want_chain` also
// covers the rows stored by `earlier`.
struct IntakeCase {
  std::string name;
  // Taken in before the batch.
  std::function<std::vector<proto::SignedRecord>(DeviceLog&)> earlier;
  std::function<std::vector<proto::SignedRecord>(DeviceLog&)> batch;
  ActivityIntake want;
  // The chain flags of every stored row afterwards, in storing order.
  std::vector<bool> want_chain;
};

std::vector<proto::SignedRecord> nothing(DeviceLog&) {
  return {};
}

// The text is a single argument of the command, and the encoded record is longer than `bytes` by
// its other fields. A text of MAX_ACTIVITY_RECORD_BYTES therefore makes a record over the limit.
proto::AuditEvent big_event(std::size_t bytes) {
  return {proto::AuditEvent::Exec{{std::string(bytes, 'a')}, std::nullopt, {}}};
}

// A change and its records are one transaction: a record that cannot be written takes back the
// change whose own steps had already been stored, and so does a change that fails after them.
TEST_F(ActivityTest, AChangeAndItsRecordsAreStoredTogetherOrNeitherIs) {
  struct Case {
    const char* name;
    bool records_refused;
    bool fails_after_its_steps;
    bool stored;
  };
  // The case that succeeds has to stay last: it really removes "nas", which the two failing cases
  // must still find and leave in place.
  const Case cases[] = {
      {"the record's write fails", true, false, false},
      {"the change fails after its steps", false, true, false},
      {"both written", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.records_refused) {
      // The trigger aborts each insert into `audit`, so the removal of the device goes through
      // first and only the writing of its record fails.
      exec("CREATE TRIGGER refuse_records BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, "
           "'disk full'); END");
    }
    ControlActivities noted;
    // Removing a device is a transaction of its own when it runs alone.
    auto change = [&]() -> base::Result<RemovedDevice> {
      // Run inside `recorded_change`, the removal must join the outer transaction. If it committed
      // by itself, the device would stay removed in both failing cases and the count below would
      // be 1 instead of 2.
      base::Result<RemovedDevice> removed = control::remove_device(store_, NETWORK, "nas", 1000);
      if (!removed) {
        return removed;
      }
      noted.push_back({NETWORK, std::nullopt, "removed device nas"});
      if (c.fails_after_its_steps) {
        return base::Error("a later step failed");
      }
      return removed;
    };
    base::Result<RemovedDevice> removed =
        recorded_change(store_, 1000, &control_keys(), noted, change);
    EXPECT_EQ(removed.has_value(), c.stored);
    EXPECT_EQ(count_rows("devices"), c.stored ? 1 : 2);
    EXPECT_EQ(testing::control_records(db_), c.stored
                                                 ? std::vector<std::string>{"removed device nas"}
                                                 : std::vector<std::string>{});
    // The change adds its note in all three cases, so an empty list after a failure means that
    // `recorded_change` cleared it. After a success the note is still there for the caller.
    EXPECT_EQ(noted.empty(), !c.stored);
    if (c.records_refused) {
      exec("DROP TRIGGER refuse_records");
    }
  }
}

TEST_F(ActivityTest, IntakeChainsRecordsAndCountsWhatItLeavesOut) {
  const std::vector<IntakeCase> cases = {
      {"the first record of a log",
       nothing,
       [](DeviceLog& log) { return std::vector{log.next(1)}; },
       {.stored = 1},
       {true}},
      {"a log seen first at its second record",
       nothing,
       [](DeviceLog& log) {
         // Skipping record 1 makes the first record sent number 2. It is stored, but its flag is
         // false because the record it refers to was never seen.
         log.skip(1);
         return std::vector{log.next(1)};
       },
       {.stored = 1},
       {false}},
      {"records after a stored one, then a gap",
       [](DeviceLog& log) {
         // The earlier record is number 4 and has no stored predecessor. The batch brings 5, 6 and
         // 7, leaves out 8 and goes on with 9 and 10, so of the six rows only 4 and 9 have a false
         // flag.
         log.skip(3);
         return std::vector{log.next(1)};
       },
       [](DeviceLog& log) {
         std::vector batch{log.next(2), log.next(3), log.next(4)};
         log.skip(1);
         batch.push_back(log.next(5));
         batch.push_back(log.next(6));
         return batch;
       },
       {.stored = 5},
       {false, true, true, true, false, true}},
      {"a resent record and a different one in its place",
       [](DeviceLog& log) { return std::vector{log.next(1), log.next(2)}; },
       [](DeviceLog& log) {
         // A copy restarted under the same log id, 7, makes records 1 and 2 a second time without
         // moving `log`, whose next record is still 3. Record 1 is identical and counts as already
         // held. Record 2 gets another time and a new valid signature, so it conflicts and the
         // stored one stays; record 3 then chains to that stored one.
         DeviceLog again = log;
         again.start_log(7);
         const proto::SignedRecord first = again.next(1);
         proto::AuditRecord changed = again.next(2).record;
         changed.time_ms = 99;
         return std::vector{first, log.sign(changed), log.next(3)};
       },
       {.stored = 1, .already_held = 1, .conflicting_seqs = {2}},
       {true, true, true}},
      {"a new log, even from its first record",
       [](DeviceLog& log) { return std::vector{log.next(1)}; },
       [](DeviceLog& log) {
         // Record 1 of log 8 is flagged although nothing is missing within that log, because the
         // device already has a stored record in log 7. Only the first log seen from a source
         // starts with a true flag, as in the first case.
         log.start_log(8);
         return std::vector{log.next(2), log.next(3)};
       },
       {.stored = 2},
       {true, false, true}},
      {"a signature of another device, and none",
       nothing,
       [](DeviceLog& log) {
         // The first record is validly signed, but by a key that is not the sender's; the second
         // has no signature at all. Both count as bad signatures and leave no row.
         DeviceLog other(peer_keys());
         proto::SignedRecord unsigned_record = log.next(2);
         unsigned_record.sig.clear();
         return std::vector{other.next(1), unsigned_record};
       },
       {.bad_signature = 2},
       {}},
      {"records too long to keep",
       nothing,
       [](DeviceLog& log) {
         return std::vector{log.next(1, big_event(MAX_ACTIVITY_RECORD_BYTES)),
                            log.next(2, big_event(MAX_ACTIVITY_RECORD_BYTES - 200))};
       },
       // The second is short enough, but its log now misses the first record.
       {.stored = 1, .oversized = 1},
       {false}},
      {"a batch long enough to be checked in parts, with refusals far apart",
       nothing,
       [](DeviceLog& log) {
         std::vector<proto::SignedRecord> batch;
         for (std::uint64_t seq = 1; seq <= LONG_BATCH; ++seq) {
           batch.push_back(seq == OVERSIZED_SEQ
                               ? log.next(seq, big_event(MAX_ACTIVITY_RECORD_BYTES))
                               : log.next(seq));
         }
         for (std::uint64_t seq : BAD_SIGNATURE_SEQS) {
           // Flipping one bit keeps the signature's length, so the record can only be refused by
           // verifying it.
           batch[seq - 1].sig[0] ^= 0x01;
         }
         return batch;
       },
       {.stored = LONG_BATCH - 3, .bad_signature = 2, .oversized = 1},
       [] {
         // Each record right after a refused one has lost its predecessor.
         std::vector<bool> chain;
         // Builds one flag for each stored record and none for a refused one, which gives 197
         // flags. For the first record `seq - 1` is 0, which is not in the list, so its flag is
         // true.
         for (std::uint64_t seq = 1; seq <= LONG_BATCH; ++seq) {
           const bool refused = seq == OVERSIZED_SEQ || std::ranges::count(BAD_SIGNATURE_SEQS, seq);
           const bool after_refused =
               seq == OVERSIZED_SEQ + 1 || std::ranges::count(BAD_SIGNATURE_SEQS, seq - 1);
           if (!refused) {
             chain.push_back(!after_refused);
           }
         }
         return chain;
       }()},
  };
  // Each case is the log of a device of its own.
  std::uint32_t seed = 100;
  for (const IntakeCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The seeds begin at 101, apart from the 71 to 74 used for the other keys here. No `devices`
    // row is added for these senders; the intake works from the `proto::Device` it is given.
    const mesh::SigningKeys keys = mesh::testing::device_keys(++seed);
    const proto::Device sender{.id = keys.id(), .name = test.name};
    DeviceLog log(keys);
    // This has to come before `test.batch(log)`, since both calls move the same log on. Where
    // `earlier` is `nothing`, it also shows that an empty batch is accepted.
    take_in_from(sender, test.earlier(log));
    EXPECT_EQ(take_in_from(sender, test.batch(log)), test.want);
    EXPECT_EQ(chain_flags(keys.id()), test.want_chain);
  }
}

TEST_F(ActivityTest, IntakeNamesTheSenderAndTheActingDevices) {
  // No device with this id is registered, so its row shows the first 12 characters of the id as
  // the name and has no user.
  const proto::EndpointId stranger = mesh::testing::device_keys(74).id();
  take_in({log_.next(1), log_.next(2, {proto::AuditEvent::Rejected{}}, peer_keys().id()),
           log_.next(3, {proto::AuditEvent::Rejected{}}, stranger)},
          4242);

  const std::vector<StoredRow> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  for (const StoredRow& row : stored) {
    EXPECT_EQ(row.source, sender_keys().id().to_string());
    EXPECT_EQ(row.source_name, "nas");
    // The storing time is the clock passed to the intake, not the records' own times of 1 to 3.
    EXPECT_EQ(row.stored_ms, 4242);
  }
  EXPECT_EQ(stored[0].peer_name, std::nullopt);
  EXPECT_EQ(stored[1].peer_name, "laptop");
  EXPECT_EQ(stored[1].peer_user, "ann@example.com");
  EXPECT_EQ(stored[2].peer_name, stranger.to_string().substr(0, 12));
  EXPECT_EQ(stored[2].peer_user, std::nullopt);
}

TEST_F(ActivityTest, NextSequenceContinuesTheNewestStoredRecord) {
  const proto::EndpointId id = sender_keys().id();
  // A device without stored records gets log 0 and sequence number 1.
  EXPECT_EQ(next_activity_seq(store_, NETWORK, id), (ActivityLogPosition{0, 1}));
  take_in({log_.next(1), log_.next(2)});
  EXPECT_EQ(next_activity_seq(store_, NETWORK, id), (ActivityLogPosition{7, 3}));
  // The new log's first record makes 2 the next number in log 9; the higher number reached in log
  // 7 no longer counts.
  log_.start_log(9);
  take_in({log_.next(3)});
  EXPECT_EQ(next_activity_seq(store_, NETWORK, id), (ActivityLogPosition{9, 2}));
}

std::vector<std::uint64_t> ids_of(const proto::AuditPage& page) {
  std::vector<std::uint64_t> ids;
  ids.reserve(page.entries.size());
  for (const proto::AuditEntry& entry : page.entries) {
    ids.push_back(entry.id);
  }
  return ids;
}

TEST_F(ActivityTest, PagesHoldTheirLimitAndOnlyOldestFirstPagesContinue) {
  // Five batches of 210 make 1050 rows with record times 1000 to 2049, which is 50 rows more than
  // the largest page holds.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<proto::SignedRecord> records;
    records.reserve(210);
    for (int i = 0; i < 210; ++i) {
      records.push_back(log_.next(1000 + batch * 210 + i));
    }
    take_in(records);
  }
  const proto::AuditPage all =
      query_activity(store_, NETWORK, {.limit = 1000, .ascending = true}).value();
  ASSERT_EQ(all.entries.size(), 1000u);
  // Counts rows from 1, so `id_at(100)` is the last row of a first page of 100.
  const auto id_at = [&](std::size_t n) {
    return all.entries.at(n - 1).id;
  };

  struct Case {
    std::string name;
    ActivityQuery query;
    std::size_t want_entries;
    std::optional<std::uint64_t> want_next;
  };
  // An absent limit means 100 and a larger one is cut to 1000. `after_id` is exclusive, so a page
  // after row 200 ends at row 300. The 50 rows after row 1000 are the last ones, and a page that
  // ends exactly there has no `next`. Times from 2040 on match the 10 records up to 2049.
  const std::vector<Case> cases = {
      {"no limit", {.ascending = true}, 100, id_at(100)},
      {"a limit above the most", {.limit = 5000, .ascending = true}, 1000, id_at(1000)},
      {"after a row", {.after_id = id_at(200), .limit = 100, .ascending = true}, 100, id_at(300)},
      {"the last rows exactly",
       {.after_id = id_at(1000), .limit = 50, .ascending = true},
       50,
       std::nullopt},
      {"from a time", {.from_ms = 1000 + 1040, .limit = 100, .ascending = true}, 10, std::nullopt},
      {"newest first", {.limit = 100}, 100, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    base::Result<proto::AuditPage> page = query_activity(store_, NETWORK, test.query);
    ASSERT_TRUE(page.has_value()) << page.error().chain_text();
    EXPECT_EQ(page->entries.size(), test.want_entries);
    EXPECT_EQ(page->next, test.want_next);
  }

  const proto::AuditPage newest = query_activity(store_, NETWORK, {.limit = 3}).value();
  EXPECT_EQ(ids_of(newest), (std::vector{id_at(1000) + 50, id_at(1000) + 49, id_at(1000) + 48}));

  // Following `next` reads every row once, in storing order.
  std::vector<std::uint64_t> followed;
  ActivityQuery follow{.limit = 400, .ascending = true};
  // Pages of 400, 400 and 250 rows are expected. The bound of 10 ends the loop even if `next`
  // never runs out, and the count below then fails instead of the test hanging.
  for (int pages = 0; pages < 10; ++pages) {
    const proto::AuditPage page = query_activity(store_, NETWORK, follow).value();
    const std::vector<std::uint64_t> ids = ids_of(page);
    followed.insert(followed.end(), ids.begin(), ids.end());
    if (!page.next) {
      break;
    }
    follow.after_id = page.next;
  }
  ASSERT_EQ(followed.size(), 1050u);
  EXPECT_TRUE(std::is_sorted(followed.begin(), followed.end()));
  // Sorted ids with no equal neighbours rise strictly, so together with the count of 1050 no row
  // is read twice or missed.
  EXPECT_EQ(std::adjacent_find(followed.begin(), followed.end()), followed.end());
}

TEST_F(ActivityTest, EntriesNameTheirSourceAndPeerAndFiltersSelectThem) {
  const proto::SignedRecord by_ann =
      log_.next(1000, {proto::AuditEvent::Rejected{}}, peer_keys().id());
  take_in({by_ann, log_.next(2000)});
  append(NETWORK, "changed settings", 3000);
  append(OTHER_NETWORK, "elsewhere", 3000);

  const proto::AuditPage page = query_activity(store_, NETWORK, {.ascending = true}).value();
  ASSERT_EQ(page.entries.size(), 3u);
  const proto::AuditEntry& device_entry = page.entries[0];
  EXPECT_EQ(device_entry.source, "nas");
  EXPECT_EQ(device_entry.source_id, sender_keys().id());
  EXPECT_EQ(device_entry.peer, "laptop (ann@example.com)");
  EXPECT_EQ(device_entry.signed_record, by_ann);
  EXPECT_TRUE(device_entry.chain_ok);
  EXPECT_EQ(page.entries[1].peer, std::nullopt);
  const proto::AuditEntry& control_entry = page.entries[2];
  EXPECT_EQ(control_entry.source, std::nullopt);
  EXPECT_EQ(control_entry.source_id, std::nullopt);
  EXPECT_EQ(control_entry.signed_record.record.event, control_event("changed settings"));
  EXPECT_TRUE(mesh::verify_activity_signature(control_keys().id(), control_entry.signed_record));

  struct Case {
    std::string name;
    ActivityQuery query;
    std::vector<std::size_t> want;
  };
  // The numbers are indexes into `page`, which is oldest first, while these queries use the
  // default order, newest first; hence {1, 0} for the device. "laptop" is a registered device but
  // has sent nothing, so as a source it matches no row. A person's address is compared without
  // outer spaces and letter case, and two filters must both match.
  const std::vector<Case> cases = {
      {"the control plane's own", {.source_name = "control"}, {2}},
      {"a device by name", {.source_name = "nas"}, {1, 0}},
      {"a source of no name", {.source_name = "laptop"}, {}},
      {"an acting device", {.peer_name = "laptop"}, {0}},
      {"a person in other letter case", {.peer_user = " Ann@Example.COM "}, {0}},
      {"two filters", {.source_name = "nas", .peer_name = "laptop"}, {0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::uint64_t> want;
    want.reserve(test.want.size());
    for (std::size_t index : test.want) {
      want.push_back(page.entries[index].id);
    }
    EXPECT_EQ(ids_of(query_activity(store_, NETWORK, test.query).value()), want);
  }
}

TEST_F(ActivityTest, UnreadableRowsAreLeftOutOfAPageButCountTowardsIt) {
  take_in({log_.next(1), log_.next(2), log_.next(3)});
  const std::vector<std::uint64_t> ids =
      ids_of(query_activity(store_, NETWORK, {.ascending = true}).value());
  ASSERT_EQ(ids.size(), 3u);
  // A record that cannot be decoded is put in the middle row, whose other columns stay as they
  // were.
  SQLite::Statement damage(db_, "UPDATE audit SET record = X'ff' WHERE id = ?1");
  damage.bind(1, static_cast<std::int64_t>(ids[1]));
  damage.exec();

  const proto::AuditPage page =
      query_activity(store_, NETWORK, {.limit = 2, .ascending = true}).value();
  EXPECT_EQ(ids_of(page), std::vector{ids[0]});
  // The limit of 2 is used up by rows 1 and 2, although only row 1 is returned. `next` names the
  // unreadable row, so the following page starts behind it instead of meeting it again.
  EXPECT_EQ(page.next, ids[1]);
}

TEST_F(ActivityTest, PagesStopAtTheirSizeBudget) {
  // Records whose row counts exactly 1/32 of the budget: 32 fill a page.
  constexpr std::size_t ROW_BYTES = ACTIVITY_PAGE_BUDGET_BYTES / 32;
  constexpr std::size_t RECORD_BYTES = ROW_BYTES - ACTIVITY_ROW_OVERHEAD_BYTES;
  // A first guess that leaves 100 bytes for the other fields; the measured difference corrects it
  // below.
  std::size_t text = RECORD_BYTES - 100;
  const auto record_bytes = [&] {
    return proto::encode(proto::AuditRecord{7, 1, 1, {}, std::nullopt, big_event(text)})
        .value()
        .size();
  };
  // `record_bytes` reads `text` by reference, so the assertion measures the corrected length. The
  // arithmetic is unsigned, and a record that came out too long would still be corrected, as the
  // wrapped difference wraps back in the sum.
  text += RECORD_BYTES - record_bytes();
  ASSERT_EQ(record_bytes(), RECORD_BYTES);
  std::vector<proto::SignedRecord> records;
  records.reserve(34);
  for (int i = 0; i < 34; ++i) {
    records.push_back(log_.next(1, big_event(text)));
  }
  ASSERT_EQ(take_in(records).stored, 34u);

  // The limit of 100 is above the 34 rows, so only the size budget can end the page. Two rows
  // remain after 32, which gives the ascending page a `next`; the newest-first page stops at the
  // same size without one.
  const proto::AuditPage oldest =
      query_activity(store_, NETWORK, {.limit = 100, .ascending = true}).value();
  ASSERT_EQ(oldest.entries.size(), 32u);
  EXPECT_EQ(oldest.next, oldest.entries.back().id);
  const proto::AuditPage newest = query_activity(store_, NETWORK, {.limit = 100}).value();
  EXPECT_EQ(newest.entries.size(), 32u);
  EXPECT_EQ(newest.next, std::nullopt);
}

TEST_F(ActivityTest, WriterKilledInsideAnIntakeLeavesAllOrNoneOfTheBatch) {
  // The writer is a forked child: with the checking threads started here first, its intakes
  // must not wait for threads it does not have.
  ASSERT_NE(detail::checking_threads(), nullptr);
  constexpr std::size_t BATCH = 600;
  // Records of some 8 KiB, so the interrupted batch outgrows SQLite's page cache and reaches
  // the write-ahead log before it could commit.
  std::vector<proto::SignedRecord> first;
  std::vector<proto::SignedRecord> second;
  first.reserve(BATCH);
  second.reserve(BATCH);
  // All records are made and signed before the fork, so the parent can later send the same second
  // batch as the killed child. The log is not restarted in between: the first batch holds records
  // 1 to 600 and the second 601 to 1200.
  for (std::size_t i = 0; i < BATCH; ++i) {
    first.push_back(log_.next(i, big_event(8192)));
  }
  for (std::size_t i = 0; i < BATCH; ++i) {
    second.push_back(log_.next(i, big_event(8192)));
  }

  testing::kill_writer_when_ready([&](const std::function<void()>& ready) {
    // The child opens its own store, because an SQLite connection must not be used across a fork.
    // If opening or the first intake fails, it returns without signalling.
    base::Result<Store> store = open_store(path_);
    if (!store || !store_device_activity(*store, NETWORK, sender_, first, 1000)) {
      return;
    }
    // Half-way through the second batch.
    static int rows_left = BATCH / 2;
    static const std::function<void()>* signal = &ready;
    (void)::sqlite3_update_hook(
        store->connection().database().getHandle(),
        [](void*, int, const char*, const char* table, sqlite3_int64) {
          if (std::string_view(table) == "audit" && --rows_left == 0) {
            (*signal)();
          }
        },
        nullptr);
    // The writer is killed inside this intake.
    const base::Result<ActivityIntake> interrupted =
        store_device_activity(*store, NETWORK, sender_, second, 2000);
    (void)interrupted;
  });

  Store store = must_open(path_);
  EXPECT_EQ(store.connection().query("PRAGMA integrity_check").one(detail::read_text_column<0>),
            base::Result<std::string>("ok"));
  const std::vector<StoredRow> stored = rows();
  // Exactly the first batch must be left: more rows would be a part of the interrupted batch,
  // fewer a loss of committed ones.
  ASSERT_EQ(stored.size(), BATCH);
  EXPECT_EQ(stored.back().record.seq, BATCH);
  EXPECT_EQ(next_activity_seq(store, NETWORK, sender_keys().id()),
            (ActivityLogPosition{7, BATCH + 1}));
  // Sending the second batch again must store all 600 records; a row left over from the killed
  // intake would count as already held and lower the number.
  EXPECT_EQ(store_device_activity(store, NETWORK, sender_, second, 3000).value().stored, BATCH);
}

} // namespace
} // namespace quorvel::control
