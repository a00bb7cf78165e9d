/*
 * Tests the folder-backed release store by writing records and installers into a temporary folder
 * and asking what the store admits. put_build lays down an installer and its per-build record; a
 * test then adds, damages or removes files around them and loads again. Signatures are checked
 * against the test key's public half, so the releases have to be signed with that key. Pruning is
 * judged by comparing the whole folder listing with an expected set. The last two tests need no
 * folder: they cover how build numbers are read from file names and which key the build carries.
 */
#include "quorvel/control/updates/release_store.h"

#include "quorvel/control/testing/release_key.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace quorvel::control {
namespace {

using testing::installer_bytes;
using testing::signed_test_release;
using testing::stable_signed;
using testing::test_release_key;

constexpr std::string_view TARGET = "linux-x86_64";

class ReleaseStoreTest : public ::testing::Test {
protected:
  // Truncates, so writing to an existing path replaces the old contents; the damage steps below
  // rely on that.
  void write_file(const std::filesystem::path& path, base::ByteView bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  void write_text(std::string_view name, std::string_view text) {
    write_file(store_.folder() / name, base::as_bytes(text));
  }

  // A release of `build` with its installer in place, its per-build record written.
  proto::SignedRelease put_build(std::uint64_t build, std::string_view target = TARGET) {
    // The build number seeds the contents, so that builds differ in digest and therefore in
    // installer file name.
    const base::Bytes installer = installer_bytes(static_cast<std::uint8_t>(build), 64);
    proto::SignedRelease release = signed_test_release(target, build, installer);
    write_file(store_.release_file_path(target, release.release.sha256), installer);
    write_record(release, store_.build_release_path(target, build));
    return release;
  }
  // Returns void because ASSERT_TRUE needs a plain return. A failed write leaves this helper but
  // not the test that called it.
  template <class Record> void write_record(const Record& record, const std::filesystem::path& at) {
    ASSERT_TRUE(store_.write_release_record(proto::encode(record).value(), at));
  }
  // The record carries two signatures: the release's own inside `release`, and the one made for
  // stable beside it.
  proto::ChannelRelease stable_of(const proto::SignedRelease& release) {
    return {proto::UpdateChannel::Stable, release, stable_signed(release.release).sig};
  }

  // Directory order is unspecified; a set makes the comparison independent of it.
  std::set<std::string> names() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(store_.folder())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }
  // Spells the name out without asking release_file_path, so the comparisons also pin the format
  // on disk.
  static std::string installer_name(const proto::SignedRelease& release) {
    return std::string(TARGET) + "." + base::to_hex(release.release.sha256);
  }

  // Must stay declared before store_, whose initialiser reads folder_.path(); members are built in
  // declaration order.
  base::testing::TempFolder folder_;
  ReleaseStore store_{folder_.path(), test_release_key().public_key()};
};

TEST_F(ReleaseStoreTest, RecordsCountOnlyWithTheirInstallerTargetAndSignatures) {
  const proto::SignedRelease seven = put_build(7);
  write_record(seven, store_.latest_release_path(TARGET));
  EXPECT_EQ(store_.load_latest_release(TARGET), seven);
  EXPECT_EQ(store_.load_build_release(TARGET, 7), seven);
  EXPECT_FALSE(store_.load_build_release(TARGET, 8));
  // Another target's file does not take the record.
  EXPECT_FALSE(store_.load_release_record(store_.latest_release_path(TARGET), "macos"));

  // A stable record holds only on the stable channel with the stable signature.
  write_record(proto::ChannelRelease{proto::UpdateChannel::Dev, seven, {}},
               store_.stable_release_path(TARGET));
  EXPECT_FALSE(store_.load_stable_release(TARGET));
  // Now the channel is right and just the stable signature is empty.
  write_record(proto::ChannelRelease{proto::UpdateChannel::Stable, seven, {}},
               store_.stable_release_path(TARGET));
  EXPECT_FALSE(store_.load_stable_release(TARGET));
  write_record(stable_of(seven), store_.stable_release_path(TARGET));
  EXPECT_EQ(store_.load_stable_release(TARGET), stable_of(seven));

  // A record signed by another key, or damaged, is absent.
  proto::SignedRelease forged = seven;
  // The old signature is kept while the signed contents change, so the two no longer match.
  forged.release.version = "9.9";
  write_record(forged, store_.latest_release_path(TARGET));
  EXPECT_FALSE(store_.load_latest_release(TARGET));
  write_text(std::string(TARGET) + ".release", "not a record");
  EXPECT_FALSE(store_.load_latest_release(TARGET));

  // Without its installer no record counts.
  write_record(seven, store_.latest_release_path(TARGET));
  // The latest and the stable record name the same digest, so removing this one file makes both of
  // them absent.
  std::filesystem::remove(store_.release_file_path(TARGET, seven.release.sha256));
  EXPECT_FALSE(store_.load_latest_release(TARGET));
  EXPECT_FALSE(store_.load_stable_release(TARGET));
  // A folder in its place does not count either.
  std::filesystem::create_directory(store_.release_file_path(TARGET, seven.release.sha256));
  EXPECT_FALSE(store_.load_latest_release(TARGET));
}

TEST_F(ReleaseStoreTest, TheLatestBuildIsFoundWithoutItsOwnRecord) {
  const proto::SignedRelease seven = put_build(7);
  write_record(seven, store_.latest_release_path(TARGET));
  // Leaves the latest record as the one place that names build 7; a lookup by build number has to
  // consult it too.
  std::filesystem::remove(store_.build_release_path(TARGET, 7));
  EXPECT_EQ(store_.load_build_release(TARGET, 7), seven);
}

TEST_F(ReleaseStoreTest, PruningKeepsTheTenHighestBuildsAndWhatTheRecordsName) {
  std::vector<proto::SignedRelease> builds;
  for (std::uint64_t build = 1; build <= 12; ++build) {
    // Index is build minus one: builds[0] is build 1 and builds[11] is build 12.
    builds.push_back(put_build(build));
  }
  // Latest is 12; stable names build 1's installer, which therefore stays.
  write_record(builds[11], store_.latest_release_path(TARGET));
  write_record(stable_of(builds[0]), store_.stable_release_path(TARGET));
  const std::string zeros = std::string(TARGET) + ".b007.release";
  std::filesystem::copy_file(store_.build_release_path(TARGET, 7), store_.folder() / zeros);
  // Record-shaped names without a usable number; the third is 2^64, one more than 64 bits hold.
  // They are not in the expected set, so pruning has to delete them.
  const std::string not_builds[] = {".b.release", ".b-1.release", ".b18446744073709551616.release",
                                    ".bx.release"};
  for (std::string_view suffix : not_builds) {
    write_text(std::string(TARGET) + std::string(suffix), "x");
  }
  // Not the target's: a longer name without a dot, another target, the temporary files.
  const std::string kept_apart[] = {std::string(TARGET) + "x.release", "macos.release", "incoming",
                                    "incoming.release"};
  for (const std::string& name : kept_apart) {
    write_text(name, "x");
  }

  store_.prune_target_files(TARGET);

  std::set<std::string> expected(std::begin(kept_apart), std::end(kept_apart));
  expected.insert(std::string(TARGET) + ".release");
  expected.insert(std::string(TARGET) + ".stable");
  // b007 counts as build 7 and takes one of the ten places, so build 3 goes too; its file is
  // not the kept name of build 7 and goes as well.
  for (std::uint64_t build = 4; build <= 12; ++build) {
    // Counting down, 12, 11, 10, 9, 8, 7, 7, 6, 5, 4 fill the ten places.
    expected.insert(std::string(TARGET) + ".b" + std::to_string(build) + ".release");
    expected.insert(installer_name(builds[build - 1]));
  }
  // Build 1's own record is gone by now; its installer stays because the stable record names the
  // digest.
  expected.insert(installer_name(builds[0]));
  EXPECT_EQ(names(), expected);

  // Damaged latest and stable records stay; what only they named goes.
  write_text(std::string(TARGET) + ".release", "damaged");
  write_text(std::string(TARGET) + ".stable", "damaged");
  store_.prune_target_files(TARGET);
  EXPECT_TRUE(std::filesystem::exists(store_.latest_release_path(TARGET)));
  EXPECT_TRUE(std::filesystem::exists(store_.stable_release_path(TARGET)));
  EXPECT_FALSE(std::filesystem::exists(store_.folder() / installer_name(builds[0])));
  // Build 12's per-build record still names this installer, so a damaged latest record does not
  // cost it.
  EXPECT_TRUE(std::filesystem::exists(store_.folder() / installer_name(builds[11])));
}

// The number may have leading zeros or a plus sign, but no minus and no trailing characters. The
// largest 64-bit value is read, and one more gives no build instead of wrapping to 0. The target
// has to match whole, so "tt" is not "t".
TEST(ReleaseStoreNames, BuildNumbersOfRecordNames) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> build;
  };
  const Case cases[] = {
      {"t.b7.release", 7},
      {"t.b007.release", 7},
      {"t.b+7.release", 7},
      {"t.b18446744073709551615.release", 18446744073709551615u},
      {"t.b18446744073709551616.release", std::nullopt},
      {"t.b.release", std::nullopt},
      {"t.b+.release", std::nullopt},
      {"t.b-1.release", std::nullopt},
      {"t.b7x.release", std::nullopt},
      {"tt.b7.release", std::nullopt},
      {"t.release", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_of_record_name(c.name, "t"), c.build) << c.name;
  }
  // "incoming" is the name of the temporary upload file, so it cannot serve as a target. "notes"
  // can, though it is no platform.
  EXPECT_FALSE(is_stored_target_name("incoming"));
  EXPECT_TRUE(is_stored_target_name("notes"));
}

// Releases signed with the test key pass a check against the built-in key just because the two are
// equal in a test build.
TEST(ReleaseKey, TestBuildsCarryTheTestKey) {
  EXPECT_EQ(proto::built_in_release_key(), test_release_key().public_key());
}

} // namespace
} // namespace quorvel::control
