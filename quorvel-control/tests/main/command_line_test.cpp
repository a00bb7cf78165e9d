/*
 * Checks how words on the command line become a typed command, without carrying any command out.
 * Each test hands its words to parse, which returns the parser's result together with what it
 * printed. Either the result holds a command, which is compared whole with the expected one, or it
 * holds none and the exit status tells help from a usage error. Options, defaults and environment
 * variables meet in the parser, so the fixture first clears the variables and a test sets those it
 * needs.
 */
#include "quorvel/control/main/command_line.h"

#include "command_words.h"

#include "quorvel/control/program/control_texts.h"

#include "quorvel/base/testing/scoped_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quorvel::control {
namespace {

using base::testing::ScopedEnv;

// `parsed.cli` is empty when there is nothing to carry out, both after an error and after help;
// only then is its `exit_status` looked at here.
struct Parse {
  ParsedCommandLine parsed;
  std::string out;
  std::string err;
};

// The parser prints help and errors itself, so both streams are captured around it. Captures of
// one stream cannot be nested in gtest.
Parse parse(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ParsedCommandLine parsed = testing::parse_words(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(parsed), std::move(out), std::move(err)};
}

// Clears the variables these tests deal with, so that a secret or folder set on the computer
// running them cannot change a result. A test that needs one sets it with a ScopedEnv of its own,
// which ends before these members do.
class CommandLineTest : public ::testing::Test {
  ScopedEnv dir_{"QUORVEL_CONTROL_DIR", nullptr};
  ScopedEnv service_{"QUORVEL_SERVICE", nullptr};
  ScopedEnv release_{"QUORVEL_RELEASE_KEY", nullptr};
  ScopedEnv sso_{"QUORVEL_SSO_CLIENT_SECRET", nullptr};
  ScopedEnv smtp_{"QUORVEL_SMTP_PASSWORD", nullptr};
};

TEST_F(CommandLineTest, AcceptedLinesGiveTheirCommandWithDefaults) {
  struct Case {
    std::vector<std::string> words;
    Command command;
  };
  // The expected commands are written by position, so a field added in the middle of a command's
  // type shifts the values here. The lifetime of a key stays text, "24h" by default; it is read
  // only when the command is carried out, which is why a bad one ends with status 1 and not as a
  // usage error. An empty --domain-hint is kept as an empty text and is not the same as leaving
  // the option out.
  const std::vector<Case> cases = {
      {{"id"}, IdCommand{}},
      {{"run"}, RunCommand{}},
      {{"run", "--provider-roots", "/etc/office/ca.pem"}, RunCommand{"/etc/office/ca.pem"}},
      {{"relay", "set", "U1", "U2"}, RelaySet{{"U1", "U2"}, std::nullopt, false}},
      {{"relay", "set", "U", "--network", "N", "--fallback"}, RelaySet{{"U"}, "N", true}},
      {{"relay", "list"}, RelayList{}},
      {{"relay", "clear"}, RelayClear{}},
      {{"relay", "clear", "--network=N"}, RelayClear{"N"}},
      {{"network", "create", "office"},
       NetworkCreate{"office", std::nullopt, DefaultPolicy::AdminOnly, false, std::nullopt}},
      {{"network", "create", "office", "--admin", "a@example.com", "--default-policy", "allow-all",
        "--deny-by-default", "--domain", "lab"},
       NetworkCreate{"office", "a@example.com", DefaultPolicy::AllowAll, true, "lab"}},
      {{"network", "create", "office", "--default-policy", "deny-all"},
       NetworkCreate{"office", std::nullopt, DefaultPolicy::DenyAll, false, std::nullopt}},
      {{"network", "domain", "N"}, NetworkDomain{"N", std::nullopt}},
      {{"network", "domain", "N", "D"}, NetworkDomain{"N", "D"}},
      {{"key", "create", "N"}, KeyCreate{"N", false, false, false, "24h"}},
      {{"key", "create", "N", "--ttl", "0", "--agent", "--admin", "--reusable"},
       KeyCreate{"N", true, true, true, "0"}},
      {{"approve", "N", "laptop"}, Approve{"N", "laptop"}},
      {{"sso", "set", "N", "--issuer", "https://id.example", "--client-id", "c", "--allow-domain",
        "a.example", "--allow-domain", "b.example", "--allow-unverified-missing", "--redirect-port",
        "8400", "--domain-hint", "", "--insecure-http"},
       SsoSet{"N",
              "https://id.example",
              "c",
              std::nullopt,
              {"a.example", "b.example"},
              false,
              {},
              true,
              8400,
              "",
              true}},
      {{"sso", "show", "N"}, SsoShow{"N"}},
      {{"sso", "clear", "N"}, SsoClear{"N"}},
      {{"sso", "ticket", "N"}, SsoTicket{"N"}},
      {{"email", "set", "--log-codes", "--open"},
       EmailSet{std::nullopt, 465, std::nullopt, std::nullopt, std::nullopt, true, {}, true}},
      {{"email", "test", "someone@example.com"}, EmailTest{"someone@example.com"}},
      {{"email", "show"}, EmailShow{}},
      {{"email", "ticket"}, EmailTicket{}},
      {{"email", "clear"}, EmailClear{}},
      {{"update", "new-key"}, UpdateNewKey{}},
      {{"console", "set", "https://console.example", "K"},
       ConsoleSet{"https://console.example", "K"}},
      {{"console", "show"}, ConsoleShow{}},
      {{"console", "clear"}, ConsoleClear{}},
  };
  for (const Case& c : cases) {
    Parse got = parse(c.words);
    std::string line = fmt::format("{}", fmt::join(c.words, " "));
    // Has to end the test on failure, as the checks after it read the command through the
    // pointer-like `cli`.
    ASSERT_TRUE(got.parsed.cli) << line << ": " << got.err;
    EXPECT_EQ(got.parsed.cli->command, c.command) << line;
    // With neither the option nor the variable given, the parser leaves the folder open and puts
    // no default in its place.
    EXPECT_EQ(got.parsed.cli->state_dir, std::nullopt) << line;
    EXPECT_EQ(got.err, "") << line;
  }
}

TEST_F(CommandLineTest, StateFolderFromTheOptionAnywhereElseTheVariable) {
  // The option is accepted on either side of the subcommand and means the same.
  EXPECT_EQ(parse({"run", "--state-dir", "D"}).parsed.cli->state_dir, "D");
  EXPECT_EQ(parse({"--state-dir", "D", "run"}).parsed.cli->state_dir, "D");
  // Declared halfway through so that the lines above run without the variable. It then lasts to
  // the end of the test, where the option still wins over it.
  ScopedEnv dir("QUORVEL_CONTROL_DIR", "E");
  EXPECT_EQ(parse({"run"}).parsed.cli->state_dir, "E");
  EXPECT_EQ(parse({"--state-dir", "D", "id"}).parsed.cli->state_dir, "D");
}

TEST_F(CommandLineTest, SecretsComeFromTheirVariablesOnly) {
  // Lasts for the whole test and supplies the service ticket wherever --service is missing. The
  // secrets below are each set in a block of their own, so that one is gone before the next block
  // starts.
  ScopedEnv service("QUORVEL_SERVICE", "ticket-text");
  {
    ScopedEnv key("QUORVEL_RELEASE_KEY", "release-secret");
    Parse got = parse({"update", "publish", "F", "--target", "windows-x86_64", "--build", "12"});
    ASSERT_TRUE(got.parsed.cli) << got.err;
    // Wrapped in Command because a std::variant compares only with another variant, not with one
    // of its alternatives.
    EXPECT_EQ(got.parsed.cli->command,
              Command(UpdatePublish{"F", "windows-x86_64", 12, "ticket-text", "release-secret"}));
    // Two things at once: --service wins over its variable, and the greatest 64-bit build number
    // is accepted. The usage errors below hold the number after it.
    got = parse({"update", "promote", "--build", "18446744073709551615", "--service", "T"});
    ASSERT_TRUE(got.parsed.cli) << got.err;
    EXPECT_EQ(got.parsed.cli->command,
              Command(UpdatePromote{18446744073709551615u, "T", "release-secret"}));
  }
  {
    // A key file stands in for the variable, which is then not needed.
    Parse got = parse({"update", "promote", "--build", "3", "--key-file", "K"});
    ASSERT_TRUE(got.parsed.cli) << got.err;
    // The release key of the block above is unset again here, so its field stays empty and the
    // file's name stands in the last one.
    EXPECT_EQ(got.parsed.cli->command, Command(UpdatePromote{3, "ticket-text", "", "K"}));
  }
  {
    ScopedEnv secret("QUORVEL_SSO_CLIENT_SECRET", "client-secret");
    Parse got = parse({"sso", "set", "N", "--issuer", "https://id.example", "--client-id", "c"});
    ASSERT_TRUE(got.parsed.cli) << got.err;
    // Only the secret is compared, as the other fields of this command have their own case among
    // the accepted lines.
    EXPECT_EQ(std::get<SsoSet>(got.parsed.cli->command).client_secret, "client-secret");
  }
  {
    ScopedEnv password("QUORVEL_SMTP_PASSWORD", "mail-secret");
    Parse got = parse({"email", "set", "--smtp-host", "mail.example", "--smtp-user", "u", "--from",
                       "f@example.com", "--smtp-port", "587", "--allow", "x.example"});
    ASSERT_TRUE(got.parsed.cli) << got.err;
    // The password appears in no word of the line, so it can only have come from the variable.
    EXPECT_EQ(got.parsed.cli->command, Command(EmailSet{"mail.example",
                                                        587,
                                                        "u",
                                                        "mail-secret",
                                                        "f@example.com",
                                                        false,
                                                        {"x.example"},
                                                        false}));
  }
}

TEST_F(CommandLineTest, UsageErrorsEndWithStatusTwoAndSayWhy) {
  // Set so that the `update` lines below fail for the reason each one tests and not for want of a
  // service.
  ScopedEnv service("QUORVEL_SERVICE", "T");
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  // Each text is only a part of the message, enough to show that the right thing was blamed.
  // Numbers are refused just past their range: 65536 for a port and 18446744073709551616 for a
  // build. --client-secret, --smtp-password and --key are recognised only to be refused, with a
  // message of their own instead of that for an unknown option. The missing release key and mail
  // password can be tested because the fixture cleared their variables.
  const std::vector<Case> cases = {
      {{"relay", "set"}, "urls"},
      {{"relay", "set", "U", "--fallback"}, "--fallback requires --network"},
      {{"network", "create", "office", "--default-policy", "everyone"},
       "{admin-only,deny-all,allow-all}"},
      {{"approve", "N"}, "device"},
      {{"console", "set", "U"}, "key"},
      {{"frobnicate"}, "subcommand"},
      {{"--state-dir", "D"}, "subcommand"},
      {{"update", "publish", "F", "--target", "t", "--build", "12"},
       std::string(RELEASE_KEY_MISSING)},
      {{"update", "promote", "--build", "1.5"}, "--build"},
      {{"update", "promote", "--build", "-3"}, "--build"},
      {{"update", "promote", "--build", "18446744073709551616"}, "--build"},
      {{"update", "promote", "--build", "3", "--key", "k"},
       std::string(RELEASE_KEY_OPTION_REFUSED)},
      {{"sso", "set", "N", "--issuer", "i", "--client-id", "c", "--client-secret", "s"},
       std::string(
           "--client-secret is not taken on the command line, where other users of this computer "
           "can read it; set the environment variable QUORVEL_SSO_CLIENT_SECRET instead")},
      {{"sso", "set", "N", "--issuer", "i", "--client-id", "c", "--redirect-port", "65536"},
       "--redirect-port"},
      {{"sso", "show"}, "network"},
      {{"email", "set", "--smtp-host", "h", "--smtp-user", "u", "--from", "f", "--smtp-password",
        "p"},
       std::string(
           "--smtp-password is not taken on the command line, where other users of this computer "
           "can read it; set the environment variable QUORVEL_SMTP_PASSWORD instead")},
      {{"email", "set", "--smtp-host", "h", "--smtp-user", "u", "--from", "f"},
       std::string(SMTP_PASSWORD_VARIABLE)},
      {{"email", "set", "--smtp-host", "h"}, "--smtp-host requires"},
      {{"email", "set"}, "--smtp-host"},
      {{"email", "set", "--log-codes", "--smtp-host", "h", "--smtp-user", "u", "--from", "f"},
       "excludes"},
      {{"email", "set", "--log-codes", "--open", "--allow", "a"}, "excludes"},
      {{"email", "set", "--log-codes", "--smtp-port", "70000"}, "--smtp-port"},
      {{"email", "test"}, "to"},
  };
  for (const Case& c : cases) {
    Parse got = parse(c.words);
    std::string line = fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_FALSE(got.parsed.cli) << line;
    EXPECT_EQ(got.parsed.exit_status, USAGE_EXIT_STATUS) << line;
    EXPECT_NE(got.err.find(c.says), std::string::npos) << line << ": " << got.err;
    // The line break in front demands that the usage begins a line of its own after something
    // else, namely the reason.
    EXPECT_NE(got.err.find("\nUsage: quorvel-control"), std::string::npos)
        << line << ": " << got.err;
    // Errors stay off standard output, where a script would read a ticket or an id.
    EXPECT_EQ(got.out, "") << line;
  }
}

TEST_F(CommandLineTest, AUsageErrorShowsTheUsageOfTheCommandItReached) {
  struct Case {
    std::vector<std::string> words;
    std::string usage;
  };
  // The usage belongs to the innermost subcommand that was recognised: `relay set` and not
  // `relay`. With only --state-dir given none was reached, so the program's own usage is shown.
  const std::vector<Case> cases = {
      {{"approve", "N"}, "Usage: quorvel-control approve [OPTIONS] network device\n"},
      {{"relay", "set", "U", "--fallback"}, "Usage: quorvel-control relay set [OPTIONS] urls...\n"},
      {{"key", "create"}, "Usage: quorvel-control key create [OPTIONS] network\n"},
      {{"--state-dir", "D"}, "Usage: quorvel-control [OPTIONS] SUBCOMMAND\n"},
  };
  for (const Case& c : cases) {
    Parse got = parse(c.words);
    // Compares the end of the output, so the usage line and the hint must come last, in this order
    // and with nothing after them.
    EXPECT_TRUE(got.err.ends_with(c.usage + "Run with --help for more information.\n")) << got.err;
  }
}

// A group named without a subcommand, or the program without any words, is answered with help but
// still counts as a usage error, so the text goes to standard error and the status is not 0.
TEST_F(CommandLineTest, GroupsWithoutArgumentsShowTheirHelpOnStandardError) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {}, {"relay"}, {"network"}, {"key"}, {"sso"}, {"email"}, {"update"}, {"console"}}) {
    Parse got = parse(words);
    std::string shown = fmt::format("quorvel-control {}", fmt::join(words, " "));
    EXPECT_FALSE(got.parsed.cli) << shown;
    EXPECT_EQ(got.parsed.exit_status, USAGE_EXIT_STATUS) << shown;
    // For no words `shown` would end in a blank after the program's name, so the bare name is
    // looked for instead.
    EXPECT_NE(got.err.find("Usage: " + (words.empty() ? std::string(CONTROL_PROGRAM) : shown)),
              std::string::npos)
        << got.err;
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  // Help and `--version` leave no command behind although the status is 0, so a caller has to look
  // at `cli` before running anything and cannot go by the status.
  const std::vector<Case> cases = {
      {{"--version"}, std::string(CONTROL_VERSION)},
      {{"-V"}, std::string(CONTROL_VERSION)},
      {{"--help"}, std::string(CONTROL_ABOUT)},
      {{"network", "create", "-h"}, "allow-all: Every client device has full access"},
      {{"network", "domain", "--help"}, "`qv dns domain`"},
  };
  for (const Case& c : cases) {
    Parse got = parse(c.words);
    EXPECT_FALSE(got.parsed.cli);
    EXPECT_EQ(got.parsed.exit_status, 0);
    EXPECT_NE(got.out.find(c.says), std::string::npos) << got.out;
    EXPECT_EQ(got.err, "");
  }
  // A command with a long help is listed by its first paragraph, which ends without a stop.
  for (const auto& [words, listed, rest] :
       {std::tuple{std::vector<std::string>{"sso"},
                   "Let people sign in with an OpenID Connect provider, and print the network's "
                   "sign-in ticket\n",
                   "Register an application"},
        std::tuple{std::vector<std::string>{"network"},
                   "Show a network's domain, or give it another one. The one before keeps "
                   "working for 30 days\n",
                   "Only for networks"}}) {
    SCOPED_TRACE(words.front());
    // A copy is needed because the words of the table are const and --help is added to them.
    std::vector<std::string> help = words;
    help.emplace_back("--help");
    Parse got = parse(help);
    // `listed` ends with a line break and no full stop, so the stop at the end of the paragraph
    // must have been dropped, while the one between the two sentences about the domain has to
    // stay.
    EXPECT_NE(got.out.find(listed), std::string::npos) << got.out;
    // `rest` begins the second paragraph of the subcommand's help, which belongs in that command's
    // own help and not in the list of its group.
    EXPECT_EQ(got.out.find(rest), std::string::npos) << got.out;
  }
  // Hidden options stay out of the help.
  Parse sso = parse({"sso", "set", "--help"});
  // Hidden does not mean refused: the accepted lines above use the first two options. The third is
  // known to the parser only so that it can point to the environment variable.
  EXPECT_EQ(sso.out.find("--insecure-http"), std::string::npos);
  EXPECT_EQ(sso.out.find("--allow-unverified-missing"), std::string::npos);
  EXPECT_EQ(sso.out.find("--client-secret"), std::string::npos);
}

} // namespace
} // namespace quorvel::control
