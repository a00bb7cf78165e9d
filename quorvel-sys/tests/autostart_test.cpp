/*
 * Checks the text of a desktop autostart entry and how its on or off state is read back. The
 * fixture points XDG_CONFIG_HOME at a temporary folder, so enabling, disabling and reading meet at
 * one file, which a test can also write by hand. An entry reads as on when its main group holds
 * the expected command and no key there switches it off.
 */
#include "quorvel/sys/autostart.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::sys {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempFolder;

struct ExecCase {
  std::vector<std::string> words;
  std::string value;
};

TEST(Autostart, ExecQuotesEachWordAsDesktopEntriesWant) {
  const ExecCase cases[] = {
      {{"/usr/bin/quorvel", "--hidden"}, R"("/usr/bin/quorvel" "--hidden")"},
      {{"/opt/a b/quorvel"}, R"("/opt/a b/quorvel")"},
      {{"/x/100%"}, R"("/x/100%%")"},
      {{R"(/x/"q"$HOME`)"}, R"("/x/\\"q\\"\\$HOME\\`")"},
      {{R"(/x\y)"}, R"("/x\\\\y")"},
  };
  for (const ExecCase& each : cases) {
    EXPECT_EQ(autostart_exec_value(each.words), each.value) << each.words.front();
  }
}

class AutostartEntryTest : public ::testing::Test {
protected:
  TempFolder config;
  // `config` must stay declared above `xdg` and `file`: members are initialized in order, and both
  // take their path from it.
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  AutostartEntry entry{"quorvel", "Quorvel", {"/usr/bin/quorvel", "--hidden"}};
  std::filesystem::path file = config.path() / "autostart" / "quorvel.desktop";

  void write(std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST_F(AutostartEntryTest, OnWritesTheWholeEntryAndOffDeletesIt) {
  EXPECT_FALSE(autostart_entry_enabled(entry));
  ASSERT_TRUE(enable_autostart_entry(entry));
  // The whole text is compared, so the order of the keys and the final line break count too.
  EXPECT_EQ(base::as_text(read_file(file).value()),
            "[Desktop Entry]\nType=Application\nName=Quorvel\n"
            "Exec=\"/usr/bin/quorvel\" \"--hidden\"\n");
  EXPECT_TRUE(autostart_entry_enabled(entry));

  ASSERT_TRUE(disable_autostart_entry("quorvel"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(autostart_entry_enabled(entry));
  // Nothing there to remove is no failure.
  EXPECT_TRUE(disable_autostart_entry("quorvel"));
}

TEST_F(AutostartEntryTest, AnEntryTheDesktopSwitchedOffOrAnotherCommandReadsOff) {
  const std::string exec = "Exec=" + autostart_exec_value(entry.command) + "\n";
  // Each file text with whether it reads as on. The second has spaces around "=", which must not
  // matter.
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\n" + exec, true},
      {"[Desktop Entry]\nName = Quorvel\nExec = " + autostart_exec_value(entry.command) + "\n",
       true},
      {"[Desktop Entry]\n" + exec + "Hidden=true\n", false},
      {"[Desktop Entry]\n" + exec + "Hidden=false\n", true},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
      // The program moved since the entry was written.
      {"[Desktop Entry]\nExec=\"/old/quorvel\" \"--hidden\"\n", false},
      // Only the main group counts.
      {"[Desktop Action other]\n" + exec, false},
      {"[Desktop Entry]\n" + exec + "[Desktop Action other]\nHidden=true\n", true},
  };
  for (const auto& [text, on] : cases) {
    // Opening the file for writing empties it, so no case sees the text of the one before.
    write(text);
    EXPECT_EQ(autostart_entry_enabled(entry), on) << text;
  }
  // Switching on again rewrites a switched-off entry.
  write("[Desktop Entry]\n" + exec + "Hidden=true\n");
  ASSERT_TRUE(enable_autostart_entry(entry));
  EXPECT_TRUE(autostart_entry_enabled(entry));
}

} // namespace
} // namespace quorvel::sys
