#pragma once
// What a newer release brings: the notes that the update service keeps as a release of their own
// under the target RELEASE_NOTES_TARGET, signed like every release.
//
//     1 the channel's offer for this program's target; none, or not newer: no notes
//     2 the newest release of the notes' target; none, or not newer than this build: no notes
//     3 its size at most RELEASE_NOTES_LIMIT, checked before any byte is read
//     4 its bytes, their SHA-256, then their text as UTF-8

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view RELEASE_NOTES_TARGET = "notes";
inline constexpr std::size_t RELEASE_NOTES_LIMIT = 262144;
// Connecting to the update service and each of its answers.
inline constexpr std::chrono::seconds RELEASE_NOTES_ASK_LIMIT{20};
// "{}" is RELEASE_NOTES_LIMIT.
inline constexpr std::string_view RELEASE_PAYLOAD_TOO_LARGE = "release payload exceeds {} bytes";
inline constexpr std::string_view NOTES_NOT_UTF8 = "release notes are not valid UTF-8";

// The notes of the release newer than `own_build` that the network's channel offers for
// `target`, every record checked against `release_key` (the program's built-in key); none when
// there is no newer release or no notes for it. Fails as the update service's lookups and
// downloads do, with RELEASE_PAYLOAD_TOO_LARGE and with NOTES_NOT_UTF8.
boost::asio::awaitable<base::Result<std::optional<std::string>>>
fetch_release_notes(MeshNode node, ControlPlaneAddress control, std::string target,
                    std::uint64_t own_build, crypto::Ed25519PublicKey release_key);

} // namespace quorvel::mesh
