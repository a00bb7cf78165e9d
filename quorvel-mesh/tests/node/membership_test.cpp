/*
 * Checks the membership file from writing to removal: save_control_toml writes it,
 * load_control_toml reads it, remove_membership_file deletes it. A load can fail, succeed without
 * a membership because there is no file, or succeed with one, so the tests look at both the result
 * and the optional inside it. Saving goes through a temporary file, control.toml.tmp, and two
 * tests put something in its place beforehand. Each test works in its own TempFolder.
 */
#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../text_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

// As long as a 32-byte id in hex. These tests only store it and compare it as text.
std::string control_id_text() {
  return std::string(64, 'c');
}

// The names hold what TOML has to escape, quotes, a backslash and a tab, besides a letter outside
// ASCII. No field is left at its default, so one lost on the way to disk and back would show.
Membership full_membership() {
  Membership membership;
  membership.control = control_id_text();
  membership.network = "office \"north\"";
  membership.name = "laptop\\one \u00e9\t";
  membership.relays = {"https://relay.example#K3y", "http://127.0.0.1:3340"};
  membership.control_addrs = {{"https://relay.example/"}, {"192.0.2.7:7841", "[2001:db8::1]:7841"}};
  membership.fallback = {"https://fallback.example"};
  membership.own_routes = true;
  return membership;
}

using testing::read_text;
using testing::write_text;

TEST(Membership, WritesKeysInOrderAndReadsBack) {
  base::testing::TempFolder folder;
  Membership membership = full_membership();
  ASSERT_TRUE(save_control_toml(membership, folder.path()));

  const std::filesystem::path path = folder.path() / MEMBERSHIP_FILE;
  std::string text = read_text(path);
  // Collects where each key first appears. A missing key must be caught here: npos is the largest
  // value, so a missing last key would still leave the positions sorted.
  std::vector<std::size_t> at;
  for (const char* key : {"control =", "network =", "name =", "relays =", "control_addrs =",
                          "fallback =", "own_routes = true"}) {
    at.push_back(text.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key << " in\n" << text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // Access keys are in it: the owner alone reads it.
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto loaded = load_control_toml(folder.path());
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  // Compares an optional with a membership. An empty optional equals none, so this also checks
  // that there is one.
  EXPECT_EQ(*loaded, membership);
}

// Only an empty fallback list and own_routes set to false are left out of the file. The empty
// relays and control_addrs are still written.
TEST(Membership, LeavesOutEmptyFallbackAndOffRoutes) {
  base::testing::TempFolder folder;
  Membership membership = full_membership();
  membership.fallback.clear();
  membership.own_routes = false;
  membership.control_addrs = {};
  membership.relays.clear();
  ASSERT_TRUE(save_control_toml(membership, folder.path()));
  std::string text = read_text(folder.path() / MEMBERSHIP_FILE);
  EXPECT_EQ(text.find("fallback"), std::string::npos) << text;
  EXPECT_EQ(text.find("own_routes"), std::string::npos) << text;
  EXPECT_NE(text.find("relays"), std::string::npos) << text;
  EXPECT_NE(text.find("control_addrs"), std::string::npos) << text;
  auto loaded = load_control_toml(folder.path());
  ASSERT_TRUE(loaded);
  // The keys left out come back as an empty list and false, so nothing is lost by omitting them.
  EXPECT_EQ(*loaded, membership);
}

TEST(Membership, ReadsWhatOthersWrite) {
  struct Case {
    std::string name;
    std::string text;
    // Empty: it reads; else the start of the parser's message.
    std::string error;
  };
  // Ends in a line break, so that a case can append further lines to the required keys.
  const std::string head =
      "control = \"" + control_id_text() + "\"\nnetwork = \"n\"\nname = \"d\"\n";
  // In TOML, what follows a table header belongs to that table, so the case with a separate table
  // puts its top-level keys before [control_addrs].
  const std::vector<Case> cases = {
      {"required keys only", head, ""},
      {"unknown keys and a separate table",
       head + "later = 3\nrelays = [\"https://r\"]\n[control_addrs]\nrelays = []\ndirect = "
              "[\"192.0.2.1:1\"]\nextra = 1\n",
       ""},
      {"no name", "control = \"" + control_id_text() + "\"\nnetwork = \"n\"\n", "missing key name"},
      {"control_addrs without direct", head + "control_addrs = { relays = [] }\n",
       "missing key control_addrs.direct"},
      {"a number for a relay", head + "relays = [1]\n", "relays is not an array of strings"},
      {"own_routes as text", head + "own_routes = \"yes\"\n", "own_routes is not a boolean"},
      {"Name in upper case",
       "control = \"" + control_id_text() + "\"\nnetwork = \"n\"\nName = \"d\"\n",
       "missing key name"},
      {"broken TOML", head + "relays = [\n", "Error while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    const std::filesystem::path path = folder.path() / MEMBERSHIP_FILE;
    write_text(path, c.text);
    auto loaded = load_control_toml(folder.path());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().chain_text();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->control, control_id_text());
      // None of the readable cases sets own_routes or fallback, so the defaults must be there.
      EXPECT_FALSE((*loaded)->own_routes);
      EXPECT_TRUE((*loaded)->fallback.empty());
      continue;
    }
    ASSERT_FALSE(loaded);
    // The outer message names the file and the root cause says what is wrong in it. Only the start
    // of the cause is compared, since a parser may add details such as a position.
    EXPECT_EQ(loaded.error().message(), "parsing " + path.string());
    EXPECT_TRUE(loaded.error().root_cause().starts_with(c.error)) << loaded.error().root_cause();
  }
}

TEST(Membership, UnknownKeysAreGoneAfterTheNextWrite) {
  base::testing::TempFolder folder;
  write_text(folder.path() / MEMBERSHIP_FILE,
             "control = \"" + control_id_text() +
                 "\"\nnetwork = \"n\"\nname = \"d\"\nnewer = true\n");
  auto loaded = load_control_toml(folder.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  // A Membership has no place for the unknown key, so saving what was loaded drops it.
  ASSERT_TRUE(save_control_toml(**loaded, folder.path()));
  EXPECT_EQ(read_text(folder.path() / MEMBERSHIP_FILE).find("newer"), std::string::npos);
}

TEST(Membership, FileLifecycle) {
  base::testing::TempFolder folder;
  // Two levels are missing, so the first save has to make the parent folder too.
  const std::filesystem::path state = folder.path() / "not" / "yet";
  // No file, not even a folder: no membership, and no failure.
  auto none = load_control_toml(state);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(remove_membership_file(state));

  // The first write makes the folder, the owner's alone; a stale temporary file does not
  // stand in the way.
  ASSERT_TRUE(save_control_toml(full_membership(), state));
  struct stat info{};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Looks like the rest of an interrupted write. The next save must replace it and leave no
  // temporary file.
  write_text(state / "control.toml.tmp", "half a fi");
  Membership changed = full_membership();
  changed.name = "renamed";
  ASSERT_TRUE(save_control_toml(changed, state));
  EXPECT_FALSE(std::filesystem::exists(state / "control.toml.tmp"));
  auto loaded = load_control_toml(state);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->name, "renamed");

  EXPECT_TRUE(remove_membership_file(state));
  // Removing a file that is already gone counts as success, so the call can be repeated.
  EXPECT_TRUE(remove_membership_file(state));
  auto gone = load_control_toml(state);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(Membership, FailedWriteLeavesTheOldFile) {
  base::testing::TempFolder folder;
  ASSERT_TRUE(save_control_toml(full_membership(), folder.path()));
  // A folder where the temporary file goes cannot be deleted as a file.
  std::filesystem::create_directory(folder.path() / "control.toml.tmp");
  // Something inside is needed: std::filesystem::remove would delete an empty folder just like a
  // file.
  write_text(folder.path() / "control.toml.tmp" / "inside", "x");
  Membership changed = full_membership();
  changed.name = "renamed";
  EXPECT_FALSE(save_control_toml(changed, folder.path()));
  auto loaded = load_control_toml(folder.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  // The old membership is whole, not only present: the failed save never touched the real file.
  EXPECT_EQ(**loaded, full_membership());
}

} // namespace
} // namespace quorvel::mesh
