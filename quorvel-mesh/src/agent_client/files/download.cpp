#include "quorvel/mesh/agent_client/files/download.h"

#include "stream_into_file.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/files/file_requests.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using DownloadOutcome = AttemptOutcome<DownloadDone>;
using DownloadDecision = AttemptDecision<DownloadDone>;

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

// How far the attempts of one download have read the partial file back into its hash, so that
// an attempt that continues the file reads back only what the earlier ones did not reach.
// Within one download the partial file is this download's alone.
struct ReadBack {
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  // The bytes of the partial file, from its first, in the hasher.
  std::uint64_t hashed = 0;

  void restart() {
    hasher = crypto::Blake3::hasher();
    hashed = 0;
  }
};

asio::awaitable<void> remove_partial(const Download& download) {
  auto remove = [partial = download.partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  co_await base::run_blocking(download.node.runtime.blocking, std::move(remove));
}

DownloadOutcome fatal(base::Error error) {
  return DownloadOutcome{DownloadOutcome::Fatal{std::move(error)}};
}

DownloadOutcome failed(base::Error error, std::uint64_t progressed) {
  return DownloadOutcome{DownloadOutcome::Failed{std::move(error), progressed}};
}

DownloadOutcome local_failure(const Download& download, base::Error error) {
  return fatal(std::move(error).context(fmt::runtime(WRITING_FORMAT), download.partial.string()));
}

// A failure of the exchange before the answer: the agent's refusal of this device is final.
DownloadOutcome exchange_failure(const transport::Connection& connection, base::Error error) {
  if (auto closed = connection.close_reason();
      closed && closed->to_string().find(proto::CLOSE_UNAUTHORIZED.reason) != std::string::npos) {
    return fatal(
        base::Error(std::string(AGENT_REFUSED_DEVICE_TEXT), base::ErrorKind::PermissionDenied));
  }
  return failed(std::move(error), 0);
}

// Moves the data after `DownloadReady` into the partial file, reads the trailer, verifies
// the file and moves it into place.
asio::awaitable<DownloadOutcome> receive_file(const Download& download, ReadBack& read_back,
                                              AgentStream& stream,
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
  // The check reads the file back from its first byte while the data comes in, or from where
  // an earlier attempt's reading back ended when this one keeps that part.
  if (read_back.hashed > offset) {
    read_back.restart();
  }
  auto reopen = [&partial, from = read_back.hashed]() -> base::Result<sys::DataFile> {
    auto opened = sys::DataFile::open_for_reading(partial);
    if (!opened) {
      return opened;
    }
    if (auto placed = opened->seek(from); !placed) {
      return std::move(placed.error());
    }
    return opened;
  };
  auto reading = co_await base::run_blocking(blocking, std::move(reopen));
  if (!reading) {
    co_return local_failure(download, std::move(reading.error()));
  }
  download.tell(TransferEvent{TransferEvent::Progress{offset, ready.size}});

  const std::function<void(std::uint64_t)> on_written = [&download, &ready](std::uint64_t done) {
    download.tell(TransferEvent{TransferEvent::Progress{done, ready.size}});
  };
  auto streaming =
      detail::stream_into_file(blocking, stream.recv, file, *reading, offset, ready.size,
                               read_back.hasher, read_back.hashed, on_written);
  detail::StreamedIntoFile streamed = co_await std::move(streaming);
  read_back.hashed = streamed.hashed;
  const std::uint64_t progressed = streamed.written - offset;
  if (streamed.file_failure) {
    co_return local_failure(download, std::move(*streamed.file_failure));
  }
  if (streamed.stream_stop == asio::error::eof) {
    co_return failed(
        base::Error(std::string(AGENT_STOPPED_SENDING_TEXT), base::ErrorKind::UnexpectedEof),
        progressed);
  }
  if (streamed.stream_stop) {
    co_return failed(base::error_from_code(streamed.stream_stop), progressed);
  }

  auto trailer = co_await proto::receive_typed_message<proto::Digest32>(stream.recv);
  if (!trailer) {
    co_return failed(std::move(trailer.error()).context("{}", READING_TRAILER_TEXT), progressed);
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

  // Verified from the disk, not from what passed through memory: what the reading back has
  // not reached yet is read now, after the write through.
  auto rest = [&reading, &read_back, size = ready.size] {
    base::Bytes buffer(TRANSFER_BLOCK);
    return hash_file_piece(*reading, size - read_back.hashed, read_back.hasher, buffer);
  };
  if (auto hashed = co_await base::run_blocking(blocking, std::move(rest)); !hashed) {
    co_return local_failure(download, std::move(hashed.error()));
  }
  read_back.hashed = ready.size;
  (void)reading->close();
  const proto::Digest32 hash = read_back.hasher.finalize();
  if (hash != *trailer) {
    if (offset != 0) {
      co_return DownloadOutcome{DownloadOutcome::Mismatch{}};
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
  co_return DownloadOutcome{DownloadOutcome::Done{
      DownloadDone{std::move(ready.path), download.destination, hash, ready.size, offset}}};
}

asio::awaitable<DownloadOutcome> attempt_on(const Download& download, ReadBack& read_back,
                                            transport::Connection connection) {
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
    // An agent from before the request ends the stream unanswered; asking again cannot help.
    if (auto too_old = unanswered_request_error(connection, old_agent_hint(request.request))) {
      co_return fatal(std::move(*too_old));
    }
    co_return exchange_failure(connection, std::move(reply.error()));
  }
  if (auto* ready = std::get_if<proto::AgentReply::DownloadReady>(&reply->value)) {
    co_return co_await receive_file(download, read_back, *stream, std::move(*ready));
  }
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    if (refusal->code == proto::AgentErrorCode::Busy) {
      co_return failed(refusal->to_error(), 0);
    }
    co_return fatal(refusal->to_error());
  }
  co_return fatal(unexpected_agent_response(*reply));
}

asio::awaitable<DownloadOutcome> attempt(const Download& download, ReadBack& read_back) {
  auto connection = co_await connect_agent_with_timeout(
      download.node, download.key, download.machine, download.options.connect_limit);
  if (!connection) {
    co_return failed(std::move(connection.error()), 0);
  }
  DownloadOutcome outcome = co_await attempt_on(download, read_back, *connection);
  close_connection_done(std::move(*connection));
  co_return outcome;
}

} // namespace

fs::path partial_file_path(const fs::path& destination) {
  return destination.parent_path() / partial_name_of(destination.filename().string());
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
  ReadBack read_back;
  for (;;) {
    ++state.attempt;
    DownloadOutcome outcome = co_await attempt(download, read_back);
    DownloadDecision decision = co_await decide_after_attempt(state, std::move(outcome));
    using Finished = std::optional<base::Result<DownloadDone>>;
    bool fresh = false;
    Finished finished = std::visit(
        base::Overloaded{
            [](DownloadDecision::Done& done) -> Finished { return std::move(done.result); },
            [](DownloadDecision::GiveUp& give_up) -> Finished { return std::move(give_up.error); },
            [&](const DownloadDecision::Retry& retry) -> Finished {
              fresh = retry.fresh;
              return std::nullopt;
            },
        },
        decision.value);
    if (finished) {
      co_return std::move(*finished);
    }
    if (fresh) {
      co_await remove_partial(download);
      read_back.restart();
    }
  }
}

} // namespace quorvel::mesh
