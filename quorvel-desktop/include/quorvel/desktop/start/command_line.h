#pragma once
// The app's command line, parsed into `Cli` before anything else happens. Every option is
// long; `-h`/`--help` and `-V`/`--version` print to standard output with status 0, and a line
// the parser refuses prints its message and the usage to standard error with status 2. The
// four `--agent-*` options, with which the app starts a copy of itself as root, parse like the
// others but never appear in the help.

#include "quorvel/desktop/app_state/page.h"

#include "quorvel/proto/address.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view APP_PROGRAM = "quorvel";
inline constexpr std::string_view APP_ABOUT = "Quorvel desktop terminal";
inline constexpr std::string_view APP_DIR_VARIABLE = "QUORVEL_DESKTOP_DIR";
inline constexpr int APP_USAGE_EXIT_STATUS = 2;

struct Cli {
  // `--state-dir`, else `QUORVEL_DESKTOP_DIR`, as given.
  std::optional<std::filesystem::path> state_dir;
  // `--open`, in the order given.
  std::vector<std::string> open;
  std::optional<Page> page;
  bool hidden = false;
  bool quit = false;
  bool print_id = false;
  std::optional<std::string> agent_change;
  std::optional<std::string> agent_ticket;
  std::optional<proto::Subnet> agent_subnet;
  std::optional<std::string> agent_reply;

  friend bool operator==(const Cli&, const Cli&) = default;
};

struct ParsedCli {
  // None when the process ends here, with `exit_status`.
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses the program's arguments (`argv[0]` is the program), printing help, the version or the
// refusal as said above.
ParsedCli parse_cli(int argc, const char* const* argv);

} // namespace quorvel::desktop
