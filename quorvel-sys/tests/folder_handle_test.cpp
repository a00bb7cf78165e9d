#include "quorvel/sys/folder_handle.h"

#include "open_without_links.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

class FolderHandleTest : public ::testing::Test {
protected:
  FolderHandleTest() {
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(root_ / "elsewhere" / "b");
    std::ofstream(root_ / "file") << "x";
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
    fs::create_directory_symlink("..", root_ / "a" / "up");
  }

  base::testing::TempFolder temp_;
  fs::path root_ = fs::canonical(temp_.path());
};

TEST_F(FolderHandleTest, OpensAPathOnlyWhenNoNameOnItIsALink) {
  struct Case {
    const char* name;
    fs::path path;
    int error;
  };
  const Case cases[] = {
      {"a folder", root_ / "a" / "b", 0},
      {"a link on the way", root_ / "link" / "b", ELOOP},
      {"a relative link on the way", root_ / "a" / "up" / "a", ELOOP},
      // A folder is asked for, and a link is none.
      {"a link at the end", root_ / "link", ENOTDIR},
      {"a file on the way", root_ / "file" / "b", ENOTDIR},
      {"a climb out", root_ / "a" / ".." / "a", EXDEV},
      {"a relative path", "a/b", EXDEV},
      {"the root", "/", 0},
  };
  for (const detail::PathWalk walk : {detail::PathWalk::Kernel, detail::PathWalk::ByName}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (walk == detail::PathWalk::Kernel ? " (kernel)" : " (by name)"));
      FileDescriptor fd(detail::open_without_links(c.path, O_RDONLY | O_DIRECTORY, walk));
      EXPECT_EQ(fd.get() < 0 ? errno : 0, c.error);
    }
  }
  auto through_link = FolderHandle::open(root_ / "link" / "b");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "a link is on its path");
  EXPECT_EQ(through_link.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_EQ(FolderHandle::open(root_ / "file").error().message(), "it is not a folder");
  EXPECT_TRUE(FolderHandle::open(root_ / "a" / "b"));
}

TEST_F(FolderHandleTest, AHeldFileOutlivesTheNameThatReplacedIt) {
  std::ofstream(root_ / "old") << "the old content";
  std::ofstream(root_ / "new") << "new";
  auto folder = FolderHandle::open(root_);
  ASSERT_TRUE(folder);
  const auto old = folder->entry_info("old");
  ASSERT_TRUE(old);
  auto held = folder->hold_entry("old");
  ASSERT_TRUE(held);
  ASSERT_TRUE(folder->rename_replacing("new", "old"));

  // The name leads to the new file; the hold still has the old one, nameless, data and all.
  const auto kept = held->info();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->identity, old->identity);
  EXPECT_EQ(kept->links, 0u);
  EXPECT_EQ(kept->size, std::string("the old content").size());
  EXPECT_NE(folder->entry_info("old")->identity, old->identity);
}

TEST_F(FolderHandleTest, HoldsAnEntryItselfNeverWhatALinkLeadsTo) {
  auto folder = FolderHandle::open(root_);
  ASSERT_TRUE(folder);
  auto link = folder->hold_entry("link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->info()->type, EntryType::Link);
  auto missing = folder->hold_entry("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

TEST(DiskFileSystems, OnlyFileSystemsOnThisMachinesDisksCount) {
  struct Case {
    const char* name;
    std::uint32_t type;
    bool disk;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, true},
      {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"f2fs", 0xF2F52010, true},
      {"tmpfs", 0x01021994, true},
      {"vfat", 0x4D44, true},
      {"exfat", 0x2011BAB0, true},
      {"ntfs3", 0x5346544E, true},
      {"zfs", 0x2FC12FC1, true},
      {"overlay", 0x794C7630, true},
      {"proc", 0x9FA0, false},
      {"sysfs", 0x62656572, false},
      {"cgroup2", 0x63677270, false},
      {"cgroup", 0x27E0EB, false},
      {"debugfs", 0x64626720, false},
      {"tracefs", 0x74726163, false},
      {"securityfs", 0x73636673, false},
      {"efivarfs", 0xDE5E81E4, false},
      {"devpts", 0x1CD1, false},
      {"mqueue", 0x19800202, false},
      {"bpf", 0xCAFE4A11, false},
      {"pstore", 0x6165676C, false},
      {"configfs", 0x62656570, false},
      {"binfmt_misc", 0x42494E4D, false},
      {"nfs", 0x6969, false},
      {"cifs", 0xFF534D42, false},
      {"smb2", 0xFE534D42, false},
      {"fuse", 0x65735546, false},
      {"nsfs", 0x6E736673, false},
      {"an unknown one", 0x12345678, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_disk_file_system(c.type), c.disk);
  }
}

TEST(DiskFileSystems, TheSystemsOwnFoldersAreNotOnThisMachinesDisks) {
  for (const char* system : {"/proc", "/sys", "/dev", "/dev/pts"}) {
    SCOPED_TRACE(system);
    if (!fs::exists(system)) {
      continue;
    }
    EXPECT_EQ(is_on_local_disk(system).value(), false);
  }
  base::testing::TempFolder temp;
  EXPECT_EQ(is_on_local_disk(temp.path()).value(), true);
}

} // namespace
} // namespace quorvel::sys
