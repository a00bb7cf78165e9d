#pragma once
// The names and the texts people see of the relay program, each defined once. A text with
// "{}" is a format: the parts it names are filled in where it is used.

#include <string_view>

namespace quorvel::relay {

inline constexpr std::string_view RELAY_PROGRAM = "quorvel-relay";
inline constexpr std::string_view RELAY_VERSION = "0.5.0-beta (build 314)";
inline constexpr std::string_view RELAY_ABOUT = "Quorvel relay server";
// The target of the program's own log events.
inline constexpr std::string_view RELAY_LOG_TARGET = "quorvel_relay";

// Access keys: a refused device, and the keys file (its path).
inline constexpr std::string_view ACCESS_KEY_NEEDED = "this relay needs its network's access key";
inline constexpr std::string_view NO_KEY_IN_FILE =
    "{} holds no access key; delete the file to get a new one";
inline constexpr std::string_view BAD_KEYS_IN_FILE =
    "access keys in {} must be at least 20 letters and digits";
inline constexpr std::string_view KEYS_READABLE_BY_OTHERS =
    "{} can be read by other accounts of this computer; make it readable by the relay's "
    "account alone (chmod 600)";

// Configuration.
inline constexpr std::string_view NEEDS_HOSTNAME =
    "give the relay's public --hostname (or use --dev for a local test relay)";
inline constexpr std::string_view NEEDS_CERTIFICATE =
    "choose a certificate: --acme-contact <email> for Let's Encrypt, --cert and --key, or "
    "--behind-proxy";
inline constexpr std::string_view NO_LOCAL_DATA_DIR = "no local data directory on this platform";
inline constexpr std::string_view CERTIFICATE_KEY_MISMATCH = "certificate and key do not match";

// Start and stop.
inline constexpr std::string_view RUNTIME_FAILED = "Failed building the Runtime";
inline constexpr std::string_view STARTING_THE_RELAY = "starting the relay: ";
inline constexpr std::string_view RELAY_STOPPED = "relay stopped: ";
inline constexpr std::string_view RELAY_TASK_FAILED = "relay task: ";
inline constexpr std::string_view SHUTDOWN_FAILED = "shutdown: ";

// The banner: program, version and address; then the relay link, or the keys file and the
// address part.
inline constexpr std::string_view SERVING_AT = "{} {} serving at {}";
inline constexpr std::string_view DEV_MODE_LINE =
    "dev mode: plain HTTP, no address discovery; do not use on the internet";
inline constexpr std::string_view KEYS_ARE_IN =
    "only devices with an access key get in; the keys are in {}";
inline constexpr std::string_view USE_IT_WITH = "use it with:  quorvel-control relay set '{}'";
// Stands for the key in a banner that is not shown on a terminal, so that no key reaches a log.
inline constexpr std::string_view KEY_PLACEHOLDER = "<key>";

// The hourly statistics: ended device connections, connections that ended unused.
inline constexpr std::string_view HOURLY_REPORT =
    "in the last hour: {} device connections ended, and {} connections ended unused (idle "
    "connections of a proxy, or clients that never asked for the relay)";

// `check`: the address part; the failure: address part, reason, seconds.
inline constexpr std::string_view CHECK_ANSWERS = "{} answers and lets devices in";
inline constexpr std::string_view CHECK_DISCOVERY =
    "it also tells devices their address on the internet (UDP), so they find direct paths";
inline constexpr std::string_view CHECK_NO_DISCOVERY_1 =
    "it does not tell devices their address on the internet (no UDP 7842, or behind a proxy): "
    "more traffic";
inline constexpr std::string_view CHECK_NO_DISCOVERY_2 =
    "goes through it, as devices find fewer direct paths";
inline constexpr std::string_view CHECK_FAILED = "relay {} {} (waited {}s)";
inline constexpr std::string_view CHECK_WANTS_KEY = "does not answer, or wants a key";
inline constexpr std::string_view CHECK_REFUSES_KEY = "does not answer, or does not take that key";

} // namespace quorvel::relay
