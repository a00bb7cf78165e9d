#pragma once
// Copying one local file to a machine's agent, resumably and verified: the other direction of
// download.h, on the same retry policy (transfer_attempts.h).
//
//     device -> agent   AgentRequest Upload {destination, name, size, overwrite, resume}
//     agent -> device   UploadReady {destination, offset}: where the agent's partial file ends
//     device -> agent   the file's bytes from offset to size, then one frame with the 32-byte
//                       BLAKE3 hash of the whole file (the part before the offset read back from
//                       the local file)
//     agent -> device   UploadDone {destination, size}, or Error
//
// Each attempt opens a connection of its own and asks the agent to go on with its partial
// file; after a wrong hash the next attempt sends the file from its start.

#include "quorvel/mesh/agent_client/files/download.h"
#include "quorvel/mesh/agent_client/files/transfer_attempts.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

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

// "{}" is the local file.
inline constexpr std::string_view READING_LOCAL_FORMAT = "reading {}";
inline constexpr std::string_view NOT_A_REGULAR_FILE_FORMAT =
    "{} is not a regular file (directories are not transferred yet)";
inline constexpr std::string_view HAS_NO_FILE_NAME_FORMAT = "{} has no file name";
inline constexpr std::string_view SHRANK_WHILE_SENT_FORMAT = "{} shrank while it was being sent";
// Around a failure after the last byte went out.
inline constexpr std::string_view WAITING_FOR_CONFIRMATION_TEXT = "waiting for confirmation";

struct UploadOptions {
  // When given, the request travels inside `Admin`.
  std::optional<std::string> password;
  // The time allowed for each connection.
  base::Clock::duration connect_limit = std::chrono::seconds(30);
  // How long failures without progress go on before the upload gives up.
  base::Clock::duration no_progress_limit = std::chrono::seconds(300);
  // Whether an existing file at the destination may be replaced.
  bool overwrite = false;
};

struct UploadDone {
  // The agent's form of the destination.
  std::string path;
  std::uint64_t size = 0;
  // Where the last attempt started in the file.
  std::uint64_t offset = 0;

  friend bool operator==(const UploadDone&, const UploadDone&) = default;
};

// Uploads `local_file` to `destination` (the machine's path of the new file) on `machine`'s
// agent through `node`, telling `events` of progress, retries and restarts. Fails before any
// connection with "reading <file>" around the failure to look at it, NOT_A_REGULAR_FILE_FORMAT
// for a folder, a link or another kind of entry, or HAS_NO_FILE_NAME_FORMAT; otherwise with the
// failure the retry policy gives up on: the connection's, AGENT_REFUSED_DEVICE_TEXT when the
// agent shut this device out, the agent's `Error` (carrying the `ErrorBody`; `Busy` is
// retried), "unexpected response: ...", SHRANK_WHILE_SENT_FORMAT, FILE_SHORTER_TEXT, a failure
// of reading the file, "waiting for confirmation" around the last answer's,
// VERIFICATION_FAILED_TWICE_TEXT, or "no progress for ...". Blocking file work runs on the
// node's blocking pool. Abandoning the call stops it at its current wait. `options` is
// borrowed for the call.
boost::asio::awaitable<base::Result<UploadDone>>
upload_agent_file(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                  std::filesystem::path local_file, std::string destination,
                  const UploadOptions& options, TransferEventSink events);

} // namespace quorvel::mesh
