#pragma once
// The network's run-as policy: which account of a Windows machine runs the commands and
// terminals of peers, and the records that travel with it between admins' apps, machines and
// the control plane.
//
// The policy names accounts (a Windows account, with or without a password that machines keep
// sealed) and uses (which account runs which programs on which machines). The control plane
// keeps it, or it is part of the rules when admins sign them; either way it is stored as the
// bytes of `encode_run_as_policy`. Wire layouts, fields in order:
//
//     RunAsPolicy     accounts [RunAsAccount], uses [RunAsUse]; the empty policy is no bytes
//     RunAsAccount    name, setting AccountSetting, version u32
//     AccountSetting  0 NoPassword | 1 Password, each followed by the Windows account's name
//     RunAsUse        scope RunAsScope, programs [text], account text?
//     RunAsScope      0 All | 1 Tag + tag | 2 Machine + 32 raw bytes
//     RunAsEdit       0 Account: name, setting AccountSetting?
//                     1 NewPassword: name
//                     2 Use: scope, programs [text], account RunAsChoice
//     RunAsChoice     00 (no own choice) | 01 00 (the agent's own account) | 01 01 + name
//     Sealed          machine (32 raw bytes), account, version u32, ephemeral (32 raw
//                     bytes), sealed (byte list)
//     RunAsOverview   policy (byte list: the encoded policy), reports [machine (32 raw
//                     bytes), Report]

#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The Windows account of a policy account, and whether it logs on with a password.
struct AccountSetting {
  struct NoPassword {
    std::string account;
    friend bool operator==(const NoPassword&, const NoPassword&) = default;
  };
  // Machines keep the account's password sealed.
  struct Password {
    std::string account;
    friend bool operator==(const Password&, const Password&) = default;
  };

  std::variant<NoPassword, Password> value;

  friend bool operator==(const AccountSetting&, const AccountSetting&) = default;
};

// The Windows account's name of either setting.
const std::string& account_of(const AccountSetting& setting);
bool has_password(const AccountSetting& setting);

struct RunAsAccount {
  // The policy's own name of the account: 1 to 40 of a-z, 0-9 and "-", not starting with "-",
  // not "own".
  std::string name;
  AccountSetting setting;
  // The password version: 1 when a password account is added, one more with each new password
  // or setting; always 0 without a password.
  std::uint32_t version = 0;

  friend bool operator==(const RunAsAccount&, const RunAsAccount&) = default;
};

// Where a use applies. Ordered All < Tag < Machine, then by tag text or id bytes; the order
// is also the specificity, a machine's own use counting over a tag's and a tag's over all.
struct RunAsScope {
  // All Windows machines.
  struct All {
    friend auto operator<=>(const All&, const All&) = default;
  };
  // The machines that carry the tag (1 to 64 bytes).
  struct Tag {
    std::string tag;
    friend auto operator<=>(const Tag&, const Tag&) = default;
  };
  struct Machine {
    EndpointId id;
    friend auto operator<=>(const Machine&, const Machine&) = default;
  };

  std::variant<All, Tag, Machine> value;

  friend auto operator<=>(const RunAsScope&, const RunAsScope&) = default;
};

// A use whose machine scope names a device that is not a machine of the network.
inline constexpr std::string_view NO_MACHINE_OF_NETWORK = "that is no machine of this network";

struct RunAsUse {
  RunAsScope scope;
  // Lower-case file names without ".exe", sorted, each once; empty means commands and
  // terminals in general.
  std::vector<std::string> programs;
  // The `name` of an account; absent means the agent's own account.
  std::optional<std::string> account;

  friend bool operator==(const RunAsUse&, const RunAsUse&) = default;
};

struct RunAsPolicy {
  // Strictly ascending by name.
  std::vector<RunAsAccount> accounts;
  // Strictly ascending by (scope, programs).
  std::vector<RunAsUse> uses;

  friend bool operator==(const RunAsPolicy&, const RunAsPolicy&) = default;
};

// The most accounts and uses a policy may have.
inline constexpr std::size_t MAX_RUN_AS_ACCOUNTS = 64;
inline constexpr std::size_t MAX_RUN_AS_USES = 256;

// What a reader says of policy bytes it cannot read completely.
inline constexpr std::string_view NEWER_RUN_AS_SETTING =
    "a setting from a newer Quorvel, which this program cannot read";

// No bytes for the empty policy, else the two lists. Fails only for a text that is not UTF-8.
base::Result<base::Bytes> encode_run_as_policy(const RunAsPolicy& policy);
// The inverse: no bytes read as the empty policy; bytes that do not decode, or that leave
// bytes over, fail with `NEWER_RUN_AS_SETTING` (kind InvalidData).
base::Result<RunAsPolicy> decode_run_as_policy(base::ByteView bytes);

// The account a use chooses: absent = no own choice (the use is removed); present and absent
// inside = the agent's own account; else the named account.
using RunAsChoice = std::optional<std::optional<std::string>>;

// An admin's change of the policy.
struct RunAsEdit {
  // Sets the account, or removes it when `setting` is absent.
  struct Account {
    std::string name;
    std::optional<AccountSetting> setting;
    friend bool operator==(const Account&, const Account&) = default;
  };
  // Announces a new password for the account.
  struct NewPassword {
    std::string name;
    friend bool operator==(const NewPassword&, const NewPassword&) = default;
  };
  struct Use {
    RunAsScope scope;
    std::vector<std::string> programs;
    RunAsChoice account;
    friend bool operator==(const Use&, const Use&) = default;
  };

  std::variant<Account, NewPassword, Use> value;

  friend bool operator==(const RunAsEdit&, const RunAsEdit&) = default;
};

// A run-as password sealed to one machine.
struct Sealed {
  EndpointId machine;
  // The policy's name of the account.
  std::string account;
  // The password version.
  std::uint32_t version = 0;
  // The sealer's one-time X25519 public key.
  std::array<std::uint8_t, 32> ephemeral{};
  // The sealed password with its tag.
  std::vector<std::uint8_t> sealed;

  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// A machine's last report, by the machine.
struct MachineReport {
  EndpointId machine;
  Report report;

  friend bool operator==(const MachineReport&, const MachineReport&) = default;
};

// The control plane's answer on the run-as policy.
struct RunAsOverview {
  // The network's policy as `encode_run_as_policy` writes it; empty for the empty policy.
  std::vector<std::uint8_t> policy;
  std::vector<MachineReport> reports;

  friend bool operator==(const RunAsOverview&, const RunAsOverview&) = default;
};

// The checks of the policy and of its parts. Each gives the message of its first failure.
inline constexpr std::size_t MAX_RUN_AS_LABEL_LEN = 40;
inline constexpr std::size_t MAX_RUN_AS_PROGRAMS = 16;
inline constexpr std::size_t MAX_RUN_AS_PROGRAM_LEN = 64;
inline constexpr std::size_t MAX_RUN_AS_TAG_LEN = 64;
// The one label an account may not have: it would read as the agent's own account.
inline constexpr std::string_view RESERVED_RUN_AS_LABEL = "own";

inline constexpr std::string_view NOT_AN_ACCOUNT_LABEL =
    "{} cannot name an account: use lower-case letters, digits and dashes";
inline constexpr std::string_view ACCOUNT_NOT_USUAL_FORM =
    "the account {} is not written in the usual form";
inline constexpr std::string_view ACCOUNT_NEEDS_NO_PASSWORD =
    "{} needs no password: Windows has it";
inline constexpr std::string_view TOO_MANY_PROGRAMS = "a use names at most {} programs";
// "{}" is the name in double quotes, with its escapes.
inline constexpr std::string_view NOT_A_PROGRAM_NAME =
    "{} is not a program's name, such as sqlcmd or powershell";
inline constexpr std::string_view PROGRAMS_NOT_SORTED =
    "the programs of a use are sorted, each once";
inline constexpr std::string_view TOO_MANY_ACCOUNTS_OR_USES = "too many accounts or uses";
inline constexpr std::string_view NO_PASSWORD_NO_VERSION =
    "{} has no password, so no password version";
inline constexpr std::string_view ACCOUNTS_NOT_SORTED = "accounts are sorted by name, each once";
inline constexpr std::string_view TAG_EMPTY_OR_TOO_LONG = "a tag of a use is empty or too long";
inline constexpr std::string_view USE_NAMES_MISSING_ACCOUNT =
    "a use names the account {}, which does not exist";
inline constexpr std::string_view USES_NOT_SORTED =
    "uses are sorted by scope and programs, each once";

// The checks refuse with kind InvalidInput and the message naming what is wrong.
// 1 to 40 of a-z, 0-9 and "-", not beginning with "-", not `RESERVED_RUN_AS_LABEL`.
base::Result<void> check_run_as_label(std::string_view name);
// The account text must be its own normal form (`check_run_as_account_text`, whose message
// passes through); a password account may not be built-in or a managed service account.
base::Result<void> check_run_as_account_name(const AccountSetting& setting);
// At most 16 programs, each 1 to 64 bytes, without white space and in its normal form
// (`check_run_as_program_text`), strictly ascending.
base::Result<void> check_run_as_programs(const std::vector<std::string>& programs);
// The whole policy: the counts, then each account, their order, each use, their order.
base::Result<void> check_run_as_policy(const RunAsPolicy& policy);

// Scope texts. A machine reads as `THIS_MACHINE` in a machine's own decisions and by its name
// in edits and display rows.
inline constexpr std::string_view ALL_WINDOWS_MACHINES = "all Windows machines";
inline constexpr std::string_view TAG_SCOPE = "tag:{}";
inline constexpr std::string_view THIS_MACHINE = "this machine";
inline constexpr std::string_view AGENTS_OWN_ACCOUNT = "the agent's own account";
// What a use without programs covers, in edit texts.
inline constexpr std::string_view COMMANDS_IN_GENERAL = "commands";

// "all Windows machines", "tag:<tag>", or `machine_text` for a machine.
std::string scope_text(const RunAsScope& scope, std::string_view machine_text);

// The name of a machine for texts people read, looked up by the caller.
using MachineNames = std::function<std::string(const EndpointId&)>;

// The messages and activity texts of edits.
inline constexpr std::string_view ACCOUNT_SET = "account {} is {}";
inline constexpr std::string_view ACCOUNT_REMOVED = "account {} removed";
inline constexpr std::string_view NO_SUCH_ACCOUNT = "there is no account {}";
inline constexpr std::string_view ACCOUNT_STILL_USED = "{} is still used: remove its uses first";
inline constexpr std::string_view LOGS_ON_WITHOUT_PASSWORD = "{} logs on without a password";
inline constexpr std::string_view NEW_PASSWORD = "account {} has a new password (version {})";
// With the programs and the scope.
inline constexpr std::string_view NOTHING_WAS_CHOSEN = "nothing was chosen for {} on {}";
inline constexpr std::string_view NO_OWN_CHOICE_ANY_MORE = "{} on {}: no own choice any more";
// With the programs, the scope and the account.
inline constexpr std::string_view USE_RUNS_AS = "{} on {} run as {}";

struct RunAsEditResult {
  RunAsPolicy policy;
  // What changed, for the activity log.
  std::string text;
};

// Applies an admin's edit to `policy` (which is not changed) and gives the new policy with a
// text for the activity log, or the message why the edit cannot apply. A policy that changed
// must then pass `check_run_as_policy`, whose message is the failure otherwise. `machine_names`
// names machine scopes in the texts.
base::Result<RunAsEditResult> apply_run_as_edit(const RunAsPolicy& policy, const RunAsEdit& edit,
                                                const MachineNames& machine_names);

} // namespace quorvel::proto
