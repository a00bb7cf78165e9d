/*
 * Runs parse_cli on short argument lists and checks what it hands back: the parsed options, the
 * text on both standard streams and the exit status. Each test goes through parse, which builds
 * the argument vector, captures the streams around the call and returns everything as one Outcome.
 * A filled parsed.cli means that the start may go on. When it is empty, exit_status is 2 after a
 * refusal and 0 after help or version. The state folder can also come from the environment, so the
 * tests that compare it control that variable first.
 */
#include "quorvel/desktop/start/command_line.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace quorvel::desktop {
namespace {

struct Outcome {
  ParsedCli parsed;
  std::string out;
  std::string err;
};

Outcome parse(std::initializer_list<const char*> words) {
  // Index 0 is the program name, so the words under test start at index 1, and parse({}) still
  // passes an argc of 1.
  std::vector<const char*> argv{"quorvel"};
  argv.insert(argv.end(), words.begin(), words.end());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ParsedCli parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
  // Both captures must end here: these calls also restore the streams, and gtest allows one open
  // capture per stream, so one left open would break the next parse.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(parsed), std::move(out), std::move(err)};
}

TEST(AppCommandLine, ParsesEachOption) {
  // Held for the whole test: a folder set in the surrounding environment would fill state_dir and
  // make the bare parse below differ from Cli{}.
  base::testing::ScopedEnv no_variable("QUORVEL_DESKTOP_DIR", nullptr);
  Outcome got = parse({"--open", "a", "--page", "devices", "--open", "b", "--hidden", "--quit",
                       "--print-id", "--open", "c", "--state-dir", "data"});
  ASSERT_TRUE(got.parsed.cli);
  const Cli& cli = *got.parsed.cli;
  EXPECT_EQ(cli.open, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cli.page, Page::Devices);
  EXPECT_TRUE(cli.hidden && cli.quit && cli.print_id);
  EXPECT_EQ(cli.state_dir, std::filesystem::path("data"));
  EXPECT_EQ(cli.agent_change, std::nullopt);

  // Nothing given: nothing set.
  Outcome bare = parse({});
  ASSERT_TRUE(bare.parsed.cli);
  EXPECT_EQ(*bare.parsed.cli, Cli{});
}

TEST(AppCommandLine, TheAgentOptionsGoTogetherAndAreReadEvenWhenUnused) {
  Outcome change = parse({"--agent-change", "offer", "--agent-reply", "r1", "--agent-subnet",
                          "10.1.0.0/16", "--agent-ticket", "t"});
  ASSERT_TRUE(change.parsed.cli);
  EXPECT_EQ(change.parsed.cli->agent_change, "offer");
  EXPECT_EQ(change.parsed.cli->agent_reply, "r1");
  EXPECT_EQ(change.parsed.cli->agent_ticket, "t");
  EXPECT_EQ(change.parsed.cli->agent_subnet, *proto::parse_network_text("10.1.0.0/16"));

  // Parsing does not demand the whole group: a reply by itself is accepted and kept.
  Outcome reply_alone = parse({"--agent-reply", "r1"});
  ASSERT_TRUE(reply_alone.parsed.cli);
  EXPECT_EQ(reply_alone.parsed.cli->agent_reply, "r1");

  // Without its reply the change is no elevated start: the app starts as it always does.
  Outcome change_alone = parse({"--agent-change", "off"});
  ASSERT_TRUE(change_alone.parsed.cli);
  EXPECT_EQ(change_alone.parsed.cli->agent_change, "off");
  EXPECT_EQ(change_alone.parsed.cli->agent_reply, std::nullopt);
}

TEST(AppCommandLine, RefusesWithTheParsersTextAndStatusTwo) {
  struct Case {
    const char* name;
    // The list does not own its words. Their array lives as long as cases only because the member
    // is initialised directly from braces.
    std::initializer_list<const char*> words;
    const char* first_line;
  };
  const Case cases[] = {
      {"page with a capital letter", {"--page", "Settings"}, "--page: unknown page \"Settings\""},
      {"open without a value", {"--open"}, "--open: 1 required AGENT missing"},
      {"subnet that is no network",
       {"--agent-subnet", "10.0.0.0/99"},
       "--agent-subnet: /99 is not possible; the longest is /32"},
      {"unknown option", {"--window"}, "The following argument was not expected: --window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = parse(c.words);
    EXPECT_FALSE(got.parsed.cli);
    EXPECT_EQ(got.parsed.exit_status, 2);
    // Only the first line is compared, because the usage text follows it. Without a newline, find
    // gives npos and substr returns the whole text.
    EXPECT_EQ(got.err.substr(0, got.err.find('\n')), c.first_line);
    EXPECT_NE(got.err.find("Usage: quorvel [OPTIONS]"), std::string::npos);
    EXPECT_EQ(got.out, "");
  }
}

TEST(AppCommandLine, HelpAndVersionGoToStandardOutput) {
  Outcome help = parse({"--help"});
  EXPECT_FALSE(help.parsed.cli);
  EXPECT_EQ(help.parsed.exit_status, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "Quorvel desktop terminal");
  for (const char* shown : {"--state-dir STATE_DIR", "QUORVEL_DESKTOP_DIR", "--open AGENT",
                            "--page PAGE", "--hidden", "--quit", "--print-id", "--version"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
  // The parser accepts the agent options but help must not list them. Searching for the shared
  // prefix catches each of them at once.
  EXPECT_EQ(help.out.find("--agent"), std::string::npos) << help.out;

  Outcome version = parse({"-V"});
  EXPECT_FALSE(version.parsed.cli);
  EXPECT_EQ(version.parsed.exit_status, 0);
  // Compared whole, newline included, so a new version or build number fails here until this text
  // follows.
  EXPECT_EQ(version.out, "quorvel 0.5.0-beta (build 314)\n");
}

TEST(AppCommandLine, TheStateFolderOptionWinsOverItsVariable) {
  // Stays set for both parses, so the second one shows the option winning over a variable that is
  // really there.
  base::testing::ScopedEnv variable("QUORVEL_DESKTOP_DIR", "/from/variable");
  Outcome from_variable = parse({});
  ASSERT_TRUE(from_variable.parsed.cli);
  EXPECT_EQ(from_variable.parsed.cli->state_dir, std::filesystem::path("/from/variable"));
  Outcome from_option = parse({"--state-dir", "/from/option"});
  ASSERT_TRUE(from_option.parsed.cli);
  EXPECT_EQ(from_option.parsed.cli->state_dir, std::filesystem::path("/from/option"));
}

} // namespace
} // namespace quorvel::desktop
