#include "quorvel/agent/commands/command_plan.h"

#include "quorvel/account/account_logon.h"

#include "quorvel/sys/account_logon.h"
#include "quorvel/sys/command_words.h"
#include "quorvel/sys/known_folders.h"
#include "quorvel/sys/pseudo_terminal.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvel::agent {

namespace {

bool is_agent_program(const std::filesystem::path& program) {
  return base::ascii_lower(program.stem().string()) == AGENT_PROGRAM_STEM;
}

bool is_blank_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

AccountsTable current_accounts_for_commands(const CommandContext& context) {
  if (!context.accounts_for_commands) {
    return proto::RunAsResolution{};
  }
  return context.accounts_for_commands();
}

namespace {

// Takes what it needs by value: a coroutine frame must not depend on the caller's frame.
boost::asio::awaitable<void>
wait_revoked(std::function<boost::asio::awaitable<void>(proto::EndpointId, proto::Permission)> hook,
             base::Clock* clock, proto::EndpointId peer, proto::Permission permission) {
  if (hook) {
    co_await hook(peer, permission);
    co_return;
  }
  // Without a Trust nothing is ever revoked: wait until the caller stops waiting.
  for (;;) {
    base::Result<void> waited = co_await clock->wait_for(std::chrono::hours(24));
    if (!waited) {
      co_return;
    }
  }
}

} // namespace

boost::asio::awaitable<void> wait_until_permission_revoked(const CommandContext& context,
                                                           proto::EndpointId peer,
                                                           proto::Permission permission) {
  return wait_revoked(context.wait_until_permission_revoked, context.clock, peer, permission);
}

base::Result<CommandPlan>
plan_for_account(const CommandAccount& account,
                 const std::optional<std::filesystem::path>& state_dir,
                 const std::optional<std::filesystem::path>& own_program) {
  if (const auto* refusal = std::get_if<CommandAccount::Refusal>(&account.value)) {
    std::string text = refusal->text.starts_with(COMMANDS_ARE_REFUSED)
                           ? refusal->text
                           : fmt::format("{}: {}", COMMANDS_ARE_REFUSED, refusal->text);
    return base::Error(std::move(text), base::ErrorKind::PermissionDenied);
  }
  if (std::holds_alternative<CommandAccount::System>(account.value)) {
    if (own_program && is_agent_program(*own_program)) {
      return CommandPlan{CommandPlan::InJob{.program = *own_program}};
    }
    return CommandPlan{CommandPlan::Direct{}};
  }
  const auto& chosen = std::get<CommandAccount::Account>(account.value);
  if (!state_dir) {
    return base::Error(std::string(NO_FOLDER_NO_ACCOUNT), base::ErrorKind::PermissionDenied);
  }
  if (!own_program) {
    return base::Error(fmt::format(fmt::runtime(OWN_PROGRAM_NOT_FOUND), "it has no path"));
  }
  return CommandPlan{CommandPlan::UnderAccount{
      .password = chosen.password,
      .account = chosen.account,
      .name = chosen.name,
      .version = chosen.version,
      .program = *own_program,
      .state_dir = *state_dir,
  }};
}

base::Result<CommandPlan> plan_command(const CommandContext& context,
                                       const std::optional<std::string>& program,
                                       const std::optional<std::string>& account) {
  AccountsTable table = current_accounts_for_commands(context);
  if (const auto* refusal = std::get_if<std::string>(&table)) {
    return base::Error(fmt::format(fmt::runtime(MACHINE_WAS_TOLD), *refusal),
                       base::ErrorKind::PermissionDenied);
  }
  CommandAccount chosen =
      choose_command_account(std::get<proto::RunAsResolution>(table), program, account);
  return plan_for_account(chosen, context.state_dir, context.own_program);
}

std::vector<std::string> runner_arguments(const CommandPlan& plan,
                                          const std::optional<std::string>& cwd,
                                          RunnerTerminal terminal) {
  std::vector<std::string> arguments;
  if (const auto* under = std::get_if<CommandPlan::UnderAccount>(&plan.value)) {
    arguments = {"--state-dir",
                 under->state_dir.string(),
                 "as-account",
                 "--account",
                 under->account,
                 "--name",
                 under->name,
                 "--version",
                 std::to_string(under->version)};
    if (under->password) {
      arguments.emplace_back("--password");
    }
  } else {
    arguments.emplace_back("in-job");
  }
  if (cwd) {
    arguments.emplace_back("--cwd");
    arguments.push_back(*cwd);
  }
  if (terminal == RunnerTerminal::Terminal) {
    arguments.emplace_back("--terminal");
  }
  return arguments;
}

std::string default_shell_program() {
  return sys::default_login_shell();
}

std::string interpreter_for(const CommandPlan& plan) {
  if (const auto* under = std::get_if<CommandPlan::UnderAccount>(&plan.value)) {
    return sys::login_shell_of(account::system_user_of(under->account));
  }
  return default_shell_program();
}

std::string shell_program_label(const std::optional<std::vector<std::string>>& argv) {
  if (!argv) {
    return std::string(DEFAULT_SHELL_LABEL);
  }
  return sys::quote_command_line(*argv);
}

namespace {

const std::filesystem::path* runner_program(const CommandPlan& plan) {
  if (const auto* in_job = std::get_if<CommandPlan::InJob>(&plan.value)) {
    return &in_job->program;
  }
  if (const auto* under = std::get_if<CommandPlan::UnderAccount>(&plan.value)) {
    return &under->program;
  }
  return nullptr;
}

} // namespace

base::Result<sys::ChildProcess> start_planned_command(const CommandPlan& plan,
                                                      const std::vector<std::string>& argv,
                                                      const std::optional<std::string>& cwd,
                                                      sys::StandardInput input) {
  sys::ChildSpec spec;
  spec.input = input;
  if (const std::filesystem::path* runner = runner_program(plan)) {
    spec.program = runner->string();
    spec.arguments = runner_arguments(plan, cwd, RunnerTerminal::Pipes);
    spec.grouping = sys::ProcessGrouping::OwnSession;
    spec.status = sys::StatusPipe::Given;
    spec.status_input = sys::quote_command_line(argv);
  } else {
    spec.program = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    if (cwd) {
      spec.cwd = *cwd;
    }
  }
  base::Result<sys::ChildProcess> child = sys::ChildProcess::spawn(spec);
  if (!child) {
    return base::Error(fmt::format("{}: {}", argv.front(), child.error().message()),
                       child.error().kind());
  }
  return child;
}

base::Result<sys::ChildProcess> start_interpreter_command(const std::string& interpreter,
                                                          const std::string& command,
                                                          const std::optional<std::string>& cwd,
                                                          const CommandPlan& plan) {
  if (is_blank_text(command) || command.find('\0') != std::string::npos) {
    return base::Error(std::string(COMMAND_EMPTY_OR_NUL), base::ErrorKind::InvalidInput);
  }
  if (command.size() > MAX_COMMAND_TEXT) {
    return base::Error(std::string(COMMAND_TOO_LONG), base::ErrorKind::InvalidInput);
  }
  std::optional<std::string> folder = cwd;
  if (!folder && !std::holds_alternative<CommandPlan::UnderAccount>(plan.value)) {
    if (auto home = sys::known_folder(sys::KnownFolder::Profile)) {
      folder = home->string();
    }
  }
  std::vector<std::string> argv = {interpreter, "-c", command};
  base::Result<sys::ChildProcess> child =
      start_planned_command(plan, argv, folder, sys::StandardInput::Pipe);
  if (!child) {
    // start_planned_command named the interpreter; the context says what was being started.
    std::string cause = child.error().message().substr(interpreter.size() + 2);
    return base::Error(cause, child.error().kind()).context("starting {}", interpreter);
  }
  return child;
}

} // namespace quorvel::agent
