/*
 * Checks a signed log of events, chained by hash, from writing to reading back. The file tests
 * open a log in a temporary folder under a clock they set by hand, append events and read the file
 * again from disk, often after damaging or padding it, to see where numbering and chaining resume.
 * The tests of refusals and of recent records need no file and look at what is held in memory. The
 * last tests call the clamping functions directly.
 */
#include "quorvel/agent/audit/audit_log.h"

#include "../audit_fixture.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using proto::AuditEvent;
using E = AuditEvent;

class AuditLogTest : public ::testing::Test {
protected:
  fs::path log_path() const { return folder_.path() / AUDIT_LOG_FILE; }

  // A failed open is reported with its message and gives null. The expectation does not end the
  // test, so callers rely on the open succeeding.
  std::shared_ptr<Audit> open() {
    auto log = open_audit_log(log_path(), machine_key(), clock_);
    EXPECT_TRUE(log) << log.error().message();
    return log ? *log : nullptr;
  }

  std::vector<AuditLineRead> read_back() { return *open_audit_file(log_path()); }

  base::testing::TempFolder folder_;
  // An open log reads this clock when it appends, so moving it changes the time and the checkpoint
  // rule of that log.
  SettableClock clock_;
};

// The signature's length in the line, in hexadecimal digits.
std::size_t sig_digits(const std::string& line) {
  // Two digits stand for one byte: 128 digits are a 64-byte signature, 10650 a checkpoint's 5325
  // bytes. The line must parse.
  return parse_line(line)->sig.size();
}

// Regression: a read error part-way through a file dropped every record read before it, so the
// shipper sent nothing of that file.
TEST_F(AuditLogTest, AReadErrorPartWayKeepsTheWholeLinesBeforeIt) {
  auto log = open();
  for (const char* text : {"first", "second", "third"}) {
    log->append(std::nullopt, control(text));
  }
  const std::vector<AuditLineRead> all = read_back();
  ASSERT_EQ(all.size(), 3u);
  std::ifstream in(log_path(), std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Two whole lines, the first half of the third, then the disk fails.
  const std::size_t cut = content.find('\n', content.find('\n') + 1) + 1 + 10;
  // The first chunk ends inside the first line, so the reader must also join a line split between
  // two reads. The second ends ten bytes into the third line.
  std::vector<std::string> chunks = {content.substr(0, 7), content.substr(7, cut - 7)};
  std::size_t next = 0;
  const AuditLinesRead read =
      read_audit_lines([&](std::span<std::uint8_t> buffer) -> base::Result<std::size_t> {
        if (next == chunks.size()) {
          return base::Error("input/output error", base::ErrorKind::Io);
        }
        const std::string& chunk = chunks[next++];
        std::copy(chunk.begin(), chunk.end(), buffer.begin());
        return chunk.size();
      });
  // The failure comes beside the lines and does not replace them. The ten bytes of the third line
  // give no entry, not even a bad one.
  ASSERT_TRUE(read.failure.has_value());
  EXPECT_EQ(read.failure->message(), "input/output error");
  ASSERT_EQ(read.lines.size(), 2u);
  EXPECT_EQ(*read.lines[0].record(), *all[0].record());
  EXPECT_EQ(*read.lines[1].record(), *all[1].record());
}

// The first record has nothing before it, so its `prev` is 32 zero bytes. The second holds the
// hash of the first, taken over the record without its signature.
TEST_F(AuditLogTest, NumbersChainsSignsAndWritesEachRecord) {
  auto log = open();
  log->append(std::nullopt, control("first"));
  const auto peer = machine_key().id();
  log->append(peer, E{E::Stat{"/etc", {proto::Outcome::Ok{}}}});

  const auto lines = read_back();
  ASSERT_EQ(lines.size(), 2u);
  const proto::SignedRecord& first = *lines[0].record();
  const proto::SignedRecord& second = *lines[1].record();
  EXPECT_EQ(first.record.seq, 1u);
  EXPECT_EQ(first.record.prev, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(first.record.time_ms, 1700000000000u);
  EXPECT_EQ(second.record.seq, 2u);
  EXPECT_EQ(second.record.prev, proto::hash_audit_record(first.record));
  EXPECT_EQ(second.record.peer, peer);
  EXPECT_EQ(first.record.log, second.record.log);
  EXPECT_LT(first.record.log, std::uint64_t{1} << 63);
  EXPECT_EQ(log->latest().current().value, 2u);
  EXPECT_EQ(log->file_bytes(), fs::file_size(log_path()));
  for (const std::string& line : file_lines(log_path())) {
    EXPECT_EQ(sig_digits(line), 128u);
  }
}

// With T as the time of the first checkpoint, the later appends fall at T+59999, T+60000, an hour
// before that, and T+120000. Only a full 60000 ms since the last checkpoint brings another, so the
// two signature lengths alternate.
TEST_F(AuditLogTest, CheckpointsComeOnceTheSwitchIsSetAndThenAtMostOnceAMinute) {
  auto log = open();
  log->append(std::nullopt, control("before"));
  log->set_post_quantum(true);
  log->append(std::nullopt, control("first checkpoint"));
  clock_.advance_ms(59999);
  log->append(std::nullopt, control("too soon"));
  clock_.advance_ms(1);
  log->append(std::nullopt, control("a minute on"));
  // A clock set back makes nothing a checkpoint until it passes the last one by a minute.
  clock_.back_ms(3600000);
  log->append(std::nullopt, control("set back"));
  // Turning the switch off does not stop checkpoints in a log that has one: the sixth record still
  // gets the long signature.
  log->set_post_quantum(false);
  clock_.advance_ms(3600000 + 60000);
  log->append(std::nullopt, control("switch off, but a minute past the last"));

  const auto lines = file_lines(log_path());
  ASSERT_EQ(lines.size(), 6u);
  const std::size_t want[] = {128, 10650, 128, 10650, 128, 10650};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sig_digits(lines[i]), want[i]);
  }
  EXPECT_LT(parse_line(lines[4])->time_ms, parse_line(lines[3])->time_ms);
}

// The clock stands still, so only the first of the three records is a checkpoint. The second log
// has to take its id, its last number and the hash to chain from out of the file.
TEST_F(AuditLogTest, ReopeningChainsOnFromTheNewestGoodRecord) {
  std::uint64_t log_id = 0;
  {
    auto log = open();
    log->set_post_quantum(true);
    for (int i = 0; i < 3; ++i) {
      log->append(std::nullopt, control("before"));
    }
    log_id = log->log_id();
  }
  auto log = open();
  EXPECT_EQ(log->log_id(), log_id);
  EXPECT_EQ(log->latest().current().value, 3u);
  log->append(std::nullopt, control("after"));
  const auto lines = read_back();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].record()->record.seq, 4u);
  EXPECT_EQ(lines[3].record()->record.prev, proto::hash_audit_record(lines[2].record()->record));
  // The checkpoint of the first run counts: the next one is due a minute after it.
  EXPECT_EQ(lines[3].record()->sig.size(), 64u);
}

// The fragment has no line feed. Unless one is put in before the next append, the third record
// would run on from the fragment and both would be lost as one bad line. Record 3 chains to record
// 2, the newest good one.
TEST_F(AuditLogTest, ATornLastLineGetsItsLineFeedAndIsPassedOver) {
  {
    auto log = open();
    log->append(std::nullopt, control("one"));
    log->append(std::nullopt, control("two"));
  }
  write_text(log_path(), read_text(log_path()) + R"({"log":"00)");
  auto log = open();
  log->append(std::nullopt, control("three"));
  const auto lines = read_back();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].problem(), nullptr);
  ASSERT_NE(lines[3].record(), nullptr);
  EXPECT_EQ(lines[3].record()->record.seq, 3u);
  EXPECT_EQ(lines[3].record()->record.prev, proto::hash_audit_record(lines[1].record()->record));
}

// The blank line counts as a line, so the new record is the third. With no good record to chain
// from, numbering starts at 1 and `prev` is zero.
TEST_F(AuditLogTest, ALogOfOnlyDamagedLinesStartsANewLogAfterThem) {
  write_text(log_path(), "garbage\n\n");
  auto log = open();
  log->append(std::nullopt, control("fresh"));
  const auto lines = read_back();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].record()->record.seq, 1u);
  EXPECT_EQ(lines[2].record()->record.prev, (std::array<std::uint8_t, 32>{}));
}

// Record 2 no longer matches its stored hash, so record 1 counts as the newest. The next append
// takes number 2 again and chains to record 1, while the damaged line stays in the file.
TEST_F(AuditLogTest, AnEditedHashIsABadLineThatIsNotChainedFrom) {
  {
    auto log = open();
    log->append(std::nullopt, control("one"));
    log->append(std::nullopt, control("two"));
  }
  auto lines = file_lines(log_path());
  // Skips the 8 characters of "hash":" to reach the first digit. The swap then gives a different
  // digit whatever stood there.
  const std::size_t at = lines[1].find("\"hash\":\"") + 8;
  lines[1][at] = lines[1][at] == '0' ? '1' : '0';
  write_text(log_path(), join_lines(lines));

  auto log = open();
  EXPECT_EQ(log->latest().current().value, 1u);
  log->append(std::nullopt, control("three"));
  const auto read = read_back();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(*read[1].problem(), "the record does not match its hash");
  EXPECT_EQ(read[2].record()->record.seq, 2u);
  EXPECT_EQ(read[2].record()->record.prev, proto::hash_audit_record(read[0].record()->record));
}

// One line of padding takes the file past the limit without sixteen mebibytes of records. The old
// file keeps its exact size under the new name, so the next record goes whole into a new file,
// with its number and log id carried on.
TEST_F(AuditLogTest, RotatesAtSixteenMebibytesAndChainsAcross) {
  std::uint64_t log_id = 0;
  {
    auto log = open();
    log->append(std::nullopt, control("one"));
    log_id = log->log_id();
  }
  // Grow the file past the limit with a line of padding.
  write_text(log_path(), read_text(log_path()) + std::string(AUDIT_ROTATE_BYTES, ' ') + "\n");
  const auto before = fs::file_size(log_path());
  auto log = open();
  log->append(std::nullopt, control("two"));
  log->append(std::nullopt, control("three"));

  const fs::path rotated = fs::path(log_path()).concat(".1");
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_EQ(fs::file_size(rotated), before);
  const auto lines = read_back();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].record()->record.seq, 2u);
  EXPECT_EQ(lines[0].record()->record.log, log_id);
  EXPECT_EQ(log->file_bytes(), fs::file_size(log_path()));
}

// The state has no open file, and its path lies in a folder that was not created. Records are
// still numbered and kept in memory, while the byte count stays at 0.
TEST_F(AuditLogTest, WithoutAFileRecordsAreStillNumberedAndKept) {
  auto keys = mesh::device_signing_keys(machine_key());
  Audit::State state;
  state.path = folder_.path() / "missing" / AUDIT_LOG_FILE;
  state.log = 5;
  Audit log(std::move(*keys), std::move(state), clock_);
  log.append(std::nullopt, control("one"));
  log.append(std::nullopt, control("two"));
  const auto recent = log.with_state([](const Audit::State& s) { return s.recent.records; });
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].record.record.seq, 2u);
  EXPECT_EQ(recent[1].record.record.log, 5u);
  EXPECT_EQ(log.file_bytes(), 0u);
}

// The events of the log kept in memory, in order, with their peers' first bytes.
std::vector<std::pair<std::uint8_t, AuditEvent>> kept_events(const Audit& log) {
  // Returns a copy, which later appends do not change. A record without a peer gives 0, so the
  // tests number their devices from 1 to tell them apart.
  return log.with_state([](const Audit::State& state) {
    std::vector<std::pair<std::uint8_t, AuditEvent>> events;
    for (const RecentRecord& recent : state.recent.records) {
      const auto& peer = recent.record.record.peer;
      events.emplace_back(peer ? peer->bytes()[0] : 0, recent.record.record.event);
    }
    return events;
  });
}

// Refusals are grouped by device and kind of event, not by port: ports 1000 to 1999 of device 1
// are one group. The first of a group is recorded at once and the rest of the minute is only
// counted.
TEST(AuditRefusals, ADevicesRefusalsOfOneKindAreRecordedOnceAMinuteWithACount) {
  base::ManualClock clock;
  auto log = *Audit::in_memory(clock);
  const auto peer = [](std::uint8_t n) {
    crypto::EndpointId::Array bytes{};
    bytes[0] = n;
    return crypto::EndpointId(bytes);
  };
  const auto port = [](std::uint16_t number, proto::Outcome outcome) {
    return AuditEvent{E::PortOpen{number, std::move(outcome)}};
  };
  const proto::Outcome refused{proto::Outcome::Refused{"no rule allows it"}};
  const proto::Outcome ok{proto::Outcome::Ok{}};
  const AuditEvent denied{E::Denied{proto::Permission::Exec, "exec"}};
  // A thousand refused port questions of device 1 in a few seconds, beside accepted work and
  // the refusals of another kind and of another device.
  for (std::uint16_t i = 0; i < 1000; ++i) {
    log->append(peer(1), port(1000 + i, refused));
    if (i % 250 == 0) {
      log->append(peer(1), port(22, ok));
      log->append(peer(1), denied);
      log->append(peer(2), port(80, refused));
    }
    clock.advance(std::chrono::milliseconds(5));
  }
  using Kept = std::vector<std::pair<std::uint8_t, AuditEvent>>;
  // Seven records for 1012 appends: the first refusal of each of the three groups and all four
  // accepted events.
  EXPECT_EQ(kept_events(*log), (Kept{{1, port(1000, refused)},
                                     {1, port(22, ok)},
                                     {1, denied},
                                     {2, port(80, refused)},
                                     {1, port(22, ok)},
                                     {1, port(22, ok)},
                                     {1, port(22, ok)}}));

  // The minute ends: the counts are recorded before the next record, with the latest refusal
  // of each kind; a refusal in the next minute is counted again.
  clock.advance(std::chrono::seconds(60));
  // This append brings out the three counts but is not recorded itself: it is the first refusal
  // counted in the new minute.
  log->append(peer(1), port(2000, refused));
  log->append(peer(1), port(22, ok));
  const auto counted = [](std::string text) {
    return proto::Outcome{proto::Outcome::Refused{std::move(text)}};
  };
  Kept after = kept_events(*log);
  ASSERT_EQ(after.size(), 11u);
  // The count includes the refusal shown. Of the 1000 port refusals of device 1 the first was
  // recorded, which leaves 999, with port 1999 as the latest. The groups of four have 3 left.
  EXPECT_EQ(Kept(after.begin() + 7, after.end()),
            (Kept{{1, AuditEvent{E::Denied{proto::Permission::Exec,
                                           "exec (and 3 more in the minute before)"}}},
                  {1, port(1999, counted("no rule allows it (and 999 more in the minute before)"))},
                  {2, port(80, counted("no rule allows it (and 3 more in the minute before)"))},
                  {1, port(22, ok)}}));

  // That minute's one refusal is recorded when it ends; after a minute without any, the next
  // refusal is recorded at once.
  clock.advance(std::chrono::seconds(61));
  // An accepted event also brings out a count that is due, and the count goes before it. Here the
  // count is 1: the refusal of port 2000 itself.
  log->append(peer(1), port(22, ok));
  clock.advance(std::chrono::seconds(61));
  log->append(peer(1), port(7, refused));
  after = kept_events(*log);
  EXPECT_EQ(Kept(after.begin() + 11, after.end()),
            (Kept{{1, port(2000, counted("no rule allows it (and 1 more in the minute before)"))},
                  {1, port(22, ok)},
                  {1, port(7, refused)}}));
}

// No append follows the minute's end, so the count has to come from the work that
// `report_refusals_on_time` runs on `io`.
TEST(AuditRefusals, AMinutesCountIsRecordedWhenItEndsWithNothingElseAppended) {
  boost::asio::io_context io;
  base::ManualClock clock;
  auto log = *Audit::in_memory(clock);
  report_refusals_on_time(log, io.get_executor(), clock);
  const AuditEvent denied{E::Denied{proto::Permission::Exec, "exec"}};
  for (int i = 0; i < 3; ++i) {
    log->append(std::nullopt, denied);
  }
  io.poll();
  EXPECT_EQ(kept_events(*log).size(), 1u);
  clock.advance(std::chrono::seconds(60));
  // The limit of 100 rounds turns a missing report into a failed check instead of a hang.
  // `restart` is needed because a context that has run out of work stops, and further polls would
  // do nothing.
  for (int round = 0; round < 100 && kept_events(*log).size() < 2; ++round) {
    io.poll();
    io.restart();
  }
  const auto kept = kept_events(*log);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].second, (AuditEvent{E::Denied{proto::Permission::Exec,
                                                  "exec (and 2 more in the minute before)"}}));
}

// Both limits drop records from the front. One record too many pushes out number 1, and `bytes`
// goes down by its 10 as well.
TEST(AuditRecent, KeepsTheNewestRecordsWithinCountAndBytes) {
  Recent recent;
  for (std::uint64_t seq = 1; seq <= AUDIT_RECENT_RECORDS + 1; ++seq) {
    recent.push({{proto::AuditRecord{1, seq, 0, {}, std::nullopt, {}}, {}}, 10});
  }
  EXPECT_EQ(recent.records.size(), AUDIT_RECENT_RECORDS);
  EXPECT_EQ(recent.records.front().record.record.seq, 2u);
  EXPECT_EQ(recent.bytes, 10 * AUDIT_RECENT_RECORDS);

  Recent big;
  big.push({{proto::AuditRecord{1, 1, 0, {}, std::nullopt, {}}, {}}, 10});
  // This record alone is over the byte limit and still stays, because it is the newest; it goes
  // once the next one arrives.
  big.push({{proto::AuditRecord{1, 2, 0, {}, std::nullopt, {}}, {}}, AUDIT_RECENT_BYTES + 1});
  ASSERT_EQ(big.records.size(), 1u);
  EXPECT_EQ(big.records.front().record.record.seq, 2u);
  big.push({{proto::AuditRecord{1, 3, 0, {}, std::nullopt, {}}, {}}, 10});
  ASSERT_EQ(big.records.size(), 1u);
  EXPECT_EQ(big.records.front().record.record.seq, 3u);
}

std::string blake3_hex(std::string_view text) {
  return base::to_hex(crypto::blake3(base::as_bytes(text)));
}

// The marker is added on top of the limit, so a clamped text is longer than 4096 bytes. Its size
// and hash are those of the whole text before the cut.
TEST(AuditClamp, CutsLongTextsAtACharacterAndNamesWhatWasCut) {
  const std::string request(5000, 'r');
  EXPECT_EQ(clamp_audit_text(request, 4096),
            std::string(4096, 'r') + " [cut; 5000 bytes, blake3 " + blake3_hex(request) + "]");
  EXPECT_EQ(clamp_audit_text("short", 4096), "short");

  // "é" (two bytes) crosses the limit: the cut comes before it.
  const std::string crossing = std::string(4095, 'a') + "\xc3\xa9" + "tail";
  // The character's bytes stand at offsets 4095 and 4096, so keeping 4096 bytes would split it.
  // Only 4095 are kept, and the next byte is the marker's leading space.
  EXPECT_EQ(clamp_audit_text(crossing, 4096).substr(0, 4096), std::string(4095, 'a') + " ");
}

// BLAKE3 over each replaced argument's length (8 bytes, little-endian) and bytes.
std::string replaced_hash(const std::vector<std::string>& replaced) {
  // Without the lengths, {"ab", "c"} and {"a", "bc"} would give the same hash.
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  for (const std::string& argument : replaced) {
    std::array<std::uint8_t, 8> length{};
    for (std::size_t b = 0; b < 8; ++b) {
      length[b] = static_cast<std::uint8_t>(argument.size() >> (8 * b));
    }
    hasher.update(length);
    hasher.update(base::as_bytes(argument));
  }
  return base::to_hex(hasher.finalize());
}

// An argument costs its length plus 8, out of a budget of 24576: two of 8192 bytes take 16400 and
// leave 8176. From the first one that does not fit, the rest become one marker with their number
// and hash, so the arguments kept are the leading ones.
TEST(AuditClamp, ArgumentsShareABudgetAndTheRestBecomeOneMarker) {
  const std::string big(8192, 'x');
  const auto argv_of = [](std::vector<std::string> argv) {
    return std::get<E::Exec>(clamp_audit_event(E{E::Exec{std::move(argv), std::nullopt, {}}}).value)
        .argv;
  };
  // Each costs 8200; the third would need 8200 of the 8176 left.
  EXPECT_EQ(argv_of({big, big, big, big}),
            (std::vector<std::string>{
                big, big, "[2 more arguments, blake3 " + replaced_hash({big, big}) + "]"}));
  // An argument after the first that does not fit goes too, even one that would fit.
  EXPECT_EQ(argv_of({big, big, big, "x"}),
            (std::vector<std::string>{
                big, big, "[2 more arguments, blake3 " + replaced_hash({big, "x"}) + "]"}));
  EXPECT_EQ(argv_of({big, big, "x", big}),
            (std::vector<std::string>{big, big, "x",
                                      "[1 more arguments, blake3 " + replaced_hash({big}) + "]"}));

  // A single argument has its own limit of 8192 bytes, even when the budget would hold it.
  const auto long_argument =
      clamp_audit_event(E{E::Exec{{std::string(9000, 'y')}, std::nullopt, {}}});
  EXPECT_EQ(std::get<E::Exec>(long_argument.value).argv[0].substr(0, 8193),
            std::string(8192, 'y') + " ");
}

TEST(AuditClamp, EveryKindsLongTextsAreClampedAndBadUtf8Replaced) {
  const std::string huge(10000, 'z');
  const auto control_event = clamp_audit_event(control(huge));
  EXPECT_EQ(std::get<E::Control>(control_event.value).action, clamp_audit_text(huge, 4096));
  const auto port = clamp_audit_event(E{E::PortOpen{80, {proto::Outcome::Refused{huge}}}});
  EXPECT_EQ(std::get<E::PortOpen>(port.value).outcome,
            (proto::Outcome{proto::Outcome::Refused{clamp_audit_text(huge, 4096)}}));

  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
  // split because a hexadecimal escape would take the "b" as one more digit.
  const auto bad = clamp_audit_event(E{E::Stat{"/a\xff"
                                               "b",
                                               {}}});
  EXPECT_EQ(std::get<E::Stat>(bad.value).path, "/a\xef\xbf\xbd"
                                               "b");
  EXPECT_TRUE(proto::encode(bad));
}

} // namespace
} // namespace quorvel::agent
