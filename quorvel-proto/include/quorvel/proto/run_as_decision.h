#pragma once
// Which account a Windows machine uses for commands in general and for each program that the
// network's run-as policy names, and the rows in which the app shows that choice.
//
// A use applies to a machine by scope: all machines, a tag the machine carries, or the machine
// itself. Among the uses that cover a program (or commands in general) only those of the most
// specific scope count; when they disagree, the machine has no account for it but a conflict.

#include "quorvel/proto/run_as_policy.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

struct RunAsDecision {
  // The program decided for; absent for commands in general.
  std::optional<std::string> program;

  struct Chosen {
    // The `name` of the account; absent for the agent's own account.
    std::optional<std::string> account;
    // The scope of the first use the choice comes from.
    RunAsScope scope;
    friend bool operator==(const Chosen&, const Chosen&) = default;
  };
  // The uses disagree; `message` says which.
  struct Conflict {
    std::string message;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  std::variant<Chosen, Conflict> outcome;

  friend bool operator==(const RunAsDecision&, const RunAsDecision&) = default;
};

struct RunAsResolution {
  // Commands in general first when decided, then the programs in the order the policy first
  // names them.
  std::vector<RunAsDecision> decisions;
  // The accounts the uses that apply to the machine name, by name, each once.
  std::vector<RunAsAccount> accounts;

  friend bool operator==(const RunAsResolution&, const RunAsResolution&) = default;
};

// With the scope texts of the disagreeing uses joined by " and ".
inline constexpr std::string_view CHOOSE_DIFFERENT_ACCOUNTS = "{} choose different accounts";

// The decisions for the machine with endpoint id `machine` that carries `tags`.
RunAsResolution resolve_run_as(const RunAsPolicy& policy, const EndpointId& machine,
                               const std::vector<std::string>& tags);

// One line of the machine view's "commands and terminals run as".
struct RunAsRow {
  std::string account;
  std::string where_from;
  // Absent for commands in general.
  std::optional<std::string> program;
  // What keeps the choice from working yet, if anything.
  std::optional<std::string> password_state;

  friend bool operator==(const RunAsRow&, const RunAsRow&) = default;
};

inline constexpr std::string_view NOTHING_CHOSEN = "nothing chosen";
inline constexpr std::string_view NO_ACCOUNT = "nothing";
inline constexpr std::string_view FROM_SCOPE = "from {}";
// With the account's policy name and its Windows account.
inline constexpr std::string_view ACCOUNT_WITH_WINDOWS_NAME = "{} ({})";
inline constexpr std::string_view NOT_CONFIRMED_OFFLINE =
    "not confirmed: the machine is offline or its agent needs an update";
inline constexpr std::string_view NOT_CONFIRMED_YET = "not confirmed yet";
inline constexpr std::string_view WAITS_FOR_NEWEST_PASSWORD =
    "waits for the newest password from an admin";

// The rows for a machine, from `resolve_run_as` in its order, with the password state judged
// from the machine's last report (absent when it has sent none). A first row says "nothing
// chosen" when no decision covers commands in general.
std::vector<RunAsRow> describe_run_as(const RunAsPolicy& policy, const EndpointId& machine,
                                      const std::vector<std::string>& tags,
                                      const std::optional<Report>& report,
                                      const MachineNames& machine_names);

} // namespace quorvel::proto
