/*
 * Checks that a rules log reaches the disk whole or not at all. sample_log fills a record,
 * write_rules_log_file puts it in a temporary folder, and the tests compare the file's bytes, its
 * decoded form and the folder's listing. The listing matters as much as the bytes, because it
 * would show a file left over from a write.
 */
#include "quorvel/mesh/rules_log.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/state_file.h"
#include "quorvel/base/testing/temp_folder.h"

#include "rules_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::bytes_of;
using testing::id_of;

// Fills the optional parts and the lists too, so a field lost in encoding shows up when the
// decoded record is compared. The signature is filler, since nothing here verifies it.
SavedRules sample_log() {
  SavedRules log;
  log.control = id_of(0xc0);
  log.network_name = {'o', 'f', 'f', 'i', 'c', 'e'};
  log.ticket_anchor = TicketAnchor{7, bytes_of(0x77)};
  proto::SignedHeader header;
  header.header.number = 7;
  header.header.signers = {id_of(1)};
  header.by = id_of(1);
  header.sig = base::Bytes(64, 0x51);
  log.headers = {header};
  log.document = {1, 2, 3};
  log.directory = {4, 5};
  log.claims = {{id_of(9),
                 proto::Place::App,
                 {proto::ClaimProof::Ticket{bytes_of(3), {6}}},
                 "tab",
                 12,
                 1000}};
  log.own_claim = OwnClaim{proto::Place::Machine, {proto::ClaimProof::Vouch{id_of(2), 7, 5, {}}}};
  log.seals = {{7, base::Bytes(3, 1), {}, base::Bytes(2, 2)}};
  return log;
}

// Gives bare names without the folder, in no set order; the tests expect a single entry.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(RulesLog, TheFileHoldsTheWholeRecordAndEachWriteReplacesIt) {
  base::testing::TempFolder folder;
  const std::filesystem::path path = folder.path() / "signed_rules";
  // An empty record goes first, so the write below has a file to replace.
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, SavedRules{}));
  const SavedRules log = sample_log();
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, log));

  const auto bytes = base::read_file(path);
  ASSERT_TRUE(bytes);
  // No frame around the record: the file is its encoding, byte for byte.
  EXPECT_EQ(*bytes, *proto::encode(log));
  EXPECT_EQ(proto::decode<SavedRules>(*bytes), log);
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"signed_rules"});
}

TEST(RulesLog, AFailedWriteLeavesWhatWasThereAndNamesTheLog) {
  base::testing::TempFolder folder;
  // A folder in the log's place cannot be replaced by a file.
  const std::filesystem::path path = folder.path() / "signed_rules";
  std::filesystem::create_directory(path);
  // Something inside the folder shows that it was not cleared to make room for the log.
  std::ofstream(path / "kept") << "x";
  const auto written = write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, sample_log());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "writing " + path.string());
  EXPECT_TRUE(std::filesystem::exists(path / "kept"));
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"signed_rules"});

  // A record that cannot be encoded writes nothing.
  SavedRules bad = sample_log();
  // The byte 0xff never occurs in valid UTF-8, so the name cannot be encoded as text.
  bad.claims[0].name = "\xff";
  const auto refused = write_rules_log_file(folder.path(), "other", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "other"));
}

} // namespace
} // namespace quorvel::mesh
