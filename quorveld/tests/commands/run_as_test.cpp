// Commands under another account of this machine, as root: a test account made with useradd
// and chpasswd, its password kept sealed, `id -un` run through the agent's as-account runner,
// a command text run by the account's own login shell, the largest command a request may
// hold, and the refusals of a wrong password, an expired account and a missing password.

#include "quorvel/agent/commands/exec_request.h"

#include "quorvel/agent/commands/accounts_check.h"
#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/trust/run_as_accounts.h"

#include "quorvel/account/account_logon.h"
#include "quorvel/account/kept_passwords.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/sealed_password.h"

#include "quorvel/sys/pseudo_terminal.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The first report of an accounts check started with `setup`.
asio::awaitable<std::optional<proto::Report>> first_report(AccountsCheckSetup setup) {
  std::shared_ptr<base::WatchValue<std::optional<proto::Report>>> reports = setup.reports;
  auto check = run_accounts_check(std::move(setup));
  auto reported = reports->changed_since(0);
  auto first = co_await (std::move(check) || std::move(reported));
  if (first.index() == 1 && std::get<1>(first)) {
    co_return std::get<1>(first)->value;
  }
  co_return std::nullopt;
}

class RunAsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make accounts";
    }
    user_ = "qvt" + std::to_string(::getpid() % 100000);
    // A login shell that is not the agent's own.
    account_shell_ = sys::default_login_shell() == "/bin/bash" ? "/bin/sh" : "/bin/bash";
    ASSERT_EQ(shell("useradd -M -s " + account_shell_ + " " + user_), 0);
    ASSERT_EQ(shell("echo '" + user_ + ":Right-pass1' | chpasswd"), 0);
    record_ = {.password = true, .account = ".\\" + user_, .name = "ops", .version = 2};
    context_.state_dir = state_.path();
    context_.own_program = QUORVELD;
    proto::RunAsAccount account{
        .name = "ops", .setting = {proto::AccountSetting::Password{record_.account}}, .version = 2};
    proto::RunAsResolution table{
        .decisions = {{.program = std::nullopt,
                       .outcome = proto::RunAsDecision::Chosen{.account = "ops", .scope = {}}}},
        .accounts = {account}};
    context_.accounts_for_commands = [table] {
      return AccountsTable(table);
    };
  }
  void TearDown() override {
    if (!user_.empty()) {
      (void)shell("userdel " + user_ + " 2>/dev/null");
    }
  }
  static int shell(const std::string& command) { return std::system(command.c_str()); }

  proto::AgentReply exec(std::vector<std::string> argv) {
    auto reply = transport::testing::run(
        io_, run_exec(context_, peer_, {.argv = std::move(argv)}, std::nullopt));
    EXPECT_TRUE(reply);
    return reply ? *reply : proto::AgentReply{};
  }
  std::string refusal_of(const proto::AgentReply& reply) {
    const auto* error = std::get_if<proto::ErrorBody>(&reply.value);
    EXPECT_NE(error, nullptr);
    return error != nullptr ? error->message : "";
  }

  asio::io_context io_;
  base::testing::TempFolder state_;
  CommandContext context_;
  proto::EndpointId peer_;
  std::string user_;
  std::string account_shell_;
  account::AccountRecord record_;
};

TEST_F(RunAsTest, CommandRunsAsTheAccountWithItsKeptPassword) {
  ASSERT_TRUE(account::store_run_as_password(state_.path(), record_, "Right-pass1"));
  proto::AgentReply reply = exec({"id", "-un"});
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr) << refusal_of(reply);
  EXPECT_EQ(std::string(result->stdout.begin(), result->stdout.end()), user_ + "\n");
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(RunAsTest, CommandTextRunsInTheAccountsOwnLoginShell) {
  // The agent's own login shell once ran every command text, under any account.
  ASSERT_TRUE(account::store_run_as_password(state_.path(), record_, "Right-pass1"));
  base::Result<CommandPlan> plan = plan_command(context_, default_shell_program(), std::nullopt);
  ASSERT_TRUE(plan) << plan.error().chain_text();
  const std::string interpreter = interpreter_for(*plan);
  EXPECT_EQ(interpreter, account_shell_);
  base::Result<sys::ChildProcess> child =
      start_interpreter_command(interpreter, "readlink /proc/$$/exe; id -un", std::nullopt, *plan);
  ASSERT_TRUE(child) << child.error().chain_text();
  child->close_stdin();
  std::optional<sys::FileDescriptor> out = child->take_stdout();
  ASSERT_TRUE(out);
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(out->get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(child->reap_blocking());
  EXPECT_EQ(text, std::filesystem::canonical(account_shell_).string() + "\n" + user_ + "\n");
}

TEST_F(RunAsTest, TheLargestCommandRunsAsTheAccount) {
  // 256 words of 16 KiB once travelled to the runner as one argument, over the kernel's limit
  // of 128 KiB for one argument.
  ASSERT_TRUE(account::store_run_as_password(state_.path(), record_, "Right-pass1"));
  std::string script = "echo $# ${#0} ${#1} ${#252}; id -un #";
  script.resize(16384, 'x');
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  argv.resize(256, std::string(16384, 'w'));
  proto::AgentReply reply = exec(std::move(argv));
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr) << refusal_of(reply);
  EXPECT_EQ(std::string(result->stdout.begin(), result->stdout.end()),
            "252 16384 16384 16384\n" + user_ + "\n");
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(RunAsTest, RefusalsSayWhy) {
  std::string prefix = "cannot run as " + record_.account + ": ";
  EXPECT_EQ(refusal_of(exec({"id", "-un"})),
            prefix + "this machine has no password for ops: an admin gives it with `qv account "
                     "password ops` or from the app");

  ASSERT_TRUE(account::store_run_as_password(state_.path(), record_, "wrong"));
  EXPECT_EQ(refusal_of(exec({"id", "-un"})), prefix + "the system did not accept the password");

  ASSERT_TRUE(account::store_run_as_password(state_.path(), record_, "Right-pass1"));
  ASSERT_EQ(shell("chage -E 0 " + user_), 0);
  EXPECT_EQ(refusal_of(exec({"id", "-un"})),
            prefix + "the account " + record_.account + " has expired");
}

TEST_F(RunAsTest, LogonCheckTellsWhetherAPasswordWorks) {
  auto checked = account::try_account_logon(state_.path(), record_, "Right-pass1");
  ASSERT_TRUE(checked) << checked.error().chain_text();
  EXPECT_EQ(*checked, record_.account);
  auto wrong = account::try_account_logon(state_.path(), record_, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), account::PASSWORD_NOT_ACCEPTED);
  account::AccountRecord unknown{.password = false, .account = ".\\no-such-user-qv", .name = "x"};
  auto missing = account::try_account_logon(state_.path(), unknown, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "this system does not know the account .\\no-such-user-qv here");
}

TEST_F(RunAsTest, DeliveredPasswordIsCheckedKeptAndUsed) {
  auto key =
      std::make_shared<const crypto::Ed25519SecretKey>(*crypto::Ed25519SecretKey::generate());
  proto::EndpointId machine(key->public_key());
  proto::RunAsPolicy policy{
      .accounts = {{.name = "ops",
                    .setting = {proto::AccountSetting::Password{record_.account}},
                    .version = 2}},
      .uses = {{.scope = {proto::RunAsScope::All{}}, .programs = {}, .account = "ops"}}};
  auto policy_bytes = proto::encode_run_as_policy(policy);
  ASSERT_TRUE(policy_bytes);
  auto sealed =
      proto::seal_run_as_password(machine, "ops", 2, base::as_bytes(std::string("Right-pass1")));
  ASSERT_TRUE(sealed);
  // What the control link hands over from the control plane's delivery.
  auto run_as = std::make_shared<RunAsState>();
  run_as->update([&](RunAsInputs& inputs) {
    inputs.delivery = proto::WatchRunAs{.policy = *policy_bytes, .sealed = {*sealed}};
    inputs.own_id = machine;
  });
  context_.accounts_for_commands = [run_as] {
    return run_as->read([](const RunAsInputs& inputs) { return accounts_for_inputs(inputs); });
  };
  auto reports = std::make_shared<base::WatchValue<std::optional<proto::Report>>>();
  AccountsCheckSetup setup{.state_dir = state_.path(),
                           .run_as = run_as,
                           .device_key = key,
                           .audit = nullptr,
                           .reports = reports};
  std::optional<std::optional<proto::Report>> report =
      transport::testing::run(io_, first_report(setup));
  ASSERT_TRUE(report && *report);
  ASSERT_EQ((**report).accounts.size(), 1u);
  EXPECT_EQ((**report).accounts[0].problem.value_or("none"), "none");
  EXPECT_EQ((**report).accounts[0].version, 2u);
  EXPECT_EQ(
      std::filesystem::status(account::kept_password_path(state_.path(), "ops")).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  proto::AgentReply reply = exec({"id", "-un"});
  const auto* result = std::get_if<proto::ExecResult>(&reply.value);
  ASSERT_NE(result, nullptr) << refusal_of(reply);
  EXPECT_EQ(std::string(result->stdout.begin(), result->stdout.end()), user_ + "\n");
}

} // namespace
} // namespace quorvel::agent
