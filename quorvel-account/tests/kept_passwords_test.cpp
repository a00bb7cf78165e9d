// Kept run-as passwords: file names, sealing under the machine key, the records that count as
// none, the versions a logon may use, and the sweep of passwords no longer used.

#include "quorvel/account/kept_passwords.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::account {
namespace {

namespace fs = std::filesystem;

const AccountRecord BACKUP{
    .password = true, .account = ".\\backup", .name = "backup", .version = 4};

void write_sealed_record(const fs::path& state, std::string_view name, std::string record) {
  base::Bytes plain(record.begin(), record.end());
  auto sealed = protect_kept_bytes(state, plain);
  ASSERT_TRUE(sealed) << sealed.error().chain_text();
  fs::create_directories(state / std::string(KEPT_PASSWORDS_FOLDER));
  std::ofstream(kept_password_path(state, name), std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<long>(sealed->size()));
}

TEST(KeptPasswords, FileNamesKeepOnlyNameCharacters) {
  EXPECT_EQ(kept_password_file_name("backup-2"), "backup-2");
  EXPECT_EQ(kept_password_file_name("Ops_1"), "ps1");
  EXPECT_EQ(kept_password_file_name("ÄÖ.."), "_");
  EXPECT_EQ(kept_password_path("/var/lib/quorveld", "ops"),
            fs::path("/var/lib/quorveld/run-as-passwords/ops"));
}

TEST(KeptPasswords, KeptPasswordIsSealedAndReadBack) {
  base::testing::TempFolder state;
  ASSERT_TRUE(store_run_as_password(state.path(), BACKUP, "pa ss\twörd"));
  fs::path file = kept_password_path(state.path(), "backup");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream raw(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("pa ss"), std::string::npos);

  std::optional<KeptPassword> kept = read_run_as_password(state.path(), "backup");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->account, ".\\backup");
  EXPECT_EQ(kept->version, 4u);
  EXPECT_EQ(kept->password, "pa ss\twörd");
  EXPECT_EQ(stored_password_version(state.path(), {.account = ".\\BACKUP", .name = "backup"}), 4u);
  EXPECT_EQ(stored_password_version(state.path(), {.account = ".\\other", .name = "backup"}),
            std::nullopt);

  // A record sealed under another state folder's machine key does not open here.
  base::testing::TempFolder other;
  fs::create_directories(other.path() / std::string(KEPT_PASSWORDS_FOLDER));
  fs::copy_file(file, kept_password_path(other.path(), "backup"));
  EXPECT_FALSE(read_run_as_password(other.path(), "backup"));
}

TEST(KeptPasswords, RecordsThatAreNoRecord) {
  base::testing::TempFolder state;
  const struct {
    const char* name;
    std::string record;
    bool readable;
  } cases[] = {
      {"plain",
       std::string(".\\backup\0"
                   "4\0"
                   "pw",
                   13),
       true},
      {"version with plus",
       std::string(".\\backup\0"
                   "+4\0"
                   "pw",
                   14),
       true},
      {"version over 32 bits",
       std::string(".\\backup\0"
                   "4294967296\0"
                   "pw",
                   22),
       false},
      {"letter in the version",
       std::string(".\\backup\0"
                   "4a\0"
                   "pw",
                   14),
       false},
      {"no second NUL",
       std::string(".\\backup\0"
                   "4",
                   10),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_sealed_record(state.path(), "backup", c.record);
    EXPECT_EQ(read_run_as_password(state.path(), "backup").has_value(), c.readable);
  }
}

TEST(KeptPasswords, LogonUsesOnlyTheExpectedVersion) {
  base::testing::TempFolder state;
  AccountRecord older = BACKUP;
  older.version = 3;
  ASSERT_TRUE(store_run_as_password(state.path(), older, "old"));
  PasswordForAccount waiting = password_for_account(state.path(), BACKUP);
  ASSERT_TRUE(std::holds_alternative<PasswordRefusal>(waiting));
  EXPECT_EQ(std::get<PasswordRefusal>(waiting).text,
            "this machine waits for the newest password of backup from an admin");

  PasswordForAccount missing = password_for_account(
      state.path(), {.password = true, .account = ".\\ops", .name = "ops", .version = 1});
  ASSERT_TRUE(std::holds_alternative<PasswordRefusal>(missing));
  EXPECT_EQ(std::get<PasswordRefusal>(missing).text,
            "this machine has no password for ops: an admin gives it with `qv account password "
            "ops` or from the app");

  ASSERT_TRUE(store_run_as_password(state.path(), BACKUP, "new"));
  PasswordForAccount current = password_for_account(state.path(), BACKUP);
  ASSERT_TRUE(std::holds_alternative<KeptPassword>(current));
  EXPECT_EQ(std::get<KeptPassword>(current).password, "new");
  EXPECT_TRUE(std::holds_alternative<NoPasswordNeeded>(
      password_for_account(state.path(), {.password = false, .account = "svc", .name = "svc"})));
}

TEST(KeptPasswords, SweepRemovesWhatIsNoLongerUsed) {
  base::testing::TempFolder state;
  EXPECT_TRUE(sweep_kept_passwords(state.path(), {"backup"}));
  ASSERT_TRUE(store_run_as_password(state.path(), BACKUP, "pw"));
  ASSERT_TRUE(store_run_as_password(state.path(), {.account = "x", .name = "gone"}, "pw"));
  fs::path folder = state.path() / std::string(KEPT_PASSWORDS_FOLDER);
  std::ofstream(folder / "backup.tmp") << "torn";
  ASSERT_TRUE(sweep_kept_passwords(state.path(), {"backup"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"backup"});

  fs::create_directory(folder / "inside");
  EXPECT_FALSE(sweep_kept_passwords(state.path(), {}));
}

} // namespace
} // namespace quorvel::account
