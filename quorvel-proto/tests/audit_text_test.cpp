/*
 * Checks the text forms around the audit log: outcomes, UTC times, shell quoting, hash chain
 * heads, and the note left when old records are removed. The pieces build on each other: a removal
 * note holds a sentence with a formatted time, then a cut time and any number of chain heads in
 * brackets. Tests of the parts come first and those of the whole note last. The parsers are
 * strict: a head or note that differs slightly from the written form is refused, not repaired.
 */
#include "quorvel/proto/audit_text.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {
using namespace record_fixture;

TEST(FormatOutcome, ReadsOkOrItsDetailOrTheReason) {
  // An ok outcome prints its detail alone, with "ok" standing in when that is empty. The other two
  // put a fixed word before their reason.
  EXPECT_EQ(format_outcome({Outcome::Ok{}}), "ok");
  EXPECT_EQ(format_outcome({Outcome::Ok{"exit 3"}}), "exit 3");
  EXPECT_EQ(format_outcome({Outcome::Refused{"no right"}}), "refused: no right");
  EXPECT_EQ(format_outcome({Outcome::Failed{"disk full"}}), "failed: disk full");
}

TEST(FormatTimeUtc, WritesTheCivilDateAndTime) {
  struct Case {
    std::uint64_t ms;
    std::string_view want;
  };
  // Milliseconds are cut off, not rounded: 1500 gives second 01, and 951868799999 is still the
  // last second of the leap day. The rows cover 2000, a leap year, and 2100, which is not one, so
  // its 1 March comes right after 28 February. From the year 10000 on, the year simply takes five
  // digits.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1'500, "1970-01-01 00:00:01"},
      {951'782'400'000, "2000-02-29 00:00:00"},
      {951'868'799'999, "2000-02-29 23:59:59"},
      {4'107'542'400'000, "2100-03-01 00:00:00"},
      {1'700'000'000'000, "2023-11-14 22:13:20"},
      {253'402'300'799'000, "9999-12-31 23:59:59"},
      {253'402'300'800'000, "10000-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_time_utc(c.ms), c.want);
  }
  // The far end of the range still gives a date rather than overflowing.
  EXPECT_FALSE(format_time_utc(std::numeric_limits<std::uint64_t>::max()).empty());
}

TEST(ShellQuoteArgsApp, QuotesOnlyWhatAShellWouldSplit) {
  EXPECT_EQ(shell_quote_args_app({"ls", "-la", "/var/log", "a=b,c:d@e_f%g+h.i"}),
            (std::vector<std::string>{"ls", "-la", "/var/log", "a=b,c:d@e_f%g+h.i"}));
  // An empty argument needs quotes or it would vanish from the line. Inside single quotes a quote
  // cannot be escaped, so it's becomes 'it'\''s': close, an escaped quote, open again. Bytes
  // outside ASCII are quoted too.
  EXPECT_EQ(
      shell_quote_args_app({"", "two words", "it's", "$HOME", "caf\xc3\xa9"}),
      (std::vector<std::string>{"''", "'two words'", "'it'\\''s'", "'$HOME'", "'caf\xc3\xa9'"}));
  EXPECT_TRUE(shell_quote_args_app({}).empty());
}

TEST(ChainHead, ReadsTheFourParts) {
  const std::string hash(64, 'a');
  auto control = parse_chain_head("control 7 12 " + hash);
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->machine);
  EXPECT_EQ(control->log, 7u);
  EXPECT_EQ(control->seq, 12u);
  // Two hex digits make one byte, so 64 times 'a' gives 32 bytes of 0xaa.
  EXPECT_EQ(control->hash[0], 0xaa);

  // A machine's id takes the place of the word "control". This head also uses the largest 64-bit
  // log number, and a hash in capital digits, which the parser accepts.
  auto machine = parse_chain_head(std::string(COUNTING_ID_HEX) + " 18446744073709551615 0 " +
                                  std::string(64, 'F'));
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->machine, counting_id());
  EXPECT_EQ(machine->log, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(machine->hash[31], 0xff);

  ChainHead head{counting_id(), 3, 4, {}};
  head.hash[0] = 0x01;
  EXPECT_EQ(parse_chain_head(to_string(head)), head);
  // A head without a machine is written with the word "control", so an absent id still fills the
  // first of the four parts.
  EXPECT_EQ(to_string(ChainHead{std::nullopt, 1, 2, {}}), "control 1 2 " + std::string(64, '0'));
}

TEST(ChainHead, RefusesAnythingElse) {
  const std::string hash(64, '0');
  const std::string id(COUNTING_ID_HEX);
  const std::string cases[] = {
      "control 1 " + hash,                      // three parts
      "control 1 2 " + hash + " 3",             // five parts
      "control  1 2 " + hash,                   // a double space makes an empty part
      "control 1 2 " + hash + " ",              // a trailing space likewise
      id.substr(1) + " 1 2 " + hash,            // an id of 63 digits
      "Control 1 2 " + hash,                    // neither "control" nor an id
      "control 1 x2 " + hash,                   // a sequence that is not a number
      "control 1 -2 " + hash,                   // a sign
      "control 1 +2 " + hash,                   //
      "control 18446744073709551616 2 " + hash, // a log that does not fit 64 bits
      "control 1 2 " + hash.substr(2) + "zz",   // a hash with another character
      "control 1 2 " + hash + "00",             // a hash of 33 bytes
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto head = parse_chain_head(text);
    // This has to be an assertion that ends the test, since the error is read from the result just
    // below.
    ASSERT_FALSE(head);
    // The message repeats the whole input after the colon; for the empty text it ends right after
    // the colon and space.
    EXPECT_EQ(head.error().message(), std::string("not the head of a hash chain: ") + text);
    EXPECT_EQ(head.error().kind(), base::ErrorKind::InvalidData);
  }
}

TEST(JoinShellQuotedArgs, JoinsTheQuotedArgumentsWithOneSpace) {
  // The last argument is empty and still shows as '', so the joined line keeps all four arguments
  // apart.
  EXPECT_EQ(join_shell_quoted_args({"ls", "-l", "my file", ""}), "ls -l 'my file' ''");
  EXPECT_EQ(join_shell_quoted_args({}), "");
}

// The note the control plane writes after removing 12 records before 1 000 000 000 000 ms,
// kept for 30 days.
constexpr std::string_view REMOVED_SENTENCE =
    "removed 12 activity record(s) stored before 2001-09-09 01:46:40 UTC: activity is kept for "
    "30 days";
// Hash and id are 64 lowercase digits, the form to_string writes, so a parsed head can be compared
// with the text it came from.
const std::string HEAD_HASH(64, 'a');
const std::string MACHINE_ID(64, '1');

TEST(RemovedRecordsNote, TheSentenceIsTheOneTheControlPlaneWrites) {
  // 1000000000000 ms is 1000000000 s after the epoch, which is 2001-09-09 01:46:40 UTC.
  EXPECT_EQ(removed_records_text(12, 1'000'000'000'000, 30), REMOVED_SENTENCE);
  // With two matches the text after the last "kept for " counts, so words earlier in a sentence
  // cannot be taken for the period. Without a match there is no value, rather than an empty one.
  EXPECT_EQ(text_after_kept_for("kept for 3 days, kept for 30 days"), "30 days");
  EXPECT_EQ(text_after_kept_for("kept 30 days"), std::nullopt);
}

TEST(RemovedRecordsNote, ReadsTheCutsOfANoteWhoseSentenceRendersAgain) {
  const std::string control_cut = "control 0 4 " + HEAD_HASH;
  const std::string machine_cut = MACHINE_ID + " 7 99 " + HEAD_HASH;
  // The bracket holds the cut time first, then each head after "; ". The heads come back in the
  // order they were written, one for the control log and one for a machine.
  const std::optional<RemovedNote> note =
      parse_removed_before_note(std::string(REMOVED_SENTENCE) + " [removed before " +
                                "1000000000000; " + control_cut + "; " + machine_cut + "]");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->sentence, REMOVED_SENTENCE);
  EXPECT_EQ(note->cut_ms, 1'000'000'000'000u);
  // The count must stop the test when wrong, because the heads are indexed below.
  ASSERT_EQ(note->heads.size(), 2u);
  EXPECT_EQ(to_string(note->heads[0]), control_cut);
  EXPECT_FALSE(note->heads[0].machine);
  EXPECT_EQ(to_string(note->heads[1]), machine_cut);
  EXPECT_EQ(note->heads[1].seq, 99u);

  // Heads are optional: a bracket with just the cut time is a complete note, whose list of heads
  // is empty.
  const std::optional<RemovedNote> no_cuts =
      parse_removed_before_note(std::string(REMOVED_SENTENCE) + " [removed before 1000000000000]");
  ASSERT_TRUE(no_cuts);
  EXPECT_TRUE(no_cuts->heads.empty());
}

TEST(RemovedRecordsNote, AnythingButTheExactNoteIsAnOrdinaryChange) {
  const std::string sentence(REMOVED_SENTENCE);
  const std::string note = " [removed before 1000000000000]";
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Each row breaks one thing in a valid note. Sentence and bracket must agree: 1000000001000 is
  // one second later, so its time would read 01:46:41 and not 01:46:40. Numbers have to be plain
  // digits that fit: 1e12 is refused although it names the same time, and 4294967296 is 2^32, one
  // more than 32 bits hold. Text after the closing bracket also spoils the note, even a single
  // space.
  const Case cases[] = {
      {"another day in the sentence",
       "removed 12 activity record(s) stored before 2001-09-10 01:46:40 UTC: activity is kept for "
       "30 days" +
           note},
      {"a cut time that disagrees with the date", sentence + " [removed before 1000000001000]"},
      {"a count with a plus, never written",
       "removed +12 activity record(s) stored before 2001-09-09 01:46:40 UTC: activity is kept "
       "for 30 days" +
           note},
      {"a space after the bracket", sentence + note + " "},
      {"no bracket", sentence},
      {"nothing after the marker", sentence + " [removed before "},
      {"a hash of 63 digits",
       sentence + " [removed before 1000000000000; control 0 4 " + std::string(63, 'a') + "]"},
      {"a cut time that is not a number", sentence + " [removed before 1e12]"},
      {"a cut time beyond 64 bits", sentence + " [removed before 18446744073709551616]"},
      {"a sign alone", sentence + " [removed before +]"},
      {"days beyond 32 bits",
       "removed 12 activity record(s) stored before 2001-09-09 01:46:40 UTC: activity is kept for "
       "4294967296 days" +
           note},
      {"a sentence by someone else", "removed the old rules" + note},
      {"a second note after the first", sentence + note + " [removed before 1000000000000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is an empty optional with no reason attached, so a caller can treat the text as an
    // ordinary change.
    EXPECT_EQ(parse_removed_before_note(c.text), std::nullopt);
  }
}

} // namespace
} // namespace quorvel::proto
