#include "quorvel/mesh/rules/keeper/rules_log.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../../rules_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::bytes_of;
using testing::id_of;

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

// The file's bytes; none when it cannot be read.
std::optional<base::Bytes> bytes_in(const std::filesystem::path& path) {
  auto bytes = sys::read_file(path);
  return bytes ? std::optional<base::Bytes>(std::move(*bytes)) : std::nullopt;
}

std::optional<SavedRules> saved_in(const std::filesystem::path& folder) {
  const auto bytes = sys::read_file(folder / "signed_rules");
  if (!bytes) {
    return std::nullopt;
  }
  auto log = proto::decode<SavedRules>(*bytes);
  return log ? std::optional<SavedRules>(std::move(*log)) : std::nullopt;
}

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
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, SavedRules{}));
  const SavedRules log = sample_log();
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, log));

  const auto bytes = sys::read_file(path);
  ASSERT_TRUE(bytes);
  // No frame around the record: the file is its encoding, byte for byte.
  EXPECT_EQ(*bytes, *proto::encode(log));
  EXPECT_EQ(proto::decode<SavedRules>(*bytes), log);
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"signed_rules"});
}

TEST(RulesLog, ALeftoverOfAnEarlierSaveIsRemovedFirst) {
  base::testing::TempFolder folder;
  // An empty folder under the new file's name: creating the file over it would fail.
  std::filesystem::create_directory(folder.path() / "signed_rules.new");
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, sample_log()));
  EXPECT_EQ(saved_in(folder.path()), sample_log());
  EXPECT_EQ(files_in(folder.path()), std::vector<std::filesystem::path>{"signed_rules"});
}

TEST(RulesLog, AFailedWriteLeavesTheOldLogAndSaysWhatFailed) {
  struct Case {
    std::string name;
    // Puts what stands in the way into the folder, which holds an old log.
    std::function<void(const std::filesystem::path&)> obstacle;
    // The failure's message, given the folder.
    std::function<std::string(const std::filesystem::path&)> want;
    // Whether the new file is left beside the old log, holding the new record.
    bool left_beside;
  };
  // A folder with something in it can be neither removed nor replaced by a file.
  const auto full_folder = [](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::ofstream(path / "kept") << "x";
  };
  const std::vector<Case> cases = {
      {"the new file cannot be created",
       [&](const std::filesystem::path& folder) { full_folder(folder / "signed_rules.new"); },
       [](const std::filesystem::path& folder) {
         return "creating " + (folder / "signed_rules.new").string();
       },
       false},
      {"the new file cannot take the old one's place",
       [&](const std::filesystem::path& folder) { full_folder(folder / "signed_rules"); },
       [](const std::filesystem::path& folder) {
         return "writing " + (folder / "signed_rules").string();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, SavedRules{}));
    c.obstacle(folder.path());
    const auto before = bytes_in(folder.path() / "signed_rules");
    const auto written = write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, sample_log());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.want(folder.path()));
    EXPECT_EQ(bytes_in(folder.path() / "signed_rules"), before);
    const auto beside = bytes_in(folder.path() / "signed_rules.new");
    EXPECT_EQ(beside.has_value(), c.left_beside);
    if (beside) {
      EXPECT_EQ(*beside, *proto::encode(sample_log()));
    }
  }

  // A record that cannot be encoded writes nothing.
  base::testing::TempFolder folder;
  SavedRules bad = sample_log();
  bad.claims[0].name = "\xff";
  const auto refused = write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_TRUE(files_in(folder.path()).empty());
}

// Run in a child process of its own: the limit on file sizes would hold for the whole process.
TEST(RulesLogDeathTest, AWriteThatFailsIsReturnedAsTheSystemGaveIt) {
  base::testing::TempFolder folder;
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, SavedRules{}));
  const auto before = bytes_in(folder.path() / "signed_rules");
  ASSERT_TRUE(before);
  const auto write_past_the_limit = [&] {
    // Files may grow to 16 bytes; a write past that fails with EFBIG instead of a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto written = write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME, sample_log());
    const bool as_given = !written && written.error() == base::error_from_errno(EFBIG);
    const bool old_stays = bytes_in(folder.path() / "signed_rules") == before;
    if (!as_given) {
      std::fprintf(stderr, "failed with: %s\n",
                   written ? "nothing" : written.error().chain_text().c_str());
    }
    std::_Exit(as_given && old_stays ? 0 : 1);
  };
  EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quorvel::mesh
