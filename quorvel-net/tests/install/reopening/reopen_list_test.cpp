/*
 * Tests the list of apps to open again: how its text is parsed, how long the file counts, and how
 * one entry becomes a command. The helpers build lines of session, user and hexadecimal command
 * line, which go to parse_reopen_list directly or through a file to read_reopen_list. The fixture
 * hands finished entries to reopen_app with a made-up /proc and a recording runner, whose commands
 * are then compared as text.
 */
#include "quorvel/net/install/reopening/reopen_list.h"

#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path APP = "/opt/quorvel/quorvel";

// The app's command line as /proc/<pid>/cmdline holds it, in hexadecimal.
std::string command_hex(const std::vector<std::string>& words) {
  std::string joined;
  // Each word gets its own NUL, the last one too, so the single word "a" becomes 6100.
  for (const std::string& word : words) {
    joined += word;
    joined += '\0';
  }
  return base::to_hex(base::as_bytes(joined));
}

std::string line(std::string_view session, std::string_view user,
                 const std::vector<std::string>& words) {
  return fmt::format("{}\t{}\t{}\n", session, user, command_hex(words));
}

TEST(ReopenList, KeepsTheLinesThatFollowTheRules) {
  const std::string app = APP.string();
  struct Case {
    std::string name;
    std::string text;
    std::vector<ReopenEntry> entries;
  };
  // In the long case each broken line has its own session number, so one that is wrongly accepted
  // shows up by that number: 0 is no session, 8 has an odd count of digits, 9 is not hexadecimal,
  // 10 lacks a field, 12 and 13 name another program, 14 and 15 give no state folder, 16 holds a
  // control character. The second case shows that a plus sign and blanks around the user are
  // tolerated.
  const std::vector<Case> cases = {
      {"options kept, others dropped",
       line("3", "ann",
            {app, "--page", "files", "--hidden", "--state-dir", "/home/ann/q", "--open", "abc"}),
       {{3, "ann", {"--hidden", "--state-dir", "/home/ann/q"}}}},
      {"state folder with an equals sign",
       line("+4", " bob ", {app, "--state-dir=/srv/q"}),
       {{4, "bob", {"--state-dir", "/srv/q"}}}},
      {"the first line of a session wins",
       line("2", "ann", {app, "--hidden"}) + line("2", "bob", {app}),
       {{2, "ann", {"--hidden"}}}},
      {"byte-order marks and CR LF",
       "\xEF\xBB\xBF\xEF\xBB\xBF" + fmt::format("5\tann\t{}\r\n", command_hex({app})),
       {{5, "ann", {}}}},
      {"broken lines are skipped, the others count",
       line("0", "ann", {app}) + line("6", "o'neil", {app}) + line("7", "a$b", {app}) +
           "8\tann\t0a0\n" + "9\tann\tzz\n" + "10\tann\n" + line("11", "", {app}) +
           line("12", "ann", {app + "2", "--hidden"}) + line("13", "ann", {"/usr/bin/other"}) +
           line("14", "ann", {app, "--state-dir"}) + line("15", "ann", {app, "--state-dir="}) +
           line("16", "ann", {app, "a\x01"}) + line("17", "ann", {app}),
       {{17, "ann", {}}}},
      {"not UTF-8", "1\tann\t" + command_hex({app}) + "\xff\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_reopen_list(c.text, APP), c.entries) << c.name;
  }
}

TEST(ReopenList, IsUsedWhileFreshAndAlwaysDeleted) {
  base::testing::TempFolder folder;
  const fs::path list = folder.path() / "reopen.txt";
  struct Case {
    std::chrono::minutes age;
    bool used;
  };
  for (const Case& c : {Case{29min, true}, Case{31min, false}, Case{-5min, true}}) {
    std::ofstream(list) << line("3", "ann", {APP.string()});
    const auto written = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(list)));
    // The current time is computed from the file's own time, so nothing has to wait: 29 minutes
    // old counts, 31 does not, and a file dated five minutes ahead still counts.
    const auto entries = read_reopen_list(folder.path(), APP, written + c.age);
    EXPECT_EQ(entries.size(), c.used ? 1u : 0u) << c.age.count();
    // Holds for the list that was too old as well, so it cannot be picked up by a later call.
    EXPECT_FALSE(fs::exists(list));
  }
  // The last round left no file behind; a missing list gives no entries.
  EXPECT_TRUE(read_reopen_list(folder.path(), APP, std::chrono::system_clock::now()).empty());
}

// A /proc with one process: the app, run by uid 1000 in logind session 3.
class ReopenApp : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path process = proc_.path() / "4242";
    fs::create_directories(process);
    // A symbolic link can be made without its target, so the app need not be installed on the test
    // machine.
    fs::create_symlink(APP, process / "exe");
    std::ofstream(process / "status") << "Name:\tquorvel\nUid:\t1000\t1000\t1000\t1000\n";
    std::ofstream(process / "cgroup") << "0::/user.slice/user-1000.slice/session-3.scope\n";
    // An entry whose name is no process number, as the real /proc has too; the search has to pass
    // over it.
    fs::create_directories(proc_.path() / "self");
  }
  base::testing::TempFolder proc_;
  sys::testing::RecordedCommands runner_;
  // Declared after proc_ because its initializer calls proc_.path(), and members are built in
  // order of declaration.
  ReopenHost host_{.folder = "/unused",
                   .program = APP,
                   .runner = runner_,
                   .proc_root = proc_.path(),
                   .uid_of = [](std::string_view user) -> std::optional<std::uint32_t> {
                     if (user == "ann") {
                       return 1000;
                     }
                     return std::nullopt;
                   }};
};

TEST_F(ReopenApp, OpensItThroughThePersonsUserManagerUnlessItRunsThere) {
  // Session 3 and ann's uid 1000 both match process 4242, so no command is run.
  auto running = reopen_app(host_, {3, "ann", {"--hidden"}});
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, "it runs already");
  EXPECT_TRUE(runner_.commands().empty());

  // The same person in session 4: the process in session 3 does not count as running there.
  auto opened = reopen_app(host_, {4, "ann", {"--hidden", "--state-dir", "/home/ann/q"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "opened");
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{"/usr/bin/systemd-run --machine=ann@.host --user --collect "
                                      "--quiet /opt/quorvel/quorvel --hidden --state-dir "
                                      "/home/ann/q"}));

  auto nobody = reopen_app(host_, {4, "zed", {}});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().chain_text(), "there is no account zed");
}

} // namespace
} // namespace quorvel::net
