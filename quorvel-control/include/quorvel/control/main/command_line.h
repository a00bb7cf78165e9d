#pragma once
// The control plane's command line: `--state-dir` and one command with its values.
//
// Secrets (the release key, the mail server's password, the sign-in client secret) come only
// from their environment variables: an option carrying one would be readable by every local
// user, so giving it is a usage error that names the variable.

#include "quorvel/control/networks/store/default_policy.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::control {

inline constexpr std::string_view CONTROL_DIR_VARIABLE = "QUORVEL_CONTROL_DIR";
inline constexpr std::string_view SERVICE_VARIABLE = "QUORVEL_SERVICE";
inline constexpr std::string_view RELEASE_KEY_VARIABLE = "QUORVEL_RELEASE_KEY";
inline constexpr std::string_view SSO_CLIENT_SECRET_VARIABLE = "QUORVEL_SSO_CLIENT_SECRET";
inline constexpr std::string_view SMTP_PASSWORD_VARIABLE = "QUORVEL_SMTP_PASSWORD";

// The usage errors' exit status; help and version exit with 0.
inline constexpr int USAGE_EXIT_STATUS = 2;

struct IdCommand {
  friend bool operator==(const IdCommand&, const IdCommand&) = default;
};
struct RelaySet {
  std::vector<std::string> urls;
  std::optional<std::string> network;
  bool fallback = false;

  friend bool operator==(const RelaySet&, const RelaySet&) = default;
};
struct RelayList {
  friend bool operator==(const RelayList&, const RelayList&) = default;
};
struct RelayClear {
  std::optional<std::string> network;

  friend bool operator==(const RelayClear&, const RelayClear&) = default;
};
struct NetworkCreate {
  std::string name;
  std::optional<std::string> admin;
  DefaultPolicy default_policy = DefaultPolicy::AdminOnly;
  bool deny_by_default = false;
  std::optional<std::string> domain;

  friend bool operator==(const NetworkCreate&, const NetworkCreate&) = default;
};
struct NetworkDomain {
  std::string network;
  std::optional<std::string> to;

  friend bool operator==(const NetworkDomain&, const NetworkDomain&) = default;
};
struct KeyCreate {
  std::string network;
  bool agent = false;
  bool admin = false;
  bool reusable = false;
  // Read as a lifetime by the command.
  std::string ttl = "24h";

  friend bool operator==(const KeyCreate&, const KeyCreate&) = default;
};
struct SsoSet {
  std::string network;
  std::string issuer;
  std::string client_id;
  // From QUORVEL_SSO_CLIENT_SECRET.
  std::optional<std::string> client_secret;
  std::vector<std::string> domains;
  bool accept_username = false;
  std::vector<std::string> allowed_tenants;
  bool allow_unverified_email = false;
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;
  bool insecure_http = false;

  friend bool operator==(const SsoSet&, const SsoSet&) = default;
};
struct SsoShow {
  std::string network;

  friend bool operator==(const SsoShow&, const SsoShow&) = default;
};
struct SsoClear {
  std::string network;

  friend bool operator==(const SsoClear&, const SsoClear&) = default;
};
struct SsoTicket {
  std::string network;

  friend bool operator==(const SsoTicket&, const SsoTicket&) = default;
};
struct EmailSet {
  std::optional<std::string> smtp_host;
  std::uint16_t smtp_port = 465;
  std::optional<std::string> smtp_user;
  // From QUORVEL_SMTP_PASSWORD.
  std::optional<std::string> smtp_password;
  std::optional<std::string> from;
  bool log_codes = false;
  std::vector<std::string> allow;
  bool open = false;

  friend bool operator==(const EmailSet&, const EmailSet&) = default;
};
struct EmailShow {
  friend bool operator==(const EmailShow&, const EmailShow&) = default;
};
struct EmailTest {
  std::string to;

  friend bool operator==(const EmailTest&, const EmailTest&) = default;
};
struct EmailTicket {
  friend bool operator==(const EmailTicket&, const EmailTicket&) = default;
};
struct EmailClear {
  friend bool operator==(const EmailClear&, const EmailClear&) = default;
};
struct Approve {
  std::string network;
  std::string device;

  friend bool operator==(const Approve&, const Approve&) = default;
};
struct UpdateNewKey {
  friend bool operator==(const UpdateNewKey&, const UpdateNewKey&) = default;
};
struct UpdatePublish {
  std::filesystem::path file;
  std::string target;
  std::uint64_t build = 0;
  std::string service;
  // From QUORVEL_RELEASE_KEY; empty when `key_file` is given.
  std::string key;
  // A file holding the key, readable by its owner only.
  std::optional<std::filesystem::path> key_file;

  friend bool operator==(const UpdatePublish&, const UpdatePublish&) = default;
};
struct UpdatePromote {
  std::uint64_t build = 0;
  std::string service;
  // From QUORVEL_RELEASE_KEY; empty when `key_file` is given.
  std::string key;
  // A file holding the key, readable by its owner only.
  std::optional<std::filesystem::path> key_file;

  friend bool operator==(const UpdatePromote&, const UpdatePromote&) = default;
};
struct ConsoleSet {
  std::string url;
  std::string key;

  friend bool operator==(const ConsoleSet&, const ConsoleSet&) = default;
};
struct ConsoleShow {
  friend bool operator==(const ConsoleShow&, const ConsoleShow&) = default;
};
struct ConsoleClear {
  friend bool operator==(const ConsoleClear&, const ConsoleClear&) = default;
};
struct RunCommand {
  // A PEM file of the authorities that identity providers' certificates must chain to, in
  // place of this machine's store.
  std::optional<std::filesystem::path> provider_roots;
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};

using Command =
    std::variant<IdCommand, RelaySet, RelayList, RelayClear, NetworkCreate, NetworkDomain,
                 KeyCreate, SsoSet, SsoShow, SsoClear, SsoTicket, EmailSet, EmailShow, EmailTest,
                 EmailTicket, EmailClear, Approve, UpdateNewKey, UpdatePublish, UpdatePromote,
                 ConsoleSet, ConsoleShow, ConsoleClear, RunCommand>;

struct Cli {
  // From `--state-dir`, else QUORVEL_CONTROL_DIR; absent: the default folder.
  std::optional<std::filesystem::path> state_dir;
  Command command;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// A parsed command line, or the status to end with: 0 after help or the version (printed on
// standard output), USAGE_EXIT_STATUS after a usage error, or after a command group called
// without any argument, whose help then goes to standard error.
struct ParsedCommandLine {
  std::optional<Cli> cli;
  int exit_status = 0;

  friend bool operator==(const ParsedCommandLine&, const ParsedCommandLine&) = default;
};

// Environment variables are read during the parse.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

} // namespace quorvel::control
