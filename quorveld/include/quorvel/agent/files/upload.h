#pragma once
// Receiving an upload: a peer with the write permission stores one file on the machine.
//
//     agent -> peer   AgentReply UploadReady {destination, offset}
//     peer -> agent   the file's bytes from offset to size, raw
//                     (ended when they stop for the service's idle limit, a minute: a
//                     trickle of less than UPLOAD_SIGN_OF_LIFE bytes in that time counts
//                     as stopped)
//                     frame of 32 bytes: BLAKE3 of the whole file, within UPLOAD_TRAILER_LIMIT
//                     of the last byte
//     agent -> peer   AgentReply UploadDone {destination, size}, or Error
//
// The bytes go into the partial file "<destination>.qvpart" beside the destination (for a name
// too long for the suffix, its start and a hash of the whole name, `partial_name_of`), hashed as
// they are written; only when the hash equals the peer's trailer does the partial file take
// the destination's name (replacing a file only with `overwrite`, else as a new link that
// fails when the destination exists). A wrong trailer deletes the partial file; any other
// failure keeps it and the agent's memory of it, so that a request with `resume` goes on where
// it ends, but only with the very file this agent made for that destination.

#include "quorvel/agent/files/file_service.h"
#include "quorvel/agent/files/place_files.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/sys/folder_handle.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvel::agent {

inline constexpr std::chrono::seconds UPLOAD_TRAILER_LIMIT{60};
// The bytes of the file that must come within the idle limit to keep an upload going (fewer
// when that many are not left).
inline constexpr std::size_t UPLOAD_SIGN_OF_LIFE = 4096;
// The trailer's frame body: the hash and nothing else.
inline constexpr std::size_t UPLOAD_TRAILER_BYTES = std::tuple_size_v<proto::Digest32>;

// "{}" is the quoted name.
inline constexpr std::string_view INVALID_FILE_NAME = "invalid file name {}";
// "{}" is the destination.
inline constexpr std::string_view UPLOAD_IS_FOLDER = "{} is a directory";
inline constexpr std::string_view UPLOAD_EXISTS = "{} already exists (overwrite was not requested)";
inline constexpr std::string_view UPLOAD_BUSY = "{} is already being uploaded";
inline constexpr std::string_view CLIENT_STOPPED_SENDING = "client stopped sending";
inline constexpr std::string_view TRAILER_TIMED_OUT = "timed out waiting for the upload trailer";
inline constexpr std::string_view UPLOAD_DATA_TIMED_OUT = "timed out waiting for the upload data";
inline constexpr std::string_view PARTIAL_REPLACED =
    "the partial file was replaced by somebody else";
inline constexpr std::string_view UPLOAD_MISMATCH =
    "uploaded data did not match its hash; partial data discarded";
inline constexpr std::string_view WORD_CREATING_PARTIAL = "creating the partial file for";
inline constexpr std::string_view WORD_SEEKING = "seeking";
inline constexpr std::string_view WORD_MOVING_INTO_PLACE = "moving into place";
inline constexpr std::string_view WORD_REMOVING = "removing";
inline constexpr std::string_view WORD_FLUSHING = "flushing the partial file for";
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// An upload ready to receive: it holds its slot, the destination's busy mark, the place of the
// destination and the open partial file with the hash of what it holds.
struct PreparedUpload {
  TransferSlots::Slot slot;
  PartialFiles::BusyGuard busy;
  PlaceTarget destination;
  std::string partial_name;
  sys::OpenFile partial;
  sys::FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool overwrite = false;
  crypto::Blake3 hasher = crypto::Blake3::hasher();

  std::filesystem::path path() const { return destination.path(); }
};

// Takes a slot of `peer`'s share, finds and places the destination, marks it busy, opens (or goes
// on with) the partial file and hashes what it holds. Fails with Busy TRANSFERS_BUSY,
// TRANSFERS_BUSY_FOR_PEER or UPLOAD_BUSY, InvalidRequest INVALID_FILE_NAME or UPLOAD_IS_FOLDER,
// AlreadyExists UPLOAD_EXISTS, the failures of resolving and placing, and "creating the partial
// file for {destination}: ...".
boost::asio::awaitable<base::Result<PreparedUpload>>
prepare_upload(FileService& service, proto::UploadRequest request, crypto::EndpointId peer);

// Serves `request` on `stream`: prepares, answers `UploadReady`, receives the bytes and the
// trailer, checks that the peer still holds the write permission, and stores or discards the
// file, answering `UploadDone` or `Error`. Gives the outcome the audit record keeps: Ok with the
// stored file, Refused with the message of an `Error` answered, Failed when nothing could be
// answered. An upload that ends without a valid trailer (the peer stopped sending, sent nothing
// for the idle limit, the trailer did not come in time or was longer than its hash, a read or a
// write failed) is interrupted: the partial file is flushed and kept, the stream reset with
// code 1 and nothing answered. So is one whose peer loses the write permission after
// `UploadReady`, up to the trailer's check, with LOST_PERMISSION; before `UploadReady` that loss
// is answered with Forbidden. `service` and `stream` must outlive the call.
boost::asio::awaitable<proto::Outcome> serve_upload_request(FileService& service,
                                                            proto::UploadRequest request,
                                                            mesh::AgentStream& stream,
                                                            PeerRight right);

} // namespace quorvel::agent
