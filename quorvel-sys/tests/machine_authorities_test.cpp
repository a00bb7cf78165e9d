/*
 * Checks how authority certificates are named and removed, with temporary folders in place of the
 * system's store. AuthorityFolder names the folder of certificates, the command that rebuilds the
 * store and, where given, the folder of links into it. A small script stands in for the command
 * and appends a line at each run, so the number of lines is the number of rebuilds.
 */
#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

TEST(NetworkAuthorityFile, IsNamedByTheThumbprint) {
  EXPECT_EQ(network_authority_file("0123456789ABCDEF0123456789abcdef01234567"),
            std::optional<std::string>("quorvel-0123456789abcdef0123456789abcdef01234567.crt"));
  // One digit short, 39 instead of 40.
  EXPECT_EQ(network_authority_file("0123456789abcdef0123456789abcdef0123456"), std::nullopt);
  // Dots and slashes are not hex digits, so a thumbprint cannot carry a path out of the folder.
  EXPECT_EQ(network_authority_file("../23456789abcdef0123456789abcdef01234567"), std::nullopt);
  EXPECT_EQ(network_authority_file(""), std::nullopt);
}

TEST(EveryAuthorityIn, OurFolderGoesWhateverAListSaysAndTheStoreIsCompiledOnce) {
  base::testing::TempFolder folder;
  const std::filesystem::path updates = folder.path() / "updates";
  const std::filesystem::path update = folder.path() / "update";
  std::ofstream(update) << "#!/bin/sh\necho ran >> " << updates.string() << "\n";
  ::chmod(update.c_str(), 0755);
  const AuthorityFolder where{folder.path() / "quorvel-net", update.string()};

  // No folder: nothing to remove, nothing compiled.
  EXPECT_EQ(remove_every_authority_in(where), base::Result<std::size_t>(0));
  EXPECT_FALSE(std::filesystem::exists(updates));

  std::filesystem::create_directories(where.folder);
  std::ofstream(where.folder / "quorvel-0123456789abcdef0123456789abcdef01234567.crt") << "a";
  std::ofstream(where.folder / "left by hand.crt") << "b";
  // The count covers the file with the foreign name too, while the script's output below has one
  // line for the two removals.
  EXPECT_EQ(remove_every_authority_in(where), base::Result<std::size_t>(2));
  EXPECT_TRUE(std::filesystem::is_empty(where.folder));
  std::ifstream ran(updates);
  std::string lines((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "ran\n");
}

// The store's update links each file from the links' folder and each link by its hash; an
// update that is not fresh leaves the links of a file that went, which must go with it.
TEST(MachineAuthorities, TheLinksOfAnAuthorityThatWentGoWithIt) {
  base::testing::TempFolder folder;
  const std::filesystem::path links = folder.path() / "certs";
  const AuthorityFolder where{folder.path() / "quorvel-net", "", links};
  std::filesystem::create_directories(where.folder);
  std::filesystem::create_directories(links);
  // The two names differ in their first digit alone, so matching has to use the whole name.
  const std::string going = "quorvel-0123456789abcdef0123456789abcdef01234567";
  const std::string staying = "quorvel-1123456789abcdef0123456789abcdef01234567";
  std::ofstream(where.folder / (going + ".crt")) << "a";
  std::ofstream(where.folder / (staying + ".crt")) << "b";
  std::filesystem::create_symlink(where.folder / (going + ".crt"), links / (going + ".pem"));
  // Completes a chain of two links: 1a2b3c4d.0 leads to the .pem link, which leads to the .crt
  // file. Once the file goes, both dangle, the hash link only by way of the other.
  std::filesystem::create_symlink(going + ".pem", links / "1a2b3c4d.0");
  std::filesystem::create_symlink(where.folder / (staying + ".crt"), links / (staying + ".pem"));
  std::filesystem::create_symlink(staying + ".pem", links / "5e6f7a8b.0");
  // Somebody else's, dangling too: not ours to tidy.
  std::filesystem::create_symlink(folder.path() / "gone" / "other.crt", links / "other.pem");

  const std::vector<std::string> names{going + ".crt"};
  ASSERT_TRUE(remove_machine_authorities(where, names));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(links)) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  // other.pem dangled from the start and stays, so dangling alone is no reason for removal.
  EXPECT_EQ(left, (std::vector<std::string>{"5e6f7a8b.0", "other.pem", staying + ".pem"}));
}

} // namespace
} // namespace quorvel::sys
