#pragma once
// The machine's HTTPS choices that the `https` command switches through files of the state
// folder: `https/trust`, an empty file whose presence means that this computer trusts the
// network's authorities through the agent, and, per name of a host behind this machine,
// `https/behind/<name>.csr` and `<name>.crt`, the request and the certificate it asks for.

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view HTTPS_FOLDER = "https";
inline constexpr std::string_view HTTPS_TRUST_FILE = "trust";
inline constexpr std::string_view HTTPS_BEHIND_FOLDER = "behind";

inline constexpr std::string_view HTTPS_TRUST_ON_TEXT =
    "this computer trusts the network's authorities while the agent runs, for the network's "
    "names only";
inline constexpr std::string_view HTTPS_TRUST_OFF_TEXT =
    "this computer no longer trusts the network's authorities through the agent";
// Followed by the name.
inline constexpr std::string_view HTTPS_BEHIND_REMOVED_TEXT = "this machine no longer asks for ";
// "{}" is the normalised name.
inline constexpr std::string_view HTTPS_NOTHING_ASKED = "nothing was asked for {}";
inline constexpr std::string_view HTTPS_REMOVING_CHOICE = "removing the choice";
// "{}" is the name as typed.
inline constexpr std::string_view HTTPS_ASKED_TEXT =
    "asked for {}; a running agent sends the request, and an admin's device signs it when its "
    "app runs";
// Followed by the path of the host's certificate.
inline constexpr std::string_view HTTPS_CERTIFICATE_WILL_BE_IN = "the certificate will be in ";

enum class HttpsTrust { On, Off };
enum class Marker { Present, Absent };

// Present creates the empty file `file` of the HTTPS folder (and the folder: "creating
// <folder>"; "writing <file>" when the file cannot be made); Absent removes it, a missing file
// being success ("removing the choice" over any other failure).
base::Result<void> set_https_marker(const std::filesystem::path& state_folder,
                                    std::string_view file, Marker marker);

// The trust choice's marker, as `set_https_marker`.
base::Result<void> set_https_trust_choice(const std::filesystem::path& state_folder,
                                          HttpsTrust choice);

// Whether the choice file is there.
bool https_trust_choice_exists(const std::filesystem::path& state_folder);

// Takes back the name of a host behind this machine as the person typed it: removes its
// request and, when there is one, its certificate. Fails with the domain-name check's text for
// a name that is not one, `HTTPS_NOTHING_ASKED` (kind NotFound) when no request is there, and
// the system's error when the request cannot be removed (the certificate then stays).
base::Result<void> remove_https_behind_files(const std::filesystem::path& state_folder,
                                             std::string_view name);

// Takes from the fronts of `serve.json` every one whose name equals `name` (an absent name
// matching only fronts without a name), keeping the others in their order.
void remove_https_name_entry(std::vector<proto::Front>& fronts,
                             const std::optional<std::string>& name);

} // namespace quorvel::agent
