#pragma once
// The agent's command line: two global options and exactly one subcommand, parsed into `Cli`.
//
// Help (`-h` short, `--help` long) and the version go to standard output with status 0. The
// program alone, or a command group that needs a sub-subcommand given without one, prints
// that command's help to standard error with USAGE_EXIT_STATUS; every other usage error
// prints its message, the usage line of the command concerned and a pointer to `--help` to
// standard error with USAGE_EXIT_STATUS. Hidden subcommands parse like the others but never
// appear in help.

#include "quorvel/agent/usb/usb_selector.h"

#include "quorvel/proto/address.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view AGENT_PROGRAM = "quorveld";
inline constexpr std::string_view AGENT_VERSION = "0.5.0-beta (build 314)";
inline constexpr std::string_view AGENT_ABOUT = "Quorvel agent";
inline constexpr std::string_view AGENT_DIR_VARIABLE = "QUORVEL_AGENT_DIR";
inline constexpr int USAGE_EXIT_STATUS = 2;
inline constexpr std::uint64_t DEFAULT_DETACH_GRACE_SECS = 300;
inline constexpr std::uint64_t DEFAULT_AUDIT_TAIL = 50;

struct IdCommand {
  friend bool operator==(const IdCommand&, const IdCommand&) = default;
};
struct JoinCommand {
  std::string ticket;
  std::optional<std::string> key;
  friend bool operator==(const JoinCommand&, const JoinCommand&) = default;
};
struct LeaveCommand {
  friend bool operator==(const LeaveCommand&, const LeaveCommand&) = default;
};
struct TrustCommand {
  std::optional<std::string> endpoint;
  bool reset = false;
  friend bool operator==(const TrustCommand&, const TrustCommand&) = default;
};

struct SubnetOffer {
  proto::Subnet subnet;
  friend bool operator==(const SubnetOffer&, const SubnetOffer&) = default;
};
struct SubnetWithdraw {
  proto::Subnet subnet;
  friend bool operator==(const SubnetWithdraw&, const SubnetWithdraw&) = default;
};
struct SubnetList {
  friend bool operator==(const SubnetList&, const SubnetList&) = default;
};
using SubnetCommand = std::variant<SubnetOffer, SubnetWithdraw, SubnetList>;

struct ExitOffer {
  friend bool operator==(const ExitOffer&, const ExitOffer&) = default;
};
struct ExitWithdraw {
  friend bool operator==(const ExitWithdraw&, const ExitWithdraw&) = default;
};
struct ExitStatus {
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
using ExitCommand = std::variant<ExitOffer, ExitWithdraw, ExitStatus>;

struct HttpsAsk {
  std::string name;
  std::filesystem::path csr;
  friend bool operator==(const HttpsAsk&, const HttpsAsk&) = default;
};
struct HttpsForget {
  std::string name;
  friend bool operator==(const HttpsForget&, const HttpsForget&) = default;
};
struct HttpsTrustCommand {
  // "on" or "off".
  std::string to;
  friend bool operator==(const HttpsTrustCommand&, const HttpsTrustCommand&) = default;
};
struct HttpsServe {
  std::string to;
  std::optional<std::string> name;
  std::optional<std::string> host;
  friend bool operator==(const HttpsServe&, const HttpsServe&) = default;
};
struct HttpsStop {
  std::optional<std::string> name;
  friend bool operator==(const HttpsStop&, const HttpsStop&) = default;
};
struct HttpsAdmins {
  // "on" or "off".
  std::string to;
  friend bool operator==(const HttpsAdmins&, const HttpsAdmins&) = default;
};
using HttpsCommand =
    std::variant<HttpsAsk, HttpsForget, HttpsTrustCommand, HttpsServe, HttpsStop, HttpsAdmins>;
struct HttpsCommands {
  std::optional<HttpsCommand> command;
  friend bool operator==(const HttpsCommands&, const HttpsCommands&) = default;
};

struct UsbShare {
  UsbSelector device;
  friend bool operator==(const UsbShare&, const UsbShare&) = default;
};
struct UsbUnshare {
  UsbSelector device;
  friend bool operator==(const UsbUnshare&, const UsbUnshare&) = default;
};
struct UsbList {
  friend bool operator==(const UsbList&, const UsbList&) = default;
};
using UsbCommand = std::variant<UsbShare, UsbUnshare, UsbList>;

struct RunCommand {
  std::uint64_t detach_grace = DEFAULT_DETACH_GRACE_SECS;
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
struct AuditCommand {
  bool verify = false;
  std::uint64_t tail = DEFAULT_AUDIT_TAIL;
  friend bool operator==(const AuditCommand&, const AuditCommand&) = default;
};

struct ServiceInstall {
  std::uint64_t detach_grace = DEFAULT_DETACH_GRACE_SECS;
  bool without_network = false;
  friend bool operator==(const ServiceInstall&, const ServiceInstall&) = default;
};
struct ServiceUninstall {
  friend bool operator==(const ServiceUninstall&, const ServiceUninstall&) = default;
};
struct ServiceStatus {
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
using ServiceCommand = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus>;

struct ScreenHelperCommand {
  bool view_only = false;
  std::optional<std::uint32_t> monitor;
  friend bool operator==(const ScreenHelperCommand&, const ScreenHelperCommand&) = default;
};
struct ServiceRunCommand {
  std::uint64_t detach_grace = DEFAULT_DETACH_GRACE_SECS;
  friend bool operator==(const ServiceRunCommand&, const ServiceRunCommand&) = default;
};
struct AdminFilesCommand {
  friend bool operator==(const AdminFilesCommand&, const AdminFilesCommand&) = default;
};
struct InJobCommand {
  std::optional<std::string> cwd;
  bool terminal = false;
  // Shell-quoted words; without `--line`, what the agent hands over the status channel.
  std::optional<std::string> line;
  friend bool operator==(const InJobCommand&, const InJobCommand&) = default;
};
struct AsAccountCommand {
  std::string account;
  std::string name;
  std::uint32_t version = 0;
  bool password = false;
  std::optional<std::string> cwd;
  bool terminal = false;
  // As `InJobCommand::line`.
  std::optional<std::string> line;
  friend bool operator==(const AsAccountCommand&, const AsAccountCommand&) = default;
};

// In the order that help lists the subcommands.
using CliCommand = std::variant<IdCommand, JoinCommand, LeaveCommand, TrustCommand, SubnetCommand,
                                ExitCommand, HttpsCommands, UsbCommand, RunCommand, AuditCommand,
                                ServiceCommand, ScreenHelperCommand, ServiceRunCommand,
                                AdminFilesCommand, InJobCommand, AsAccountCommand>;

struct Cli {
  // `--state-dir`, else `QUORVEL_AGENT_DIR`.
  std::optional<std::filesystem::path> state_dir;
  bool system = false;
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// A parsed command line, or the status to end with after printing (see the top of this file).
struct ParsedCli {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses `argv` (the first word names the program). Reads `QUORVEL_AGENT_DIR`. Prints help,
// the version and usage errors itself.
ParsedCli parse_cli(int argc, const char* const* argv);

} // namespace quorvel::agent
