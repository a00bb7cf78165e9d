#include "quorvel/mesh/files/download.h"

#include "quorvel/mesh/agent_connection.h"
#include "quorvel/mesh/files/file_requests.h"
#include "quorvel/mesh/forward_connection.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Outcome = AttemptOutcome<DownloadDone>;
using Decision = AttemptDecision<DownloadDone>;

namespace {

// The partial files that downloads of this process write, so that a second download to one
// destination is refused instead of sharing the file.
class RunningDownloads {
public:
  static RunningDownloads& instance() {
    static RunningDownloads running;
    return running;
  }

  bool claim(const fs::path& partial) {
    std::lock_guard lock(mu_);
    return paths_.insert(partial).second;
  }
  void release(const fs::path& partial) {
    std::lock_guard lock(mu_);
    paths_.erase(partial);
  }

private:
  std::mutex mu_;
  // Guarded by mu_.
  std::set<fs::path> paths_;
};

// Holds a claim for the life of one download, also when the download is abandoned.
class DownloadClaim {
public:
  explicit DownloadClaim(fs::path partial) : partial_(std::move(partial)) {}
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  ~DownloadClaim() { RunningDownloads::instance().release(partial_); }

private:
  fs::path partial_;
};

// The key under which a destination's partial file is claimed: its absolute form, so that
// two spellings of one path meet.
fs::path claim_key(const fs::path& partial) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(partial, error);
  return error ? partial : absolute;
}

base::Error fs_error(const std::error_code& code) {
  return base::Error(code.message(), base::ErrorKind::Io);
}

// What the attempts of one download share.
struct Download {
  MeshNode node;
  DeviceKey key;
  crypto::EndpointId machine;
  std::string path;
  fs::path destination;
  fs::path partial;
  const DownloadOptions& options;
  TransferEventSink events;

  void tell(TransferEvent event) const {
    if (events) {
      events(event);
    }
  }
};

asio::awaitable<void> remove_partial(const Download& download) {
  auto remove = [partial = download.partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  co_await base::run_blocking(download.node.runtime.blocking, std::move(remove));
}

Outcome fatal(base::Error error) {
  return Outcome{Outcome::Fatal{std::move(error)}};
}

Outcome failed(base::Error error, std::uint64_t progressed) {
  return Outcome{Outcome::Failed{std::move(error), progressed}};
}

Outcome local_failure(const Download& download, base::Error error) {
  return fatal(std::move(error).context(fmt::runtime(WRITING_FORMAT), download.partial.string()));
}

// A failure of the exchange before the answer: the agent's refusal of this device is final.
Outcome exchange_failure(const transport::Connection& connection, base::Error error) {
  if (auto closed = connection.close_reason();
      closed && closed->to_string().find(proto::CLOSE_UNAUTHORIZED.reason) != std::string::npos) {
    return fatal(
        base::Error(std::string(AGENT_REFUSED_DEVICE_TEXT), base::ErrorKind::PermissionDenied));
  }
  return failed(std::move(error), 0);
}

// How much of a download is written before the disk is asked to start on it.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;

// What one fill of a buffer from the stream gave: the bytes, and how the stream stopped short
// (eof when the agent finished the stream early); no code when the buffer is full.
struct Filled {
  std::size_t count = 0;
  boost::system::error_code code;
};

// Reads into all of `into`, block after block, until it is full or the stream stops.
asio::awaitable<Filled> fill_from_stream(PackedRecv& recv, std::span<std::uint8_t> into) {
  Filled filled;
  while (filled.count < into.size()) {
    auto [code, count] = co_await recv.async_read_some(
        asio::buffer(into.data() + filled.count, into.size() - filled.count),
        asio::as_tuple(asio::use_awaitable));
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

// Writes `data` at the file's position on the blocking pool; the failure, or none. Every
// WRITEBACK_STEP bytes the disk is asked to start on what was written, so that the final write
// through has little left to wait for. `file`, `data` and `unflushed` must outlive the call.
asio::awaitable<std::optional<base::Error>> write_to_file(asio::any_io_executor blocking,
                                                          sys::DataFile& file, base::ByteView data,
                                                          std::uint64_t& unflushed) {
  if (data.empty()) {
    co_return std::nullopt;
  }
  auto write = [&file, data, &unflushed]() -> base::Result<void> {
    if (auto written = file.write_all(data); !written) {
      return written;
    }
    unflushed += data.size();
    if (unflushed >= WRITEBACK_STEP) {
      file.start_writeback();
      unflushed = 0;
    }
    return base::ok();
  };
  auto written = co_await base::run_blocking(blocking, std::move(write));
  if (!written) {
    co_return std::move(written.error());
  }
  co_return std::nullopt;
}

// Moves the data after `DownloadReady` into the partial file, reads the trailer, verifies
// the file and moves it into place.
asio::awaitable<Outcome> receive_file(const Download& download, AgentStream& stream,
                                      proto::AgentReply::DownloadReady ready) {
  const auto blocking = download.node.runtime.blocking;
  const fs::path& partial = download.partial;
  auto open = [&partial] {
    return sys::DataFile::open_for_writing(partial);
  };
  auto opened = co_await base::run_blocking(blocking, std::move(open));
  if (!opened) {
    co_return local_failure(download, std::move(opened.error()));
  }
  sys::DataFile& file = *opened;
  const std::uint64_t offset = ready.offset;
  auto place = [&file, offset]() -> base::Result<void> {
    if (auto cut = file.set_length(offset); !cut) {
      return cut;
    }
    return file.seek(offset);
  };
  if (auto placed = co_await base::run_blocking(blocking, std::move(place)); !placed) {
    co_return local_failure(download, std::move(placed.error()));
  }
  download.tell(TransferEvent{TransferEvent::Progress{offset, ready.size}});

  // Two buffers of TRANSFER_BLOCK: while one is written on the blocking pool, the next fills
  // from the stream, so the disk and the network work at the same time and the pool is asked
  // once per full buffer rather than once per packed block.
  base::Bytes current(TRANSFER_BLOCK);
  base::Bytes next(TRANSFER_BLOCK);
  std::uint64_t position = offset;
  std::uint64_t unflushed = 0;
  auto want = [&ready](std::uint64_t from) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(ready.size - from, TRANSFER_BLOCK));
  };
  Filled filled;
  if (position < ready.size) {
    filled = co_await fill_from_stream(stream.recv, std::span(current.data(), want(position)));
  }
  while (filled.count > 0 || filled.code) {
    const std::uint64_t after = position + filled.count;
    const bool more = !filled.code && after < ready.size;
    auto writing =
        write_to_file(blocking, file, base::ByteView(current.data(), filled.count), unflushed);
    std::optional<base::Error> unwritten;
    Filled following;
    if (more) {
      using namespace asio::experimental::awaitable_operators;
      auto filling = fill_from_stream(stream.recv, std::span(next.data(), want(after)));
      auto both = co_await (std::move(writing) && std::move(filling));
      unwritten = std::move(std::get<0>(both));
      following = std::get<1>(both);
    } else {
      unwritten = co_await std::move(writing);
    }
    if (unwritten) {
      co_return local_failure(download, std::move(*unwritten));
    }
    position = after;
    if (filled.count > 0) {
      download.tell(TransferEvent{TransferEvent::Progress{position, ready.size}});
    }
    if (filled.code == asio::error::eof) {
      co_return failed(
          base::Error(std::string(AGENT_STOPPED_SENDING_TEXT), base::ErrorKind::UnexpectedEof),
          position - offset);
    }
    if (filled.code) {
      co_return failed(base::error_from_code(filled.code), position - offset);
    }
    if (!more) {
      break;
    }
    std::swap(current, next);
    filled = following;
  }

  auto trailer = co_await proto::receive_typed_message<proto::Digest32>(stream.recv);
  if (!trailer) {
    co_return failed(std::move(trailer.error()).context("{}", READING_TRAILER_TEXT),
                     position - offset);
  }

  auto finish = [&file]() -> base::Result<void> {
    if (auto synced = file.sync(); !synced) {
      return synced;
    }
    return file.close();
  };
  if (auto finished = co_await base::run_blocking(blocking, std::move(finish)); !finished) {
    co_return local_failure(download, std::move(finished.error()));
  }

  // Verified from the disk, not from what passed through memory.
  auto reopen = [&partial] {
    return sys::DataFile::open_for_reading(partial);
  };
  auto reading = co_await base::run_blocking(blocking, std::move(reopen));
  if (!reading) {
    co_return local_failure(download, std::move(reading.error()));
  }
  auto hasher = crypto::Blake3::hasher();
  if (auto hashed = co_await hash_file_prefix(blocking, *reading, ready.size, hasher); !hashed) {
    co_return local_failure(download, std::move(hashed.error()));
  }
  (void)reading->close();
  const proto::Digest32 hash = hasher.finalize();
  if (hash != *trailer) {
    if (offset != 0) {
      co_return Outcome{Outcome::Mismatch{}};
    }
    co_await remove_partial(download);
    co_return fatal(base::Error(std::string(DOWNLOAD_MISMATCH_TEXT), base::ErrorKind::InvalidData));
  }

  auto rename = [&partial, destination = download.destination]() -> base::Result<void> {
    std::error_code error;
    fs::rename(partial, destination, error);
    if (error) {
      return fs_error(error);
    }
    return base::ok();
  };
  if (auto moved = co_await base::run_blocking(blocking, std::move(rename)); !moved) {
    co_return fatal(std::move(moved.error())
                        .context(fmt::runtime(MOVING_INTO_FORMAT), download.destination.string()));
  }
  co_return Outcome{Outcome::Done{
      DownloadDone{std::move(ready.path), download.destination, hash, ready.size, offset}}};
}

asio::awaitable<Outcome> attempt_on(const Download& download, transport::Connection connection) {
  auto length = [partial = download.partial]() -> std::uint64_t {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    return error ? 0 : size;
  };
  const std::uint64_t offset =
      co_await base::run_blocking(download.node.runtime.blocking, std::move(length));
  auto stream = co_await open_packed_stream(connection);
  if (!stream) {
    co_return exchange_failure(connection, std::move(stream.error()));
  }
  const proto::AgentRequest request{
      proto::AGENT_PROTOCOL_VERSION,
      file_command({proto::DownloadRequest{download.path, offset}}, download.options.password)};
  if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
    co_return exchange_failure(connection, std::move(sent.error()));
  }
  // The answer tells whether the agent read the request; a failed finish says nothing more.
  (void)co_await stream->send.finish();
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
  if (!reply) {
    co_return exchange_failure(connection, std::move(reply.error()));
  }
  if (auto* ready = std::get_if<proto::AgentReply::DownloadReady>(&reply->value)) {
    co_return co_await receive_file(download, *stream, std::move(*ready));
  }
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    if (refusal->code == proto::AgentErrorCode::Busy) {
      co_return failed(refusal->to_error(), 0);
    }
    co_return fatal(refusal->to_error());
  }
  co_return fatal(unexpected_agent_response(*reply));
}

asio::awaitable<Outcome> attempt(const Download& download) {
  auto connection = co_await connect_agent_with_timeout(
      download.node, download.key, download.machine, download.options.connect_limit);
  if (!connection) {
    co_return failed(std::move(connection.error()), 0);
  }
  Outcome outcome = co_await attempt_on(download, *connection);
  close_connection_done(std::move(*connection));
  co_return outcome;
}

} // namespace

fs::path partial_file_path(const fs::path& destination) {
  fs::path name = destination.filename();
  name += PARTIAL_FILE_SUFFIX;
  return destination.parent_path() / name;
}

asio::awaitable<base::Result<DownloadDone>>
download_agent_file(MeshNode node, DeviceKey key, crypto::EndpointId machine, std::string path,
                    fs::path destination, const DownloadOptions& options,
                    TransferEventSink events) {
  const auto blocking = node.runtime.blocking;
  if (!options.force) {
    auto exists = [destination] {
      std::error_code error;
      // A failed question counts as no file.
      return fs::exists(destination, error) && !error;
    };
    if (co_await base::run_blocking(blocking, std::move(exists))) {
      co_return base::Error(
          fmt::format(fmt::runtime(DESTINATION_EXISTS_FORMAT), destination.string()),
          base::ErrorKind::AlreadyExists);
    }
  }
  fs::path partial = partial_file_path(destination);
  const fs::path claimed = claim_key(partial);
  if (!RunningDownloads::instance().claim(claimed)) {
    co_return base::Error(fmt::format(fmt::runtime(DOWNLOAD_RUNNING_FORMAT), destination.string()),
                          base::ErrorKind::Busy);
  }
  DownloadClaim claim(claimed);
  base::Clock& clock = *node.runtime.clock;
  const Download download{std::move(node),        std::move(key),     machine, std::move(path),
                          std::move(destination), std::move(partial), options, events};
  AttemptState state = AttemptState::start(clock, options.no_progress_limit, std::move(events));
  for (;;) {
    ++state.attempt;
    Outcome outcome = co_await attempt(download);
    Decision decision = co_await decide_after_attempt(state, std::move(outcome));
    if (auto* done = std::get_if<Decision::Done>(&decision.value)) {
      co_return std::move(done->result);
    }
    if (auto* give_up = std::get_if<Decision::GiveUp>(&decision.value)) {
      co_return std::move(give_up->error);
    }
    if (std::get<Decision::Retry>(decision.value).fresh) {
      co_await remove_partial(download);
    }
  }
}

} // namespace quorvel::mesh
