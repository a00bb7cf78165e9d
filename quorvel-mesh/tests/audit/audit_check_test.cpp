/*
 * Builds audit logs whose records carry real signatures and hash links, hands chosen entries to
 * `verify_audit_entries`, and compares what gathers in an `AuditCheck`: problems, open starts, run
 * lengths. `LogWriter` moves its chain on with each record, so dropping a returned entry is how a
 * test makes a gap. The later tests pass the check to `finish_whole_log_check`, which weighs open
 * starts and expected links against a removal note. Entries go in one at a time in reading order,
 * because the check judges a record by what came before it from the same source.
 */
#include "quorvel/mesh/audit/audit_check.h"
#include "quorvel/mesh/audit/whole_log_check.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::DeviceKeys;

// The static is built on the first call and shared afterwards, so the id a test looks up in
// `sources` is the id the writer signed under.
const DeviceKeys& machine_keys() {
  static const DeviceKeys keys = testing::device_keys(41);
  return keys;
}
// Stands for a second device. The tests that swap keys need its Ed25519 and post-quantum keys to
// differ from those of `machine_keys`.
const DeviceKeys& other_keys() {
  static const DeviceKeys keys = testing::device_keys(42);
  return keys;
}
// `new_check` puts this id in `control_key`; a writer for the control plane signs with the same
// keys but sends no source id.
const DeviceKeys& control_keys() {
  static const DeviceKeys keys = testing::device_keys(43);
  return keys;
}

// Shared by all writers, so ids do not repeat between logs. It is incremented before use, so no
// written entry has id 0, the id that problems about a lost head carry. The values depend on which
// tests ran earlier: compare with `entry.id`, not with a literal.
std::uint64_t next_entry_id = 0;

// One source's log as it writes it: each record chains to the one written before, whether or
// not the view gets to see it.
class LogWriter {
public:
  // A machine's log, or the control plane's own with `machine` false.
  LogWriter(const DeviceKeys& keys, bool machine) : keys_(&keys), pq_keys_(&keys) {
    // With `machine` false both source fields stay empty, which marks an entry as the control
    // plane's. The check then names it "control" in its problems.
    if (machine) {
      source_id_ = keys.id();
      source_ = "nas";
    }
  }

  // Checkpoints are signed with this device's post-quantum key from now on.
  void sign_checkpoints_with(const DeviceKeys& keys) { pq_keys_ = &keys; }

  // Writes the next record; `checkpoint` adds the post-quantum signature.
  proto::AuditEntry write(std::uint64_t time_ms, bool checkpoint = false,
                          proto::AuditEvent event = {proto::AuditEvent::Rejected{}}) {
    // Braced initialisers run left to right. The first record of a log gets seq 1, since `seq_` is
    // raised before use, and `prev_` is still the hash of the record before.
    proto::AuditRecord record{log_, ++seq_, time_ms, prev_, std::nullopt, std::move(event)};
    // Only the record is hashed, not its signature, so a test can spoil a signature without
    // breaking the link of the next record. This has to happen before `record` is moved into the
    // entry.
    prev_ = proto::hash_audit_record(record);
    const auto message = proto::audit_signing_message(record);
    auto ed = keys_->ed.sign(message);
    EXPECT_TRUE(ed);
    // The signature bytes are 64 of Ed25519, followed in a checkpoint by the ML-DSA-65 signature
    // and public key: 64 + 3309 + 1952 = 5325. Tests that change single bytes rely on this order.
    std::vector<std::uint8_t> sig(ed->begin(), ed->end());
    if (checkpoint) {
      auto pq = crypto::ml_dsa_65_sign(pq_keys_->pq.secret_key.view(), message, {});
      EXPECT_TRUE(pq);
      sig.insert(sig.end(), pq->begin(), pq->end());
      // The key is taken from the same device as the post-quantum signature. After
      // `sign_checkpoints_with` that signature still verifies under the key sent with it; only
      // whose key it is has changed.
      sig.insert(sig.end(), pq_keys_->pq.public_key.begin(), pq_keys_->pq.public_key.end());
    }
    return {++next_entry_id,
            source_,
            source_id_,
            std::nullopt,
            {std::move(record), std::move(sig)},
            true};
  }

  // A new log file: its records start again at 1.
  void start_log(std::uint64_t log) {
    log_ = log;
    seq_ = 0;
    // Without this the first record of the new log would link to the last record of the old one.
    prev_ = {};
  }

private:
  // Neither key pointer is owned, so the keys must outlive the writer, as the static ones do. A
  // copied writer shares the keys but has its own `seq_` and `prev_`, which lets a test fork a
  // log.
  const DeviceKeys* keys_;
  const DeviceKeys* pq_keys_;
  std::optional<std::string> source_;
  std::optional<proto::EndpointId> source_id_;
  // Has to stay above 0 and differ from the 8 that tests pass to `start_log`: a later test takes
  // `cut.log - 1` for an older log, and unsigned 0 would wrap round.
  std::uint64_t log_ = 7;
  std::uint64_t seq_ = 0;
  std::array<std::uint8_t, 32> prev_{};
};

// The other fields keep their defaults, so no rules, expected links or note reader are in play
// until a test adds them.
AuditCheck new_check() {
  AuditCheck check;
  check.control_key = control_keys().id();
  return check;
}

// Keeps order and repeats, so comparing the result also pins how many problems were reported and
// in which sequence.
std::vector<std::string> texts(const std::vector<AuditProblem>& problems) {
  std::vector<std::string> out;
  for (const AuditProblem& problem : problems) {
    out.push_back(problem.text);
  }
  return out;
}

TEST(AuditCheck, FollowsTheChainOfEachLog) {
  using Feed = std::function<std::vector<proto::AuditEntry>(LogWriter&)>;
  struct Case {
    std::string name;
    Feed feed;
    std::vector<std::string> problems;
    // A source first seen at a seq above 1 lands here and not in `problems`, because a removal
    // note may still explain it when the whole check is finished.
    std::vector<std::string> open_starts;
    // Lengths of the unbroken stretches, in order. A record that breaks the chain but verifies
    // begins the next stretch and counts as its first.
    std::vector<std::uint64_t> good_runs;
  };
  const std::vector<Case> cases = {
      {"from the first record",
       [](LogWriter& log) { return std::vector{log.write(1), log.write(2), log.write(3)}; },
       {},
       {},
       {3}},
      {"from the fifth record",
       [](LogWriter& log) {
         // The four entries are thrown away, yet each moves the chain on, so the first one in view
         // has seq 5 and links to an unseen record 4.
         for (int i = 0; i < 4; ++i) {
           log.write(1);
         }
         return std::vector{log.write(5), log.write(6)};
       },
       {},
       {std::string(AUDIT_LOG_NOT_FROM_START)},
       {2}},
      {"1, 2, 5",
       [](LogWriter& log) {
         auto first = log.write(1);
         auto second = log.write(2);
         // Records 3 and 4 are written but not returned. The check goes from seq 2 to seq 5 and
         // reports what lies between, 2 + 1 to 5 - 1.
         log.write(3);
         log.write(4);
         return std::vector{first, second, log.write(5)};
       },
       {"records 3..4 are missing"},
       {},
       {2, 1}},
      {"1, 2, 2",
       [](LogWriter& log) {
         auto first = log.write(1);
         auto second = log.write(2);
         // A repeated entry leaves no gap to name, so it is reported as not chaining, and it still
         // opens a run of its own.
         return std::vector{first, second, second};
       },
       {std::string(AUDIT_DOES_NOT_CHAIN)},
       {},
       {2, 1}},
      {"a record between that another one replaced",
       [](LogWriter& log) {
         auto first = log.write(1);
         // The copy is taken after record 1, so both writers make a record 2 with the same link
         // back. The differing times, 99 and 2, give them different hashes.
         LogWriter fork = log;
         log.write(2);
         // Seqs 1, 2, 3 show no gap. Only the link of record 3, which holds the hash of the unseen
         // record 2, gives the replacement away.
         return std::vector{first, fork.write(99), log.write(3)};
       },
       {std::string(AUDIT_DOES_NOT_CHAIN)},
       {},
       {2, 1}},
      {"another log after record 9",
       [](LogWriter& log) {
         std::vector<proto::AuditEntry> entries;
         for (int i = 0; i < 9; ++i) {
           entries.push_back(log.write(1));
         }
         // The next record has log 8 and seq 1. The change of log is a problem in its own right,
         // not an open start, and the run of 9 ends there.
         log.start_log(8);
         entries.push_back(log.write(2));
         return entries;
       },
       {std::string(AUDIT_NEW_LOG)},
       {},
       {9, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writer and check are both new for each case, since each carries its chain state from one
    // record to the next.
    LogWriter log(machine_keys(), true);
    AuditCheck check = new_check();
    for (const auto& entry : c.feed(log)) {
      verify_audit_entries(check, entry);
    }
    EXPECT_EQ(texts(check.problems), c.problems);
    std::vector<std::string> open;
    for (const OpenStart& start : check.open_starts) {
      EXPECT_EQ(start.source, machine_keys().id());
      open.push_back(start.problem.text);
    }
    EXPECT_EQ(open, c.open_starts);
    // `operator[]` adds an empty source when the id is unknown. Its empty run list would then fail
    // the comparison, as no case expects one.
    EXPECT_EQ(check.sources[machine_keys().id()].good_runs, c.good_runs);
  }
}

TEST(AuditCheck, NamesTheEntryOfAProblem) {
  LogWriter log(machine_keys(), true);
  AuditCheck check = new_check();
  const auto first = log.write(1000);
  log.write(2000);
  const auto third = log.write(3000);
  verify_audit_entries(check, first);
  verify_audit_entries(check, third);
  ASSERT_EQ(check.problems.size(), 1u);
  // The problem points at the entry that revealed the gap, here seq 3 at time 3000, and a single
  // lost record still reads as a range.
  EXPECT_EQ(check.problems[0],
            (AuditProblem{"nas", "records 2..2 are missing", third.id, 3, 3000}));
  // Counts entries the check was given, not records the writer made: 2 of 3.
  EXPECT_EQ(check.records, 2u);
  EXPECT_EQ(check.sources[machine_keys().id()].records, 2u);
}

TEST(AuditCheck, StartsAgainAfterASignatureThatFails) {
  struct Case {
    std::string name;
    // The cases that damage the post-quantum part need a checkpoint, as a plain record ends after
    // its 64 Ed25519 bytes.
    bool checkpoint;
    std::function<void(proto::AuditEntry&)> spoil;
  };
  const std::vector<Case> cases = {
      {"a changed record", false,
       [](auto& e) {
         e.signed_record.record.time_ms += 1;
       }},
      {"a changed signature", false,
       [](auto& e) {
         e.signed_record.sig[3] ^= 1;
       }},
      {"a signature of 65 bytes", false,
       [](auto& e) {
         // The first 64 bytes are still a good signature, so this case shows that the length has
         // to fit too.
         e.signed_record.sig.push_back(0);
       }},
      {"no signature", false,
       [](auto& e) {
         e.signed_record.sig.clear();
       }},
      {"another machine's signature", false,
       [](auto& e) {
         // This signature is valid for the record, but under a key other than the one the entry's
         // source id names.
         auto sig = other_keys().ed.sign(proto::audit_signing_message(e.signed_record.record));
         e.signed_record.sig.assign(sig->begin(), sig->end());
       }},
      {"a changed post-quantum signature", true,
       [](auto& e) {
         // Index 100 lies behind the 64 Ed25519 bytes, at index 36 of the post-quantum signature,
         // so the Ed25519 part still verifies and only the second one fails.
         e.signed_record.sig[100] ^= 1;
       }},
      {"a checkpoint cut short", true,
       [](auto& e) {
         // Takes the last byte of the public key, leaving 5324 bytes, which is neither a plain
         // signature nor a whole checkpoint.
         e.signed_record.sig.pop_back();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWriter log(machine_keys(), true);
    AuditCheck check = new_check();
    verify_audit_entries(check, log.write(1));
    auto spoiled = log.write(2, c.checkpoint);
    c.spoil(spoiled);
    verify_audit_entries(check, spoiled);
    // The next good one starts a new chain, even with records missing before it.
    log.write(3);
    verify_audit_entries(check, log.write(4));
    verify_audit_entries(check, log.write(5));
    EXPECT_EQ(texts(check.problems), std::vector{std::string(AUDIT_SIGNATURE_FAILS)});
    EXPECT_TRUE(check.open_starts.empty());
    const AuditSource& source = check.sources[machine_keys().id()];
    // Records 1, 2, 4 and 5 were read, and the failed one counts as read. The runs leave it out: 1
    // before it and 2 after it.
    EXPECT_EQ(source.records, 4u);
    EXPECT_EQ(source.good_runs, (std::vector<std::uint64_t>{1, 2}));
    // The refused checkpoint's key is not remembered.
    EXPECT_EQ(source.pq_digest, std::nullopt);
  }
}

TEST(AuditCheck, HoldsCheckpointsToOnePostQuantumKey) {
  // With no digest from the rules, the first checkpoint's key becomes the one that later
  // checkpoints are held to. With a digest, as in the next two checks, even the first checkpoint
  // must match it.
  AuditCheck unsigned_rules = new_check();
  AuditCheck recorded = new_check();
  recorded.rules_pq_digests[machine_keys().id()] = machine_keys().pq_digest();
  AuditCheck recorded_other = new_check();
  recorded_other.rules_pq_digests[machine_keys().id()] = other_keys().pq_digest();
  struct Case {
    std::string name;
    AuditCheck check;
    // Sign the second checkpoint with another key.
    bool switch_key;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one key, rules not signed", unsigned_rules, false, {}},
      {"a switch, rules not signed", unsigned_rules, true, {std::string(AUDIT_PQ_KEY_CHANGED)}},
      {"the key the rules record", recorded, false, {}},
      {"a switch from the key the rules record",
       recorded,
       true,
       {std::string(AUDIT_PQ_KEY_NOT_IN_RULES)}},
      {"another key than the rules record",
       recorded_other,
       false,
       {std::string(AUDIT_PQ_KEY_NOT_IN_RULES), std::string(AUDIT_PQ_KEY_NOT_IN_RULES)}},
  };
  // Copied on purpose: verifying changes the check, and the cases are const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    LogWriter log(machine_keys(), true);
    verify_audit_entries(c.check, log.write(1, true));
    if (c.switch_key) {
      log.sign_checkpoints_with(other_keys());
    }
    // Where the rules record another key, both checkpoints are refused, which gives two problems.
    // With a switch only this second one is. The times stay within a minute, so no missing
    // checkpoint mixes in.
    verify_audit_entries(c.check, log.write(2, true));
    // A refused key counts as a failed signature: the next record starts again.
    verify_audit_entries(c.check, log.write(3));
    EXPECT_EQ(texts(c.check.problems), c.want);
    EXPECT_TRUE(c.check.open_starts.empty());
  }
}

TEST(AuditCheck, ReportsAMissingCheckpointOncePerMinuteOfRecords) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> times;
    // Entries (0-based, the checkpoint at time 0 first) that get the problem.
    std::vector<std::uint64_t> flagged;
  };
  // In the last case 61000 is flagged, 120000 is quiet at 59 s after that flag, and 121000 is
  // flagged at 60 s after it.
  const std::vector<Case> cases = {
      {"within a minute", {30000, 59999}, {}},
      {"61 s after", {30000, 61000, 62000, 100000}, {2}},
      {"and a minute after that", {61000, 120000, 121000}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWriter log(machine_keys(), true);
    AuditCheck check = new_check();
    verify_audit_entries(check, log.write(0, true));
    for (const std::uint64_t time : c.times) {
      verify_audit_entries(check, log.write(time));
    }
    std::vector<std::uint64_t> flagged;
    for (const AuditProblem& problem : check.problems) {
      EXPECT_EQ(problem.text, AUDIT_CHECKPOINT_MISSING);
      // Works because every record of the log is fed and seqs start at 1: the record at 61000 in
      // the second case has seq 3 and so index 2.
      flagged.push_back(problem.seq - 1);
    }
    EXPECT_EQ(flagged, c.flagged);
  }
  // A checkpoint of an earlier log says nothing about a new one.
  LogWriter log(machine_keys(), true);
  AuditCheck check = new_check();
  verify_audit_entries(check, log.write(0, true));
  log.start_log(8);
  // This is 90 s after the old log's checkpoint, so it would be flagged if that checkpoint still
  // counted.
  verify_audit_entries(check, log.write(90000));
  verify_audit_entries(check, log.write(91000));
  EXPECT_EQ(texts(check.problems), std::vector{std::string(AUDIT_NEW_LOG)});
}

// Reads "removed before <ms>" at the end of an action, as the view's reader does.
std::optional<RemovedActivityNote> read_note(std::string_view action) {
  constexpr std::string_view MARK = "removed before ";
  const std::size_t at = action.find(MARK);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view digits = action.substr(at + MARK.size());
  std::uint64_t before = 0;
  // Reading stops at the first character that is not a digit, so text after the number does no
  // harm. With no digits at all `before` stays 0.
  std::from_chars(digits.data(), digits.data() + digits.size(), before);
  // The note keeps the text from the mark to the end and drops what stood before it.
  return RemovedActivityNote{before, std::string(action.substr(at))};
}

proto::AuditEvent control_event(std::string action) {
  return {proto::AuditEvent::Control{std::move(action)}};
}

TEST(AuditCheck, KeepsTheControlPlanesNewestNoteOfRemovedActivity) {
  LogWriter control(control_keys(), false);
  LogWriter machine(machine_keys(), true);
  AuditCheck check = new_check();
  std::vector<std::string> read;
  // Notes down each action offered to the reader, so the test can also tell which records were
  // never offered. `read` is captured by reference and has to outlive the calls.
  check.read_removed_note = [&read](std::string_view action) {
    read.emplace_back(action);
    return read_note(action);
  };
  // The control plane's first record in view is not the first of its log.
  control.write(1);
  // Record 1 was dropped, so this one is an open start. Its note is taken all the same, because an
  // open start is not a problem.
  const auto first = control.write(2, false, control_event("removed before 100"));
  verify_audit_entries(check, first);
  ASSERT_EQ(check.open_starts.size(), 1u);
  EXPECT_EQ(check.open_starts[0].source, std::nullopt);
  EXPECT_EQ(check.open_starts[0].problem.source, "control");
  EXPECT_EQ(check.removed_note, (RemovedActivityNote{100, "removed before 100"}));

  verify_audit_entries(check, control.write(3, false, control_event("removed before 200")));
  ASSERT_TRUE(check.removed_note);
  EXPECT_EQ(check.removed_note->before_ms, 200u);
  // A note on a record with a problem is not taken, nor a machine's own event.
  control.write(4);
  verify_audit_entries(check, control.write(5, false, control_event("removed before 300")));
  verify_audit_entries(check, machine.write(6, false, control_event("removed before 400")));
  // Follows record 5 without a gap, so the reader is called again. It finds no mark, and the
  // earlier note stays.
  verify_audit_entries(check, control.write(7, false, control_event("signed rules on")));
  ASSERT_TRUE(check.removed_note);
  EXPECT_EQ(check.removed_note->before_ms, 200u);
  // The texts with 300 and 400 are absent: those records were turned away before the reader was
  // called, not after it.
  EXPECT_EQ(read, (std::vector<std::string>{"removed before 100", "removed before 200",
                                            "signed rules on"}));
  EXPECT_EQ(texts(check.problems), std::vector<std::string>{"records 4..4 are missing"});
}

TEST(AuditCheck, TakesOutTheLinkThatARecordMatches) {
  LogWriter log(machine_keys(), true);
  AuditCheck check = new_check();
  const auto first = log.write(1);
  const auto second = log.write(2);
  const auto& record = second.signed_record.record;
  // Right log and seq but the hash of the record before, while the control plane's link has the
  // right hash under the wrong source. Neither may be taken out by `second`.
  check.expected_links[machine_keys().id()] = {
      record.log, record.seq, proto::hash_audit_record(first.signed_record.record)};
  check.expected_links[std::nullopt] = {record.log, record.seq, proto::hash_audit_record(record)};
  verify_audit_entries(check, first);
  verify_audit_entries(check, second);
  // The link of another hash stays, and so does the control plane's.
  EXPECT_EQ(check.expected_links.size(), 2u);
  check.expected_links[machine_keys().id()].hash = proto::hash_audit_record(record);
  // Feeding the same entry twice breaks the chain, as the "1, 2, 2" case shows, yet the link is
  // still taken out once its hash is right.
  verify_audit_entries(check, second);
  EXPECT_EQ(check.expected_links.count(machine_keys().id()), 0u);
  EXPECT_EQ(check.expected_links.count(std::nullopt), 1u);
}

TEST(ForgedAuditRecord, WithSignedRulesOnlyTheMachineTheSourceNamesSignsItsRecords) {
  // The control plane signs a record with a key of its own and puts "nas" on it.
  LogWriter forged(other_keys(), true);
  proto::AuditEntry entry = forged.write(1);
  entry.source_id = other_keys().id();
  const RulesMachineIds rules{{"nas", machine_keys().id()}, {"web", other_keys().id()}};
  struct Case {
    std::optional<RulesMachineIds> machines;
    std::optional<std::string> source;
    bool signed_ok;
  };
  // The last two rows have no source name. The entry then passes if the rules list the signing id
  // under some name, as "web" does, and fails if they list only "nas".
  for (const Case& c : {
           Case{std::nullopt, "nas", true}, // unsigned rules: the sent id is all there is
           Case{rules, "nas", false},       // another machine's key under the name "nas"
           Case{rules, "web", true},        // the key of the machine it names
           Case{RulesMachineIds{{"nas", machine_keys().id()}}, std::nullopt, false},
           Case{rules, std::nullopt, true},
       }) {
    // The name can be changed without signing again, because the signing message is made from the
    // record alone. That is why the name has to be held against the rules.
    entry.source = c.source;
    EXPECT_EQ(activity_entry_signed(entry, control_keys().id(), c.machines), c.signed_ok)
        << c.source.value_or("(none)");
  }
  // The whole-log check reports it as a signature that does not verify.
  AuditCheck check = new_check();
  check.rules_machines = rules;
  entry.source = "nas";
  verify_audit_entries(check, entry);
  EXPECT_EQ(texts(check.problems), std::vector<std::string>{std::string(AUDIT_SIGNATURE_FAILS)});
}

constexpr std::uint64_t DAY_MS = 86'400'000;

// Gives the sentence, then "[removed before <ms>", each head after "; ", and "]". The time goes
// into both the sentence and the bracket, and the reader wants the two to agree.
std::string note_with(std::uint64_t before_ms, const std::vector<proto::ChainHead>& heads) {
  std::string text = fmt::format("{} [removed before {}",
                                 proto::removed_records_text(3, before_ms, 30), before_ms);
  for (const proto::ChainHead& head : heads) {
    text += "; " + proto::to_string(head);
  }
  return text + "]";
}

TEST(WholeLogCheck, ReadsTheHeadsOfARemovalNote) {
  const proto::ChainHead head{machine_keys().id(), 3, 9, {}};
  const proto::ChainHead control{std::nullopt, 1, 4, {}};
  EXPECT_EQ(removed_note_cuts(note_with(5, {head, control})),
            (std::vector<proto::ChainHead>{head, control}));
  // A note without heads gives an empty list, while text that is no note gives `nullopt`; callers
  // can tell the two apart.
  EXPECT_EQ(removed_note_cuts(note_with(5, {})), std::vector<proto::ChainHead>{});
  // A sentence whose time is not the bracket's is no note.
  const std::string wrong_time = proto::removed_records_text(3, 86'400'000, 30) +
                                 " [removed before 5; " + proto::to_string(head) + "]";
  // The third text has "control" written over the seven characters after the first "; ", with the
  // rest left as it was. The second has text after the closing bracket.
  for (const std::string& bad :
       {std::string("no note"), note_with(5, {head}) + " and more",
        note_with(5, {head}).replace(note_with(5, {head}).find("; ") + 2, 7, "control"),
        wrong_time}) {
    EXPECT_EQ(removed_note_cuts(bad), std::nullopt) << bad;
  }
}

// A machine's log whose first 3 records were removed: its 4th is the first the check sees.
struct CutLog {
  LogWriter writer{machine_keys(), true};
  // Never given to the check; it is kept so that `cut` can name it.
  proto::AuditEntry removed_last;
  proto::AuditEntry first_seen;
  CutLog() {
    writer.write(1);
    writer.write(2);
    removed_last = writer.write(3);
    first_seen = writer.write(4);
  }
  // The head of record 3, the last one removed. Its hash is the link that `first_seen`, record 4,
  // carries, so this cut leads straight to it.
  proto::ChainHead cut() const {
    const auto& record = removed_last.signed_record.record;
    return {machine_keys().id(), record.log, record.seq, proto::hash_audit_record(record)};
  }
};

WholeLogResult finish_with_note(const proto::AuditEntry& entry,
                                std::optional<RemovedActivityNote> note, std::uint64_t note_ms,
                                std::uint64_t started_ms,
                                std::map<AuditSourceId, ExpectedLink> heads = {}) {
  AuditCheck check = new_check();
  // Set before the entry is verified, because a record that matches its link takes the link out at
  // that moment. The note and the times are only needed by the finishing step.
  check.expected_links = std::move(heads);
  verify_audit_entries(check, entry);
  check.removed_note = std::move(note);
  check.removed_note_time_ms = note_ms;
  check.started_ms = started_ms;
  return finish_whole_log_check(std::move(check));
}

TEST(WholeLogCheck, AChainStartIsExplainedOnlyByATrustedCutThatLeadsToIt) {
  const CutLog log;
  const std::uint64_t before = 10 * DAY_MS;
  // The note's time and the start of the check each have to reach this value, 30 days after
  // `before`. The cases one millisecond short on either side stay unexplained.
  const std::uint64_t late = before + 30 * DAY_MS;
  proto::ChainHead top = log.cut();
  // Adding 1 to this seq would wrap round to 0, so a cut here must not be taken to lead to any
  // record.
  top.seq = std::numeric_limits<std::uint64_t>::max();
  // Listed ahead of the right cut for the same source, it hides that one, and the start stays
  // unexplained.
  proto::ChainHead other_log = log.cut();
  other_log.log += 1;
  struct Case {
    const char* name;
    std::optional<RemovedActivityNote> note;
    std::uint64_t note_ms, started_ms;
    bool explained;
  };
  const auto note = [&](std::vector<proto::ChainHead> heads) {
    return RemovedActivityNote{before, note_with(before, heads)};
  };
  for (const Case& c : {
           Case{"no note", std::nullopt, late, late, false},
           Case{"trusted cut", note({log.cut()}), late, late, true},
           Case{"note too recent", note({log.cut()}), late - 1, late, false},
           Case{"check too soon", note({log.cut()}), late, late - 1, false},
           Case{"cut at the top seq", note({top}), late, late, false},
           Case{"the first cut of a source counts", note({other_log, log.cut()}), late, late,
                false},
       }) {
    const WholeLogResult result = finish_with_note(log.first_seen, c.note, c.note_ms, c.started_ms);
    EXPECT_EQ(texts(result.problems).empty(), c.explained) << c.name;
  }
}

TEST(WholeLogCheck, RemembersEachLogsNewestRecordAndReportsHeadsNotMetAgain) {
  const CutLog log;
  const auto& seen = log.first_seen.signed_record.record;
  const std::uint64_t before = 10 * DAY_MS;
  const std::uint64_t late = before + 30 * DAY_MS;
  const RemovedActivityNote note{before, note_with(before, {log.cut()})};
  // The hash is left empty because these heads are not meant to be met; only log, seq and time
  // decide whether the cut accounts for them.
  const auto head_at = [&](std::uint64_t log_no, std::uint64_t seq, std::uint64_t time_ms) {
    return std::map<AuditSourceId, ExpectedLink>{
        {machine_keys().id(), ExpectedLink{log_no, seq, {}, "nas", time_ms}}};
  };
  const auto& cut = log.removed_last.signed_record.record;
  struct Case {
    const char* name;
    std::map<AuditSourceId, ExpectedLink> heads;
    bool reported;
  };
  // The cut is at log 7, seq 3. Seq 50 on log 6 lies behind it since the log is older, while seq 9
  // on log 7 lies ahead of it however early its time.
  for (const Case& c : {
           Case{"older log before the cut", head_at(cut.log - 1, 50, before - 1), false},
           Case{"earlier seq before the cut", head_at(cut.log, 2, before - 1), false},
           Case{"at the cut's time, not before it", head_at(cut.log, 2, before), true},
           Case{"after the cut on its log", head_at(cut.log, 9, before - 1), true},
       }) {
    // The note explains the open start at record 4, so a problem that remains can only come from
    // the head.
    const WholeLogResult result = finish_with_note(log.first_seen, note, late, late, c.heads);
    const bool reported = !result.problems.empty();
    EXPECT_EQ(reported, c.reported) << c.name;
    ASSERT_EQ(result.heads.size(), 1u) << c.name;
    // A head still reported stays as it was; otherwise the newest record seen takes its place.
    const ExpectedLink& kept = result.heads.begin()->second;
    EXPECT_EQ(kept.seq, reported ? c.heads.begin()->second.seq : seen.seq) << c.name;
    if (reported) {
      // The entry id is 0, as no entry was read for this head; seq and time come from the
      // remembered link.
      EXPECT_EQ(result.problems.back(),
                (AuditProblem{"nas", std::string(AUDIT_HEAD_GONE), 0, kept.seq, kept.time_ms}));
    }
  }
  // Without a note the chain start is a problem, yet the counts and the newest head are still
  // filled in.
  const WholeLogResult plain = finish_with_note(log.first_seen, std::nullopt, late, late);
  EXPECT_EQ(plain.sources, (std::vector<std::pair<std::string, std::uint64_t>>{{"nas", 1}}));
  EXPECT_EQ(plain.records, 1u);
  EXPECT_EQ(
      plain.heads.at(machine_keys().id()),
      (ExpectedLink{seen.log, seen.seq, proto::hash_audit_record(seen), "nas", seen.time_ms}));
}

TEST(WholeLogCheck, NothingReadReportsEveryUnexplainedHead) {
  AuditCheck check = new_check();
  // No entry is read and there is no note, so nothing can take this link out or account for it.
  // The name, seq and time of the problem are copied from it.
  check.expected_links[std::nullopt] = ExpectedLink{1, 5, {}, "control", 10};
  const WholeLogResult result = finish_whole_log_check(std::move(check));
  EXPECT_TRUE(result.sources.empty());
  EXPECT_EQ(result.records, 0u);
  EXPECT_EQ(result.problems,
            (std::vector<AuditProblem>{{"control", std::string(AUDIT_HEAD_GONE), 0, 5, 10}}));
}

} // namespace
} // namespace quorvel::mesh
