#pragma once
// The pieces that downloads and uploads share: the log target, the blocking reads and writes of
// one block of a transfer's file, hashing a file's first bytes, and the stream's answer frames.

#include "quorvel/agent/files/file_service.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/sys/folder_handle.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <functional>

#include <cstdint>
#include <filesystem>
#include <span>

namespace quorvel::agent::detail {

const base::log::Logger& files_logger();

// Adds the first `count` bytes of `file` (read from its current position in pieces of
// `buffer`'s size) to `hasher`. Fails with "reading {path}: {error}", FILE_SHORTER when the file
// ends first (code Io).
base::Result<void> hash_prefix(sys::OpenFile& file, std::uint64_t count,
                               std::span<std::uint8_t> buffer, crypto::Blake3& hasher,
                               const std::filesystem::path& path);

// Writes `reply` (borrowed for the call) as one frame and finishes the send side; failures are
// dropped, since the peer that gets no answer sees the stream end.
boost::asio::awaitable<void> answer_and_finish(mesh::AgentStream& stream,
                                               const proto::AgentReply& reply);

// Answers `failure` with its `Error` and finishes the send side. The audit outcome is Refused
// with the message answered, or Failed with the failure to write it.
boost::asio::awaitable<proto::Outcome> refuse(mesh::AgentStream& stream,
                                              const base::Error& failure);

// Ends once nothing moved for `limit()` since `last_moved` (which the transfer moves on as its
// bytes move, read again after every wait), with `quiet()`; or with the clock's failure when it
// stops first. Both must outlive the wait.
boost::asio::awaitable<base::Error> end_when_quiet(base::Clock& clock,
                                                   const base::Clock::time_point& last_moved,
                                                   std::function<base::Clock::duration()> limit,
                                                   std::function<base::Error()> quiet);

// The audit outcome of a transfer that ended without an answer (its stream reset or broken):
// Failed with the failure's chain of causes.
proto::Outcome failed(const base::Error& failure);

} // namespace quorvel::agent::detail
