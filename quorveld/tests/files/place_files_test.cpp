/*
 * Tests the operations that change files for a peer: saving, moving, making folders, deleting and
 * checking a transfer's source. A path is first resolved to a PlaceTarget, which checks the folder
 * it lies in, and the operation then applies its own rules to that target and the protected
 * folders. The fixture supplies a scratch root with a state folder and key, and the tests look at
 * the disk afterwards to see that a refused operation left things as they were. Deletion takes two
 * calls, a check of the tree and then the removal that uses the check's result.
 */
#include "quorvel/agent/files/place_files.h"

#include "../file_failure.h"
#include "../file_text.h"

#include "quorvel/agent/files/place_error.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;

// Creates the parent folders first, as an ofstream would otherwise fail without a word. An
// existing file is overwritten.
void write_text_making_folders(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing::Failure;
using testing::failure_of;
using testing::read_text;

// The hash a SaveRequest carries to say which content the peer had read.
std::array<std::uint8_t, 32> hash_of(std::string_view text) {
  return crypto::blake3(base::as_bytes(text));
}

base::Bytes file_bytes(std::string_view text) {
  return base::Bytes(text.begin(), text.end());
}

class PlaceFilesTest : public ::testing::Test {
protected:
  // The root is made canonical because failure messages can name paths after their links are
  // resolved, and the expected texts are built from root_. The state folder is therefore there in
  // every test and counts as one entry when the root is listed.
  void SetUp() override {
    root_ = fs::canonical(scratch_.path());
    state_ = root_ / "state";
    fs::create_directories(state_);
    write_text_making_folders(state_ / "device.key", std::string(32, 'k'));
    protected_ = {state_};
  }

  // For paths that must resolve: the folder they lie in has to exist and be allowed. The last name
  // is not refused at this point, so even `state` itself resolves and it is left to the operation
  // to turn it down.
  PlaceTarget target(const fs::path& path) {
    auto resolved = resolve_destination_path(path.string(), protected_);
    EXPECT_TRUE(resolved) << resolved.error().message();
    return std::move(*resolved);
  }

  base::testing::TempFolder scratch_;
  fs::path root_;
  fs::path state_;
  ProtectedFolders protected_;
  // Stands for a right that is never lost, for the calls that keep asking whether they may go on.
  KeepGoing always_ = [] {
    return true;
  };
};

TEST_F(PlaceFilesTest, DestinationsAreCheckedBeforeTheyAreOpened) {
  fs::create_directories(root_ / "docs");
  write_text_making_folders(root_ / "file", "x");
  fs::create_directory_symlink(state_, root_ / "to-state");
  struct Case {
    const char* name;
    std::string path;
    std::optional<Failure> want;
  };
  // A trailing slash leaves no file name, so "docs/" is not read as the name "docs". The last case
  // reports the real state folder, which shows that links in the folder part are followed before
  // the check.
  const Case cases[] = {
      {"a new file in a folder", (root_ / "docs" / "new.txt").string(), std::nullopt},
      {"relative", "docs/new.txt",
       Failure{"docs/new.txt: not an absolute path of this machine",
               AgentErrorCode::InvalidRequest}},
      {"no file name", (root_ / "docs").string() + "/",
       Failure{(root_ / "docs").string() + std::string("/: the destination has no file name"),
               AgentErrorCode::InvalidRequest}},
      {"missing folder", (root_ / "none" / "a").string(),
       Failure{"destination folder " + (root_ / "none").string() + ": No such file or directory",
               AgentErrorCode::NotFound}},
      {"a file as the folder", (root_ / "file" / "a").string(),
       Failure{(root_ / "file" / "a").string() + ": " +
                   std::string("the destination is not in a folder"),
               AgentErrorCode::InvalidRequest}},
      {"the state folder through a link", (root_ / "to-state" / "x").string(),
       Failure{state_.string() + " holds Quorvel's own keys and settings; it is not available here",
               AgentErrorCode::PermissionDenied}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // failure_of gives nullopt for a success, so one comparison covers accepted and refused paths
    // alike.
    EXPECT_EQ(failure_of(resolve_destination_path(c.path, protected_)), c.want);
  }
}

TEST_F(PlaceFilesTest, AFolderReplacedByALinkAfterItsCheckIsNotOpened) {
  fs::create_directories(root_ / "elsewhere");
  // The link is there from the start, which is what a folder swapped after its check looks like.
  // open_place_target is called directly because resolve_destination_path would follow the link
  // first.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "checked");
  EXPECT_EQ(failure_of(open_place_target(root_ / "checked", "a.txt", protected_)),
            (Failure{"opening " + (root_ / "checked").string() + ": " +
                         std::string("the folder was replaced while it was being opened"),
                     AgentErrorCode::Io}));
}

TEST_F(PlaceFilesTest, SavingReplacesAWholeFileOnlyWhenItIsWhatThePeerRead) {
  const fs::path path = root_ / "notes.txt";
  write_text_making_folders(path, "old text");
  // Sets the mode explicitly, as chmod is not subject to the umask, so that the check further down
  // can tell whether saving kept it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Only root can give a file to another owner, so keeping the owner is tested only then. The
  // number 4321 needs no matching user.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  }

  // A hash of other content stands for a peer whose copy is out of date. The save must fail and
  // leave the old text in place.
  SaveRequest stale{file_bytes("mine"), hash_of("other text")};
  EXPECT_EQ(failure_of(save_file_text(target(path), stale, protected_)),
            (Failure{path.string() + " was changed in the meantime", AgentErrorCode::Changed}));
  EXPECT_EQ(read_text(path), "old text");

  SaveRequest edited{file_bytes("new"), hash_of("old text")};
  ASSERT_TRUE(save_file_text(target(path), edited, protected_));
  EXPECT_EQ(read_text(path), "new");
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (as_root) {
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4321u);
  }
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);

  const std::string big(MAX_SAVED_FILE_BYTES, 'b');
  write_text_making_folders(path, big);
  EXPECT_EQ(
      failure_of(save_file_text(target(path), {file_bytes("x"), hash_of(big)}, protected_))->code,
      AgentErrorCode::Changed);
}

TEST_F(PlaceFilesTest, AFileReplacedWhileItIsSavedIsLeftAsTheOtherOneMadeIt) {
  const fs::path path = root_ / "notes.txt";
  write_text_making_folders(path, "old text");
  write_text_making_folders(root_ / "theirs.txt", "their text");
  // Another program puts its own file under the name after the check, before the swap.
  const auto replace = [this, &path] {
    fs::rename(root_ / "theirs.txt", path);
  };
  // The hash matches when it is checked, so this save gets past the comparison. The hook then
  // changes what the name stands for, and the save has to notice that at the swap itself.
  EXPECT_EQ(failure_of(save_file_text(target(path), {file_bytes("mine"), hash_of("old text")},
                                      protected_, replace)),
            (Failure{"saving " + path.string() + ": it was replaced by somebody else",
                     AgentErrorCode::Io}));
  EXPECT_EQ(read_text(path), "their text");
  // The new content went with its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(PlaceFilesTest, NewFilesNeverReplaceOldOnes) {
  const fs::path path = root_ / "new.txt";
  // Without a hash the request asks for a new file. When the name is already taken the answer is
  // AlreadyExists, not Changed, and the first content stays.
  ASSERT_TRUE(save_file_text(target(path), {file_bytes("first"), std::nullopt}, protected_));
  EXPECT_EQ(read_text(path), "first");
  EXPECT_EQ(
      failure_of(save_file_text(target(path), {file_bytes("second"), std::nullopt}, protected_)),
      (Failure{path.string() + " already exists", AgentErrorCode::AlreadyExists}));
  EXPECT_EQ(read_text(path), "first");
}

TEST_F(PlaceFilesTest, TransfersRefuseLinksSpecialFilesAndSecondNamesOfKeys) {
  write_text_making_folders(root_ / "plain.txt", "x");
  fs::create_symlink(root_ / "plain.txt", root_ / "link.txt");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A hard link is the same file under a second name. Neither this name nor its folder is refused
  // by path, so the file itself has to be recognized as the key.
  fs::create_hard_link(state_ / "device.key", root_ / "innocent.bin");

  EXPECT_TRUE(check_source_file_for_transfer(target(root_ / "plain.txt"), protected_));
  // link.txt leads to a regular file that would pass under its own name, so the last name of a
  // source is not followed.
  for (const char* name : {"link.txt", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(check_source_file_for_transfer(target(root_ / name), protected_)),
              (Failure{(root_ / name).string() +
                           " is not a regular file (directories are not transferred yet)",
                       AgentErrorCode::InvalidRequest}));
  }
  const Failure refused{(root_ / "innocent.bin").string() +
                            " holds Quorvel's own keys and settings; it is not available here",
                        AgentErrorCode::PermissionDenied};
  EXPECT_EQ(failure_of(check_source_file_for_transfer(target(root_ / "innocent.bin"), protected_)),
            refused);
  // Also when the state folder is named through a link.
  fs::create_directory_symlink(state_, root_ / "state-link");
  // Here the protected folder is given only by the link's path, which must be followed to reach
  // the key that innocent.bin shares.
  EXPECT_EQ(failure_of(check_source_file_for_transfer(target(root_ / "innocent.bin"),
                                                      {root_ / "state-link"})),
            refused);
}

TEST_F(PlaceFilesTest, MovesNeverReplaceAndCaseIsOnlyIgnoredForOneFile) {
  // These two names need a file system that tells case apart; elsewhere the second write would
  // overwrite the first file.
  write_text_making_folders(root_ / "Report.txt", "upper");
  write_text_making_folders(root_ / "report.txt", "lower");
  write_text_making_folders(root_ / "other.txt", "other");
  fs::create_directories(root_ / "box" / "inner");

  // Two files on this file system, so the rename would replace one.
  EXPECT_EQ(failure_of(move_placed_file(target(root_ / "Report.txt"), target(root_ / "report.txt"),
                                        protected_)),
            (Failure{(root_ / "report.txt").string() + " already exists",
                     AgentErrorCode::AlreadyExists}));
  EXPECT_EQ(
      failure_of(
          move_placed_file(target(root_ / "Report.txt"), target(root_ / "other.txt"), protected_)),
      (Failure{(root_ / "other.txt").string() + " already exists", AgentErrorCode::AlreadyExists}));
  // Moving a file onto its own name is not treated as a success that does nothing. The names do
  // not differ in case, so the exception for a change of case does not apply.
  EXPECT_EQ(
      failure_of(
          move_placed_file(target(root_ / "other.txt"), target(root_ / "other.txt"), protected_)),
      (Failure{(root_ / "other.txt").string() + " already exists", AgentErrorCode::AlreadyExists}));
  // box/inner exists, so the destination resolves and the refusal comes from comparing it with the
  // source.
  EXPECT_EQ(failure_of(move_placed_file(target(root_ / "box"),
                                        target(root_ / "box" / "inner" / "x"), protected_)),
            (Failure{(root_ / "box").string() + " cannot be moved into itself",
                     AgentErrorCode::InvalidRequest}));
  EXPECT_EQ(read_text(root_ / "report.txt"), "lower");

  // The upper-case file still holds its text, so the refused moves above left the source in place
  // as well.
  ASSERT_TRUE(move_placed_file(target(root_ / "Report.txt"), target(root_ / "box" / "moved.txt"),
                               protected_));
  EXPECT_EQ(read_text(root_ / "box" / "moved.txt"), "upper");
}

TEST_F(PlaceFilesTest, MovingAFolderThatHoldsAStateFolderIsRefused) {
  fs::create_directories(root_ / "home" / ".local" / "share" / "Quorvel" / "agent");
  fs::create_directories(root_ / "stuff" / "Quorvel");
  fs::create_directories(root_ / "bob" / ".local");
  // The state folder lies deeper inside `home`, at .local/share/Quorvel, and moving `home` would
  // carry it along.
  EXPECT_EQ(
      failure_of(move_placed_file(target(root_ / "home"), target(root_ / "elsewhere"), protected_))
          ->code,
      AgentErrorCode::PermissionDenied);
  // `stuff` holds a plain folder named Quorvel. Moved to bob/.local/share it would become
  // bob/.local/share/Quorvel, a state location, so here the destination causes the refusal.
  EXPECT_EQ(failure_of(move_placed_file(target(root_ / "stuff"),
                                        target(root_ / "bob" / ".local" / "share"), protected_))
                ->code,
            AgentErrorCode::PermissionDenied);
  // The parent of `state` is not protected, so both targets resolve and it is the move that
  // refuses.
  EXPECT_EQ(
      failure_of(move_placed_file(target(root_ / "state"), target(root_ / "mine"), protected_))
          ->code,
      AgentErrorCode::PermissionDenied);
}

TEST_F(PlaceFilesTest, MovingToAnotherFileSystemSaysOnlyCopyingWorks) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  const fs::path other = root_ / "other-disk";
  fs::create_directories(other);
  // Puts a second file system inside the scratch tree, so that a plain rename between the two
  // paths cannot work.
  ASSERT_EQ(::mount("quorvel-test", other.c_str(), "tmpfs", 0, "size=1m"), 0);
  write_text_making_folders(root_ / "a.txt", "a");
  // The result is kept and judged only after the unmount, so a failed expectation cannot leave the
  // mount behind. MNT_DETACH takes it out of the tree even if something in it is still open.
  auto moved = move_placed_file(target(root_ / "a.txt"), target(other / "a.txt"), protected_);
  ::umount2(other.c_str(), MNT_DETACH);
  EXPECT_EQ(failure_of(moved), (Failure{(other / "a.txt").string() +
                                            " is on another disk; only copying works between disks",
                                        AgentErrorCode::Unavailable}));
  // The refused move must not have removed the source.
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
}

TEST_F(PlaceFilesTest, MakingAFolderNamesWhatIsInTheWay) {
  ASSERT_TRUE(make_destination_folder(target(root_ / "made")));
  EXPECT_TRUE(fs::is_directory(root_ / "made"));
  EXPECT_EQ(
      failure_of(make_destination_folder(target(root_ / "made"))),
      (Failure{(root_ / "made").string() + " already exists", AgentErrorCode::AlreadyExists}));
  fs::create_directories(root_ / "AppData" / "Local");
  // Refused for its path alone: no protected folders are passed in, and AppData/Local/Quorvel
  // counts as a state location on this platform too.
  EXPECT_EQ(
      failure_of(make_destination_folder(target(root_ / "AppData" / "Local" / "Quorvel")))->code,
      AgentErrorCode::PermissionDenied);
}

TEST_F(PlaceFilesTest, WhatARootAgentMakesBelongsToTheOwnerOfItsFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a root agent gives its files away";
  }
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  // User and group get different numbers, so mixing up the two or copying only one of them would
  // show.
  ASSERT_EQ(::chown(home.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(
      save_file_text(target(home / "new.txt"), {file_bytes("x"), std::nullopt}, protected_));
  ASSERT_TRUE(make_destination_folder(target(home / "made")));
  for (const fs::path& made : {home / "new.txt", home / "made"}) {
    struct stat info{};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321U) << made;
    EXPECT_EQ(info.st_gid, 4322U) << made;
  }
  // In a folder of its own the agent keeps what it makes.
  ASSERT_TRUE(
      save_file_text(target(root_ / "own.txt"), {file_bytes("x"), std::nullopt}, protected_));
  // root_ was made by this process, which runs as root here, so its owner and that of the new file
  // are both user 0.
  struct stat own{};
  ASSERT_EQ(::stat((root_ / "own.txt").c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, 0U);
}

TEST_F(PlaceFilesTest, DeletingRemovesLinksButNotWhatTheyLeadTo) {
  const fs::path tree = root_ / "tree";
  write_text_making_folders(tree / "a" / "b" / "file", "x");
  write_text_making_folders(root_ / "kept" / "precious", "keep");
  // One link to a folder deep in the tree and one to a file near its top, both leading out of it.
  // Following either during the deletion would destroy `precious`.
  fs::create_directory_symlink(root_ / "kept", tree / "a" / "to-kept");
  fs::create_symlink(root_ / "kept" / "precious", tree / "file-link");

  // The check walks the tree without deleting, and its result is handed to the deletion, which
  // resolves the path anew.
  auto checked = check_tree_before_delete(target(tree), protected_, always_);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(delete_folder_tree(target(tree), *checked, protected_, always_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(root_ / "kept" / "precious"), "keep");
}

TEST_F(PlaceFilesTest, DeletingRefusesTreesThatAreTooDeepOrHoldAStateFolder) {
  fs::path deep = root_ / "deep";
  fs::path level = deep;
  // Nests one folder more below `deep` than MAX_DELETE_DEPTH allows.
  for (int i = 0; i < MAX_DELETE_DEPTH + 1; ++i) {
    level /= "d";
  }
  fs::create_directories(level);
  write_text_making_folders(level / "file", "x");
  fs::path too_deep = deep;
  // Rebuilds the same path as `level`: the message names the folder where the limit was passed,
  // not the top of the tree.
  for (int i = 0; i < MAX_DELETE_DEPTH + 1; ++i) {
    too_deep /= "d";
  }
  EXPECT_EQ(failure_of(check_tree_before_delete(target(deep), protected_, always_)),
            (Failure{"the folders in " + too_deep.string() + " are too deep to delete",
                     AgentErrorCode::Unavailable}));
  // The check comes before any removal, so a refusal leaves even the deepest file in place.
  EXPECT_TRUE(fs::exists(level / "file"));

  const fs::path holder = root_ / "holder";
  // Neither `holder` nor `copy` is a protected folder; the walk has to find the key one level
  // down.
  write_text_making_folders(holder / "copy" / "device.key", std::string(32, 'k'));
  EXPECT_EQ(failure_of(check_tree_before_delete(target(holder), protected_, always_))->code,
            AgentErrorCode::PermissionDenied);
  EXPECT_TRUE(fs::exists(holder / "copy" / "device.key"));
}

TEST_F(PlaceFilesTest, ALostRightStopsADeletionAndSaysSo) {
  const fs::path tree = root_ / "tree";
  write_text_making_folders(tree / "one", "1");
  write_text_making_folders(tree / "two", "2");
  int asked = 0;
  // Answers yes to the first question, when `asked` is 0, and no from the second on.
  KeepGoing until_first = [&] {
    return asked++ < 1;
  };
  // The check gets always_, so the right is lost during the deletion and not before it.
  auto checked = check_tree_before_delete(target(tree), protected_, always_);
  ASSERT_TRUE(checked);
  EXPECT_EQ(failure_of(delete_folder_tree(target(tree), *checked, protected_, until_first)),
            (Failure{"stopped while deleting " + tree.string() + "; part of it may be gone",
                     AgentErrorCode::Forbidden}));
  // A folder can be removed only once it is empty, so the top folder goes last and is still there
  // when the deletion stops early.
  EXPECT_TRUE(fs::exists(tree));
}

TEST_F(PlaceFilesTest, RemovingALinkLeavesItsTarget) {
  write_text_making_folders(root_ / "kept" / "precious", "keep");
  fs::create_directory_symlink(root_ / "kept", root_ / "to-kept");
  ASSERT_TRUE(remove_place_path(target(root_ / "to-kept")));
  // fs::exists on the bare path would follow a link; symlink_status looks at the entry itself and
  // so shows that the link is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "to-kept")));
  EXPECT_EQ(read_text(root_ / "kept" / "precious"), "keep");
}

} // namespace
} // namespace quorvel::agent
