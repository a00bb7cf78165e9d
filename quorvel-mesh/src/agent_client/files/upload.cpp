#include "quorvel/mesh/agent_client/files/upload.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/files/file_requests.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {
// Named apart from the download's helpers, which a unity build may put beside these.
namespace sending {

using UploadOutcome = AttemptOutcome<UploadDone>;
using UploadDecision = AttemptDecision<UploadDone>;

// What the attempts of one upload share.
struct Upload {
  MeshNode node;
  DeviceKey key;
  crypto::EndpointId machine;
  fs::path local_file;
  std::string destination;
  std::uint64_t size = 0;
  const UploadOptions& options;
  TransferEventSink events;

  void tell(TransferEvent event) const {
    if (events) {
      events(event);
    }
  }
};

UploadOutcome fatal(base::Error error) {
  return UploadOutcome{UploadOutcome::Fatal{std::move(error)}};
}

// A failure on the connection: the agent's refusal of this device is final, anything else is
// worth another attempt.
UploadOutcome exchange_failure(const transport::Connection& connection, base::Error error,
                               std::uint64_t progressed) {
  if (auto closed = connection.close_reason(); closed && is_unauthorized_close(*closed)) {
    return fatal(
        base::Error(std::string(AGENT_REFUSED_DEVICE_TEXT), base::ErrorKind::PermissionDenied));
  }
  return UploadOutcome{UploadOutcome::Failed{std::move(error), progressed}};
}

// The last name of the destination, which the agent needs when the path names a folder.
std::string destination_name(std::string_view destination) {
  const std::size_t cut = destination.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? destination : destination.substr(cut + 1));
}

UploadOutcome answer_failure(const proto::AgentReply& reply) {
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply.value)) {
    if (refusal->code == proto::AgentErrorCode::Busy) {
      return UploadOutcome{UploadOutcome::Failed{refusal->to_error(), 0}};
    }
    return fatal(refusal->to_error());
  }
  return fatal(unexpected_agent_response(reply));
}

// Hashes the local file up to the agent's offset, then sends the rest, hashing as it goes,
// and the trailer.
asio::awaitable<UploadOutcome> send_file(const Upload& upload, AgentStream& stream,
                                         const transport::Connection& connection,
                                         std::uint64_t offset) {
  const auto blocking = upload.node.runtime.blocking;
  auto open = [path = upload.local_file] {
    return sys::DataFile::open_for_reading(path);
  };
  auto opened = co_await base::run_blocking(blocking, std::move(open));
  if (!opened) {
    co_return fatal(std::move(opened.error())
                        .context(fmt::runtime(READING_LOCAL_FORMAT), upload.local_file.string()));
  }
  sys::DataFile& file = *opened;
  const std::string shrank =
      fmt::format(fmt::runtime(SHRANK_WHILE_SENT_FORMAT), upload.local_file.string());
  auto measure = [&file] {
    return file.length();
  };
  auto length = co_await base::run_blocking(blocking, std::move(measure));
  if (length && *length < upload.size) {
    co_return fatal(base::Error(shrank, base::ErrorKind::UnexpectedEof));
  }
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  if (auto hashed = co_await hash_file_prefix(blocking, file, offset, hasher); !hashed) {
    co_return fatal(std::move(hashed.error()));
  }
  upload.tell(TransferEvent{TransferEvent::Progress{offset, upload.size}});
  base::Bytes buffer(TRANSFER_BLOCK);
  std::uint64_t sent = offset;
  while (sent < upload.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upload.size - sent));
    auto read = [&file, &buffer, want] {
      return file.read(std::span<std::uint8_t>(buffer.data(), want));
    };
    auto got = co_await base::run_blocking(blocking, std::move(read));
    if (!got) {
      co_return fatal(std::move(got.error())
                          .context(fmt::runtime(READING_LOCAL_FORMAT), upload.local_file.string()));
    }
    if (*got == 0) {
      co_return fatal(base::Error(shrank, base::ErrorKind::UnexpectedEof));
    }
    const base::ByteView piece(buffer.data(), *got);
    hasher.update(piece);
    if (auto written = co_await write_packed(stream.send, piece); !written) {
      co_return exchange_failure(connection, std::move(written.error()), sent - offset);
    }
    sent += *got;
    upload.tell(TransferEvent{TransferEvent::Progress{sent, upload.size}});
  }
  if (auto ended = co_await stream.send.end_message(); !ended) {
    co_return exchange_failure(connection, std::move(ended.error()), sent - offset);
  }
  const proto::Digest32 trailer = hasher.finalize();
  if (auto written = co_await proto::send_typed_message(stream.send, trailer); !written) {
    co_return exchange_failure(connection, std::move(written.error()), sent - offset);
  }
  (void)co_await stream.send.finish();
  auto confirmed = co_await proto::receive_typed_message<proto::AgentReply>(stream.recv);
  if (!confirmed) {
    co_return exchange_failure(
        connection, std::move(confirmed.error()).context("{}", WAITING_FOR_CONFIRMATION_TEXT),
        sent - offset);
  }
  if (auto* done = std::get_if<proto::AgentReply::UploadDone>(&confirmed->value)) {
    co_return UploadOutcome{
        UploadOutcome::Done{UploadDone{std::move(done->path), done->size, offset}}};
  }
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&confirmed->value);
      refusal != nullptr && refusal->code == proto::AgentErrorCode::IntegrityFailed) {
    co_return UploadOutcome{UploadOutcome::Mismatch{}};
  }
  co_return answer_failure(*confirmed);
}

asio::awaitable<UploadOutcome> attempt_on(const Upload& upload, transport::Connection connection,
                                          bool resume) {
  auto stream = co_await open_packed_stream(connection);
  if (!stream) {
    co_return exchange_failure(connection, std::move(stream.error()), 0);
  }
  proto::UploadRequest asked{.path = upload.destination,
                             .name = destination_name(upload.destination),
                             .size = upload.size,
                             .mode = std::nullopt,
                             .overwrite = upload.options.overwrite,
                             .resume = resume};
  const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION,
                                    file_command({std::move(asked)}, upload.options.password)};
  if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
    co_return exchange_failure(connection, std::move(sent.error()), 0);
  }
  if (auto ended = co_await stream->send.end_message(); !ended) {
    co_return exchange_failure(connection, std::move(ended.error()), 0);
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
  if (!reply) {
    co_return exchange_failure(connection, std::move(reply.error()), 0);
  }
  const auto* ready = std::get_if<proto::AgentReply::UploadReady>(&reply->value);
  if (ready == nullptr) {
    co_return answer_failure(*reply);
  }
  if (ready->offset > upload.size) {
    co_return fatal(unexpected_agent_response(*reply));
  }
  co_return co_await send_file(upload, *stream, connection, ready->offset);
}

asio::awaitable<UploadOutcome> attempt(const Upload& upload, bool resume) {
  auto connection = co_await connect_agent_with_timeout(upload.node, upload.key, upload.machine,
                                                        upload.options.connect_limit);
  if (!connection) {
    co_return UploadOutcome{UploadOutcome::Failed{std::move(connection.error()), 0}};
  }
  UploadOutcome outcome = co_await attempt_on(upload, *connection, resume);
  close_connection_done(std::move(*connection));
  co_return outcome;
}

// The size to send, or why the file is not one to send.
base::Result<std::uint64_t> sendable_size(const fs::path& local_file) {
  std::error_code code;
  const fs::file_status status = fs::symlink_status(local_file, code);
  if (code) {
    return base::Error(code.message(), base::ErrorKind::Io)
        .context(fmt::runtime(READING_LOCAL_FORMAT), local_file.string());
  }
  if (!fs::is_regular_file(status)) {
    return base::Error(fmt::format(fmt::runtime(NOT_A_REGULAR_FILE_FORMAT), local_file.string()),
                       base::ErrorKind::InvalidInput);
  }
  if (!local_file.has_filename()) {
    return base::Error(fmt::format(fmt::runtime(HAS_NO_FILE_NAME_FORMAT), local_file.string()),
                       base::ErrorKind::InvalidInput);
  }
  const std::uint64_t size = fs::file_size(local_file, code);
  if (code) {
    return base::Error(code.message(), base::ErrorKind::Io)
        .context(fmt::runtime(READING_LOCAL_FORMAT), local_file.string());
  }
  return size;
}

} // namespace sending
} // namespace

asio::awaitable<base::Result<UploadDone>>
upload_agent_file(MeshNode node, DeviceKey key, crypto::EndpointId machine, fs::path local_file,
                  std::string destination, const UploadOptions& options, TransferEventSink events) {
  using namespace sending;
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  auto look = [path = local_file] {
    return sendable_size(path);
  };
  auto size = co_await base::run_blocking(node.runtime.blocking, std::move(look));
  if (!size) {
    co_return std::move(size.error());
  }
  base::Clock& clock = *node.runtime.clock;
  const Upload upload{std::move(node),        std::move(key), machine, std::move(local_file),
                      std::move(destination), *size,          options, events};
  AttemptState state = AttemptState::start(clock, options.no_progress_limit, std::move(events));
  // After a wrong hash the agent has let go of its partial file: the next attempt starts anew.
  bool resume = true;
  for (;;) {
    ++state.attempt;
    UploadOutcome outcome = co_await attempt(upload, resume);
    UploadDecision decision = co_await decide_after_attempt(state, std::move(outcome));
    using Finished = std::optional<base::Result<UploadDone>>;
    Finished finished = std::visit(
        base::Overloaded{
            [](UploadDecision::Done& done) -> Finished { return std::move(done.result); },
            [](UploadDecision::GiveUp& give_up) -> Finished { return std::move(give_up.error); },
            [&](const UploadDecision::Retry& retry) -> Finished {
              resume = !retry.fresh;
              return std::nullopt;
            },
        },
        decision.value);
    if (finished) {
      co_return std::move(*finished);
    }
  }
}

} // namespace quorvel::mesh
