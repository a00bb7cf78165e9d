#pragma once
// Serving a download: a peer with the read permission fetches one regular file from an offset.
//
//     agent -> peer   AgentReply DownloadReady {path, size, offset}   (offset capped at size)
//                     the file's bytes from offset to size, raw
//                     frame of 32 bytes: BLAKE3 of the file's bytes 0 to size
//                     end of the stream
//
// The trailer always covers the whole file, so a peer that resumes where its copy ends checks
// all of it. A failure before `DownloadReady` is answered with `Error`; after it the stream is
// reset with code 1 (a file that shrank) or left to the caller. The file is read once through
// one buffer of DOWNLOAD_BLOCK bytes (plus once for the prefix of a resumed download); only
// `size` bytes are sent of a file that grows meanwhile.

#include "quorvel/agent/files/file_service.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::agent {

// File data moves in pieces of this size through one buffer.
inline constexpr std::size_t DOWNLOAD_BLOCK = 262144;
// The stream code of a transfer that stopped part way.
inline constexpr std::uint64_t TRANSFER_RESET_CODE = 1;

inline constexpr std::string_view WORD_READING = "reading";
inline constexpr std::string_view FILE_SHORTER = "file is shorter than expected";
// "{}" is the path.
inline constexpr std::string_view FILE_SHRANK = "{} shrank while it was being sent";
// The device took none of the file's bytes for the file service's idle limit.
inline constexpr std::string_view DOWNLOAD_NOT_TAKEN =
    "timed out waiting for the device to take the download";

// The outcome text of a stored or sent file: "{path} ({size} bytes, blake3 {first 8 bytes of
// the hash in hex})".
std::string transfer_outcome(std::string_view path, std::uint64_t size,
                             const proto::Digest32& hash);

// Serves `request` on `stream` and gives the outcome the audit record keeps: Ok with the
// success text, Refused with the message of the `Error` answered, or Failed with the failure
// after `DownloadReady`. Takes a transfer slot first (Busy TRANSFERS_BUSY). Races the whole
// request against `right.lost()`: when the peer loses the read permission the transfer stops at
// once, the stream is reset with code 1 and the outcome is Failed with LOST_PERMISSION; the
// same when the device takes no bytes for the service's idle limit (DOWNLOAD_NOT_TAKEN).
// `service` and `stream` must outlive the call.
boost::asio::awaitable<proto::Outcome> serve_download_request(FileService& service,
                                                              proto::DownloadRequest request,
                                                              mesh::AgentStream& stream,
                                                              PeerRight right);

} // namespace quorvel::agent
