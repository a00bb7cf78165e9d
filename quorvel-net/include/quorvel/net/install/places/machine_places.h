#pragma once
// Where the installer of the network services finds and puts things on this machine. Tests
// hand in temporary folders for all of them.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::net {

// The programs, by file name, that lie side by side in the program folder.
inline constexpr std::string_view NET_PROGRAM_NAME = "quorvel_net";
inline constexpr std::string_view NETWORK_PROGRAM_NAME = "quorvel_network";

struct MachinePlaces {
  // The network server's state: its journal, its added authorities, its log, the records
  // `owner` and `member-of`.
  std::filesystem::path net_state;
  // The network service's state (its device key and membership).
  std::filesystem::path network_state;
  // The update helper's state: its log, downloads and `reopen.txt`.
  std::filesystem::path helper_state;
  // Where programs that run from elsewhere are copied to.
  std::filesystem::path program_folder;
  // Programs lying in one of these run where they lie.
  std::vector<std::filesystem::path> installed_folders;
  // The system units of the services.
  std::filesystem::path unit_folder;

  // `/var/lib/quorvel-net`, `/var/lib/quorvel-network`, `/var/lib/quorvel-helper`,
  // `/opt/quorvel`, the package's folders, and `/etc/systemd/system` or QUORVEL_UNIT_DIR.
  static MachinePlaces standard();
};

// Whether `folder` is the standard folder of the network server, compared component by
// component (a trailing separator does not matter).
bool is_default_net_state(const std::filesystem::path& folder);

} // namespace quorvel::net
