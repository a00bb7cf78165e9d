#pragma once
// What the installer of the services works with; tests hand in temporary folders, a recorded
// service control, runner and account book.

#include "quorvel/net/install/accounts/person_accounts.h"
#include "quorvel/net/install/places/machine_places.h"
#include "quorvel/net/install/services/system_units.h"

#include "quorvel/sys/system_commands.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::net {

struct InstallerHost {
  MachinePlaces places;
  UnitHost units;
  const AccountBook& accounts;
  // Runs useradd and userdel.
  sys::CommandRunner& runner;
  // The running program, which the services run or which is copied for them.
  std::filesystem::path own_program;
  // Undoes what the network server changed in the system (the journal's changes with the kill
  // switch, and the authorities it added), given its state folder.
  std::function<base::Result<void>(const std::filesystem::path&)> restore_system;
  // Tells the person of a folder that was moved aside.
  std::function<void(std::string_view)> warn;
};

// The network service's own system account.
inline constexpr std::string_view NETWORK_ACCOUNT = "quorvel-network";
inline constexpr std::string_view USERADD_PROGRAM = "/usr/sbin/useradd";
inline constexpr std::string_view USERDEL_PROGRAM = "/usr/sbin/userdel";

} // namespace quorvel::net
