#pragma once
// The Files page's background work: listing a folder of a machine, reading the facts of a link's
// target, and reading the facts of local files chosen for an upload. Each action owns copies
// of what it needs, so the page may change or drop its state while the action runs, and each
// ends in a value (never a raw error): a failure of a remote request reaches the person as a
// `FileErrorText`.
//
//     page    started = start_typed_action(runtime, list_folder_action(...), repaint)
//     runtime list_agent_directory; for a path that names a file, stat_agent_path and the
//             parent's listing, with the file selected
//     page    take_typed_outcome(started) on a later frame

#include "quorvel/desktop/files/paths/entry_order.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/desktop/session/network_session.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop::files {

// The time the page allows for reaching a machine's agent.
inline constexpr std::chrono::seconds FILES_CONNECT_LIMIT{20};
// The title of a link whose target is gone; the detail is that of the missing target.
inline constexpr std::string_view BROKEN_LINK_TITLE =
    "This link points to something that does not exist";
// One local path whose facts could not be read: the path, the system's text.
inline constexpr std::string_view COULD_NOT_READ_FORMAT = "Could not read {}: {}";

// The machine a folder pane shows, copied into every request of the pane.
struct MachineTarget {
  // The machine's display name, used in the texts of failures.
  std::string name;
  // Present only while the pane is in administrator mode: every request is then sent as an
  // administrator request carrying it. Never logged.
  std::optional<std::string> admin_password;
  crypto::EndpointId endpoint_id;
};

// What a folder load delivers when it succeeds.
struct Listing {
  // The folder's path as the machine reported it, normalised.
  std::string path;
  // In the machine's order.
  std::vector<ListedEntry> entries;
  // An entry to select when the listing is shown.
  std::optional<std::string> select_name;
  // The machine cut the listing short.
  bool truncated = false;
  friend bool operator==(const Listing&, const Listing&) = default;
};

using ListingOutcome = std::variant<Listing, FileErrorText>;

// Where an opened link leads.
struct LinkTarget {
  // As the machine reports it in the link's facts.
  std::string path;
  crypto::EndpointId endpoint_id;
  std::uint64_t size = 0;
  bool is_dir = false;
  friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};

using LinkOutcome = std::variant<LinkTarget, FileErrorText>;

// The local files and folders chosen or dropped for an upload, read one after the other.
struct LocalFileSet {
  struct File {
    std::filesystem::path path;
    std::uint64_t size = 0;
    friend bool operator==(const File&, const File&) = default;
  };
  // In the order they were given.
  std::vector<File> files;
  // The last name of each path that is a folder (the whole path when it has none); folders are
  // not uploaded.
  std::vector<std::string> folders;
  // One COULD_NOT_READ_FORMAT text per path whose facts could not be read.
  std::vector<std::string> errors;
  friend bool operator==(const LocalFileSet&, const LocalFileSet&) = default;
};

// How the page's requests reach machines: the node the session works through at the time of
// each request, and this device's key. Shared by every action; the slot's node may be replaced
// by a rebind while actions run.
struct FileAgentAccess {
  std::shared_ptr<NodeSlot> node;
  std::shared_ptr<const mesh::DeviceKey> key;
  // The request target of `machine` with the page's time limit.
  mesh::AgentTarget target(const crypto::EndpointId& machine) const;
};

// Lists `path` on the target's machine. A path that names a file gives its folder's listing
// with the file's name as the one to select; a failure gives the explained error of the
// requested path (`Browse`). The select name is handed on in the listing.
boost::asio::awaitable<base::Result<ListingOutcome>>
list_folder_action(FileAgentAccess access, MachineTarget target, std::string path,
                   std::optional<std::string> select_name);

// The facts of the link at `path`: where it leads, or the explained error (`Read`; a gone
// target takes BROKEN_LINK_TITLE).
boost::asio::awaitable<base::Result<LinkOutcome>>
follow_link_action(FileAgentAccess access, MachineTarget target, std::string path);

// The facts of each of `paths`, following links, on the blocking threads of `blocking`. A path
// that cannot be read adds its text to `errors` and the others are still taken.
boost::asio::awaitable<base::Result<LocalFileSet>>
read_local_files_action(boost::asio::any_io_executor blocking,
                        std::vector<std::filesystem::path> paths);

} // namespace quorvel::desktop::files
