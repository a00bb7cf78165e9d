#pragma once
// Setting up, removing and telling the state of the two services of the private network:
// `quorvel-net` (the network server, root) and `quorvel-network` (the network service, its own
// system account), with the records `owner` (who may turn it on and off) and `member-of`
// (whose membership the network service holds) in the server's state folder.
//
//   settle the owner (given, else the caller, else the saved one) -> secure the server's
//   folder -> place the programs -> another person's membership is forgotten (their services,
//   the network service's folder, `member-of`) -> `member-of` -> stop both -> the service's
//   account -> its folder, owned by it -> both units -> start both -> `owner`
//
// Without a settled owner a kept `member-of` and the network service's folder stay: only a
// different owner takes the membership over.

#include "quorvel/net/install/setup/installer_host.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view OWNER_FILE = "owner";
inline constexpr std::string_view MEMBER_OF_FILE = "member-of";

inline constexpr std::string_view NETWORK_SET_UP =
    "the network service is set up; turn it on in Quorvel's settings or with `qv network on`";
inline constexpr std::string_view MEMBERSHIP_FORGOTTEN =
    "it forgot the network of the person who had it before; their device can be removed there";
inline constexpr std::string_view NETWORK_NOT_SET_UP = "the network service is not set up";
inline constexpr std::string_view NETWORK_REMOVED = "the network service is removed";
inline constexpr std::string_view NETWORK_PURGED =
    "the network service, its folder and its account are removed";

inline constexpr std::string_view DELETING_OTHERS_FOLDER =
    "deleting {}, which belongs to another person";
inline constexpr std::string_view FORGETTING_MEMBERSHIP = "forgetting whose membership it was";
inline constexpr std::string_view SAVING_MEMBERSHIP = "saving whose membership it is";
inline constexpr std::string_view SAVING_OWNER = "saving who may use it";
inline constexpr std::string_view STARTING_ADAPTER_SERVICE =
    "starting the service of the network adapter";
inline constexpr std::string_view STARTING_NETWORK_SERVICE = "starting the network service";
inline constexpr std::string_view NO_SERVICE_ACCOUNT = "no ID for the service's account {}";
inline constexpr std::string_view ANOTHER_PERSON_SET_UP =
    "another person set up the network service of this computer";
inline constexpr std::string_view ONLY_ADMINISTRATORS =
    "only an administrator of this computer can set up the network service";

inline constexpr std::string_view NET_SERVICE_TITLE = "Quorvel network adapter";
inline constexpr std::string_view NETWORK_SERVICE_TITLE = "Quorvel network service";
// How long systemd counts the restarts of a failing service before it gives up.
inline constexpr std::chrono::seconds RESTART_COUNT_WINDOW{3600};
// The network service's `LimitNOFILE`: the callers its pipe serves at once and its sockets fit.
inline constexpr unsigned NETWORK_SERVICE_OPEN_FILES = 16384;

// The record `name` in `folder`, trimmed; nothing when it cannot be read.
std::optional<std::string> read_record(const std::filesystem::path& folder, std::string_view name);

// The units of the two services.
sys::ServiceDefinition net_service_definition(const std::filesystem::path& program,
                                              AccountId network_account);
sys::ServiceDefinition network_service_definition(const std::filesystem::path& program,
                                                  const std::filesystem::path& state_folder,
                                                  const std::optional<std::string>& owner);

// Sets the services up for `owner` (see above); gives NETWORK_SET_UP, and on a second line
// MEMBERSHIP_FORGOTTEN when another person's membership was forgotten.
base::Result<std::string> install_network_service(const std::optional<std::string>& owner,
                                                  const InstallerHost& host);

// The update helper's set-up for the person `account` on the other end of its socket: only an
// administrator, and only when no record names somebody else.
base::Result<void> set_up_for_caller(std::string_view account, const InstallerHost& host);

// Removes both services and undoes the server's changes; with `purge` also the network
// service's folder, `member-of` and its account.
base::Result<std::string> uninstall_network_service(bool purge, const InstallerHost& host);

// "quorvel-net: <state>", a line break, "quorvel-network: <state>".
std::string network_service_status(const InstallerHost& host);

// Deletes `folder` with all it holds; a missing folder is no failure, any other is
// DELETING_OTHERS_FOLDER.
base::Result<void> remove_folder_if_present(const std::filesystem::path& folder);

} // namespace quorvel::net
