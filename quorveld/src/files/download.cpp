#include "quorvel/agent/files/download.h"

#include "quorvel/agent/files/file_facts.h"
#include "quorvel/agent/files/file_paths.h"
#include "quorvel/agent/files/place_error.h"
#include "quorvel/agent/files/place_files.h"
#include "quorvel/agent/printing/printed_texts.h"
#include "transfer_file.h"

#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/proto/frame.h"

#include "quorvel/sys/folder_handle.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Result;

struct OpenedDownload {
  fs::path resolved;
  sys::OpenFile file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  crypto::Blake3 hasher = crypto::Blake3::hasher();
};

base::Error not_regular(const fs::path& path) {
  return place_error(proto::AgentErrorCode::InvalidRequest,
                     fmt::format(PLACE_NOT_REGULAR, path.string()));
}

// Opens the file and hashes what the peer holds already; blocks.
Result<OpenedDownload> open_download(const FileService& service,
                                     const proto::DownloadRequest& request,
                                     std::span<std::uint8_t> buffer) {
  auto resolved = resolve_path_text(request.path, service.home());
  if (!resolved) {
    return resolved.error();
  }
  auto canonical = require_local_drive_path(*resolved);
  if (!canonical) {
    if (canonical.error().has_reason()) {
      return canonical.error();
    }
    return wrapped_place_error(WORD_OPENING, *resolved, canonical.error());
  }
  const fs::path name = canonical->filename();
  if (!canonical->has_parent_path() || name.empty() || *canonical == canonical->root_path()) {
    return not_regular(*resolved);
  }
  auto target =
      open_place_target(canonical->parent_path(), name.string(), service.protected_folders());
  if (!target) {
    return target.error();
  }
  auto file = check_source_file_for_transfer(*target, service.protected_folders());
  if (!file) {
    return file.error();
  }
  auto info = file->info();
  if (!info) {
    return wrapped_place_error(WORD_STAT, *resolved, info.error());
  }
  OpenedDownload opened{*resolved, std::move(*file), info->size,
                        std::min(request.offset, info->size)};
  if (auto hashed =
          detail::hash_prefix(opened.file, opened.offset, buffer, opened.hasher, *resolved);
      !hashed) {
    return hashed.error();
  }
  return opened;
}

asio::awaitable<Result<void>> write_bytes(mesh::PackedSend& send, base::ByteView bytes) {
  if (auto written = co_await mesh::write_packed(send, bytes); !written) {
    co_return std::move(written.error()).context("sending the file");
  }
  co_return base::ok();
}

// Reads the next piece of the file into `into` and hashes it, on the file service's pool, so
// that the event loop stays free for the stream.
asio::awaitable<Result<std::size_t>> read_piece(FileService& service, OpenedDownload& download,
                                                std::span<std::uint8_t> into) {
  auto read = [download = &download, into]() -> Result<std::size_t> {
    auto got = download->file.read_some(into);
    if (got && *got > 0) {
      download->hasher.update(base::ByteView(into.data(), *got));
    }
    return got;
  };
  co_return co_await run_file_task(service, std::move(read));
}

asio::awaitable<proto::Outcome> send_file(FileService& service, proto::DownloadRequest request,
                                          mesh::AgentStream& stream) {
  base::Bytes buffer(DOWNLOAD_BLOCK);
  auto open = [&service, &buffer, request = std::move(request)] {
    return open_download(service, request, buffer);
  };
  auto opened = co_await run_file_task(service, std::move(open));
  if (!opened) {
    co_return co_await detail::refuse(stream, opened.error());
  }
  const std::string path = replace_invalid_utf8(opened->resolved.string());
  const std::uint64_t size = opened->size;
  const proto::AgentReply ready{proto::AgentReply::DownloadReady{path, size, opened->offset}};
  if (auto sent = co_await proto::send_typed_message(stream.send, ready); !sent) {
    co_return detail::failed(sent.error());
  }
  using namespace asio::experimental::awaitable_operators;
  // Two pieces: the next one is read while the last one is sent.
  std::array<base::Bytes, 2> pieces = {std::move(buffer), base::Bytes(DOWNLOAD_BLOCK)};
  auto piece_at = [&pieces, size](std::size_t piece, std::uint64_t at) {
    return std::span(pieces[piece])
        .first(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_BLOCK, size - at)));
  };
  std::uint64_t position = opened->offset;
  std::size_t current = 0;
  Result<std::size_t> got = std::size_t{0};
  if (position < size) {
    got = co_await read_piece(service, *opened, piece_at(current, position));
  }
  while (position < size) {
    if (!got) {
      co_return detail::failed(wrapped_place_error(WORD_READING, opened->resolved, got.error()));
    }
    if (*got == 0) {
      stream.send.stream().reset(TRANSFER_RESET_CODE);
      co_return detail::failed(
          place_error(proto::AgentErrorCode::Io, fmt::format(FILE_SHRANK, path)));
    }
    const base::ByteView data(pieces[current].data(), *got);
    const std::uint64_t next = position + *got;
    if (next < size) {
      auto reading = read_piece(service, *opened, piece_at(1 - current, next));
      auto writing = write_bytes(stream.send, data);
      auto [read, written] = co_await (std::move(reading) && std::move(writing));
      if (!written) {
        co_return detail::failed(written.error());
      }
      got = std::move(read);
    } else if (auto written = co_await write_bytes(stream.send, data); !written) {
      co_return detail::failed(written.error());
    }
    position = next;
    current = 1 - current;
  }
  const proto::Digest32 hash = opened->hasher.finalize();
  if (auto sent = co_await proto::send_typed_message(stream.send, hash); !sent) {
    co_return detail::failed(sent.error());
  }
  if (auto finished = co_await stream.send.finish(); !finished) {
    co_return detail::failed(finished.error());
  }
  detail::files_logger().info("download sent path={} size={} offset={}", path, size,
                              opened->offset);
  co_return proto::Outcome{proto::Outcome::Ok{transfer_outcome(path, size, hash)}};
}

} // namespace

std::string transfer_outcome(std::string_view path, std::uint64_t size,
                             const proto::Digest32& hash) {
  return fmt::format("{} ({} bytes, blake3 {})", path, size,
                     base::to_hex(base::ByteView(hash.data(), 8)));
}

asio::awaitable<proto::Outcome> serve_download_request(FileService& service,
                                                       proto::DownloadRequest request,
                                                       mesh::AgentStream& stream, PeerRight right) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = service.slots().take(right.peer);
  if (!slot) {
    co_return co_await detail::refuse(stream, slot.error());
  }
  auto sending = send_file(service, std::move(request), stream);
  auto lost = right.lost();
  auto first = co_await (std::move(sending) || std::move(lost));
  if (first.index() == 1) {
    stream.send.stream().reset(TRANSFER_RESET_CODE);
    co_return detail::failed(transfer_stopped_error(right.permission));
  }
  co_return std::move(std::get<0>(first));
}

} // namespace quorvel::agent
