#pragma once
// Copying one file from a machine's agent to a local destination, resumably and verified.
//
// The data goes into the partial file `<destination>.qvpart` beside the destination. Each
// attempt opens a connection of its own, asks for the file from where the partial file ends
// (`Download` {path, offset}), and the agent answers `DownloadReady` {path, size, offset}, sends
// the file's bytes from its offset to its size in packed blocks, then one frame with the
// 32-byte BLAKE3 hash of the whole file. The partial file is read back from its first byte
// behind the writes, and to its end once it is written through to the disk; only when its hash
// equals the agent's does it take the destination's name. The attempts follow the retry
// policy of transfer_attempts.h; the partial file stays after a failure with data in it, so
// that the next download of the file continues it.
//
// The destination is written only by the final rename. Two downloads to one destination would
// share one partial file, so a download to a destination that another download of this process
// is writing is refused.

#include "quorvel/mesh/agent_client/files/partial_file_name.h"
#include "quorvel/mesh/agent_client/files/transfer_attempts.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the destination.
inline constexpr std::string_view DESTINATION_EXISTS_FORMAT =
    "{} already exists (use --force to replace it)";
inline constexpr std::string_view DOWNLOAD_RUNNING_FORMAT =
    "{} is being downloaded already; wait until that download ends";
inline constexpr std::string_view AGENT_REFUSED_DEVICE_TEXT =
    "agent refused this device (join its network, or have it run `quorveld trust`)";
inline constexpr std::string_view AGENT_STOPPED_SENDING_TEXT = "the agent stopped sending";
inline constexpr std::string_view READING_TRAILER_TEXT = "reading trailer";
// Around every failure of the partial file; "{}" is its path.
inline constexpr std::string_view WRITING_FORMAT = "writing {}";
inline constexpr std::string_view DOWNLOAD_MISMATCH_TEXT =
    "downloaded data did not match the agent's hash";
// Around a failed rename; "{}" is the destination.
inline constexpr std::string_view MOVING_INTO_FORMAT = "moving into {}";

// The path in the destination's folder whose name is `partial_name_of` the destination's
// (".qvpart" for a path without a file name).
std::filesystem::path partial_file_path(const std::filesystem::path& destination);

struct DownloadOptions {
  // When given, the request travels inside `Admin`.
  std::optional<std::string> password;
  // The time allowed for each connection.
  base::Clock::duration connect_limit = std::chrono::seconds(30);
  // How long failures without progress go on before the download gives up.
  base::Clock::duration no_progress_limit = std::chrono::seconds(300);
  // Whether an existing destination may be replaced.
  bool force = false;
};

struct DownloadDone {
  // The agent's form of the path.
  std::string path;
  std::filesystem::path destination;
  proto::Digest32 hash{};
  std::uint64_t size = 0;
  // Where the last attempt started in the file.
  std::uint64_t offset = 0;

  friend bool operator==(const DownloadDone&, const DownloadDone&) = default;
};

// Downloads `path` from `machine`'s agent through `node` (with `key`'s proof) to
// `destination`, telling `events` of progress, retries and restarts. Fails before any
// connection with DESTINATION_EXISTS_FORMAT when the destination exists and `force` is not
// set, or DOWNLOAD_RUNNING_FORMAT; otherwise with the failure the retry policy gives up on:
// the connection's failure, AGENT_REFUSED_DEVICE_TEXT when the agent closed the connection as
// unauthorized, the agent's `Error` (carrying the `ErrorBody`; `Busy` is retried), "unexpected
// response: ...", AGENT_TOO_OLD_FOR_ADMIN_TEXT when a request with a password is left
// unanswered on an open connection (not retried), AGENT_STOPPED_SENDING_TEXT, "reading trailer"
// around the trailer's read, "writing <partial file>" around a local failure,
// DOWNLOAD_MISMATCH_TEXT, "moving into <destination>" around the rename,
// VERIFICATION_FAILED_TWICE_TEXT, or "no progress for ...". Blocking file work runs on the node's
// blocking pool. Abandoning the call stops it at its current wait and leaves the partial file as it
// is. `options` is borrowed for the call.
boost::asio::awaitable<base::Result<DownloadDone>>
download_agent_file(MeshNode node, DeviceKey key, crypto::EndpointId machine, std::string path,
                    std::filesystem::path destination, const DownloadOptions& options,
                    TransferEventSink events);

} // namespace quorvel::mesh
