/*
 * Tests the change journal against real files in a temporary folder: loading, recording, replacing
 * and forgetting entries, and what is on disk after each step. The calls under test change the
 * list in memory and then bring the file in line with it, skipping the write when nothing changed
 * and the file is there, and deleting the file when the list is empty. Several tests overwrite the
 * file with a mark between two steps, so that a surviving mark proves no write took place.
 */
#include "quorvel/net/network/journal/change_journal.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::write_text;

using testing::address;

// Both variants share the address and the network and differ in `lan` alone, so comparing them
// tests that this one flag makes an entry different.
Change kill_switch(bool lan) {
  return {Change::KillSwitch{{lan, {address("192.0.2.1")}, {{address("198.18.16.0"), 20}}}}};
}

const Change FIREWALL{Change::Firewall{}};
const Change NAME_RULE{Change::NameRule{}};

class ChangeJournalTest : public ::testing::Test {
protected:
  // Two levels below the temporary folder and not made here, so the load has to create both.
  fs::path state() const { return folder_.path() / "state" / "net"; }
  fs::path file() const { return state() / "network-changes.json"; }
  ChangeJournal load() {
    auto journal = load_change_journal(state());
    EXPECT_TRUE(journal) << journal.error().chain_text();
    // A failed load is reported above, and the test goes on with an empty journal instead of
    // throwing.
    return journal.value_or(ChangeJournal{});
  }
  // Rewrites the file with a mark, so a test can tell whether the next step wrote it.
  void mark_file() { write_text(file(), "[\"NameService\"]"); }
  // The one-line mark cannot come from the journal's own writer, which breaks the array over
  // several lines.
  bool file_is_marked() const {
    return fs::exists(file()) && read_text(file()) == "[\"NameService\"]";
  }

  base::testing::TempFolder folder_;
};

TEST_F(ChangeJournalTest, NoFileIsAnEmptyJournalAndTheFolderIsMade) {
  ChangeJournal journal = load();
  EXPECT_TRUE(journal.changes.empty());
  EXPECT_EQ(journal.path, file());
  EXPECT_TRUE(fs::is_directory(state()));
  EXPECT_EQ(fs::status(state()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ChangeJournalTest, WhatIsRecordedLoadsAgainInOrder) {
  ChangeJournal journal = load();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(true)));
  ASSERT_TRUE(record_change(journal, NAME_RULE));
  EXPECT_FALSE(fs::exists(state() / "network-changes.new"));
  EXPECT_EQ(load().changes, (std::vector<Change>{FIREWALL, kill_switch(true), NAME_RULE}));
  // The file is 0600 and its folder 0700, so other ordinary users can read neither.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ChangeJournalTest, ADamagedFileLoadsAsEmptyAndStaysUntilTheNextWrite) {
  // The first text breaks off inside an object; the second is well-formed JSON with an unknown
  // kind. Both load as empty without an error.
  for (std::string_view damaged : {"[\"Firewall\", {\"Kill", "[\"Router\"]"}) {
    SCOPED_TRACE(damaged);
    fs::create_directories(state());
    write_text(file(), damaged);
    ChangeJournal journal = load();
    EXPECT_TRUE(journal.changes.empty());
    EXPECT_EQ(read_text(file()), damaged);
    ASSERT_TRUE(record_change(journal, FIREWALL));
    EXPECT_EQ(read_text(file()), "[\n  \"Firewall\"\n]");
  }
}

TEST_F(ChangeJournalTest, AnEmptyArrayStaysUntilAWriteDeletesIt) {
  fs::create_directories(state());
  write_text(file(), "[]");
  ChangeJournal journal = load();
  EXPECT_TRUE(journal.changes.empty());
  EXPECT_TRUE(fs::exists(file()));
  // The list is empty before and after, but the file is still there, so the call saves, and saving
  // an empty list deletes the file.
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, std::nullopt));
  EXPECT_FALSE(fs::exists(file()));
  // Deleting a file that is not there is no failure.
  EXPECT_TRUE(save_change_journal(journal));
}

TEST_F(ChangeJournalTest, RecordingTwiceWritesOnceUnlessTheFileWentAway) {
  ChangeJournal journal = load();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  mark_file();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  EXPECT_TRUE(file_is_marked());
  EXPECT_EQ(journal.changes.size(), 1u);
  // The entry is still in memory, so only the missing file can cause the next write.
  fs::remove(file());
  ASSERT_TRUE(record_change(journal, FIREWALL));
  EXPECT_EQ(read_text(file()), "[\n  \"Firewall\"\n]");
}

TEST_F(ChangeJournalTest, ReplacingAKindWritesOnlyWhenTheListChanges) {
  ChangeJournal journal = load();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(true)));
  mark_file();
  // The same settings as the last entry: nothing to write.
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(true)));
  EXPECT_TRUE(file_is_marked());

  // The same settings when the entry is not the last: it moves to the end.
  ASSERT_TRUE(record_change(journal, NAME_RULE));
  mark_file();
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(true)));
  EXPECT_FALSE(file_is_marked());
  EXPECT_EQ(journal.changes, (std::vector<Change>{FIREWALL, NAME_RULE, kill_switch(true)}));

  // Other settings replace the entry.
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(false)));
  EXPECT_EQ(load().changes, (std::vector<Change>{FIREWALL, NAME_RULE, kill_switch(false)}));

  // The same list with the file gone: written again.
  fs::remove(file());
  ASSERT_TRUE(replace_change_of_kind(journal, ChangeKind::KillSwitch, kill_switch(false)));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(ChangeJournalTest, ForgettingWritesOnlyWhatItRemoved) {
  ChangeJournal journal = load();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  mark_file();
  // NAME_RULE is not in the list, so nothing is removed and the mark survives. Forgetting the last
  // entry then deletes the file.
  ASSERT_TRUE(forget_change(journal, NAME_RULE));
  EXPECT_TRUE(file_is_marked());
  ASSERT_TRUE(forget_change(journal, FIREWALL));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(state() / "network-changes.new"));
}

TEST_F(ChangeJournalTest, AFailedWriteKeepsTheEntryAndTheOldFile) {
  ChangeJournal journal = load();
  ASSERT_TRUE(record_change(journal, FIREWALL));
  // A folder where the temporary file would go makes the write fail.
  fs::create_directories(state() / "network-changes.new");
  auto recorded = record_change(journal, NAME_RULE);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "writing " + file().string());
  // The new entry stays in memory though it never reached the disk, and the old file is whole
  // because the write goes to the temporary name first.
  EXPECT_EQ(journal.changes, (std::vector<Change>{FIREWALL, NAME_RULE}));
  EXPECT_EQ(read_text(file()), "[\n  \"Firewall\"\n]");
}

TEST_F(ChangeJournalTest, AFolderThatCannotBeMadeFailsTheLoad) {
  // A plain file takes the place of the parent folder, so no folder can be made below it.
  write_text(folder_.path() / "state", "a file");
  auto journal = load_change_journal(state());
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "creating " + state().string());
}

TEST(KillSwitchSettingsOf, GivesTheSettingsOfAKillSwitchEntryOnly) {
  EXPECT_FALSE(kill_switch_settings_of(FIREWALL));
  EXPECT_EQ(kill_switch_settings_of(kill_switch(false)),
            std::get<Change::KillSwitch>(kill_switch(false).value).settings);
}

} // namespace
} // namespace quorvel::net
