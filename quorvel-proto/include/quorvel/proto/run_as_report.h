#pragma once
// A machine's report on the accounts that its commands and terminals run as.
//
// The agent puts it into its `AgentInfo` and sends it to the control plane, which keeps the
// last one of each machine. Wire layouts, fields in order:
//
//     AccountState  name, version u32, problem?
//     Report        accounts (list of AccountState), problem?, time_ms u64

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {

// A machine's word on one account of the network's run-as policy.
struct AccountState {
  // The policy's own name of the account.
  std::string name;
  // The password version that the machine holds; 0 for none.
  std::uint32_t version = 0;
  // What went wrong with this account on the machine.
  std::optional<std::string> problem;

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct Report {
  std::vector<AccountState> accounts;
  // A problem of the machine's run-as setup as a whole.
  std::optional<std::string> problem;
  // When the machine made the report, milliseconds since 1970.
  std::uint64_t time_ms = 0;

  friend bool operator==(const Report&, const Report&) = default;
};

} // namespace quorvel::proto
