// Saving the exit and setting markers: what each leaves in the state folder, and the texts of
// what fails.

#include "quorvel/network/settings/exit_settings.h"
#include "quorvel/network/settings/marker_files.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, which matches none of the expected texts and so fails the
// comparison.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `exit-on` is present after saving if an exit is chosen, if the saved flag is set, or if the file
// was there before. Saving `any` with the flag false still creates it, while saving off with the
// flag false leaves an existing one alone; taking it away is left to `remove_exit_on_file`.
TEST(SaveExitSettings, WritesTheChoiceAndKeepsTheKillSwitchUntilItIsReleased) {
  const struct {
    const char* name;
    bool exit_on_before;
    ExitSettings saved;
    // A machine called `auto` is written as `device:auto`, because the bare word would read back
    // as any exit; `nas` needs no prefix.
    std::string text;
    bool exit_on_after;
  } cases[] = {
      {"any without the flag",
       false,
       {ExitChoice{ExitChoice::Any{}}, false, false},
       "any\nno-lan\n",
       true},
      {"a machine with lan",
       false,
       {ExitChoice{ExitChoice::Named{"nas"}}, true, true},
       "nas\nlan\n",
       true},
      {"a machine named like a word",
       false,
       {ExitChoice{ExitChoice::Named{"auto"}}, false, false},
       "device:auto\nno-lan\n",
       true},
      {"off with the flag", false, {ExitChoice{}, false, true}, "off\nno-lan\n", true},
      {"off over a held kill switch", true, {ExitChoice{}, true, false}, "off\nlan\n", true},
      {"off", false, {ExitChoice{}, false, false}, "off\nno-lan\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    if (c.exit_on_before) {
      std::ofstream(folder.path() / "exit-on").flush();
    }
    ASSERT_TRUE(save_exit_settings(folder.path(), c.saved));
    EXPECT_EQ(text_of(folder.path() / "exit"), c.text);
    EXPECT_EQ(fs::exists(folder.path() / "exit-on"), c.exit_on_after);
    ExitSettings read = c.saved;
    // The flag is read back from the file's presence, not from what was passed in: `any` saved
    // with false returns as true.
    read.exit_on = c.exit_on_after;
    EXPECT_EQ(read_exit_settings(folder.path()), read);
  }
  base::testing::TempFolder folder;
  // Nothing was saved in this folder, so this covers removing a file that does not exist.
  remove_exit_on_file(folder.path());
  EXPECT_FALSE(fs::exists(folder.path() / "exit-on"));
}

TEST(ParseExitChoice, TakesTheWordsAndMachineNamesAndRefusesTheRest) {
  EXPECT_EQ(parse_exit_choice("  any \n").value(), ExitChoice{ExitChoice::Any{}});
  EXPECT_EQ(parse_exit_choice("auto").value(), ExitChoice{ExitChoice::Any{}});
  EXPECT_EQ(parse_exit_choice("none").value(), ExitChoice{});
  EXPECT_EQ(parse_exit_choice("device:nas").value(), ExitChoice{ExitChoice::Named{"nas"}});
  // The words are matched by case, so `Any` is neither the word nor accepted as a name; a space
  // inside a name and a prefix such as `group:` are refused too.
  for (const char* text : {"Any", "my nas", "group:admins"}) {
    auto refused = parse_exit_choice(std::string(" ") + text);
    ASSERT_FALSE(refused) << text;
    // The message quotes the text without the space put in front of it above.
    EXPECT_EQ(refused.error().chain_text(),
              std::string(text) + " is not the name of a machine; write the name, `any`, or `off`");
  }
}

TEST(MarkerFiles, SetAndDeleteAndNameThePathThatCouldNotBeWritten) {
  base::testing::TempFolder folder;
  // Deleting a marker that is not there counts as success.
  EXPECT_TRUE(set_marker_file(folder.path(), "own-names", false));
  ASSERT_TRUE(set_marker_file(folder.path(), "own-names", true));
  EXPECT_TRUE(marker_exists(folder.path(), "own-names"));
  EXPECT_EQ(fs::file_size(folder.path() / "own-names"), 0u);
  ASSERT_TRUE(set_marker_file(folder.path(), "own-names", false));
  EXPECT_FALSE(marker_exists(folder.path(), "own-names"));

  // A state folder that is a file.
  const fs::path not_a_folder = folder.path() / "state";
  // Nothing can be created beneath a regular file, even by root, so the write has to fail.
  std::ofstream(not_a_folder).flush();
  auto failed = set_marker_file(not_a_folder, "trust-https", true);
  ASSERT_FALSE(failed);
  // Only the start is compared, since the system's own reason follows the path.
  EXPECT_TRUE(failed.error().chain_text().starts_with(
      "writing " + (not_a_folder / "trust-https").string() + ": "))
      << failed.error().chain_text();
}

} // namespace
} // namespace quorvel::network
