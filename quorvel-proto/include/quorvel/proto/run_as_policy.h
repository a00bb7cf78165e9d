#pragma once
// The run-as records that travel between admins' apps, machines and the control plane: an
// admin's edit of the network's policy, the passwords sealed to machines, and the overview
// of the policy with the machines' reports.
//
// Wire layouts, fields in order:
//
//     AccountSetting  0 NoPassword | 1 Password, each followed by the Windows account's name
//     RunAsScope      0 All | 1 Tag + tag | 2 Machine + 32 raw bytes
//     RunAsEdit       0 Account: name, setting? | 1 NewPassword: name |
//                     2 Use: scope, programs, account (RunAsChoice)
//     RunAsChoice     0 (no own choice) | 1 0 (the agent's own account) | 1 1 + account name
//     Sealed          machine (32 raw bytes), account, version u32, ephemeral (32 raw
//                     bytes), sealed (byte list)
//     RunAsOverview   policy (byte list: the encoded policy, empty for the empty policy),
//                     reports (list of machine id and Report)
//
// The policy itself, its checks and how edits apply belong with the run-as policy; this
// header holds the records that messages carry.

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_report.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// Where a use of an account applies.
struct RunAsScope {
  // All Windows machines.
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  // The machines that carry the tag.
  struct Tag {
    std::string tag;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Machine {
    EndpointId id;
    friend bool operator==(const Machine&, const Machine&) = default;
  };

  std::variant<All, Tag, Machine> value;

  friend bool operator==(const RunAsScope&, const RunAsScope&) = default;
};

// The account a use chooses: absent = no own choice (the use is removed); present and
// absent inside = the agent's own account; else the named account.
using RunAsChoice = std::optional<std::optional<std::string>>;

// An admin's change of the network's run-as policy.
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
  // The sealer's one-time public key.
  std::array<std::uint8_t, 32> ephemeral{};
  std::vector<std::uint8_t> sealed;

  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// A machine's last report, keyed by the machine.
struct MachineReport {
  EndpointId machine;
  Report report;

  friend bool operator==(const MachineReport&, const MachineReport&) = default;
};

struct RunAsOverview {
  // The network's run-as policy in its own encoding; empty for the empty policy.
  std::vector<std::uint8_t> policy;
  std::vector<MachineReport> reports;

  friend bool operator==(const RunAsOverview&, const RunAsOverview&) = default;
};

} // namespace quorvel::proto
