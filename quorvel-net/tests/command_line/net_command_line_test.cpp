// The command line of `quorvel_net`: what it parses, and what the real program prints and
// ends with for calls that change nothing on this machine.

#include "quorvel/net/command_line/net_command_line.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;

// Puts the program's name in front, as argv[0] would be. The pointers refer to the strings in
// words, so words must not change once they are collected.
ParsedCommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quorvel_net");
  std::vector<const char*> argv;
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(NetCommandLine, RunTakesItsOptionsAsGiven) {
  // A repeated --allow adds a value, and a list with commas stays one string at this stage.
  // 4294967295 is the largest 32-bit number; one more is refused in the program cases below.
  auto parsed = parse({"run", "--allow", "1000", "--allow", "1001,1002", "--service-user",
                       "4294967295", "--state-dir", "/tmp/state", "--pipe", "/tmp/pipe"});
  ASSERT_TRUE(parsed.cli);
  const auto& run = std::get<RunCommand>(parsed.cli->command);
  EXPECT_EQ(run.server.allow, (std::vector<std::string>{"1000", "1001,1002"}));
  EXPECT_EQ(run.server.service_user, 4294967295u);
  EXPECT_EQ(run.server.state_dir, "/tmp/state");
  EXPECT_EQ(run.server.pipe, "/tmp/pipe");
  EXPECT_FALSE(parsed.cli->state_dir_is_default);

  // Zero is an ID like the others and must not be mistaken for an option left out.
  auto zero = parse({"run", "--service-user", "0"});
  ASSERT_TRUE(zero.cli);
  EXPECT_EQ(std::get<RunCommand>(zero.cli->command).server.service_user, 0u);
}

TEST(NetCommandLine, TheStateFolderMayStandBeforeOrAfterTheSubcommand) {
  struct Case {
    std::vector<std::string> words;
    fs::path folder;
    bool is_default;
  };
  // What counts is the folder, not whether the option was given: naming the default one, even with
  // a slash at its end, still makes state_dir_is_default true, while state_dir keeps the spelling
  // it was given.
  const Case cases[] = {
      {{"--state-dir", "/tmp/a", "restore"}, "/tmp/a", false},
      {{"restore", "--state-dir", "/tmp/a"}, "/tmp/a", false},
      {{"restore", "--state-dir", "/var/lib/quorvel-net/"}, "/var/lib/quorvel-net/", true},
      {{"restore"}, "/var/lib/quorvel-net", true},
      {{"helper", "run", "--state-dir", "/tmp/a"}, "/tmp/a", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_TRUE(parsed.cli) << c.words.front();
    EXPECT_EQ(parsed.cli->state_dir, c.folder);
    EXPECT_EQ(parsed.cli->state_dir_is_default, c.is_default) << c.folder;
  }
}

struct ProgramCase {
  std::vector<std::string> arguments;
  int status;
  std::string output;
  // Standard error starts with it.
  std::string errors;
};

TEST(NetCommandLine, TheProgramAnswersAndEndsAsItShould) {
  // An empty folder stands in for the one with the units, so update and status find no service,
  // whatever is set up on this machine.
  base::testing::TempFolder units;
  const std::string missing = (units.path() / "missing").string();
  // Status 2 means that the command line itself was refused or incomplete, 1 that a well-formed
  // command failed. "alice" passes the parser and is turned down only by install, hence 1.
  const ProgramCase cases[] = {
      {{}, 2, "", "Network adapter of Quorvel\nUsage: "},
      {{"helper"}, 2, "", "The service that installs updates of Quorvel"},
      {{"--version"}, 0, "quorvel-net 0.5.0-beta\n", ""},
      {{"run", "--service-user", "4294967296"}, 2, "", "--service-user: "},
      {{"run", "--service-user", "-1"}, 2, "", ""},
      {{"install", "--owner", "1000", "--owner", "1001"}, 2, "", ""},
      {{"frobnicate"}, 2, "", ""},
      {{"update"}, 0, "the network service is not set up\n", ""},
      {{"status"}, 0, "the network service is not set up\n", ""},
      {{"restore", "--state-dir", missing}, 0, "", ""},
      {{"install", "--owner", "alice"}, 1, "", "quorvel-net: alice is not the ID of a user\n"},
  };
  for (const ProgramCase& c : cases) {
    std::vector<std::string> words{QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net"};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    transport::testing::Program program(words, {"QUORVEL_UNIT_DIR=" + units.path().string()});
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(program.wait(), c.status) << shown;
    // The program's end does not mean that its output has been read in full, so both streams are
    // waited for before their texts are compared.
    program.out().wait_for_end();
    program.err().wait_for_end();
    EXPECT_EQ(program.out().text(), c.output) << shown;
    EXPECT_TRUE(program.err().text().starts_with(c.errors))
        << shown << ": " << program.err().text();
    // An empty expected text matches as a prefix of anything, so this makes sure that a refused
    // command line gives at least some explanation.
    if (c.status == 2) {
      EXPECT_FALSE(program.err().text().empty()) << shown;
    }
  }
}

TEST(NetCommandLine, HelpTextsLeaveTheHiddenOptionsOut) {
  // The words are taken by value because the loop puts the program's path in front; words[1] is
  // then the first argument and exists in each row.
  for (std::vector<std::string> words : {std::vector<std::string>{"--help"},
                                         {"run", "--help"},
                                         {"helper", "run", "--help"},
                                         {"install", "--help"}}) {
    words.insert(words.begin(), QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net");
    transport::testing::Program program(words);
    EXPECT_EQ(program.wait(), 0);
    program.out().wait_for_end();
    const std::string help = program.out().text();
    EXPECT_FALSE(help.empty());
    // The space after --service keeps the search from matching --service-user, which is a
    // different option.
    for (std::string_view hidden : {"--state-dir", "--pipe", "--service "}) {
      EXPECT_EQ(help.find(hidden), std::string::npos) << words[1] << ": " << hidden;
    }
  }
}

} // namespace
} // namespace quorvel::net
