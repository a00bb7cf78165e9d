/*
 * Checks choices about HTTPS that are kept as files below a state folder. Trust is on exactly when
 * an empty file exists, so its tests switch it and look at the file system. Requests for a
 * certificate lie in a folder of their own, named after the host, and the tests place such files
 * by hand and see which ones a removal takes away.
 */
#include "quorvel/agent/https/https_choices.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using base::testing::outcome_of;
namespace fs = std::filesystem;

// Creates an empty file together with the folders above it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(sys::create_and_write_file(path, {}, sys::FileSecrecy::Plain));
}

TEST(HttpsTrustChoice, TurnsOnAndOffAsOftenAsAsked) {
  base::testing::TempFolder folder;
  const fs::path file = folder.path() / HTTPS_FOLDER / HTTPS_TRUST_FILE;
  // Turning off what was never on succeeds, and so does turning it on twice below.
  EXPECT_TRUE(set_https_trust_choice(folder.path(), HttpsTrust::Off));
  EXPECT_FALSE(https_trust_choice_exists(folder.path()));

  EXPECT_TRUE(set_https_trust_choice(folder.path(), HttpsTrust::On));
  EXPECT_TRUE(set_https_trust_choice(folder.path(), HttpsTrust::On));
  EXPECT_TRUE(https_trust_choice_exists(folder.path()));
  EXPECT_EQ(fs::file_size(file), 0u);

  EXPECT_TRUE(set_https_trust_choice(folder.path(), HttpsTrust::Off));
  EXPECT_FALSE(fs::exists(file));
}

TEST(HttpsTrustChoice, NamesTheFolderItCannotCreate) {
  base::testing::TempFolder folder;
  // A plain file takes the place of the folder, so creating it must fail.
  touch(folder.path() / HTTPS_FOLDER);
  auto on = set_https_trust_choice(folder.path(), HttpsTrust::On);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "creating " + (folder.path() / HTTPS_FOLDER).string());
}

TEST(HttpsBehindFiles, RemovesTheNormalisedNamesRequestAndCertificate) {
  base::testing::TempFolder folder;
  const fs::path behind = folder.path() / HTTPS_FOLDER / HTTPS_BEHIND_FOLDER;
  touch(behind / "nas.home.example.csr");
  touch(behind / "nas.home.example.crt");
  touch(behind / "printer.example.csr");
  touch(behind / "camera.example.crt");

  // The name is trimmed, lowercased and stripped of its final dot, giving nas.home.example.
  EXPECT_TRUE(remove_https_behind_files(folder.path(), "  NAS.Home.Example. "));
  EXPECT_FALSE(fs::exists(behind / "nas.home.example.csr"));
  EXPECT_FALSE(fs::exists(behind / "nas.home.example.crt"));

  EXPECT_TRUE(remove_https_behind_files(folder.path(), "printer.example"));
  EXPECT_FALSE(fs::exists(behind / "printer.example.csr"));

  // The request file decides: a certificate without one is refused and stays where it is.
  EXPECT_EQ(outcome_of(remove_https_behind_files(folder.path(), "camera.example")),
            std::unexpected(std::string("nothing was asked for camera.example")));
  EXPECT_TRUE(fs::exists(behind / "camera.example.crt"));

  EXPECT_EQ(outcome_of(remove_https_behind_files(folder.path(), "192.0.2.1")),
            std::unexpected(std::string("192.0.2.1 is not a domain name")));
}

} // namespace
} // namespace quorvel::agent
