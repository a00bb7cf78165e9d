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
constexpr std::uint64_t FLUSH_STEP = std::uint64_t{128} << 20;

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
  // When the latest of the file's bytes came (at first, when the receive began).
  base::Clock::time_point last_bytes;
  // Set as the last of the file's bytes are read, before they are written.
  bool all_bytes = false;
};

// One block of the file's bytes as it came from the stream: how many, and the stream's failure
// after them (end of data before the block was full included).
struct ReceivedBlock {
  std::size_t filled = 0;
  boost::system::error_code code;
};

// Fills `block` with at most `remaining` of the file's bytes, piece by piece, each piece a sign
// of life in `progress`; notes in `progress` whether they are the last ones.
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
      progress.last_bytes = service.clock().now();
    }
  }
  progress.all_bytes = received.filled == remaining;
  co_return received;
}

// Writes `data` to the partial file and adds it to the hash, on the file service's pool. The
// write (a copy into the page cache) and the hash take about as long as each other, so each has
// a thread of the pool; both only read `data`.
asio::awaitable<Result<void>> store_block(FileService& service, PreparedUpload& upload,
                                          base::ByteView data) {
  using namespace asio::experimental::awaitable_operators;
  auto write = [&upload, data]() -> Result<void> {
    if (auto written = upload.partial.write_all(data); !written) {
      return wrapped_place_error(WORD_CREATING_PARTIAL, upload.path(), written.error());
    }
    return base::ok();
  };
  auto hash = [&upload, data]() -> Result<void> {
    upload.hasher.update(data);
    return base::ok();
  };
  auto writing = run_file_task(service, std::move(write));
  auto hashing = run_file_task(service, std::move(hash));
  auto [written, hashed] = co_await (std::move(writing) && std::move(hashing));
  if (!written) {
    co_return std::move(written.error());
  }
  co_return std::move(hashed);
}

// Closes a watch of the bytes written when the writing ends, however it ends.
class CloseWhenDone {
public:
  explicit CloseWhenDone(base::WatchValue<std::uint64_t>& written) : written_(written) {}
  CloseWhenDone(const CloseWhenDone&) = delete;
  CloseWhenDone& operator=(const CloseWhenDone&) = delete;
  ~CloseWhenDone() { written_.close(); }

private:
  base::WatchValue<std::uint64_t>& written_;
};

// Receives the file's bytes into the partial file, counting in `written` what was written. Two
// blocks: the next one is received while the last one is written and hashed; the writes follow
// one another in the file's order.
asio::awaitable<Result<void>> write_file_bytes(FileService& service, PreparedUpload& upload,
                                               mesh::AgentStream& stream, ReceiveProgress& progress,
                                               base::WatchValue<std::uint64_t>& written) {
  using namespace asio::experimental::awaitable_operators;
  const CloseWhenDone closing{written};
  std::array<base::Bytes, 2> blocks = {base::Bytes(DOWNLOAD_BLOCK), base::Bytes(DOWNLOAD_BLOCK)};
  std::uint64_t remaining = upload.size - upload.offset;
  if (remaining == 0) {
    co_return base::ok();
  }
  std::size_t current = 0;
  ReceivedBlock received =
      co_await receive_block(service, stream, blocks[current], remaining, progress);
  for (;;) {
    const base::ByteView data(blocks[current].data(), received.filled);
    remaining -= received.filled;
    Result<void> stored = base::ok();
    if (received.filled > 0 && remaining > 0 && !received.code) {
      auto storing = store_block(service, upload, data);
      auto receiving = receive_block(service, stream, blocks[1 - current], remaining, progress);
      auto [stored_block, next] = co_await (std::move(storing) && std::move(receiving));
      stored = std::move(stored_block);
      if (stored) {
        written.set(written.current().value + data.size());
        received = next;
        current = 1 - current;
        continue;
      }
    } else if (received.filled > 0) {
      stored = co_await store_block(service, upload, data);
    }
    if (!stored) {
      co_return stored.error();
    }
    if (received.code) {
      co_return receiving_error(received.code);
    }
    co_return base::ok();
  }
}

// Each time WRITEBACK_STEP more bytes were written (as `written` counts), asks the disk to start
// on them, and each time FLUSH_STEP more were, flushes them through, on the pool beside the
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
    if (seen.value >= flushed + FLUSH_STEP) {
      flushed = seen.value;
      started = seen.value;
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
    if (seen.value >= started + WRITEBACK_STEP) {
      started = seen.value;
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

// Receives the file's bytes into the partial file while the disk is kept busy behind them.
asio::awaitable<Result<void>> receive_file_bytes(FileService& service, PreparedUpload& upload,
                                                 mesh::AgentStream& stream,
                                                 ReceiveProgress& progress) {
  using namespace asio::experimental::awaitable_operators;
  base::WatchValue<std::uint64_t> written{0};
  auto writing = write_file_bytes(service, upload, stream, progress, written);
  auto starting = start_writeback_behind(service, upload, written);
  auto [wrote, kept_behind] = co_await (std::move(writing) && std::move(starting));
  if (!wrote) {
    co_return std::move(wrote.error());
  }
  co_return std::move(kept_behind);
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
  auto first = co_await (std::move(receiving) || std::move(silence));
  if (first.index() == 1) {
    co_return std::move(std::get<1>(first));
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
  auto slot = service.slots().take(peer);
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
