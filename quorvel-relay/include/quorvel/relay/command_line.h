#pragma once
// The relay's command line: how it serves (development, behind a proxy, a fixed certificate or
// one obtained over ACME), where it listens, whether devices need a key, and its state folder;
// or the `check` subcommand, which tries a relay link as a device would. Options and `check`
// exclude each other.

#include "quorvel/base/socket_address.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::relay {

// The relay's options, as given.
struct Cli {
  std::optional<std::string> hostname;
  std::optional<std::string> acme_contact;
  bool acme_staging = false;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  bool behind_proxy = false;
  bool open = false;
  bool dev = false;
  // Chosen by the mode when not given.
  std::optional<base::SocketAddress> http_bind;
  base::SocketAddress https_bind;
  base::SocketAddress quic_bind;
  // Else QUORVEL_RELAY_DIR, else the user's data folder.
  std::optional<std::filesystem::path> state_dir;
};

// `check RELAY [WAIT]`.
struct Check {
  std::string relay;
  std::uint64_t wait_seconds = 15;
};

using RelayCommand = std::variant<Cli, Check>;

// A parsed command line, or the status to end with: 0 after help or the version (printed on
// standard output), 2 after a usage error (the parser's message on standard error).
struct ParsedCommandLine {
  std::optional<RelayCommand> command;
  int exit_status = 0;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

} // namespace quorvel::relay
