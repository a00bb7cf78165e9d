/*
 * Checks how HTTPS files are written to and read from a state folder. A certificate request is
 * first checked against the host it is saved for, and only then stored under the host's normalised
 * name. Lower down, the tests cover the write through a temporary file that replaces the target,
 * and a record of trusted authorities that is gone once it has been read. Each test works in a
 * temporary folder of its own and compares files or error messages.
 */
#include "quorvel/agent/https/https_files.h"

#include "https_network.h"

#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The view does not own its bytes, so `text` has to outlive it; the callers here pass literals.
base::ByteView as_byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HttpsBehindRequest, IsKeptForAHostItNamesOrForAnyHostWhenItNamesNone) {
  base::testing::TempFolder state;
  const auto key = crypto::P256Key::generate();
  const std::string for_nas =
      crypto::testing::certificate_request_pem(key->native_handle(), {"nas.office.quorvel"});
  const std::string unnamed = crypto::testing::certificate_request_pem(key->native_handle(), {});

  auto saved = save_https_behind_request(state.path(), " NAS.Office.Quorvel. ", for_nas);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  const fs::path behind = state.path() / "https" / "behind";
  // The path returned is where the certificate belongs, while the request itself is stored beside
  // it with the ending .csr.
  EXPECT_EQ(*saved, behind / "nas.office.quorvel.crt");
  EXPECT_EQ(read_text(behind / "nas.office.quorvel.csr"), for_nas);

  auto any = save_https_behind_request(state.path(), "cameras.office.quorvel", unnamed);
  ASSERT_TRUE(any) << any.error().chain_text();
  EXPECT_EQ(read_text(behind / "cameras.office.quorvel.csr"), unnamed);
}

TEST(HttpsBehindRequest, RefusesOtherHostsBadNamesAndWhatIsNoRequest) {
  base::testing::TempFolder state;
  const auto key = crypto::P256Key::generate();
  const std::string two_others = crypto::testing::certificate_request_pem(
      key->native_handle(), {"a.office.quorvel", "b.office.quorvel"});
  struct Case {
    std::string_view name;
    std::string host;
    std::string request;
    std::string want;
  };
  // The address is refused for its form, although the request does not name it either, so the host
  // is checked before the request's names.
  const Case cases[] = {
      {"a request for two other hosts", "c.office.quorvel", two_others,
       "the request is for a.office.quorvel, b.office.quorvel, not c.office.quorvel"},
      {"an address", "10.0.0.1", two_others, "10.0.0.1 is not a domain name"},
      {"not a request", "c.office.quorvel", "-----BEGIN CERTIFICATE REQUEST-----\n",
       "reading the certificate request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_https_behind_request(state.path(), c.host, c.request);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.want);
  }
  // A refusal leaves nothing behind, not even the folder.
  EXPECT_FALSE(fs::exists(state.path() / "https" / "behind"));
}

TEST(HttpsFileWrites, ReplaceThroughATemporaryAndNameWhatFailed) {
  base::testing::TempFolder state;
  const fs::path target = state.path() / "https" / "behind" / "nas.crt";
  fs::create_directories(target.parent_path());
  // The temporary takes the target's name with another ending: nas.crt is written through
  // nas.new-file. One left over from an earlier write must not stop the next.
  write_text(state.path() / "https" / "behind" / "nas.new-file", "left over");

  ASSERT_TRUE(write_through_new_file(target, as_byte_view("chain"), sys::FileSecrecy::Plain));
  EXPECT_EQ(read_text(target), "chain");
  EXPECT_FALSE(fs::exists(target.parent_path() / "nas.new-file"));

  const fs::path in_the_way = state.path() / "https" / "machine.pem";
  // A folder that is not empty cannot be replaced by a file, so this write has to fail. The error
  // names the target, not the temporary.
  fs::create_directories(in_the_way / "x");
  auto failed = write_through_new_file(in_the_way, as_byte_view("both"), sys::FileSecrecy::Secret);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing " + in_the_way.string());

  const fs::path deep = state.path() / "a" / "b" / "file";
  ASSERT_TRUE(write_creating_folders(deep, as_byte_view("x"), sys::FileSecrecy::Plain));
  EXPECT_EQ(read_text(deep), "x");
}

TEST(HttpsTrustedRecord, IsTakenOnceAndAMissingOneIsEmpty) {
  base::testing::TempFolder state;
  // With no record the result is empty, and asking does not create one.
  EXPECT_TRUE(take_https_trusted(state.path()).empty());
  EXPECT_FALSE(fs::exists(state.path() / "https-trusted"));

  const std::vector<std::string> names{"AB12", "CD34"};
  ASSERT_TRUE(mesh::save_trusted_authorities(state.path(), names));
  // Taking the record returns the names in their saved order and removes the file, so a second
  // call would find nothing.
  EXPECT_EQ(take_https_trusted(state.path()), names);
  EXPECT_FALSE(fs::exists(state.path() / "https-trusted"));
}

} // namespace
} // namespace quorvel::agent
