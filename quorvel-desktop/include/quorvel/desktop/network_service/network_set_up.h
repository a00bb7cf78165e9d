#pragma once
// Turning the private network of this computer on or off. Turning it on may first have to set
// up the network service for the person using the app:
//
//     a unit file there, the service stopped   wait for it to start (it may be starting)
//     the update helper (root, on its pipe)    SetUpNetwork with the person's user number; it
//                                              knows the caller by the pipe's credentials, so
//                                              its first answer is its last: Done or Failed
//     else, when allowed                       `pkexec <quorvel_net> install --owner <uid>` on
//                                              the thread "elevate"; the person is asked
//
// and then switches: `On` for a service of this network whose control plane answers, else a
// fresh ticket made in the network's rules and `Join`. Turning off is one `Off`.

#include "quorvel/desktop/actions/elevation.h"
#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/mesh/rules/client/rules_invite.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view TURN_IT_ON_HERE = "Turn it on here to set it up.";
inline constexpr std::string_view HELPER_ANSWERS_SOMETHING_ELSE =
    "the helper answers something else";
inline constexpr std::string_view HELPER_DOES_NOT_FINISH = "the helper does not finish";
inline constexpr std::string_view CANNOT_ASK_FOR_ADMINISTRATOR =
    "This computer cannot ask for administrator rights: pkexec is not installed.";
// "{}" is the person's user number.
inline constexpr std::string_view SERVICE_NOT_SET_UP_FORMAT =
    "The network service could not be set up. To see why, run `sudo quorvel_net install --owner "
    "{}` in a terminal.";
inline constexpr std::string_view ASKING_FOR_PERMISSION = "asking for your permission";
inline constexpr std::string_view CHANNEL_CLOSED = "channel closed";
inline constexpr std::string_view DEVICE_OF_NOBODY_MAKES_NO_TICKET =
    "this device belongs to nobody, so it cannot add another one to the network. Ask an admin "
    "for a ticket (`qv key create`), and use it here with `qv network on --ticket <ticket>`";
inline constexpr std::string_view GETTING_A_TICKET = "getting a ticket for the network service";
inline constexpr std::string_view SERVICE_DOES_NOT_RUN = "The network service does not run.";

// The unit files of the network service that an installed system has, in the order looked at.
inline constexpr std::string_view LAUNCH_DAEMON_FILE =
    "/Library/LaunchDaemons/com.quorvel.network.plist";
inline constexpr std::string_view SYSTEMD_UNIT_FILE = "/etc/systemd/system/quorvel-network.service";

// How long the update helper may take to set the service up.
inline constexpr std::chrono::seconds HELPER_SET_UP_LIMIT{120};
// A service whose unit file is there but that does not run yet is asked this many more times,
// this far apart, before it is set up again.
inline constexpr int STARTING_SERVICE_ASKS = 20;
inline constexpr std::chrono::milliseconds STARTING_SERVICE_PAUSE{500};
// The ticket made for the service: one device, this long, each request within the limit.
inline constexpr std::uint64_t SERVICE_TICKET_LIFETIME_SECONDS = 600;
inline constexpr std::chrono::seconds SERVICE_TICKET_LIMIT{20};

// How far the set-up may go before switching.
struct SkipSetUp {
  friend bool operator==(const SkipSetUp&, const SkipSetUp&) = default;
};
struct HelperOnly {
  friend bool operator==(const HelperOnly&, const HelperOnly&) = default;
};
struct HelperOrElevate {
  // The network helper program, `quorvel_net`.
  std::filesystem::path program;
  friend bool operator==(const HelperOrElevate&, const HelperOrElevate&) = default;
};
using NetworkSetUpMode = std::variant<SkipSetUp, HelperOnly, HelperOrElevate>;

// Runs `program install --owner <account>` with administrator rights and waits for its end:
// the exit code, or the failure to start it (kind NotFound when the system cannot ask for the
// rights). Blocks.
using ElevatedInstall = std::function<base::Result<int>(const std::filesystem::path& program,
                                                        const std::string& account)>;

// The words that set the service up: `pkexec <program> install --owner <account>`, or the
// program itself for an app that runs as root.
std::vector<std::string> elevated_install_command(const std::filesystem::path& program,
                                                  const std::string& account, bool as_root);

// The system's form of the command above, for this app's user.
base::Result<int> run_elevated_install(const std::filesystem::path& program,
                                       const std::string& account);

// Where the set-up happens; tests point it at their own pipes, files and launcher.
struct NetworkSetUpPlace {
  NetworkServicePlace service;
  std::vector<std::filesystem::path> unit_files{std::filesystem::path(LAUNCH_DAEMON_FILE),
                                                std::filesystem::path(SYSTEMD_UNIT_FILE)};
  // Run on the thread "elevate".
  ElevatedInstall elevate = run_elevated_install;
  // The person's user number, whom the service is set up for.
  std::string account;
};

// The place of this computer, for the person using the app.
NetworkSetUpPlace standard_set_up_place();

// What turning on takes of the app's network session.
struct TurnOnSession {
  // The network's control plane, which a service of the same network names.
  crypto::EndpointId control;
  // The person this device belongs to, by e-mail address, and this device's role.
  std::optional<std::string> person;
  proto::MemberRole role = proto::MemberRole::Member;
  mesh::CreateInvite create_invite;
};

// Whether the service must be given a new ticket: it is in no network or in another one than
// `control`'s, or its network is on with an address of its own while its control plane does
// not answer it.
bool needs_join(const ip::ServiceStatus& status, std::string_view control);

// Sets the service up as `mode` allows, then turns its private network on (with a session) or
// off (without one). Fails with the texts above, the service's and the helper's own.
boost::asio::awaitable<base::Result<void>>
set_up_private_network(NetworkSetUpMode mode, std::optional<TurnOnSession> session,
                       NetworkSetUpPlace place);

} // namespace quorvel::desktop
