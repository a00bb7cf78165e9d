#pragma once
// Texts of the control plane program that people see: its name and version, the banner of
// `run`, its warnings and the errors of its start.

#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view CONTROL_PROGRAM = "quorvel-control";
inline constexpr std::string_view CONTROL_VERSION = "0.5.0-beta (build 314)";
inline constexpr std::string_view CONTROL_ABOUT = "Quorvel control plane";
// The log target of the program; its sub-targets are "quorvel_control::<part>".
inline constexpr std::string_view CONTROL_LOG_TARGET = "quorvel_control";
inline constexpr std::string_view CONTROL_DEFAULT_LOG_FILTER = "error,quorvel_control=info";

inline constexpr std::string_view RUNTIME_FAILED = "Failed building the Runtime";
inline constexpr std::string_view NO_LOCAL_DATA_DIR = "no local data directory on this platform";
// "{}" is the folder.
inline constexpr std::string_view CREATING_FOLDER = "creating {}";

// An option that would carry a secret, which every local user could read in the process list.
// "{}" are the option and the variable that carries the secret instead.
inline constexpr std::string_view SECRET_OPTION_REFUSED =
    "{} is not taken on the command line, where other users of this computer can read it; set "
    "the environment variable {} instead";
// The release key's secret half comes from its variable or a key file, never the command line.
inline constexpr std::string_view RELEASE_KEY_OPTION_REFUSED =
    "--key is not taken on the command line, where other users of this computer can read it; set "
    "the environment variable QUORVEL_RELEASE_KEY or give a file that holds the key with "
    "--key-file";
inline constexpr std::string_view RELEASE_KEY_MISSING =
    "the environment variable QUORVEL_RELEASE_KEY is not set and no --key-file was given";
// "{}" is the variable a command needs.
inline constexpr std::string_view SECRET_VARIABLE_MISSING =
    "the environment variable {} is not set";

// The banner of `run`: the version and the endpoint id; the database; the relays.
inline constexpr std::string_view BANNER_SERVING = "quorvel-control {} serving as {}";
inline constexpr std::string_view BANNER_REGISTRY = "registry: {}";
inline constexpr std::string_view BANNER_RELAYS = "relays: {}";
inline constexpr std::string_view BANNER_PUBLIC_RELAYS =
    "relays: public defaults (use your own with `quorvel-control relay set`)";

// At the start of `run` when e-mail sign-in prints its codes instead of mailing them.
inline constexpr std::string_view CODES_ARE_PRINTED =
    "warning: sign-in codes are printed in this output instead of mailed; anyone who can read "
    "them can sign in as anybody";

// "{}" is the file given to `run --provider-roots`.
inline constexpr std::string_view PROVIDER_ROOTS_MISSING =
    "the identity providers' authorities: {} is not a file";

inline constexpr std::string_view NO_RELAY_YET =
    "no relay reachable yet; serving on direct addresses and retrying in the background";
// "{}" is the error.
inline constexpr std::string_view SAVING_ADDRS_FAILED = "saving control plane addresses: {}";
// Begins the line, logged at debug level as the control plane stops, that counts what its endpoint
// did with the handshakes of devices: "handshakes: 3 Retries sent, ...".
inline constexpr std::string_view HANDSHAKES_LOG_PREFIX = "handshakes: ";
inline constexpr std::string_view WAITING_FOR_CTRL_C = "waiting for Ctrl+C";
inline constexpr std::string_view SHUTDOWN_FAILED = "shutdown: ";

} // namespace quorvel::control
