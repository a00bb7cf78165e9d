/*
 * Parses command lines in the test's own process and compares the typed result, so neither the
 * program nor a state folder is involved. A table pairs words with the exact command value
 * expected, defaults included; a second test covers the options that belong to no command. Because
 * the parser also reads QUORVEL_AGENT_DIR, each test fixes that variable first, or the environment
 * of whoever runs the tests would change the results.
 */
#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using base::testing::ScopedEnv;

// The pointers in `argv` refer to the strings in `words`, so the program name must be inserted
// before they are taken. The result is empty when the parser gives no command line.
std::optional<Cli> parsed(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/quorveld");
  std::vector<const char*> argv;
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  return parse_cli(static_cast<int>(argv.size()), argv.data()).cli;
}

proto::Subnet subnet_of(const char* text, std::uint8_t length) {
  return {base::IpAddress::parse(text).value(), length};
}

TEST(ParseCli, GivesEachCommandItsValuesAndDefaults) {
  ScopedEnv variable("QUORVEL_AGENT_DIR", nullptr);
  struct Case {
    std::vector<std::string> words;
    CliCommand want;
  };
  // Besides defaults, the rows fix what is tolerated: "+7" is 7, an address without a length
  // becomes a /32, spaces around a USB ID are dropped. A value that starts with a dash is taken by
  // `as-account --line` as a separate word, but is written with `=` for `in-job`.
  const Case cases[] = {
      {{"run"}, RunCommand{300}},
      {{"run", "--detach-grace", "0"}, RunCommand{0}},
      {{"audit"}, AuditCommand{false, 50}},
      {{"audit", "--tail", "+7", "--verify"}, AuditCommand{true, 7}},
      {{"trust"}, TrustCommand{}},
      {{"trust", "--reset"}, TrustCommand{std::nullopt, true}},
      {{"join", "qvj-ticket"}, JoinCommand{"qvj-ticket", std::nullopt}},
      {{"join", "control", "qvk-key"}, JoinCommand{"control", "qvk-key"}},
      {{"subnet", "offer", "10.1.2.3"}, SubnetCommand(SubnetOffer{subnet_of("10.1.2.3", 32)})},
      {{"subnet", "withdraw", "10.1.2.0/24"},
       SubnetCommand(SubnetWithdraw{subnet_of("10.1.2.0", 24)})},
      {{"usb", "share", " 0403:6001 "}, UsbCommand(UsbShare{UsbId{0x0403, 0x6001}})},
      {{"usb", "unshare", "1-1.2"}, UsbCommand(UsbUnshare{UsbBusId{"1-1.2"}})},
      {{"https"}, HttpsCommands{}},
      {{"https", "ask", "nas.home.qv", "--csr", "nas.csr"},
       HttpsCommands{HttpsAsk{"nas.home.qv", "nas.csr"}}},
      {{"https", "serve", "3100"}, HttpsCommands{HttpsServe{"3100", std::nullopt, std::nullopt}}},
      {{"https", "serve", "10.79.110.10:3100", "--name", "wiki.home.qv", "--host", "wiki"},
       HttpsCommands{HttpsServe{"10.79.110.10:3100", "wiki.home.qv", "wiki"}}},
      {{"https", "stop"}, HttpsCommands{HttpsStop{}}},
      {{"https", "admins", "off"}, HttpsCommands{HttpsAdmins{"off"}}},
      {{"service", "install", "--without-network"}, ServiceCommand(ServiceInstall{300, true})},
      {{"screen-helper", "--view-only", "--monitor", "1"}, ScreenHelperCommand{true, 1}},
      {{"as-account", "--account", "a", "--name", "b", "--line", "-x"},
       AsAccountCommand{.account = "a", .name = "b", .line = "-x"}},
      {{"as-account", "--version", "3", "--account", "a", "--name", "b", "--line", "ls"},
       AsAccountCommand{.account = "a", .name = "b", .version = 3, .line = "ls"}},
      {{"in-job", "--line=-x"}, InJobCommand{.line = "-x"}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& word : c.words) {
      name += word + " ";
    }
    SCOPED_TRACE(name);
    std::optional<Cli> cli = parsed(c.words);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->command, c.want);
    // Options not given stay empty here; choosing the default folder is left to later code.
    EXPECT_EQ(cli->state_dir, std::nullopt);
    EXPECT_FALSE(cli->system);
  }
}

TEST(ParseCli, GlobalOptionsStandAnywhereAndTheOptionBeatsTheVariable) {
  {
    ScopedEnv variable("QUORVEL_AGENT_DIR", nullptr);
    std::optional<Cli> before = parsed({"--system", "service", "install"});
    std::optional<Cli> after = parsed({"service", "install", "--system"});
    ASSERT_TRUE(before && after);
    // Compares the whole parsed value, so the place of `--system` may not change anything else
    // either.
    EXPECT_EQ(*before, *after);
    EXPECT_TRUE(before->system);
  }
  // Set only after the inner block has ended, so the two guards for the same variable do not
  // overlap.
  ScopedEnv variable("QUORVEL_AGENT_DIR", "/srv/agent");
  EXPECT_EQ(parsed({"id"})->state_dir, std::filesystem::path("/srv/agent"));
  EXPECT_EQ(parsed({"id", "--state-dir", "/tmp/mine"})->state_dir,
            std::filesystem::path("/tmp/mine"));
}

} // namespace
} // namespace quorvel::agent
