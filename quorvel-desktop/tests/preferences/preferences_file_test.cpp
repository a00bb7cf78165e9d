/*
 * Checks how the preferences store goes to disk and comes back, using real files in temporary
 * folders. The fixture's read() stands for a fresh start of the app: a test changes a store, then
 * reads again to see what reached the disk. XDG_CONFIG_HOME points at a second temporary folder,
 * so the autostart entry is written and looked for there. The setters change the store in memory
 * and also write it, so the tests look at the two sides separately, above all where a write fails.
 */
#include "quorvel/desktop/preferences/preferences_file.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::desktop {
namespace {

// Only letters, so it can stand as a bare TOML key. It sorts before OTHER_NETWORK, which fixes the
// order of the two in the written table.
const std::string NETWORK = std::string(64, 'a');
const std::string OTHER_NETWORK = std::string(64, 'b');

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct PreferencesFileTest : ::testing::Test {
  base::testing::TempFolder folder;
  base::testing::TempFolder config;
  // Members are initialised in the order they are declared, so config has to stay above xdg, and
  // folder above file.
  base::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  std::filesystem::path file = folder.path() / PREFERENCES_FILE;
  LaunchInfo launch{"/usr/bin/quorvel", std::nullopt};

  void write(const std::string& text) { std::ofstream(file) << text; }
  PreferencesStore read() { return read_preferences_file(folder.path(), launch); }
};

Prefs full_prefs() {
  Prefs prefs;
  prefs.keep_running = false;
  prefs.keep_running_chosen = true;
  prefs.notify = true;
  prefs.private_network = NETWORK;
  // The quotes inside the address make the writer escape them, and the reader undo that.
  prefs.website = WebsiteChoice{NETWORK, "https://console.example/\"a\""};
  // Listed out of key order; the map sorts them, so the file has 12 before 7. The space in the
  // last key forces quotes around it in the file.
  prefs.activity_cleared = {{OTHER_NETWORK, 7}, {NETWORK, 12}, {"not bare", 3}};
  prefs.text_size = 125;
  return prefs;
}

TEST_F(PreferencesFileTest, WritesTheKeysInTheirOrderAndReadsThemBack) {
  ASSERT_TRUE(write_preferences_file(full_prefs(), folder.path()));
  const std::string text = read_text(file);
  // The plain keys have to come before the first table header, because TOML counts every key after
  // [website] as part of that table.
  EXPECT_EQ(text, "keep_running = false\nkeep_running_chosen = true\nnotify = true\n"
                  "private_network = \"" +
                      NETWORK + "\"\ntext_size = 125\n\n[website]\ncontrol = \"" + NETWORK +
                      "\"\naddress = \"https://console.example/\\\"a\\\"\"\n\n"
                      "[activity_cleared]\n" +
                      NETWORK + " = 12\n" + OTHER_NETWORK + " = 7\n\"not bare\" = 3\n");
  EXPECT_EQ(read().prefs, full_prefs());
  // The temporary file must not be left behind once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "preferences.toml.tmp"));

  // None is left out.
  ASSERT_TRUE(write_preferences_file(Prefs{}, folder.path()));
  // An unset network and website leave no key at all, while the empty activity table still gets
  // its header.
  EXPECT_EQ(read_text(file), "keep_running = true\nkeep_running_chosen = false\nnotify = false\n"
                             "text_size = 100\n\n[activity_cleared]\n");
}

TEST_F(PreferencesFileTest, WhatDoesNotReadGivesEveryDefault) {
  const Prefs defaults;
  Prefs only_notify;
  only_notify.notify = true;
  // Reading is all or nothing: unknown keys and tables are passed over, but one value of a wrong
  // type or range, a repeated key or half a website also discards the valid notify = true beside
  // it.
  const std::pair<std::string, Prefs> cases[] = {
      {"", defaults},
      {"notify = true\n", only_notify},
      {"notify = true\nshiny = 3\n[more]\nx = 1\n", only_notify},
      {"notify = true\ntext_size = \"big\"\n", defaults},
      {"notify = true\ntext_size = 70000\n", defaults},
      {"notify = true\ntext_size = -1\n", defaults},
      {"notify = true\nnotify = false\n", defaults},
      {"notify = 1\n", defaults},
      {"notify = true\n[website]\ncontrol = \"c\"\n", defaults},
      {"notify = true\n[activity_cleared]\nx = -2\n", defaults},
      {"notify = true\nkeep_running = \n", defaults},
      {"notify = true\n\xff\xfe = 1\n", defaults},
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    EXPECT_EQ(read().prefs, expected) << text;
  }
  // A missing file counts as defaults too, just like the empty one.
  std::filesystem::remove(file);
  EXPECT_EQ(read().prefs, defaults);
}

TEST_F(PreferencesFileTest, AFileThatDoesNotReadIsKeptAsideBeforeItIsReplaced) {
  // Only text_size is out of range here, yet the network and the website are lost to the reader
  // with it. The copy is what still holds them.
  const std::string damaged =
      "notify = true\nprivate_network = \"" + NETWORK +
      "\"\ntext_size = 70000\n[website]\ncontrol = \"c\"\naddress = \"a\"\n";
  write(damaged);
  PreferencesStore store = read();
  EXPECT_EQ(store.prefs, Prefs{});
  ASSERT_TRUE(save_private_network_choice(store, OTHER_NETWORK));
  // Compared byte for byte: the copy is the old text itself, not what could be parsed from it.
  EXPECT_EQ(read_text(folder.path() / DAMAGED_PREFERENCES_FILE), damaged);
  EXPECT_EQ(read().prefs.private_network, OTHER_NETWORK);

  // A good file is replaced without a copy.
  std::filesystem::remove(folder.path() / DAMAGED_PREFERENCES_FILE);
  // The same store saves again, so the first save must also have ended its need for a copy.
  ASSERT_TRUE(save_private_network_choice(store, NETWORK));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / DAMAGED_PREFERENCES_FILE));
}

TEST_F(PreferencesFileTest, AFailedWriteNamesTheFileAndKeepsTheChangeInMemory) {
  // A file where the folder should be: nothing can be created in it.
  const std::filesystem::path blocked = folder.path() / "blocked";
  std::ofstream(blocked) << "x";
  PreferencesStore store = read_preferences_file(blocked, launch);
  const base::Result<void> saved = set_website_link(store, "c", "https://a.example");
  ASSERT_FALSE(saved);
  const std::vector<std::string> chain = saved.error().chain();
  // The chain runs from the outermost message inwards: what failed for the person, the step that
  // failed, and at least one cause below it.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "Could not save your settings");
  // The folder that could not be made is named.
  EXPECT_EQ(chain[1], "making " + blocked.string());
  // The new link stays in the store although the save failed, so the running app goes on with it.
  EXPECT_EQ(store.prefs.website, (WebsiteChoice{"c", "https://a.example"}));
  EXPECT_EQ(read_text(blocked), "x");
}

TEST_F(PreferencesFileTest, SettersWriteOnlyWhenTheirValueChanges) {
  PreferencesStore store = read();
  // Each step: what it does, and whether it wrote the file.
  const std::pair<std::function<base::Result<void>()>, bool> steps[] = {
      {[&] { return set_website_link(store, "c", "https://a.example"); }, true},
      {[&] { return set_website_link(store, "c", "https://a.example"); }, false},
      {[&] { return set_website_link(store, "c", "https://b.example"); }, true},
      {[&] { return save_private_network_choice(store, NETWORK); }, true},
      {[&] { return save_private_network_choice(store, NETWORK); }, false},
      {[&] { return save_private_network_choice(store, std::nullopt); }, true},
      {[&] { return save_private_network_choice(store, std::nullopt); }, false},
      {[&] { return set_activity_cleared(store, NETWORK, 5); }, true},
      {[&] { return set_activity_cleared(store, NETWORK, 5); }, true},
      {[&] { return set_activity_cleared(store, OTHER_NETWORK, std::nullopt); }, true},
  };
  int step = 0;
  for (const auto& [run, writes] : steps) {
    // With the file removed before each step, its existence afterwards shows whether that step
    // wrote. A step that writes nothing must still report success.
    std::filesystem::remove(file);
    ASSERT_TRUE(run()) << step;
    EXPECT_EQ(std::filesystem::exists(file), writes) << step;
    ++step;
  }
  // The last step wrote the whole store into a missing file, so values set by earlier steps are
  // there as well.
  EXPECT_EQ(read().prefs.website, (WebsiteChoice{"c", "https://b.example"}));
  EXPECT_EQ(read().prefs.activity_cleared, (std::map<std::string, std::uint64_t>{{NETWORK, 5}}));
}

TEST_F(PreferencesFileTest, ResetKeepsTheNetworkChoicesAndSwitchesStartingAtSignInOff) {
  write(preferences_toml(full_prefs()));
  PreferencesStore store = read();
  // Switched on first, so that the reset has an autostart entry to remove.
  ASSERT_TRUE(set_start_at_sign_in(store, true));
  ASSERT_TRUE(store.start_at_sign_in);

  ASSERT_TRUE(reset_preferences(store));
  Prefs expected;
  expected.private_network = full_prefs().private_network;
  expected.website = full_prefs().website;
  EXPECT_EQ(store.prefs, expected);
  EXPECT_EQ(read().prefs, expected);
  EXPECT_FALSE(store.start_at_sign_in);
  EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart" / "quorvel.desktop"));
}

TEST_F(PreferencesFileTest, StartingAtSignInFollowsTheAutostartEntry) {
  PreferencesStore store = read();
  EXPECT_FALSE(store.start_at_sign_in);
  ASSERT_TRUE(set_start_at_sign_in(store, true));
  EXPECT_TRUE(store.start_at_sign_in);
  // A fresh store has only the autostart entry to learn this from, so this shows that the entry
  // was written and matches the launch.
  EXPECT_TRUE(read().start_at_sign_in);

  // A launch from elsewhere (the program moved) reads off.
  EXPECT_FALSE(read_preferences_file(folder.path(), LaunchInfo{"/opt/quorvel", std::nullopt})
                   .start_at_sign_in);
  // So does one with a state folder, which the entry does not name.
  EXPECT_FALSE(
      read_preferences_file(folder.path(), LaunchInfo{"/usr/bin/quorvel", "/s"}).start_at_sign_in);

  ASSERT_TRUE(set_start_at_sign_in(store, false));
  EXPECT_FALSE(store.start_at_sign_in);
  EXPECT_FALSE(read().start_at_sign_in);
}

TEST_F(PreferencesFileTest, WithoutItsOwnProgramTheAppCannotStartAtSignIn) {
  PreferencesStore store = read_preferences_file(folder.path(), std::nullopt);
  // Set to true by hand, so that the false below can only come from the failed call correcting the
  // store.
  store.start_at_sign_in = true;
  const base::Result<void> changed = set_start_at_sign_in(store, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().chain_text(),
            "Could not change what starts when you sign in: Quorvel could not find its own "
            "program file");
  EXPECT_FALSE(store.start_at_sign_in);
  // Not even the folder is made: the call fails before it touches the disk.
  EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));
}

TEST(SignInCommand, NamesTheStateFolderOnlyWhenOneWasGiven) {
  EXPECT_EQ(sign_in_command({"/usr/bin/quorvel", std::nullopt}),
            (std::vector<std::string>{"/usr/bin/quorvel", "--hidden"}));
  // The state folder follows its own option as a separate argument, so a path with spaces needs no
  // quoting in this list.
  EXPECT_EQ(
      sign_in_command({"/usr/bin/quorvel", "/home/a/state"}),
      (std::vector<std::string>{"/usr/bin/quorvel", "--state-dir", "/home/a/state", "--hidden"}));
}

} // namespace
} // namespace quorvel::desktop
