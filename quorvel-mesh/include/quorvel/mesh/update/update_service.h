#pragma once
// A device's side of its control plane's update service: which release the device's network
// offers for its target, checked against the release key, and the download of its installer.
//
//     device                                      update service
//     connect on the update protocol    ---->     (within the caller's limit)
//     one stream: request frame, finish ---->
//                                       <----     one answer frame (at most 4096 bytes)
//                                       <----     Sending: then exactly `size` raw bytes
//     close the connection 0 "done"     ---->
//
// Every question gets a connection of its own, closed with 0 "done" as soon as the question
// has ended, answered or not.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// The largest answer frame of the update service a device reads.
inline constexpr std::size_t UPDATE_ANSWER_LIMIT = 4096;
// Appended to a download's destination while it is received.
inline constexpr std::string_view PARTIAL_DOWNLOAD_SUFFIX = ".qvpart";

inline constexpr std::string_view TIMED_OUT_CONNECTING_UPDATES =
    "timed out connecting to the update service";
inline constexpr std::string_view UPDATES_DO_NOT_ANSWER = "the update service does not answer";
// "{}" is the answer's debug form.
inline constexpr std::string_view UNEXPECTED_UPDATE_ANSWER = "unexpected answer: {}";
inline constexpr std::string_view OFFER_NOT_SIGNED_FOR_CHANNEL =
    "the offered update is not signed by Quorvel for its channel";
inline constexpr std::string_view OFFER_NOT_SIGNED = "the offered update is not signed by Quorvel";
inline constexpr std::string_view OFFER_FOR_ANOTHER_SYSTEM =
    "the offered update is for another system";
inline constexpr std::string_view DOWNLOAD_DAMAGED = "the download is damaged";

// The service's `Refused` answer as a failure with its text, else UNEXPECTED_UPDATE_ANSWER
// (kind InvalidData): what a client makes of an answer its question does not expect.
base::Error update_refusal_or_unexpected(const proto::UpdateReply& reply);

// Connects to the control plane on the update protocol within `limit` on the node's clock.
// Fails with TIMED_OUT_CONNECTING_UPDATES (kind TimedOut) when the limit passes first, else
// with the node's failure under "connecting to the control plane <id>".
boost::asio::awaitable<base::Result<transport::Connection>>
connect_update_service(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// One question on `connection`: opens a stream, writes `request`, finishes the sending side and
// reads one answer within `limit` on `clock` (else UPDATES_DO_NOT_ANSWER, kind TimedOut).
// Stream, frame and decoding failures pass up as they are. Does not close the connection.
boost::asio::awaitable<base::Result<proto::UpdateReply>>
ask_update_service(transport::Connection connection, proto::UpdateRequest request,
                   base::Clock& clock, base::Clock::duration limit);

// The release that the network's channel offers for `target`, checked with `key`; none when
// nothing is offered. Asks for the channel's offer first; only when the service ends that
// question without an answer (as a service does that does not know the question) it asks, on
// a new connection, for the target's latest release. A question that times out or breaks
// otherwise is the failure, so a machine on the stable channel is never handed another
// channel's build by a lost answer. Fails with OFFER_NOT_SIGNED_FOR_CHANNEL or
// OFFER_NOT_SIGNED when the signatures do not hold, OFFER_FOR_ANOTHER_SYSTEM when the release
// is for another target, the service's refusal text, UNEXPECTED_UPDATE_ANSWER, or as
// `connect_update_service` and `ask_update_service`. `limit` bounds each connection and each
// answer.
boost::asio::awaitable<base::Result<std::optional<proto::SignedRelease>>>
check_offered_update(MeshNode node, ControlPlaneAddress control, std::string target,
                     crypto::Ed25519PublicKey key, base::Clock::duration limit);

// The newest release of `target` whatever its channel, checked with `key`; none when there is
// none. Fails as `check_offered_update` does for its second question.
boost::asio::awaitable<base::Result<std::optional<proto::SignedRelease>>>
fetch_latest_release(MeshNode node, ControlPlaneAddress control, std::string target,
                     crypto::Ed25519PublicKey key, base::Clock::duration limit);

// The bytes of `release`, held in memory: the answer within `limit`, each piece then within the
// copy's stall limit, the whole checked against the release's SHA-256 (else DOWNLOAD_DAMAGED).
// The caller bounds the release's size before; the connection is closed with 0 "done" in every
// case. Fails as `download_release` does, and with `proto::UPDATE_FILE_ENDED_EARLY`.
boost::asio::awaitable<base::Result<base::Bytes>>
download_release_bytes(MeshNode node, ControlPlaneAddress control, proto::SignedRelease release,
                       base::Clock::duration limit);

// Told after each received piece: the bytes received so far and the installer's size.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads the installer of `release` to `destination`: receives it into the destination with
// PARTIAL_DOWNLOAD_SUFFIX appended (created or emptied first; "creating <path>" on failure),
// checks its SHA-256 (else DOWNLOAD_DAMAGED), flushes it and renames it over the destination
// ("saving <destination>" on failure). After a failed transfer or a damaged download the
// partial file is removed and the destination is left as it was. The answer must come within
// `limit` (else UPDATES_DO_NOT_ANSWER); each piece then within the copy's stall limit. File work
// runs on the node's blocking executor.
boost::asio::awaitable<base::Result<void>>
download_release(MeshNode node, ControlPlaneAddress control, proto::SignedRelease release,
                 std::filesystem::path destination, base::Clock::duration limit,
                 DownloadProgress progress);

} // namespace quorvel::mesh
