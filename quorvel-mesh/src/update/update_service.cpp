#include "quorvel/mesh/update/update_service.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

base::Error unexpected_answer(const proto::UpdateReply& reply) {
  return base::Error(fmt::format(fmt::runtime(UNEXPECTED_UPDATE_ANSWER), proto::debug_text(reply)),
                     base::ErrorKind::InvalidData);
}

template <class Send>
asio::awaitable<base::Result<void>> send_request(Send& send, const proto::UpdateRequest& request) {
  base::Result<base::Bytes> body = proto::encode(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (auto sent = co_await proto::write_frame(send, *body); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await send.finish();
}

template <class Recv> asio::awaitable<base::Result<proto::UpdateReply>> read_reply(Recv& recv) {
  base::Result<base::Bytes> body = co_await proto::read_frame(recv, UPDATE_ANSWER_LIMIT);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return proto::decode<proto::UpdateReply>(*body);
}

asio::awaitable<base::Result<proto::UpdateReply>>
ask_on_halves(transport::SendStream& send, transport::RecvStream& recv,
              const proto::UpdateRequest& request) {
  if (auto sent = co_await send_request(send, request); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await read_reply(recv);
}

asio::awaitable<base::Result<proto::UpdateReply>> exchange(transport::Connection connection,
                                                           proto::UpdateRequest request) {
  base::Result<transport::BiStream> stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::move(stream.error()).context("{}", proto::OPENING_STREAM_TEXT);
  }
  auto halves = std::move(*stream).split();
  co_return co_await ask_on_halves(halves.first, halves.second, request);
}

// One question on a connection of its own, closed with 0 "done" however it ended.
asio::awaitable<base::Result<proto::UpdateReply>>
ask_on_own_connection(transport::Connection connection, proto::UpdateRequest request,
                      base::Clock& clock, base::Clock::duration limit) {
  auto asking = ask_update_service(connection, std::move(request), clock, limit);
  base::Result<proto::UpdateReply> reply = co_await std::move(asking);
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return reply;
}

// Whether the service ended the question without an answer: it finished its side before the
// answer's first byte, as a service does that cannot read the question.
bool ended_without_answer(const base::Error& error) {
  const auto* frame = error.reason<proto::FrameError>();
  if (frame == nullptr) {
    return false;
  }
  const auto* io = std::get_if<proto::FrameError::Io>(&frame->value());
  return io != nullptr && io->error.is(base::ErrorKind::UnexpectedEof);
}

base::Result<std::optional<proto::SignedRelease>>
checked_release(std::optional<proto::SignedRelease> release, const std::string& target) {
  if (release && release->release.target != target) {
    return base::Error(std::string(OFFER_FOR_ANOTHER_SYSTEM), base::ErrorKind::InvalidData);
  }
  return release;
}

base::Result<std::optional<proto::SignedRelease>> read_offer(const proto::UpdateReply& reply,
                                                             const std::string& target,
                                                             const crypto::Ed25519PublicKey& key) {
  const auto* offer = std::get_if<proto::UpdateReply::Offer>(&reply.value);
  if (offer == nullptr) {
    return update_refusal_or_unexpected(reply);
  }
  if (!offer->release) {
    return std::optional<proto::SignedRelease>();
  }
  if (!proto::verify_channel_release(key, *offer->release)) {
    return base::Error(std::string(OFFER_NOT_SIGNED_FOR_CHANNEL), base::ErrorKind::InvalidData);
  }
  return checked_release(offer->release->signed_release, target);
}

base::Result<std::optional<proto::SignedRelease>> read_latest(const proto::UpdateReply& reply,
                                                              const std::string& target,
                                                              const crypto::Ed25519PublicKey& key) {
  const auto* latest = std::get_if<proto::UpdateReply::Latest>(&reply.value);
  if (latest == nullptr) {
    return update_refusal_or_unexpected(reply);
  }
  if (!latest->release) {
    return std::optional<proto::SignedRelease>();
  }
  if (!proto::verify_signed_release(key, *latest->release)) {
    return base::Error(std::string(OFFER_NOT_SIGNED), base::ErrorKind::InvalidData);
  }
  return checked_release(latest->release, target);
}

// The partial file, emptied, on the blocking executor.
asio::awaitable<base::Result<sys::DataFile>> create_partial(asio::any_io_executor blocking,
                                                            fs::path partial) {
  auto create = [partial]() -> base::Result<sys::DataFile> {
    base::Result<sys::DataFile> file = sys::DataFile::open_for_writing(partial);
    if (file) {
      if (auto emptied = file->set_length(0); !emptied) {
        return std::move(emptied.error());
      }
    }
    return file;
  };
  base::Result<sys::DataFile> file = co_await base::run_blocking_step(blocking, std::move(create));
  co_return std::move(file).context("creating {}", partial.string());
}

asio::awaitable<void> remove_partial(asio::any_io_executor blocking, fs::path partial) {
  auto remove = [partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  co_await base::run_blocking(blocking, std::move(remove));
}

// Receives the installer after `Sending` into `file`; gives the digest of what came.
asio::awaitable<base::Result<crypto::Sha256Digest>>
receive_installer(base::Clock& clock, asio::any_io_executor blocking, transport::RecvStream& recv,
                  sys::DataFile& file, std::uint64_t size, DownloadProgress progress) {
  CopyRead read =
      [&recv](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    auto [code, count] =
        co_await recv.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (code && code != asio::error::eof) {
      co_return base::error_from_code(code);
    }
    co_return count;
  };
  auto received = std::make_shared<std::uint64_t>(0);
  CopyWrite write =
      [&file, blocking, received, size,
       progress](std::span<const std::uint8_t> piece) -> asio::awaitable<base::Result<void>> {
    auto put = [&file, piece] {
      return file.write_all(base::ByteView(piece.data(), piece.size()));
    };
    base::Result<void> written = co_await base::run_blocking_step(blocking, std::move(put));
    if (written) {
      *received += piece.size();
      if (progress) {
        progress(*received, size);
      }
    }
    co_return written;
  };
  co_return co_await copy_with_stall_limit(clock, std::move(read), std::move(write), size);
}

// Asks on a new stream of `connection` for the installer of `release`; the stream, once the
// service said it sends it.
asio::awaitable<base::Result<std::pair<transport::SendStream, transport::RecvStream>>>
ask_for_installer(transport::Connection& connection, base::Clock& clock,
                  const proto::SignedRelease& release, base::Clock::duration limit) {
  base::Result<transport::BiStream> stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::move(stream.error()).context("{}", proto::OPENING_STREAM_TEXT);
  }
  auto halves = std::move(*stream).split();
  const proto::UpdateRequest request{
      proto::UpdateRequest::Download{release.release.target, release.release.sha256}};
  auto answering = ask_on_halves(halves.first, halves.second, request);
  std::string silent(UPDATES_DO_NOT_ANSWER);
  base::Result<proto::UpdateReply> reply =
      co_await proto::with_time_limit(clock, limit, std::move(answering), std::move(silent));
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (!std::holds_alternative<proto::UpdateReply::Sending>(reply->value)) {
    co_return update_refusal_or_unexpected(*reply);
  }
  co_return std::move(halves);
}

// The download on an open connection; the caller closes it.
asio::awaitable<base::Result<void>> download_on(transport::Connection connection,
                                                asio::any_io_executor blocking, base::Clock& clock,
                                                proto::SignedRelease release, fs::path destination,
                                                base::Clock::duration limit,
                                                DownloadProgress progress) {
  auto asking = ask_for_installer(connection, clock, release, limit);
  base::Result<std::pair<transport::SendStream, transport::RecvStream>> stream =
      co_await std::move(asking);
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto& halves = *stream;

  fs::path partial = destination;
  partial += PARTIAL_DOWNLOAD_SUFFIX;
  base::Result<sys::DataFile> file = co_await create_partial(blocking, partial);
  if (!file) {
    co_return std::move(file.error());
  }
  auto receiving = receive_installer(clock, blocking, halves.second, *file, release.release.size,
                                     std::move(progress));
  base::Result<crypto::Sha256Digest> digest = co_await std::move(receiving);
  base::Result<void> kept = base::ok();
  if (!digest) {
    kept = std::move(digest.error());
  } else if (*digest != release.release.sha256) {
    kept = base::Error(std::string(DOWNLOAD_DAMAGED), base::ErrorKind::InvalidData);
  }
  if (kept) {
    auto save = [&file, partial, destination]() -> base::Result<void> {
      if (auto synced = file->sync(); !synced) {
        return std::move(synced.error()).context("saving {}", destination.string());
      }
      std::error_code code;
      fs::rename(partial, destination, code);
      if (code) {
        return base::error_from_code(code).context("saving {}", destination.string());
      }
      return base::ok();
    };
    kept = co_await base::run_blocking_step(blocking, std::move(save));
  }
  auto closing = [&file] {
    (void)file->close();
  };
  co_await base::run_blocking(blocking, std::move(closing));
  if (!kept) {
    co_await remove_partial(blocking, partial);
  }
  co_return kept;
}

} // namespace

base::Error update_refusal_or_unexpected(const proto::UpdateReply& reply) {
  if (const auto* refused = std::get_if<proto::UpdateReply::Refused>(&reply.value)) {
    return base::Error(refused->reason);
  }
  return unexpected_answer(reply);
}

asio::awaitable<base::Result<transport::Connection>>
connect_update_service(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  const crypto::EndpointId id = control.id;
  ControlDeadline deadline = control_deadline(clock, limit);
  auto connecting =
      connect_control_before(std::move(node), std::move(control), proto::UPDATE_PROTOCOL, deadline);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return base::Error(std::string(TIMED_OUT_CONNECTING_UPDATES), base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    co_return control_connect_error_context_client(id, std::move(connected->error()));
  }
  co_return std::move(**connected);
}

asio::awaitable<base::Result<proto::UpdateReply>>
ask_update_service(transport::Connection connection, proto::UpdateRequest request,
                   base::Clock& clock, base::Clock::duration limit) {
  auto asking = exchange(std::move(connection), std::move(request));
  std::string silent(UPDATES_DO_NOT_ANSWER);
  co_return co_await proto::with_time_limit(clock, limit, std::move(asking), std::move(silent));
}

asio::awaitable<base::Result<std::optional<proto::SignedRelease>>>
check_offered_update(MeshNode node, ControlPlaneAddress control, std::string target,
                     crypto::Ed25519PublicKey key, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  auto connecting = connect_update_service(node, control, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = ask_on_own_connection(std::move(*connection),
                                      proto::UpdateRequest{proto::UpdateRequest::Offer{target}},
                                      clock, limit);
  base::Result<proto::UpdateReply> offer = co_await std::move(asking);
  if (offer) {
    co_return read_offer(*offer, target, key);
  }
  if (!ended_without_answer(offer.error())) {
    co_return std::move(offer.error());
  }

  auto latest =
      fetch_latest_release(std::move(node), std::move(control), std::move(target), key, limit);
  co_return co_await std::move(latest);
}

asio::awaitable<base::Result<std::optional<proto::SignedRelease>>>
fetch_latest_release(MeshNode node, ControlPlaneAddress control, std::string target,
                     crypto::Ed25519PublicKey key, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  auto connecting = connect_update_service(std::move(node), std::move(control), limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = ask_on_own_connection(std::move(*connection),
                                      proto::UpdateRequest{proto::UpdateRequest::Latest{target}},
                                      clock, limit);
  base::Result<proto::UpdateReply> latest = co_await std::move(asking);
  if (!latest) {
    co_return std::move(latest.error());
  }
  co_return read_latest(*latest, target, key);
}

asio::awaitable<base::Result<base::Bytes>> download_release_bytes(MeshNode node,
                                                                  ControlPlaneAddress control,
                                                                  proto::SignedRelease release,
                                                                  base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  auto connecting = connect_update_service(std::move(node), std::move(control), limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto receiving = [](transport::Connection connection, base::Clock& clock,
                      proto::SignedRelease release,
                      base::Clock::duration limit) -> asio::awaitable<base::Result<base::Bytes>> {
    auto asking = ask_for_installer(connection, clock, release, limit);
    base::Result<std::pair<transport::SendStream, transport::RecvStream>> stream =
        co_await std::move(asking);
    if (!stream) {
      co_return std::move(stream.error());
    }
    auto& halves = *stream;
    transport::RecvStream& recv = halves.second;
    CopyRead read =
        [&recv](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
      auto [code, count] =
          co_await recv.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (code && code != asio::error::eof) {
        co_return base::error_from_code(code);
      }
      co_return count;
    };
    auto bytes = std::make_shared<base::Bytes>();
    bytes->reserve(static_cast<std::size_t>(release.release.size));
    CopyWrite write =
        [bytes](std::span<const std::uint8_t> piece) -> asio::awaitable<base::Result<void>> {
      bytes->insert(bytes->end(), piece.begin(), piece.end());
      co_return base::ok();
    };
    auto copying =
        copy_with_stall_limit(clock, std::move(read), std::move(write), release.release.size);
    base::Result<crypto::Sha256Digest> digest = co_await std::move(copying);
    if (!digest) {
      co_return std::move(digest.error());
    }
    if (*digest != release.release.sha256) {
      co_return base::Error(std::string(DOWNLOAD_DAMAGED), base::ErrorKind::InvalidData);
    }
    co_return std::move(*bytes);
  };
  auto received = receiving(*connection, clock, std::move(release), limit);
  base::Result<base::Bytes> bytes = co_await std::move(received);
  connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return bytes;
}

asio::awaitable<base::Result<void>>
download_release(MeshNode node, ControlPlaneAddress control, proto::SignedRelease release,
                 fs::path destination, base::Clock::duration limit, DownloadProgress progress) {
  base::Clock& clock = *node.runtime.clock;
  asio::any_io_executor blocking = node.runtime.blocking;
  auto connecting = connect_update_service(std::move(node), std::move(control), limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto downloading = download_on(*connection, blocking, clock, std::move(release),
                                 std::move(destination), limit, std::move(progress));
  base::Result<void> downloaded = co_await std::move(downloading);
  connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return downloaded;
}

} // namespace quorvel::mesh
