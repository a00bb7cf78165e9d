// Command plans: which runner starts a command, the refusals of the accounts for commands,
// the runners' arguments and the limits of command texts.

#include "quorvel/agent/commands/command_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

CommandPlan plan_of(const CommandContext& context, std::optional<std::string> program = {},
                    std::optional<std::string> account = {}) {
  base::Result<CommandPlan> plan = plan_command(context, program, account);
  EXPECT_TRUE(plan) << plan.error().chain_text();
  return plan ? *plan : CommandPlan{};
}

TEST(CommandPlan, OnlyTheAgentsOwnProgramRunsCommandsInItsRunner) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> own_program;
    bool in_job;
  };
  const Case cases[] = {
      {"installed agent", "/usr/bin/quorveld", true},
      {"name in capitals with an extension", "/opt/Quorvel/QUORVELD.EXE", true},
      {"a copy under another name", "/tmp/quorveld-copy", false},
      {"own program unknown", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandContext context;
    context.own_program = c.own_program;
    CommandPlan plan = plan_of(context, "ls");
    EXPECT_EQ(std::holds_alternative<CommandPlan::InJob>(plan.value), c.in_job);
  }
}

proto::RunAsResolution table_with(std::vector<proto::RunAsDecision> decisions,
                                  std::vector<proto::RunAsAccount> accounts = {}) {
  return proto::RunAsResolution{.decisions = std::move(decisions), .accounts = std::move(accounts)};
}

TEST(CommandPlan, RefusalsSayWhy) {
  proto::RunAsAccount backup{
      .name = "backup", .setting = {proto::AccountSetting::Password{"CORP\\backup"}}, .version = 2};
  proto::RunAsDecision chooses_backup{
      .program = std::nullopt,
      .outcome = proto::RunAsDecision::Chosen{.account = "backup", .scope = {}}};
  proto::RunAsDecision conflict{
      .program = std::nullopt,
      .outcome = proto::RunAsDecision::Conflict{"tag:web and tag:db choose different accounts"}};
  struct Case {
    const char* name;
    AccountsTable table;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::string> account;
    std::string refusal;
  };
  const Case cases[] = {
      {"unreadable setting", std::string(proto::NEWER_RUN_AS_SETTING), "/state", std::nullopt,
       "commands are refused: this machine was told a setting from a newer Quorvel, which this "
       "program cannot read; update the agent there"},
      {"uses that disagree", table_with({conflict}), "/state", std::nullopt,
       "commands are refused: tag:web and tag:db choose different accounts"},
      {"an account without a folder", table_with({chooses_backup}, {backup}), std::nullopt,
       std::nullopt,
       "commands are refused: an agent without a folder cannot run them as another account"},
      {"an account no use gives", table_with({}), "/state", "sales",
       "commands are refused: no use gives this machine the account sales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandContext context;
    context.state_dir = c.state_dir;
    context.own_program = "/usr/bin/quorveld";
    AccountsTable table = c.table;
    context.accounts_for_commands = [table] {
      return table;
    };
    base::Result<CommandPlan> plan = plan_command(context, "ls", c.account);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.refusal);
  }
}

TEST(CommandPlan, ChosenAccountRunsThroughTheAccountRunner) {
  proto::RunAsAccount backup{
      .name = "backup", .setting = {proto::AccountSetting::Password{"CORP\\backup"}}, .version = 2};
  CommandContext context;
  context.state_dir = "/var/lib/quorveld";
  context.own_program = "/usr/bin/quorveld";
  proto::RunAsResolution table = table_with({}, {backup});
  context.accounts_for_commands = [table] {
    return AccountsTable(table);
  };
  CommandPlan plan = plan_of(context, "ls", "backup");
  EXPECT_EQ(plan, (CommandPlan{CommandPlan::UnderAccount{.password = true,
                                                         .account = "CORP\\backup",
                                                         .name = "backup",
                                                         .version = 2,
                                                         .program = "/usr/bin/quorveld",
                                                         .state_dir = "/var/lib/quorveld"}}));
}

TEST(CommandPlan, RunnerArguments) {
  CommandPlan under{CommandPlan::UnderAccount{.password = false,
                                              .account = ".\\svc",
                                              .name = "svc",
                                              .version = 7,
                                              .program = "/usr/bin/quorveld",
                                              .state_dir = "/var/lib/quorveld"}};
  CommandPlan with_password = under;
  std::get<CommandPlan::UnderAccount>(with_password.value).password = true;
  CommandPlan in_job{CommandPlan::InJob{.program = "/usr/bin/quorveld"}};
  struct Case {
    const char* name;
    CommandPlan plan;
    std::optional<std::string> cwd;
    RunnerTerminal terminal;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"account without password, folder, terminal",
       under,
       "/srv",
       RunnerTerminal::Terminal,
       {"--state-dir", "/var/lib/quorveld", "as-account", "--account", ".\\svc", "--name", "svc",
        "--version", "7", "--cwd", "/srv", "--terminal"}},
      {"account with password",
       with_password,
       std::nullopt,
       RunnerTerminal::Pipes,
       {"--state-dir", "/var/lib/quorveld", "as-account", "--account", ".\\svc", "--name", "svc",
        "--version", "7", "--password"}},
      {"in-job", in_job, std::nullopt, RunnerTerminal::Pipes, {"in-job"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner_arguments(c.plan, c.cwd, c.terminal), c.want);
  }
}

TEST(CommandPlan, CommandTextLimits) {
  CommandPlan direct{CommandPlan::Direct{}};
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"largest", ": " + std::string(MAX_COMMAND_TEXT - 2, 'x'), std::nullopt},
      {"one byte more", ": " + std::string(MAX_COMMAND_TEXT - 1, 'x'),
       std::string("the command is longer than 102400 bytes; send it as input instead")},
      {"only blanks", "   \t", "the command is empty or contains NUL"},
      {"with NUL", std::string("true\0", 5), "the command is empty or contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<sys::ChildProcess> child =
        start_interpreter_command("/bin/sh", c.command, std::nullopt, direct);
    if (c.refusal) {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().message(), *c.refusal);
    } else {
      ASSERT_TRUE(child) << child.error().chain_text();
    }
  }
  base::Result<sys::ChildProcess> missing =
      start_interpreter_command("/no/shell", "true", std::nullopt, direct);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "starting /no/shell: No such file or directory");
}

} // namespace
} // namespace quorvel::agent
