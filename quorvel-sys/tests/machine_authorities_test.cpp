#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quorvel::sys {
namespace {

TEST(NetworkAuthorityFile, IsNamedByTheThumbprint) {
  EXPECT_EQ(network_authority_file("0123456789ABCDEF0123456789abcdef01234567"),
            std::optional<std::string>("quorvel-0123456789abcdef0123456789abcdef01234567.crt"));
  EXPECT_EQ(network_authority_file("0123456789abcdef0123456789abcdef0123456"), std::nullopt);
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
  EXPECT_EQ(remove_every_authority_in(where), base::Result<std::size_t>(2));
  EXPECT_TRUE(std::filesystem::is_empty(where.folder));
  std::ifstream ran(updates);
  std::string lines((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "ran\n");
}

} // namespace
} // namespace quorvel::sys
