#include "quorvel/agent/files/file_changes.h"

#include "../file_failure.h"
#include "file_service_fixture.h"

#include "quorvel/agent/files/file_answers.h"

#include "quorvel/crypto/blake3.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;
using proto::AgentReply;
using proto::ChangeRequest;
using testing::Failure;
using testing::failure_of;
using testing::read_text;
using testing::write_text;

class FileChangesTest : public testing::FileServiceFixture {
protected:
  AgentReply change(ChangeRequest::NewFolder request) { return ask({request}); }
  AgentReply change(ChangeRequest::Move request) { return ask({request}); }
  AgentReply change(ChangeRequest::Delete request) { return ask({request}); }
  AgentReply change(ChangeRequest::Save request) { return ask({request}); }

  AgentReply ask(ChangeRequest request) {
    return run(answer_change(service_, std::move(request), right(proto::Permission::Write)))
        .value_or(AgentReply{});
  }

  static AgentReply changed(const fs::path& path) {
    return AgentReply{AgentReply::Changed{path.string()}};
  }
};

TEST_F(FileChangesTest, MakesOneFolderAndNeverItsParents) {
  EXPECT_EQ(change(ChangeRequest::NewFolder{"a"}), changed(home() / "a"));
  EXPECT_TRUE(fs::is_directory(home() / "a"));
  EXPECT_EQ(failure_of(change(ChangeRequest::NewFolder{"a"})),
            (Failure{(home() / "a").string() + " already exists", AgentErrorCode::AlreadyExists}));
  auto missing = failure_of(change(ChangeRequest::NewFolder{"x/y/z"}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, AgentErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(FileChangesTest, MovesWithoutReplacingAndNotIntoItself) {
  write_text(home() / "x.txt", "x");
  write_text(home() / "y.txt", "y");
  fs::create_directories(home() / "a/b");

  EXPECT_EQ(
      failure_of(change(ChangeRequest::Move{"x.txt", "y.txt"})),
      (Failure{(home() / "y.txt").string() + " already exists", AgentErrorCode::AlreadyExists}));
  EXPECT_EQ(read_text(home() / "y.txt"), "y");
  EXPECT_EQ(failure_of(change(ChangeRequest::Move{"a", "a/b/a"})),
            (Failure{(home() / "a").string() + " cannot be moved into itself",
                     AgentErrorCode::InvalidRequest}));
  EXPECT_EQ(change(ChangeRequest::Move{"x.txt", "a/b/x.txt"}), changed(home() / "a/b/x.txt"));
  EXPECT_EQ(read_text(home() / "a/b/x.txt"), "x");
  EXPECT_FALSE(fs::exists(home() / "x.txt"));
}

TEST_F(FileChangesTest, MoveToAnotherFileSystemIsRefused) {
  const fs::path other = home() / "other";
  fs::create_directories(other);
  if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  write_text(home() / "x.txt", "x");
  auto refused = failure_of(change(ChangeRequest::Move{"x.txt", "other/x.txt"}));
  ::umount(other.c_str());
  EXPECT_EQ(refused, (Failure{(other / "x.txt").string() +
                                  " is on another disk; only copying works between disks",
                              AgentErrorCode::Unavailable}));
  EXPECT_EQ(read_text(home() / "x.txt"), "x");
}

TEST_F(FileChangesTest, DeletesLinksNotWhatTheyLeadTo) {
  fs::create_directories(home() / "target");
  write_text(home() / "target/kept.txt", "k");
  fs::create_directories(home() / "tree/inner");
  fs::create_directory_symlink(home() / "target", home() / "tree/inner/link");
  fs::create_directory_symlink(home() / "target", home() / "top-link");

  EXPECT_EQ(change(ChangeRequest::Delete{"top-link"}), changed(home() / "top-link"));
  EXPECT_EQ(change(ChangeRequest::Delete{"tree"}), changed(home() / "tree"));
  EXPECT_FALSE(fs::exists(home() / "tree"));
  EXPECT_EQ(read_text(home() / "target/kept.txt"), "k");
}

fs::path make_chain(const fs::path& top, int levels) {
  fs::path deepest = top;
  for (int i = 0; i < levels; ++i) {
    deepest /= "d";
  }
  fs::create_directories(deepest);
  return deepest;
}

TEST_F(FileChangesTest, DeletesTreesUpToTheDepthLimitOnly) {
  const fs::path deepest = make_chain(home() / "deep", MAX_DELETE_DEPTH);
  write_text(deepest / "f", "f");
  EXPECT_EQ(change(ChangeRequest::Delete{"deep"}), changed(home() / "deep"));
  EXPECT_FALSE(fs::exists(home() / "deep"));

  const fs::path too_deep = make_chain(home() / "deeper", MAX_DELETE_DEPTH + 1);
  EXPECT_EQ(failure_of(change(ChangeRequest::Delete{"deeper"})),
            (Failure{fmt::format("the folders in {} are too deep to delete", too_deep.string()),
                     AgentErrorCode::Unavailable}));
  EXPECT_TRUE(fs::exists(too_deep));
}

TEST_F(FileChangesTest, ALostPermissionStopsADeletion) {
  const fs::path deepest = make_chain(home() / "deep", MAX_DELETE_DEPTH);
  // The first pass asks once per folder (129 times); the second stops part way down.
  answers_left_ = MAX_DELETE_DEPTH + 1 + 40;
  auto stopped = failure_of(change(ChangeRequest::Delete{"deep"}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, AgentErrorCode::Forbidden);
  EXPECT_TRUE(stopped->text.starts_with("stopped while deleting ")) << stopped->text;
  EXPECT_TRUE(stopped->text.ends_with("; part of it may be gone")) << stopped->text;
  EXPECT_TRUE(fs::exists(home() / "deep"));

  // Lost during the first pass, nothing is gone.
  revoked_ = false;
  answers_left_ = 10;
  EXPECT_EQ(failure_of(change(ChangeRequest::Delete{"deep"}))->code, AgentErrorCode::Forbidden);
  EXPECT_TRUE(fs::exists(home() / "deep"));
}

// A user whose folder a peer deletes moves a folder on its path aside between the two passes and
// puts a link in its place, so that the path leads into a system folder (here a stand-in tree
// for "/") or, through a relative "..", to the agent's state folder.
TEST_F(FileChangesTest, ADeletionSteeredThroughALinkBetweenItsPassesDeletesNothing) {
  // A state folder at a path of several names, as /var/lib/quorveld is.
  const fs::path state = home() / "srv/state";
  fs::create_directories(state);
  write_text(state / "device.key", std::string(32, 'k'));
  write_text(state / "control.toml", "settings");
  const fs::path system = home() / "system";
  fs::create_directories(system / "usr/lib");
  write_text(system / "usr/lib/libc.so.6", "libc");
  struct Case {
    const char* name;
    fs::path asked;
    // The peer's tree: a file in its deepest folder, and how many folders it has (the first
    // pass asks for the right once per folder; the swap comes with its last question).
    fs::path own_file;
    int folders;
    fs::path swapped;
    fs::path link;
    fs::path kept;
    std::string kept_text;
  };
  const Case cases[] = {
      {"a system folder", home() / "x/usr/lib", home() / "x/usr/lib/own.txt", 1, home() / "x",
       system, system / "usr/lib/libc.so.6", "libc"},
      {"the state folder through a relative link", home() / "y/X/srv/state",
       home() / "y/X/srv/state/sub/own.txt", 2, home() / "y/X", "..", state / "device.key",
       std::string(32, 'k')},
  };
  const ProtectedFolders protected_folders{state};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.own_file.parent_path());
    write_text(c.own_file, "own");
    auto prepared =
        prepare_change({ChangeRequest::Delete{c.asked.string()}}, home(), protected_folders);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const fs::path aside = c.swapped.string() + ".aside";
    int asked = 0;
    KeepGoing swap_after_first_pass = [&] {
      if (++asked == c.folders) {
        fs::rename(c.swapped, aside);
        fs::create_directory_symlink(c.link, c.swapped);
      }
      return true;
    };
    auto deleted = execute_change(std::move(*prepared), protected_folders, swap_after_first_pass);
    EXPECT_EQ(failure_of(deleted),
              (Failure{"deleting " + c.asked.string() + ": it was replaced by somebody else",
                       AgentErrorCode::Io}));
    EXPECT_EQ(read_text(c.kept), c.kept_text);
    EXPECT_EQ(read_text(state / "control.toml"), "settings");
    EXPECT_EQ(read_text(aside / fs::relative(c.own_file, c.swapped)), "own");
  }
}

TEST_F(FileChangesTest, ANestedFolderThatCannotBeReadStopsTheDeletionBeforeAnything) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every folder";
  }
  fs::create_directories(home() / "tree/closed");
  write_text(home() / "tree/a.txt", "a");
  fs::permissions(home() / "tree/closed", fs::perms::none);
  auto refused = failure_of(change(ChangeRequest::Delete{"tree"}));
  fs::permissions(home() / "tree/closed", fs::perms::owner_all);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->text.starts_with("nothing was deleted: cannot look into")) << refused->text;
  EXPECT_EQ(read_text(home() / "tree/a.txt"), "a");
}

TEST_F(FileChangesTest, SavesOnlyOverTheContentThePeerRead) {
  write_text(home() / "notes.md", "old content");
  const auto read_hash = crypto::blake3(base::as_bytes("old content"));
  const auto bytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };

  write_text(home() / "notes.md", "changed meanwhile");
  EXPECT_EQ(failure_of(change(ChangeRequest::Save{"notes.md", bytes("mine"), read_hash})),
            (Failure{(home() / "notes.md").string() + " was changed in the meantime",
                     AgentErrorCode::Changed}));
  EXPECT_EQ(read_text(home() / "notes.md"), "changed meanwhile");

  write_text(home() / "notes.md", "old content");
  EXPECT_EQ(change(ChangeRequest::Save{"notes.md", bytes("new"), read_hash}),
            changed(home() / "notes.md"));
  EXPECT_EQ(read_text(home() / "notes.md"), "new");

  EXPECT_EQ(
      failure_of(change(ChangeRequest::Save{"notes.md", bytes("again"), std::nullopt})),
      (Failure{(home() / "notes.md").string() + " already exists", AgentErrorCode::AlreadyExists}));
  EXPECT_EQ(change(ChangeRequest::Save{"new.md", bytes("fresh"), std::nullopt}),
            changed(home() / "new.md"));
  EXPECT_EQ(read_text(home() / "new.md"), "fresh");

  EXPECT_EQ(failure_of(change(ChangeRequest::Save{"missing.md", bytes("x"), read_hash}))->code,
            AgentErrorCode::NotFound);
}

TEST_F(FileChangesTest, SaveTakesAtMostOneMebibyte) {
  const std::vector<std::uint8_t> largest(MAX_SAVE_BYTES, 'a');
  EXPECT_EQ(change(ChangeRequest::Save{"big.txt", largest, std::nullopt}),
            changed(home() / "big.txt"));
  std::vector<std::uint8_t> over = largest;
  over.push_back('a');
  // Refused before the path is looked at, so a path that could not be placed says nothing.
  EXPECT_EQ(failure_of(change(ChangeRequest::Save{"no/such/folder/x", over, std::nullopt})),
            (Failure{"this is too much text for one file", AgentErrorCode::InvalidRequest}));
}

TEST_F(FileChangesTest, ChangesTakeATransferSlot) {
  std::vector<TransferSlots::Slot> taken;
  // Two other peers hold every slot between them.
  for (std::uint8_t other : {2, 3}) {
    while (auto slot =
               service_.slots().take(crypto::EndpointId(crypto::EndpointId::Array{other}))) {
      taken.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(taken.size(), MAX_TRANSFERS);
  EXPECT_EQ(failure_of(change(ChangeRequest::NewFolder{"a"})),
            (Failure{"agent is already running 16 transfers", AgentErrorCode::Busy}));
  EXPECT_FALSE(fs::exists(home() / "a"));
  taken.pop_back();
  EXPECT_EQ(change(ChangeRequest::NewFolder{"a"}), changed(home() / "a"));
  EXPECT_EQ(service_.slots().in_use(), MAX_TRANSFERS - 1);
}

} // namespace
} // namespace quorvel::agent
