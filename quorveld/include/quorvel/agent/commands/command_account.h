#pragma once
// The account that one command of a peer runs as, chosen from this machine's table of
// accounts for commands (trust/run_as_accounts.h computes the table from the Trust's run-as
// inputs each time it is asked): the account a peer asked for, the entry of the program, the
// entry of commands in general, or the agent's own account.

#include "quorvel/agent/trust/run_as_accounts.h"

#include "quorvel/proto/run_as_decision.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

// The account a command runs as.
struct CommandAccount {
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };
  struct Account {
    // The account logs on with a password kept on this machine.
    bool password = false;
    // The account as the system names it.
    std::string account;
    // The setting's name of the account.
    std::string name;
    std::uint32_t version = 0;
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct Refusal {
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<System, Account, Refusal> value;
  friend bool operator==(const CommandAccount&, const CommandAccount&) = default;
};

inline constexpr std::string_view COMMANDS_ARE_REFUSED = "commands are refused";
// With the account's name.
inline constexpr std::string_view NO_USE_GIVES_ACCOUNT = "no use gives this machine the account {}";

// The account of one command: the requested account when a use gives this machine that
// account, else the entry of the program's key, else the entry of commands in general, else
// the agent's own account. Pure.
CommandAccount choose_command_account(const proto::RunAsResolution& table,
                                      const std::optional<std::string>& program,
                                      const std::optional<std::string>& requested);

// The key under which a program is looked up: trimmed of white space and then of double
// quotes, the part after the last slash or backslash, lower-cased, without a final ".exe".
std::string program_key(std::string_view program);

// "DOMAIN\user" splits at the first backslash; a text without one has no domain.
struct SplitAccount {
  std::optional<std::string> domain;
  std::string user;
  friend bool operator==(const SplitAccount&, const SplitAccount&) = default;
};
SplitAccount split_windows_account(std::string_view account);

} // namespace quorvel::agent
