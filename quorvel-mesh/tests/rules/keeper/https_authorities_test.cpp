/*
 * Checks how a device takes a network's authorities out of the computer's certificate store when
 * it leaves. The fixture builds a state folder and a store inside one temporary folder, with two
 * authorities of the network and one certificate that is not its own. untrust_network_authorities
 * works from the record that save_trusted_authorities wrote, so each test writes a record before
 * calling it.
 */
#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
using base::testing::TempFolder;

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

class HttpsAuthoritiesTest : public ::testing::Test {
protected:
  HttpsAuthoritiesTest() {
    fs::create_directories(state_);
    fs::create_directories(store_.folder);
    for (const char* name : {"net-1.crt", "net-2.crt", "other.crt"}) {
      touch(store_.folder / name);
    }
  }

  // What an admin's device that trusted the network's authorities keeps.
  void trusted_and_kept() {
    // These steps are not in the constructor because ASSERT_TRUE returns from the function, which
    // a constructor does not allow.
    const std::vector<std::string> names = {"net-1.crt", "net-2.crt"};
    ASSERT_TRUE(save_trusted_authorities(state_, names));
    touch(state_ / HTTPS_AUTHORITY_KEY_FILE);
    fs::create_directories(state_ / HTTPS_FOLDER / "hosts");
    touch(state_ / HTTPS_FOLDER / "hosts" / "nas.pem");
  }

  // Has to be declared before state_ and store_: members are initialised in the order of
  // declaration, and both take their paths from it.
  TempFolder folder_;
  fs::path state_ = folder_.path() / "state";
  // The second value is the command run to update the store. "true" succeeds without doing
  // anything, and "false" ends with status 1.
  sys::AuthorityFolder store_{folder_.path() / "ca-certificates", "true"};
};

TEST_F(HttpsAuthoritiesTest, LeavingTakesTheAuthoritiesOutOfTheStoreAndForgetsThem) {
  trusted_and_kept();
  EXPECT_EQ(read_trusted_authorities(state_), (std::vector<std::string>{"net-1.crt", "net-2.crt"}));
  ASSERT_TRUE(untrust_network_authorities(state_, store_));
  EXPECT_FALSE(fs::exists(store_.folder / "net-1.crt"));
  EXPECT_FALSE(fs::exists(store_.folder / "net-2.crt"));
  EXPECT_TRUE(fs::exists(store_.folder / "other.crt"));
  EXPECT_FALSE(fs::exists(state_ / HTTPS_TRUSTED_FILE));
  EXPECT_FALSE(fs::exists(state_ / HTTPS_AUTHORITY_KEY_FILE));
  EXPECT_FALSE(fs::exists(state_ / HTTPS_FOLDER));

  // Nothing left to take out: nothing happens, nothing fails.
  ASSERT_TRUE(untrust_network_authorities(state_, store_));
  EXPECT_TRUE(fs::exists(store_.folder / "other.crt"));
}

TEST_F(HttpsAuthoritiesTest, AStoreThatCannotBeUpdatedKeepsTheRecordForTheNextTry) {
  trusted_and_kept();
  store_.update_command = "false";
  auto untrusted = untrust_network_authorities(state_, store_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(
      untrusted.error().chain_text(),
      "the network's authorities are still trusted on this computer: false (exit status 1) failed");
  EXPECT_EQ(read_trusted_authorities(state_).size(), 2u);
  // The key and the hosts' files go even when the update fails. Only the record stays, because the
  // next try needs its names.
  EXPECT_FALSE(fs::exists(state_ / HTTPS_AUTHORITY_KEY_FILE));
  EXPECT_FALSE(fs::exists(state_ / HTTPS_FOLDER));

  store_.update_command = "true";
  EXPECT_TRUE(untrust_network_authorities(state_, store_));
  EXPECT_TRUE(read_trusted_authorities(state_).empty());
}

TEST_F(HttpsAuthoritiesTest, ARecordNamingAnythingButAFileOfTheStoreRemovesNothing) {
  // From the store's folder the second name leads to state/precious, a file that exists, so
  // following it would delete something outside the store. The first name is a proper one, and its
  // file has to stay too: one bad name stops the whole removal.
  const std::vector<std::string> names = {"net-1.crt", "../state/precious"};
  ASSERT_TRUE(save_trusted_authorities(state_, names));
  touch(state_ / "precious");
  auto untrusted = untrust_network_authorities(state_, store_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), AUTHORITIES_STILL_TRUSTED);
  EXPECT_TRUE(fs::exists(store_.folder / "net-1.crt"));
  EXPECT_TRUE(fs::exists(state_ / "precious"));

  // A damaged record reads as none.
  std::ofstream(state_ / HTTPS_TRUSTED_FILE) << "\x05x";
  EXPECT_TRUE(read_trusted_authorities(state_).empty());
}

} // namespace
} // namespace quorvel::mesh
