#pragma once
// The machines that trust this device directly, saved by ID outside the network: the file
// hosts.toml in the app's state folder, read once at start and written whole after each change.
//
//     [[host]]
//     name = "..."        the label the person gave, not checked
//     endpoint = "..."    the machine's endpoint id as entered, not checked
//
// A file that does not read is kept as hosts.toml.damaged before the first save replaces it,
// so that no saved machine is lost without a trace.

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view HOSTS_FILE = "hosts.toml";
inline constexpr std::string_view DAMAGED_HOSTS_FILE = "hosts.toml.damaged";

struct Host {
  std::string name;
  std::string endpoint;
  friend bool operator==(const Host&, const Host&) = default;
};

// The hosts of a hosts.toml text, in file order. Fails (kind InvalidData) on TOML that does not
// parse, a `host` that is no array of tables, a table without `name` or `endpoint`, or one of
// them that is no string. Other keys are skipped.
base::Result<std::vector<Host>> parse_hosts_toml(std::string_view text);

// The text of `hosts`: `name` first, then `endpoint`; no hosts give an empty `host` array.
std::string hosts_toml(std::span<const Host> hosts);

// The saved hosts of `state_folder`: none when the file cannot be looked at. Fails with
// "reading <path>" or "parsing <path>" around the cause.
base::Result<std::vector<Host>> read_hosts_file(const std::filesystem::path& state_folder);

// Replaces the file with `hosts` through hosts.toml.tmp, creating the folder when it is
// missing; a file there that does not read is first kept as hosts.toml.damaged. A failure
// leaves the previous file in place.
base::Result<void> write_hosts_file(const std::filesystem::path& state_folder,
                                    std::span<const Host> hosts);

// The hosts whose endpoint reads as an id, with their names, in order.
std::vector<std::pair<crypto::EndpointId, std::string>>
collect_valid_endpoint_ids(std::span<const Host> hosts);

} // namespace quorvel::desktop
