#pragma once
// The devices that may call this agent besides those of its network: the file
// `trusted_peers` of the state folder, one endpoint id a line.
//
// People may edit the file: everything from a "#" on is a comment, blank lines are skipped,
// and an id may be written as 64 lower-case hexadecimal digits or 52 base32 characters. The
// agent writes it as a header line and the ids in hexadecimal, sorted by their bytes.

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view TRUSTED_PEERS_FILE = "trusted_peers";
inline constexpr std::string_view TRUSTED_PEERS_HEADER =
    "# Endpoint IDs allowed to call this Quorvel agent.";
// "{}" are the 1-based line number and the endpoint-id parser's description.
inline constexpr std::string_view TRUSTED_PEERS_BAD_LINE = "line {}: invalid endpoint id: {}";

using TrustedPeers = std::set<crypto::EndpointId>;

// The ids of the file's text. Fails (kind InvalidData) with `TRUSTED_PEERS_BAD_LINE` naming
// the first line that holds something other than an endpoint id.
base::Result<TrustedPeers> parse_trusted_peers_text(std::string_view text);

// The text the agent writes for `peers`.
std::string trusted_peers_text(const TrustedPeers& peers);

// The set of `state_folder`'s file; empty when the file cannot be looked at. Fails in context
// "reading <path>" when it cannot be read or is not UTF-8, "parsing <path>" over the line's
// failure when a line is not an endpoint id.
base::Result<TrustedPeers> read_trusted_peers_file(const std::filesystem::path& state_folder);

// Adds `id`: false, with the file left exactly as it was, when it is there already; true when
// the file was rewritten with it (through a temporary file and a rename, so a failed write
// never leaves a shortened file). A damaged file is never overwritten: the reader's failure
// comes back as it is. Creates the folder when missing ("creating <folder>").
base::Result<bool> add_trusted_peer(const std::filesystem::path& state_folder,
                                    const crypto::EndpointId& id);

} // namespace quorvel::agent
