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

struct OpenedDownload {
  fs::path resolved;
  sys::OpenFile file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  // Once all the bytes are sent.
  std::optional<proto::Digest32> hash;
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

// Sends the file's bytes from the download's offset, then their hash, and finishes the stream;
// `last_sent` moves on with every piece the stream takes.
asio::awaitable<Result<void>> send_bytes_and_hash(FileService& service, OpenedDownload& download,
                                                  std::span<base::Bytes, 2> pieces,
                                                  mesh::AgentStream& stream,
                                                  base::Clock::time_point& last_sent) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t size = download.size;
  auto piece_at = [&pieces, size](std::size_t piece, std::uint64_t at) {
    return std::span(pieces[piece])
        .first(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_BLOCK, size - at)));
  };
  std::uint64_t position = download.offset;
  std::size_t current = 0;
  Result<std::size_t> got = std::size_t{0};
  if (position < size) {
    got = co_await read_piece(service, download, piece_at(current, position));
  }
  while (position < size) {
    if (!got) {
      co_return wrapped_place_error(WORD_READING, download.resolved, got.error());
    }
    if (*got == 0) {
      stream.send.stream().reset(TRANSFER_RESET_CODE);
      co_return place_error(
          proto::AgentErrorCode::Io,
          fmt::format(FILE_SHRANK, replace_invalid_utf8(download.resolved.string())));
    }
    const base::ByteView data(pieces[current].data(), *got);
    const std::uint64_t next = position + *got;
    if (next < size) {
      auto reading = read_piece(service, download, piece_at(1 - current, next));
      auto writing = write_bytes(stream.send, data);
      auto [read, written] = co_await (std::move(reading) && std::move(writing));
      if (!written) {
        co_return std::move(written.error());
      }
      got = std::move(read);
    } else if (auto written = co_await write_bytes(stream.send, data); !written) {
      co_return std::move(written.error());
    }
    last_sent = service.clock().now();
    position = next;
    current = 1 - current;
  }
  const proto::Digest32 hash = download.hasher.finalize();
  if (auto sent = co_await proto::send_typed_message(stream.send, hash); !sent) {
    co_return std::move(sent.error());
  }
  download.hash = hash;
  if (auto finished = co_await stream.send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  co_return base::ok();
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
  // Two pieces: the next one is read while the last one is sent. A device that stops taking the
  // bytes gives its transfer slot back after the service's idle limit.
  std::array<base::Bytes, 2> pieces = {std::move(buffer), base::Bytes(DOWNLOAD_BLOCK)};
  base::Clock::time_point last_sent = service.clock().now();
  auto sending = send_bytes_and_hash(service, *opened, pieces, stream, last_sent);
  auto quiet = detail::end_when_quiet(
      service.clock(), last_sent, [&service] { return service.idle_limit(); },
      [] { return place_error(proto::AgentErrorCode::Io, std::string(DOWNLOAD_NOT_TAKEN)); });
  auto first = co_await (std::move(sending) || std::move(quiet));
  if (first.index() == 1) {
    stream.send.stream().reset(TRANSFER_RESET_CODE);
    co_return detail::failed(std::get<1>(first));
  }
  if (auto& sent = std::get<0>(first); !sent) {
    co_return detail::failed(sent.error());
  }
  detail::files_logger().info("download sent path={} size={} offset={}", path, size,
                              opened->offset);
  co_return proto::Outcome{proto::Outcome::Ok{transfer_outcome(path, size, *opened->hash)}};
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
  auto slot = service.slots().take(right.peer, co_await asio::this_coro::executor);
  if (!slot) {
    co_return co_await detail::refuse(stream, slot.error());
  }
  auto sending = send_file(service, std::move(request), stream);
  auto lost = right.lost();
  auto first = co_await (std::move(sending) || std::move(lost) || slot->given_up->wait());
  if (first.index() == 1) {
    stream.send.stream().reset(TRANSFER_RESET_CODE);
    co_return detail::failed(transfer_stopped_error(right.permission));
  }
  if (first.index() == 2) {
    stream.send.stream().reset(TRANSFER_RESET_CODE);
    co_return detail::failed(
        place_error(proto::AgentErrorCode::Busy, std::string(TRANSFER_GAVE_WAY)));
  }
  co_return std::move(std::get<0>(first));
}

} // namespace quorvel::agent
