#include "stream_into_file.h"

#include "quorvel/mesh/agent_client/files/transfer_attempts.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::mesh::detail {

namespace asio = boost::asio;

namespace {

// Buffers of WRITE_PIECE between the stream and the file. Each filled buffer is one hand-over
// to the pool and back, and on a loaded machine each hand-over waits for a core: pieces of a
// few blocks keep those waits rare.
constexpr std::size_t BUFFERS = 4;
constexpr std::size_t WRITE_PIECE = 4 * TRANSFER_BLOCK;
// How much of the file one piece of work on the pool reads back and hashes at most.
constexpr std::uint64_t CHECK_STEP = std::uint64_t{16} * TRANSFER_BLOCK;
// How much is written before the disk is asked to start on it, so that the final write
// through has little left to wait for.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// How much is written, at the least, between two syncs behind the writer.
constexpr std::uint64_t SYNC_STEP = std::uint64_t{16} << 20;

struct Piece {
  std::size_t buffer = 0;
  std::size_t count = 0;
};

// What the three tasks of one data phase share. They run on the strand of the download's
// task, so they take turns with it; each notice has one waiter.
struct Pipeline {
  explicit Pipeline(const asio::any_io_executor& executor)
      : filled(executor), freed(executor), wrote(executor), wrote_unsynced(executor) {}

  bool stopping() const { return stream_stop || file_failure; }

  // Ends the phase on a failure of the file: the receiver's read is cancelled, since a silent
  // sender would otherwise hold it until the stream ends, and a receiver waiting for a buffer
  // is woken.
  void fail_file(base::Error failure) {
    file_failure = std::move(failure);
    stop_reading.emit(asio::cancellation_type::terminal);
    freed.give();
  }

  std::array<base::Bytes, BUFFERS> buffers;
  // Buffers that no task uses.
  std::vector<std::size_t> free;
  // Filled buffers, in the order of the stream.
  std::deque<Piece> to_write;
  // Given by the receiver (a piece to write, or the end), by the writer (a buffer free, or
  // the end) and by the writer again, once for the reading back and once for the syncing
  // behind (more of the file in place, or the end).
  base::Notice filled;
  base::Notice freed;
  base::Notice wrote;
  base::Notice wrote_unsynced;
  bool receiving = true;
  bool writing = true;
  std::uint64_t written = 0;
  std::uint64_t unflushed = 0;
  std::uint64_t hashed = 0;
  boost::system::error_code stream_stop;
  std::optional<base::Error> file_failure;
  // Cancels the receiver's pending read.
  asio::cancellation_signal stop_reading;
};

// What one fill of a buffer from the stream gave: the bytes, and how the stream stopped short
// (eof when the agent finished the stream early); no code when the buffer is full.
struct Filled {
  std::size_t count = 0;
  boost::system::error_code code;
};

// Reads into all of `into`, block after block, until it is full, the stream stops or the file
// failed (the read is cancelled then).
asio::awaitable<Filled> fill_from_stream(Pipeline& pipe, PackedRecv& recv,
                                         std::span<std::uint8_t> into) {
  // The read is bound to the phase's own signal; a cancellation of the download reaches it
  // through that signal as well.
  const asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  Filled filled;
  while (filled.count < into.size() && !pipe.file_failure) {
    if (outer.is_connected()) {
      asio::cancellation_slot forward = outer;
      forward.assign([&pipe](asio::cancellation_type type) { pipe.stop_reading.emit(type); });
    }
    auto token =
        asio::bind_cancellation_slot(pipe.stop_reading.slot(), asio::as_tuple(asio::use_awaitable));
    auto [code, count] = co_await recv.async_read_some(
        asio::buffer(into.data() + filled.count, into.size() - filled.count), std::move(token));
    if (outer.is_connected()) {
      asio::cancellation_slot forward = outer;
      forward.clear();
    }
    filled.count += count;
    if (code == asio::error::interrupted) {
      continue;
    }
    if (code) {
      filled.code = code;
      co_return filled;
    }
    if (count == 0) {
      filled.code = asio::error::eof;
      co_return filled;
    }
  }
  co_return filled;
}

asio::awaitable<void> receive_pieces(Pipeline& pipe, PackedRecv& recv, std::uint64_t position,
                                     std::uint64_t size) {
  while (position < size && pipe.writing && !pipe.file_failure) {
    if (pipe.free.empty()) {
      if (!co_await pipe.freed.wait()) {
        break;
      }
      continue;
    }
    const std::size_t buffer = pipe.free.back();
    pipe.free.pop_back();
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - position, WRITE_PIECE));
    const Filled filled =
        co_await fill_from_stream(pipe, recv, std::span(pipe.buffers[buffer].data(), want));
    position += filled.count;
    if (filled.count > 0) {
      pipe.to_write.push_back(Piece{buffer, filled.count});
      pipe.filled.give();
    } else {
      pipe.free.push_back(buffer);
    }
    if (pipe.file_failure) {
      // The read that the failure cancelled tells nothing of the stream.
      break;
    }
    if (filled.code) {
      pipe.stream_stop = filled.code;
      break;
    }
  }
  pipe.receiving = false;
  pipe.filled.give();
}

// Writes `data` at the file's position; every WRITEBACK_STEP bytes asks the disk to start on
// what was written. Blocks.
base::Result<void> write_piece(sys::DataFile& file, base::ByteView data, std::uint64_t& unflushed) {
  if (auto written = file.write_all(data); !written) {
    return written;
  }
  unflushed += data.size();
  if (unflushed >= WRITEBACK_STEP) {
    file.start_writeback();
    unflushed = 0;
  }
  return base::ok();
}

asio::awaitable<void> write_pieces(Pipeline& pipe, asio::any_io_executor blocking,
                                   sys::DataFile& file,
                                   const std::function<void(std::uint64_t)>& on_written) {
  for (;;) {
    if (pipe.to_write.empty()) {
      if (!pipe.receiving) {
        break;
      }
      if (!co_await pipe.filled.wait()) {
        break;
      }
      continue;
    }
    const Piece piece = pipe.to_write.front();
    pipe.to_write.pop_front();
    auto write = [&file, data = base::ByteView(pipe.buffers[piece.buffer].data(), piece.count),
                  &unflushed = pipe.unflushed] {
      return write_piece(file, data, unflushed);
    };
    auto written = co_await base::run_blocking(blocking, std::move(write));
    pipe.free.push_back(piece.buffer);
    pipe.freed.give();
    if (!written) {
      pipe.fail_file(std::move(written.error()));
      break;
    }
    pipe.written += piece.count;
    pipe.wrote.give();
    pipe.wrote_unsynced.give();
    on_written(pipe.written);
  }
  pipe.writing = false;
  pipe.freed.give();
  pipe.wrote.give();
  pipe.wrote_unsynced.give();
}

// Syncs the file on the pool while the writes go on, a step of SYNC_STEP or more at a time: a
// sync waits for the disk to take what was written, and on a disk that holds writes in a cache
// of its own, for that cache to be flushed, which takes about as long as writing the bytes
// did. Behind the writer, that time passes while the next pieces arrive, and the sync once the
// data is in has only the last step left.
asio::awaitable<void> sync_behind(Pipeline& pipe, asio::any_io_executor blocking,
                                  sys::DataFile& file) {
  std::uint64_t synced = pipe.written;
  while (!pipe.stopping()) {
    if (pipe.written - synced >= SYNC_STEP) {
      const std::uint64_t reached = pipe.written;
      auto sync = [&file] {
        return file.sync();
      };
      auto done = co_await base::run_blocking(blocking, std::move(sync));
      if (!done) {
        pipe.fail_file(std::move(done.error()));
        break;
      }
      synced = reached;
      continue;
    }
    if (!pipe.writing) {
      break;
    }
    if (!co_await pipe.wrote_unsynced.wait()) {
      break;
    }
  }
}

asio::awaitable<void> read_back(Pipeline& pipe, asio::any_io_executor blocking, sys::DataFile& file,
                                crypto::Blake3& hasher) {
  base::Bytes buffer(TRANSFER_BLOCK);
  while (!pipe.stopping()) {
    if (pipe.hashed < pipe.written) {
      const std::uint64_t step = std::min(pipe.written - pipe.hashed, CHECK_STEP);
      auto hash = [&file, &hasher, &buffer, step] {
        return hash_file_piece(file, step, hasher, buffer);
      };
      auto hashed = co_await base::run_blocking(blocking, std::move(hash));
      if (!hashed) {
        pipe.fail_file(std::move(hashed.error()));
        break;
      }
      pipe.hashed += step;
      continue;
    }
    if (!pipe.writing) {
      break;
    }
    if (!co_await pipe.wrote.wait()) {
      break;
    }
  }
}

} // namespace

asio::awaitable<StreamedIntoFile>
stream_into_file(asio::any_io_executor blocking, PackedRecv& recv, sys::DataFile& writing,
                 sys::DataFile& reading, std::uint64_t offset, std::uint64_t size,
                 crypto::Blake3& hasher, std::uint64_t hashed,
                 const std::function<void(std::uint64_t)>& on_written) {
  Pipeline pipe(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < BUFFERS; ++i) {
    pipe.buffers[i].resize(WRITE_PIECE);
    pipe.free.push_back(i);
  }
  pipe.written = offset;
  pipe.hashed = hashed;
  using namespace asio::experimental::awaitable_operators;
  auto receiver = receive_pieces(pipe, recv, offset, size);
  auto writer = write_pieces(pipe, blocking, writing, on_written);
  auto checker = read_back(pipe, blocking, reading, hasher);
  auto syncer = sync_behind(pipe, blocking, writing);
  co_await (std::move(receiver) && std::move(writer) && std::move(checker) && std::move(syncer));
  co_return StreamedIntoFile{pipe.written, pipe.stream_stop, std::move(pipe.file_failure),
                             pipe.hashed};
}

} // namespace quorvel::mesh::detail
