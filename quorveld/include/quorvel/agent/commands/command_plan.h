#pragma once
// How the agent starts what a peer asks it to run: directly, through its own hidden `in-job`
// runner (which keeps the command's whole process tree together), or through its hidden
// `as-account` runner under an account of the network's accounts for commands. A refusal is
// a text instead of a plan.
//
// The runners get their settings as arguments (`runner_arguments`); the command itself travels
// as one line of shell-quoted words (sys/command_words.h) over the runner's status channel,
// since a program's single argument holds at most 128 KiB and a command may hold 256 words of
// 16 KiB.

#include "quorvel/agent/commands/command_context.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

struct CommandPlan {
  struct Direct {
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct InJob {
    std::filesystem::path program;
    friend bool operator==(const InJob&, const InJob&) = default;
  };
  struct UnderAccount {
    bool password = false;
    std::string account;
    std::string name;
    std::uint32_t version = 0;
    std::filesystem::path program;
    std::filesystem::path state_dir;
    friend bool operator==(const UnderAccount&, const UnderAccount&) = default;
  };
  std::variant<Direct, InJob, UnderAccount> value;

  bool uses_runner() const { return !std::holds_alternative<Direct>(value); }
  friend bool operator==(const CommandPlan&, const CommandPlan&) = default;
};

// The texts of refused plans and starts.
inline constexpr std::string_view MACHINE_WAS_TOLD =
    "commands are refused: this machine was told {}; update the agent there";
inline constexpr std::string_view NO_FOLDER_NO_ACCOUNT =
    "commands are refused: an agent without a folder cannot run them as another account";
inline constexpr std::string_view OWN_PROGRAM_NOT_FOUND =
    "the agent's own program cannot be found: {}";
inline constexpr std::string_view COMMAND_EMPTY_OR_NUL = "the command is empty or contains NUL";
inline constexpr std::string_view COMMAND_TOO_LONG =
    "the command is longer than 102400 bytes; send it as input instead";
inline constexpr std::size_t MAX_COMMAND_TEXT = 102400;
inline constexpr std::string_view DEFAULT_SHELL_LABEL = "default shell";
// The file stem of the agent's own program; only a copy under this name runs commands
// through its `in-job` runner.
inline constexpr std::string_view AGENT_PROGRAM_STEM = "quorveld";

// The plan for a command whose account is looked up by `program` (nothing for none), with
// the account an AsAccount request asked for. Fails with the refusal text as the message.
base::Result<CommandPlan> plan_command(const CommandContext& context,
                                       const std::optional<std::string>& program,
                                       const std::optional<std::string>& account);

// The plan once the account is known; what `plan_command` does after the table.
base::Result<CommandPlan> plan_for_account(const CommandAccount& account,
                                           const std::optional<std::filesystem::path>& state_dir,
                                           const std::optional<std::filesystem::path>& own_program);

enum class RunnerTerminal { Pipes, Terminal };

// The arguments with which the agent's own program runs a command for a runner plan; the
// command's line goes over the status channel.
std::vector<std::string> runner_arguments(const CommandPlan& plan,
                                          const std::optional<std::string>& cwd,
                                          RunnerTerminal terminal);

// The interpreter for command texts and for shells that name no program: the login shell of
// the account the agent runs as, else /bin/sh.
std::string default_shell_program();

// The interpreter for `plan`: under another account that account's own login shell (else
// /bin/sh), never the agent's; else `default_shell_program`.
std::string interpreter_for(const CommandPlan& plan);

// "default shell" for a shell without a program; else its words, quoted for a shell and
// joined by spaces.
std::string shell_program_label(const std::optional<std::vector<std::string>>& argv);

// Starts `argv` (program first) in `cwd` for `plan`: the program itself in a process group of
// its own, or the plan's runner in a session of its own with a status pipe. Standard output
// and error are pipes; standard input a pipe or the null device. Fails with
// "<program>: <system error>" naming `argv[0]`.
base::Result<sys::ChildProcess> start_planned_command(const CommandPlan& plan,
                                                      const std::vector<std::string>& argv,
                                                      const std::optional<std::string>& cwd,
                                                      sys::StandardInput input);

// Starts the command text `command` through `interpreter` ("-c" and the text) for `plan`,
// with all three standard streams as pipes, in `cwd` or else the home folder of the agent's
// account. Refuses an empty text, one with NUL and one over 102400 bytes; a start failure
// reads "starting <interpreter>: <system error>".
base::Result<sys::ChildProcess> start_interpreter_command(const std::string& interpreter,
                                                          const std::string& command,
                                                          const std::optional<std::string>& cwd,
                                                          const CommandPlan& plan);

// What the runners print before the reason.
inline constexpr std::string_view COMMAND_NOT_STARTED = "the command could not be started: {}";

} // namespace quorvel::agent
