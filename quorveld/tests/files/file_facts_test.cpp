/*
 * Runs stat_file and list_folder against real files, folders, links and a pipe in a temporary
 * folder that serves as the user's home. The calls get that folder as home plus one
 * ProtectedFolders value, so relative texts, "~" and refusals are all judged against the same
 * tree. Successful answers are compared field by field, while failures go through failure_of,
 * which reduces an error to its text and answer code. The last test also passes a hook that
 * changes the tree between the check of a path and its opening.
 */
#include "quorvel/agent/files/file_facts.h"

#include "../file_failure.h"
#include "../file_text.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;
using proto::FileKind;
using testing::Failure;
using testing::failure_of;
using testing::read_text;
using testing::write_text;

// Keeps the order of the listing, so comparing its result checks the sorting as well as the
// content.
std::vector<std::string> names_of(const proto::DirListing& listing) {
  std::vector<std::string> names;
  for (const proto::DirEntry& entry : listing.entries) {
    names.push_back(entry.name);
  }
  return names;
}

class FileFactsTest : public ::testing::Test {
protected:
  const fs::path& home() const { return temp_.path(); }

  base::testing::TempFolder temp_;
  // Must stay below temp_, because members are initialized in the order of their declaration and
  // this one reads temp_.path(). The folder is only named here; tests that need it on disk create
  // it themselves.
  const ProtectedFolders protected_folders_{temp_.path() / "state"};
};

TEST_F(FileFactsTest, StatFollowsLinksAndReportsTheResolvedPath) {
  write_text(home() / "a.txt", "hello");
  fs::create_symlink(home() / "a.txt", home() / "link");
  fs::create_directories(home() / "Documents");

  // The reported path is the asked text joined to the home folder, not the link's target. Kind and
  // size do come from the target: 5 is the length of "hello".
  auto stat = stat_file("link", home(), protected_folders_);
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->path, (home() / "link").string());
  EXPECT_EQ(stat->kind, FileKind::File);
  EXPECT_EQ(stat->size, 5u);
  EXPECT_TRUE(stat->modified_ms);
  EXPECT_FALSE(stat->mode);

  // The empty text and "~" both name the home folder itself.
  for (std::string_view text : {"", "~"}) {
    auto folder = stat_file(text, home(), protected_folders_);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, FileKind::Dir);
    EXPECT_EQ(folder->path, home().string());
  }
  EXPECT_EQ(stat_file("~/Documents", home(), protected_folders_)->path,
            (home() / "Documents").string());

  EXPECT_EQ(failure_of(stat_file("missing", home(), protected_folders_)),
            (Failure{"opening " + (home() / "missing").string() + ": No such file or directory",
                     AgentErrorCode::NotFound}));
}

TEST_F(FileFactsTest, TimesBefore1970HaveNone) {
  using Ms = std::chrono::sys_time<std::chrono::milliseconds>;
  // Zero is a real time, the epoch itself, and must stay distinct from having no time. One
  // millisecond earlier cannot be held by the unsigned result, so it gives nullopt instead of
  // wrapping to a huge number.
  EXPECT_EQ(modified_ms_of(Ms{}), 0u);
  EXPECT_EQ(modified_ms_of(Ms{std::chrono::milliseconds(1500)}), 1500u);
  EXPECT_EQ(modified_ms_of(Ms{std::chrono::milliseconds(-1)}), std::nullopt);

  // 1601-01-01, the first day the other platform's file times can name.
  write_text(home() / "old.txt", "x");
  // 11644473600 seconds are 134774 days of 86400 seconds. utimensat takes the access time first
  // and the modification time second; the second is the one tested.
  const timespec times[2] = {{-11644473600, 0}, {-11644473600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home() / "old.txt").c_str(), times, 0), 0);
  EXPECT_EQ(stat_file("old.txt", home(), protected_folders_)->modified_ms, std::nullopt);
  auto listing = list_folder("", home(), protected_folders_);
  ASSERT_TRUE(listing);
  // old.txt is the sole entry of the home folder, so entries[0] needs no search by name.
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].modified_ms, std::nullopt);
}

TEST_F(FileFactsTest, TimesPastWhatTheClocksHoldAreReportedAsTheFileHasThem) {
  // 2400-01-01, past 2262, where a count of nanoseconds since 1970 ends.
  constexpr std::int64_t YEAR_2400 = 13569465600;
  write_text(home() / "future.txt", "x");
  const timespec times[2] = {{YEAR_2400, 0}, {YEAR_2400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home() / "future.txt").c_str(), times, 0), 0);
  // A file system may store a different time when it cannot hold the one it was given, so the time
  // is read back and the test goes on only if the exact second was kept.
  struct stat kept{};
  ASSERT_EQ(::stat((home() / "future.txt").c_str(), &kept), 0);
  if (kept.st_mtim.tv_sec != YEAR_2400) {
    GTEST_SKIP() << "this file system keeps no time past " << kept.st_mtim.tv_sec;
  }
  // In milliseconds this is 13569465600000, far inside 64 bits. In nanoseconds it would be about
  // 1.36e19, past the signed 64-bit limit of about 9.22e18, so a conversion by way of nanoseconds
  // would give a wrong value here.
  const std::optional<std::uint64_t> expected = std::uint64_t{YEAR_2400} * 1000;
  EXPECT_EQ(stat_file("future.txt", home(), protected_folders_)->modified_ms, expected);
  auto listing = list_folder("", home(), protected_folders_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].modified_ms, expected);
}

TEST_F(FileFactsTest, ListsFoldersFirstThenByTheBytesOfTheName) {
  // The last but one name starts with the byte 0xC3, above every ASCII byte. It sorts last only if
  // bytes are compared as unsigned; as signed values it would come first.
  for (std::string_view name : {"b", "A", "a", "\xc3\xa9", "ab"}) {
    write_text(home() / name, "");
  }
  fs::create_directories(home() / "z");
  fs::create_directories(home() / "Z");
  fs::create_symlink(home() / "z", home() / "y");
  ::mkfifo((home() / "pipe").c_str(), 0600);

  auto listing = list_folder("~", home(), protected_folders_);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->path, home().string());
  EXPECT_FALSE(listing->truncated);
  // Only Z and z count as folders; y leads to a folder but is sorted among the files, as is the
  // pipe. Upper case comes before lower case ('Z' is 0x5A, 'z' is 0x7A), and "a" before the longer
  // "ab".
  EXPECT_EQ(names_of(*listing),
            (std::vector<std::string>{"Z", "z", "A", "a", "ab", "b", "pipe", "y", "\xc3\xa9"}));
  // Falls back to File for a name that is not listed. The expectations below want other kinds, so
  // they also fail if the entry is absent.
  auto kind = [&](std::string_view name) {
    for (const proto::DirEntry& entry : listing->entries) {
      if (entry.name == name) {
        return entry.kind;
      }
    }
    return FileKind::File;
  };
  // A link is listed as itself, never followed.
  EXPECT_EQ(kind("y"), FileKind::Symlink);
  EXPECT_EQ(kind("pipe"), FileKind::Other);
}

TEST_F(FileFactsTest, ListingIsCutAfterTheLimitAndSaysSo) {
  const fs::path folder = home() / "many";
  fs::create_directories(folder);
  // Fills the folder to exactly the limit. That must not count as truncated, since the flag says
  // that entries were left out, not that the limit was reached.
  for (std::size_t i = 0; i < MAX_LISTED_ENTRIES; ++i) {
    write_text(folder / fmt::format("f{:05}", i), "");
  }
  auto full = list_folder("many", home(), protected_folders_);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), MAX_LISTED_ENTRIES);
  EXPECT_FALSE(full->truncated);

  write_text(folder / "one-more", "");
  // One entry more turns the flag on while the count stays at the limit. Which entry is dropped is
  // not checked.
  auto cut = list_folder("many", home(), protected_folders_);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->entries.size(), MAX_LISTED_ENTRIES);
  EXPECT_TRUE(cut->truncated);
}

TEST_F(FileFactsTest, RefusesAFolderHoldingADeviceKeyAndWhatIsInIt) {
  const fs::path keys = home() / "keys";
  fs::create_directories(keys);
  // The 32-byte device.key is what gets this folder refused, as protected_folders_ names only
  // "state".
  write_text(keys / "device.key", std::string(32, 'k'));
  write_text(keys / "other.txt", "o");
  const Failure refused_folder{
      keys.string() + " holds Quorvel's own keys and settings; it is not available here",
      AgentErrorCode::PermissionDenied};
  EXPECT_EQ(failure_of(list_folder("keys", home(), protected_folders_)), refused_folder);
  // The failure names the folder that holds the key, not the file asked for, so it equals the one
  // for the listing.
  EXPECT_EQ(failure_of(stat_file("keys/other.txt", home(), protected_folders_)), refused_folder);
  // The state folder is refused through a link as well.
  fs::create_directories(home() / "state");
  fs::create_symlink(home() / "state", home() / "to-state");
  EXPECT_EQ(failure_of(list_folder("to-state", home(), protected_folders_))->code,
            AgentErrorCode::PermissionDenied);
  // A listing shows names, even of a folder it would refuse.
  auto listing = list_folder("", home(), protected_folders_);
  ASSERT_TRUE(listing);
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"keys", "state", "to-state"}));
}

// What a local user who swaps a checked path for a link, before the agent opens it, would be
// shown: the state folder's key behind a file or a folder of their own.
TEST_F(FileFactsTest, APathSwappedForALinkAfterItsCheckIsNotFollowed) {
  const fs::path state = home() / "state";
  fs::create_directories(state);
  write_text(state / "device.key", std::string(32, 'k'));
  const fs::path own = home() / "own";
  // Needed by the listing case: own/state has to pass its check before the swap. Once own is a
  // link to the home folder, the same text leads to the real state folder.
  fs::create_directories(own / "state");
  // A file of the user's own that only shares the key's name.
  write_text(own / "device.key", "n");
  // Builds the hook. The original is moved aside first because a link cannot be created over an
  // existing name. Both paths are captured by value, as the references end with this call while
  // the hook runs later, inside stat_file or list_folder.
  const auto swap = [](const fs::path& path, const fs::path& target) {
    return [path, target] {
      fs::rename(path, fs::path(path.string() + ".aside"));
      fs::create_symlink(target, path);
    };
  };
  // fs::remove deletes the link itself and not its target, so the next case starts from the same
  // tree.
  const auto restore = [](const fs::path& path) {
    fs::remove(path);
    fs::rename(fs::path(path.string() + ".aside"), path);
  };
  // `asked` is the path given to the call; `swapped` is what the hook replaces, either that path
  // itself or a folder above it.
  struct Case {
    const char* name;
    bool list;
    fs::path asked;
    fs::path swapped;
    fs::path link_target;
  };
  const Case cases[] = {
      {"stat of a file swapped for a link to the key", false, own / "device.key",
       own / "device.key", state / "device.key"},
      {"stat of a file whose folder was swapped", false, own / "device.key", own, state},
      {"listing of a folder whose parent was swapped", true, own / "state", own, home()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.list) {
      auto listed = list_folder(c.asked.string(), home(), protected_folders_, MAX_LISTED_ENTRIES,
                                swap(c.swapped, c.link_target));
      // The streamed text is evaluated only when the expectation fails, which is when `listed`
      // holds a value to read.
      EXPECT_FALSE(listed) << "listed " << listed->entries.size() << " entries";
    } else {
      auto stat =
          stat_file(c.asked.string(), home(), protected_folders_, swap(c.swapped, c.link_target));
      EXPECT_FALSE(stat) << "size " << stat->size;
    }
    restore(c.swapped);
  }
  EXPECT_EQ(read_text(state / "device.key"), std::string(32, 'k'));
}

} // namespace
} // namespace quorvel::agent
