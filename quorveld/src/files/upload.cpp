#include "quorvel/agent/files/upload.h"

#include "quorvel/agent/files/download.h"
#include "quorvel/agent/files/file_paths.h"
#include "quorvel/agent/files/place_error.h"
#include "quorvel/agent/files/place_files.h"
#include "quorvel/agent/printing/printed_texts.h"
#include "transfer_file.h"

#include "quorvel/mesh/agent_client/files/partial_file_name.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Result;
using proto::AgentErrorCode;

// How many newly written bytes of a partial file the disk is asked to start on at once.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// How many newly written bytes of a partial file are flushed through to the disk at once while
// the rest still comes. A disk with a cache of its own (a virtual machine's, whose host keeps
// the writes in memory) writes what it was given only when asked to flush: asked only once all
// came, the flush before the answer waits for the whole file.
constexpr std::uint64_t FLUSH_STEP = std::uint64_t{64} << 20;

Result<void> check_file_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_PATH_TEXT_BYTES || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return place_error(
        AgentErrorCode::InvalidRequest,
        fmt::format(INVALID_FILE_NAME, replace_invalid_utf8(base::quoted_text(name))));
  }
  return base::ok();
}

// Where the file goes (steps that look at the disk; blocks).
Result<PlaceTarget> place_destination(const FileService& service,
                                      const proto::UploadRequest& request) {
  std::string_view text = request.path;
  // A trailing "\" marks a folder as "/" does; on this system it would be part of a name.
  const bool marked_folder =
      text.empty() || text == "~" || text.ends_with('/') || text.ends_with('\\');
  if (text.ends_with('\\')) {
    text.remove_suffix(1);
  }
  auto resolved = resolve_path_text(text, service.home());
  if (!resolved) {
    return resolved.error();
  }
  bool into_folder = marked_folder;
  if (!into_folder) {
    std::error_code code;
    into_folder = fs::is_directory(fs::symlink_status(*resolved, code));
  }
  fs::path destination = *resolved;
  if (into_folder) {
    if (auto checked = check_file_name(request.name); !checked) {
      return checked.error();
    }
    destination /= request.name;
  }
  std::error_code code;
  const fs::file_status there = fs::symlink_status(destination, code);
  if (fs::is_directory(there)) {
    return place_error(AgentErrorCode::InvalidRequest,
                       fmt::format(UPLOAD_IS_FOLDER, destination.string()));
  }
  if (fs::exists(there) && !request.overwrite) {
    return place_error(AgentErrorCode::AlreadyExists,
                       fmt::format(UPLOAD_EXISTS, destination.string()));
  }
  return resolve_destination_path(destination.string(), service.protected_folders());
}

struct OpenedPartial {
  sys::OpenFile file;
  sys::FileIdentity identity;
  std::uint64_t offset = 0;
  crypto::Blake3 hasher = crypto::Blake3::hasher();
};

// The partial file to go on with: this agent's own for the destination, a regular file with
// one name.
std::optional<sys::OpenFile> reusable_partial(const PlaceTarget& destination,
                                              const std::string& partial_name,
                                              std::optional<sys::FileIdentity> remembered) {
  if (!remembered) {
    return std::nullopt;
  }
  auto file = destination.handle.open_file_for_update(partial_name);
  if (!file) {
    return std::nullopt;
  }
  auto info = file->info();
  if (!info || info->type != sys::EntryType::File || info->links != 1 ||
      info->identity != *remembered) {
    return std::nullopt;
  }
  return std::move(*file);
}

Result<OpenedPartial> open_partial(const PlaceTarget& destination, const std::string& partial_name,
                                   std::uint64_t size, bool resume,
                                   std::optional<sys::FileIdentity> remembered) {
  const fs::path path = destination.path();
  auto failed = [&](const base::Error& error) {
    return wrapped_place_error(WORD_CREATING_PARTIAL, path, error);
  };
  std::optional<sys::OpenFile> file;
  if (resume) {
    file = reusable_partial(destination, partial_name, remembered);
  }
  if (!file) {
    if (auto removed = destination.handle.remove_file(partial_name);
        !removed && !removed.error().is(base::ErrorKind::NotFound)) {
      return failed(removed.error());
    }
    auto created = destination.handle.create_file(partial_name, 0644);
    if (!created) {
      return failed(created.error());
    }
    give_folder_owner(destination.handle, *created);
    file = std::move(*created);
  }
  auto info = file->info();
  if (!info) {
    return failed(info.error());
  }
  if (info->size > size) {
    if (auto cut = file->set_length(size); !cut) {
      return failed(cut.error());
    }
  }
  return OpenedPartial{std::move(*file), info->identity, std::min(info->size, size)};
}

base::Error receiving_error(const boost::system::error_code& code) {
  if (code == asio::error::eof) {
    return place_error(AgentErrorCode::Io, std::string(CLIENT_STOPPED_SENDING));
  }
  return base::error_from_code(code).context("receiving the file");
}

// How far a receive has come, for the watch that ends it when the peer goes quiet.
struct ReceiveProgress {
  // When the latest sign of life came: UPLOAD_SIGN_OF_LIFE of the file's bytes, or the last
  // of them (at first, when the receive began).
  base::Clock::time_point last_bytes;
  // Set as the last of the file's bytes are read, before they are written.
  bool all_bytes = false;
  // The bytes read since the latest sign of life.
  std::size_t since_last = 0;
};

// One block of the file's bytes as it came from the stream: how many, and the stream's failure
// after them (end of data before the block was full included).
struct ReceivedBlock {
  std::size_t filled = 0;
  boost::system::error_code code;
};

// Fills `block` with at most `remaining` of the file's bytes, piece by piece, every
// UPLOAD_SIGN_OF_LIFE of them and the last ones a sign of life in `progress`, so that a peer
// sending a byte now and then cannot hold the transfer; notes in `progress` whether they are
// the last ones.
asio::awaitable<ReceivedBlock> receive_block(FileService& service, mesh::AgentStream& stream,
                                             std::span<std::uint8_t> block, std::uint64_t remaining,
                                             ReceiveProgress& progress) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), remaining));
  ReceivedBlock received;
  while (received.filled < want && !received.code) {
    auto [read_code, got] = co_await stream.recv.async_read_some(
        asio::buffer(block.data() + received.filled, want - received.filled),
        asio::as_tuple(asio::use_awaitable));
    received.code = got == 0 && !read_code ? make_error_code(asio::error::eof) : read_code;
    if (got > 0) {
      received.filled += got;
      progress.since_last += got;
      if (progress.since_last >= UPLOAD_SIGN_OF_LIFE || received.filled == remaining) {
        progress.since_last = 0;
        progress.last_bytes = service.clock().now();
      }
    }
  }
  progress.all_bytes = received.filled == remaining;
  co_return received;
}

// Closes a watch of how far a lane of an upload came when the lane ends, however it ends.
class CloseWhenDone {
public:
  explicit CloseWhenDone(base::WatchValue<std::uint64_t>& count) : count_(count) {}
  CloseWhenDone(const CloseWhenDone&) = delete;
  CloseWhenDone& operator=(const CloseWhenDone&) = delete;
  ~CloseWhenDone() { count_.close(); }

private:
  base::WatchValue<std::uint64_t>& count_;
};

// How many blocks of an upload are in hand at once. One is received while the others wait for
// their write and their hash, and those two go on each at its own pace, so that a write that
// stalls (the page cache full of bytes for the disk) holds neither the hash nor the receive
// until every block waits for it.
constexpr std::size_t UPLOAD_BLOCKS = 4;

// The blocks of an upload's bytes and how far each of its three lanes came, in blocks. The
// receive fills the blocks in turn; the writes and the hashes follow it, each in the file's
// order; a block is filled again once it was both written and hashed. A lane closes its count
// when it ends, so that the others stop waiting for it. All on the stream's executor.
struct BlockLanes {
  std::array<base::Bytes, UPLOAD_BLOCKS> blocks;
  // The bytes of the file in each block.
  std::array<std::size_t, UPLOAD_BLOCKS> filled{};
  base::WatchValue<std::uint64_t> received{0};
  base::WatchValue<std::uint64_t> written{0};
  base::WatchValue<std::uint64_t> hashed{0};

  BlockLanes() {
    for (base::Bytes& block : blocks) {
      block.resize(DOWNLOAD_BLOCK);
    }
  }
};

// Whether `lane` comes to `count`, waiting for it; false once it ended short of it (or the wait
// was cancelled).
asio::awaitable<bool> comes_to(const base::WatchValue<std::uint64_t>& lane, std::uint64_t count) {
  for (;;) {
    const base::WatchValue<std::uint64_t>::Seen seen = lane.current();
    if (seen.value >= count) {
      co_return true;
    }
    if (seen.closed) {
      co_return false;
    }
    if (auto changed = co_await lane.changed_since(seen.version); !changed) {
      co_return false;
    }
  }
}

// Fills the lanes' blocks in turn with the `remaining` bytes of the file, each block once the
// write and the hash of what it held are done. Ends early, without a failure of its own, when
// either of them stopped short.
asio::awaitable<Result<void>> receive_blocks(FileService& service, mesh::AgentStream& stream,
                                             BlockLanes& lanes, std::uint64_t remaining,
                                             ReceiveProgress& progress) {
  const CloseWhenDone closing{lanes.received};
  for (std::uint64_t block = 0; remaining > 0; ++block) {
    if (block >= UPLOAD_BLOCKS) {
      const std::uint64_t freed = block - UPLOAD_BLOCKS + 1;
      if (const bool written = co_await comes_to(lanes.written, freed); !written) {
        co_return base::ok();
      }
      if (const bool hashed = co_await comes_to(lanes.hashed, freed); !hashed) {
        co_return base::ok();
      }
    }
    const std::size_t slot = block % UPLOAD_BLOCKS;
    const ReceivedBlock received =
        co_await receive_block(service, stream, lanes.blocks[slot], remaining, progress);
    lanes.filled[slot] = received.filled;
    remaining -= received.filled;
    if (received.filled > 0) {
      lanes.received.set(block + 1);
    }
    if (received.code) {
      co_return receiving_error(received.code);
    }
  }
  co_return base::ok();
}

// Runs `step` on the file service's pool for each received block in turn, counting in `done`
// the blocks it finished; until the receive ends or `step` fails.
template <class Step>
asio::awaitable<Result<void>> follow_blocks(FileService& service, BlockLanes& lanes,
                                            base::WatchValue<std::uint64_t>& done, Step step) {
  const CloseWhenDone closing{done};
  for (std::uint64_t block = 0;; ++block) {
    if (!co_await comes_to(lanes.received, block + 1)) {
      co_return base::ok();
    }
    const std::size_t slot = block % UPLOAD_BLOCKS;
    const base::ByteView data(lanes.blocks[slot].data(), lanes.filled[slot]);
    auto work = [&step, data]() -> Result<void> {
      return step(data);
    };
    if (auto stepped = co_await run_file_task(service, std::move(work)); !stepped) {
      co_return std::move(stepped.error());
    }
    done.set(block + 1);
  }
}

// Each time WRITEBACK_STEP more bytes were written (`written` counts blocks), asks the disk to
// start on them, and each time FLUSH_STEP more were, flushes them through, on the pool beside the
// writes, so that the flush before the move into place finds little left to do; until `written`
// is closed. A failed flush fails the upload as a failed write does: the flush before the move
// would not see the failure again.
asio::awaitable<Result<void>>
start_writeback_behind(FileService& service, PreparedUpload& upload,
                       const base::WatchValue<std::uint64_t>& written) {
  std::uint64_t started = 0;
  std::uint64_t flushed = 0;
  for (;;) {
    const base::WatchValue<std::uint64_t>::Seen seen = written.current();
    // Every block but the last is full: the steps are hints, a block more or less is alike.
    const std::uint64_t bytes = seen.value * DOWNLOAD_BLOCK;
    if (bytes >= flushed + FLUSH_STEP) {
      flushed = bytes;
      started = bytes;
      auto flush = [&upload]() -> Result<void> {
        if (auto synced = upload.partial.sync(); !synced) {
          return wrapped_place_error(WORD_CREATING_PARTIAL, upload.path(), synced.error());
        }
        return base::ok();
      };
      if (auto synced = co_await run_file_task(service, std::move(flush)); !synced) {
        co_return std::move(synced.error());
      }
      continue;
    }
    if (bytes >= started + WRITEBACK_STEP) {
      started = bytes;
      auto start = [&upload]() -> Result<void> {
        upload.partial.start_writeback();
        return base::ok();
      };
      (void)co_await run_file_task(service, std::move(start));
      continue;
    }
    if (seen.closed) {
      co_return base::ok();
    }
    if (auto changed = co_await written.changed_since(seen.version); !changed) {
      co_return base::ok();
    }
  }
}

// Receives the file's bytes into the partial file while the disk is kept busy behind them:
// the receive, the writes, the hashes and the disk's steps each go on at their own pace.
asio::awaitable<Result<void>> receive_file_bytes(FileService& service, PreparedUpload& upload,
                                                 mesh::AgentStream& stream,
                                                 ReceiveProgress& progress) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t remaining = upload.size - upload.offset;
  if (remaining == 0) {
    co_return base::ok();
  }
  BlockLanes lanes;
  auto write = [&upload](base::ByteView data) -> Result<void> {
    if (auto written = upload.partial.write_all(data); !written) {
      return wrapped_place_error(WORD_CREATING_PARTIAL, upload.path(), written.error());
    }
    return base::ok();
  };
  auto hash = [&upload](base::ByteView data) -> Result<void> {
    upload.hasher.update(data);
    return base::ok();
  };
  auto receiving = receive_blocks(service, stream, lanes, remaining, progress);
  auto writing = follow_blocks(service, lanes, lanes.written, std::move(write));
  auto hashing = follow_blocks(service, lanes, lanes.hashed, std::move(hash));
  auto starting = start_writeback_behind(service, upload, lanes.written);
  auto [received, wrote, hashed, kept_behind] = co_await (
      std::move(receiving) && std::move(writing) && std::move(hashing) && std::move(starting));
  // A failure to store the bytes first: the receive may have ended because of it.
  for (Result<void>* lane : {&wrote, &kept_behind, &hashed, &received}) {
    if (!*lane) {
      co_return std::move(lane->error());
    }
  }
  co_return base::ok();
}

// Receives the file's bytes, then the trailer.
asio::awaitable<Result<proto::Digest32>> receive_bytes_and_trailer(FileService& service,
                                                                   PreparedUpload& upload,
                                                                   mesh::AgentStream& stream,
                                                                   ReceiveProgress& progress) {
  if (auto received = co_await receive_file_bytes(service, upload, stream, progress); !received) {
    co_return std::move(received.error());
  }
  // The trailer is one hash: a longer frame is refused before its bytes are read.
  auto trailer =
      co_await proto::receive_typed_message<proto::Digest32>(stream.recv, UPLOAD_TRAILER_BYTES);
  if (!trailer) {
    co_return std::move(trailer.error()).context("reading the upload trailer");
  }
  co_return *trailer;
}

// Ends once the peer has been quiet for too long since `progress.last_bytes`: the service's idle
// limit while bytes of the file are due (UPLOAD_DATA_TIMED_OUT), UPLOAD_TRAILER_LIMIT once all
// came (TRAILER_TIMED_OUT). Ends with the clock's failure when stopped first.
asio::awaitable<base::Error> wait_for_silence(const FileService& service,
                                              const ReceiveProgress& progress) {
  auto limit = [&service, &progress] {
    return progress.all_bytes ? base::Clock::duration(UPLOAD_TRAILER_LIMIT) : service.idle_limit();
  };
  auto quiet = [&progress] {
    return place_error(AgentErrorCode::Io,
                       std::string(progress.all_bytes ? TRAILER_TIMED_OUT : UPLOAD_DATA_TIMED_OUT));
  };
  co_return co_await detail::end_when_quiet(service.clock(), progress.last_bytes, limit, quiet);
}

// Receives the file's bytes into the partial file, then the trailer, while the peer keeps them
// coming.
asio::awaitable<Result<proto::Digest32>>
receive_upload(FileService& service, PreparedUpload& upload, mesh::AgentStream& stream) {
  using namespace asio::experimental::awaitable_operators;
  ReceiveProgress progress{service.clock().now(), upload.offset == upload.size};
  auto receiving = receive_bytes_and_trailer(service, upload, stream, progress);
  auto silence = wait_for_silence(service, progress);
  auto first =
      co_await (std::move(receiving) || std::move(silence) || upload.slot.given_up->wait());
  if (first.index() == 1) {
    co_return std::move(std::get<1>(first));
  }
  if (first.index() == 2) {
    co_return place_error(AgentErrorCode::Busy, std::string(TRANSFER_GAVE_WAY));
  }
  co_return std::move(std::get<0>(first));
}

// Gives the partial file the destination's name; blocks. A file it replaces is kept in
// `replaced`, so that freeing it (long for a large file) can wait until the answer is out.
Result<void> move_into_place(PreparedUpload& upload, std::optional<sys::HeldEntry>& replaced) {
  const fs::path path = upload.path();
  const sys::FolderHandle& folder = upload.destination.handle;
  if (auto synced = upload.partial.sync(); !synced) {
    return wrapped_place_error(WORD_MOVING_INTO_PLACE, path, synced.error());
  }
  auto now = folder.entry_info(upload.partial_name);
  if (!now || now->identity != upload.identity) {
    return place_error(AgentErrorCode::Io, fmt::format("{} {}: {}", WORD_MOVING_INTO_PLACE,
                                                       path.string(), PARTIAL_REPLACED));
  }
  if (upload.overwrite) {
    // Without a hold the move goes on; only the moment of the freeing changes.
    if (auto held = folder.hold_entry(upload.destination.name)) {
      replaced = std::move(*held);
    }
  }
  Result<void> moved = upload.overwrite
                           ? folder.rename_replacing(upload.partial_name, upload.destination.name)
                           : folder.link_no_replace(upload.partial_name, upload.destination.name);
  if (!moved) {
    if (moved.error().is(base::ErrorKind::AlreadyExists)) {
      return place_error(AgentErrorCode::AlreadyExists, fmt::format(UPLOAD_EXISTS, path.string()));
    }
    return wrapped_place_error(WORD_MOVING_INTO_PLACE, path, moved.error());
  }
  if (!upload.overwrite) {
    (void)folder.remove_file(upload.partial_name);
  }
  return base::ok();
}

Result<void> discard_partial(PreparedUpload& upload) {
  if (auto removed = upload.destination.handle.remove_file(upload.partial_name); !removed) {
    return wrapped_place_error(WORD_REMOVING, upload.destination.folder / upload.partial_name,
                               removed.error());
  }
  return base::ok();
}

// Stores or discards the received file and answers.
asio::awaitable<proto::Outcome> finish_upload(FileService& service, PreparedUpload& upload,
                                              const proto::Digest32& trailer,
                                              mesh::AgentStream& stream) {
  const std::string path = replace_invalid_utf8(upload.path().string());
  const proto::Digest32 hash = upload.hasher.finalize();
  if (hash != trailer) {
    detail::files_logger().warn("upload failed verification; partial discarded path={}", path);
    auto discard = [&upload] {
      return discard_partial(upload);
    };
    auto discarded = co_await run_file_task(service, std::move(discard));
    service.partial_files().forget(upload.path());
    const base::Error failure =
        discarded ? place_error(AgentErrorCode::IntegrityFailed, std::string(UPLOAD_MISMATCH))
                  : discarded.error();
    co_return co_await detail::refuse(stream, failure);
  }
  // The replaced file stays in this frame while the move's task runs.
  std::optional<sys::HeldEntry> replaced;
  auto move = [&upload, &replaced] {
    return move_into_place(upload, replaced);
  };
  if (auto moved = co_await run_file_task(service, std::move(move)); !moved) {
    co_return co_await detail::refuse(stream, moved.error());
  }
  service.partial_files().forget(upload.path());
  detail::files_logger().info("upload stored path={} size={}", path, upload.size);
  const proto::AgentReply done{proto::AgentReply::UploadDone{path, upload.size}};
  co_await detail::answer_and_finish(stream, done);
  if (replaced) {
    // The pool frees the replaced file on its own, owning it: the request ends with its answer
    // and leaves nothing behind that refers to it.
    asio::post(service.blocking(), [held = std::move(*replaced)]() mutable { held.release(); });
  }
  co_return proto::Outcome{proto::Outcome::Ok{transfer_outcome(path, upload.size, hash)}};
}

// Writes what the partial file holds to the disk, so that it is there to resume from; blocks.
Result<void> flush_partial(PreparedUpload& upload) {
  try {
    if (auto synced = upload.partial.sync(); !synced) {
      return wrapped_place_error(WORD_FLUSHING, upload.path(), synced.error());
    }
    return base::ok();
  } catch (...) {
    return base::Error(std::string(BACKGROUND_TASK_FAILED));
  }
}

// Ends an upload that stopped before a valid trailer, or whose peer lost the permission: the
// partial file is kept for a resume, the stream reset without an answer. A failure to keep the
// partial file is the outcome in place of `failure`.
asio::awaitable<proto::Outcome> interrupt_upload(FileService& service, PreparedUpload& upload,
                                                 const base::Error& failure,
                                                 mesh::AgentStream& stream) {
  auto flush = [&upload] {
    return flush_partial(upload);
  };
  Result<void> flushed = co_await run_file_task(service, std::move(flush));
  detail::files_logger().info("upload interrupted; partial kept path={}",
                              replace_invalid_utf8(upload.path().string()));
  stream.send.stream().reset(TRANSFER_RESET_CODE);
  co_return detail::failed(flushed ? failure : flushed.error());
}

} // namespace

asio::awaitable<Result<PreparedUpload>>
prepare_upload(FileService& service, proto::UploadRequest request, crypto::EndpointId peer) {
  auto slot = service.slots().take(peer, co_await asio::this_coro::executor);
  if (!slot) {
    co_return slot.error();
  }
  auto place = [&service, &request] {
    return place_destination(service, request);
  };
  auto destination = co_await run_file_task(service, std::move(place));
  if (!destination) {
    co_return destination.error();
  }
  const fs::path path = destination->path();
  auto busy = service.partial_files().enter(path);
  if (!busy) {
    co_return place_error(AgentErrorCode::Busy, fmt::format(UPLOAD_BUSY, path.string()));
  }
  const std::optional<sys::FileIdentity> remembered = service.partial_files().find(path);
  std::string partial_name = mesh::partial_name_of(destination->name);
  auto open = [&destination, &partial_name, size = request.size, resume = request.resume,
               remembered] {
    return open_partial(*destination, partial_name, size, resume, remembered);
  };
  auto partial = co_await run_file_task(service, std::move(open));
  if (!partial) {
    co_return partial.error();
  }
  service.partial_files().remember(path, partial->identity);
  PreparedUpload upload{std::move(*slot),
                        std::move(*busy),
                        std::move(*destination),
                        std::move(partial_name),
                        std::move(partial->file),
                        partial->identity,
                        request.size,
                        partial->offset,
                        request.overwrite,
                        std::move(partial->hasher)};
  auto hash = [&upload]() -> Result<void> {
    base::Bytes buffer(DOWNLOAD_BLOCK);
    if (auto rewound = upload.partial.seek(0); !rewound) {
      return wrapped_place_error(WORD_SEEKING, upload.path(), rewound.error());
    }
    if (auto hashed = detail::hash_prefix(upload.partial, upload.offset, buffer, upload.hasher,
                                          upload.path());
        !hashed) {
      return hashed.error();
    }
    if (auto placed = upload.partial.seek(upload.offset); !placed) {
      return wrapped_place_error(WORD_SEEKING, upload.path(), placed.error());
    }
    return base::ok();
  };
  if (auto hashed = co_await run_file_task(service, std::move(hash)); !hashed) {
    co_return hashed.error();
  }
  co_return std::move(upload);
}

asio::awaitable<proto::Outcome> serve_upload_request(FileService& service,
                                                     proto::UploadRequest request,
                                                     mesh::AgentStream& stream, PeerRight right) {
  using namespace asio::experimental::awaitable_operators;
  auto preparing = prepare_upload(service, std::move(request), right.peer);
  auto lost_early = right.lost();
  auto prepared = co_await (std::move(preparing) || std::move(lost_early));
  if (prepared.index() == 1) {
    co_return co_await detail::refuse(stream, lost_permission_error(right.permission));
  }
  auto upload = std::move(std::get<0>(prepared));
  if (!upload) {
    co_return co_await detail::refuse(stream, upload.error());
  }
  const std::string path = replace_invalid_utf8(upload->path().string());
  const proto::AgentReply ready{proto::AgentReply::UploadReady{path, upload->offset}};
  if (auto sent = co_await proto::send_typed_message(stream.send, ready); !sent) {
    co_return detail::failed(sent.error());
  }
  auto receiving = receive_upload(service, *upload, stream);
  auto lost = right.lost();
  auto received = co_await (std::move(receiving) || std::move(lost));
  if (received.index() == 1) {
    co_return co_await interrupt_upload(service, *upload, transfer_stopped_error(right.permission),
                                        stream);
  }
  auto trailer = std::move(std::get<0>(received));
  if (!trailer) {
    co_return co_await interrupt_upload(service, *upload, trailer.error(), stream);
  }
  // Lost with the last bytes: it ends as if lost before them, the partial file kept.
  if (!right.held()) {
    co_return co_await interrupt_upload(service, *upload, transfer_stopped_error(right.permission),
                                        stream);
  }
  co_return co_await finish_upload(service, *upload, *trailer, stream);
}

} // namespace quorvel::agent
