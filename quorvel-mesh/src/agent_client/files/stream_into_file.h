#pragma once
// The data phase of one download attempt. The stream's bytes go into the partial file through a
// few buffers: each filled buffer is written on the blocking pool while the next ones fill from
// the stream, so that a slow write does not hold up the network. Behind the writes, the file is
// read back from its first byte into the hash on the pool as well, so that the check of the
// finished file, which reads the whole file from disk, has only the last writes left to read
// once the data is in, and the file is synced to the disk on the pool behind the writes, so
// that the sync once the data is in has only the last writes left to wait for. The buffers are
// few and reused: memory stays the same for any size.

#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvel::mesh::detail {

// How the data phase ended.
struct StreamedIntoFile {
  // The file's bytes in place: the starting offset and every byte written after it.
  std::uint64_t written = 0;
  // How the stream stopped before the end (eof when the agent finished it early); no code when
  // every byte came.
  boost::system::error_code stream_stop;
  // A failure of writing the file or of reading it back.
  std::optional<base::Error> file_failure;
  // The bytes of the file, from its first, fed into the hasher.
  std::uint64_t hashed = 0;
};

// Moves the bytes from `offset` to `size` from `recv` into `writing` (positioned at `offset`)
// and reads the file back through `reading` into `hasher` as far as it was written, from
// `hashed` on: the bytes the hasher holds already, at most `offset`, where `reading` is
// positioned. Tells `on_written` of each advance of the written end. The file work runs on
// `blocking`; every argument must outlive the call. Stops early, without reading back further,
// when the stream stops or the file fails.
boost::asio::awaitable<StreamedIntoFile>
stream_into_file(boost::asio::any_io_executor blocking, PackedRecv& recv, sys::DataFile& writing,
                 sys::DataFile& reading, std::uint64_t offset, std::uint64_t size,
                 crypto::Blake3& hasher, std::uint64_t hashed,
                 const std::function<void(std::uint64_t)>& on_written);

} // namespace quorvel::mesh::detail
