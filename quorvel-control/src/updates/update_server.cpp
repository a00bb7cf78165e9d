/*
 * Answers one update request per connection. UpdateServer::accept admits the peer, waits for a
 * stream and passes it to serve_update_stream, which reads the request, lets dispatch choose a
 * handler and turns a handler's error into a Refused reply. The handlers share the store, the
 * permits and the blocking pool through UpdateState. UpdateStream carries two flags back from the
 * handler: whether installer bytes may have followed the replies, and whether the stream was
 * reset. Waits on the peer for a stream, a request or the final close have a time limit.
 */
#include "quorvel/control/updates/update_server.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/updates/release_publishing.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

// Serves both Latest and Offer. The device's channel picks the release in either case, so a Latest
// answer to a device on the stable channel holds the stable release, not the newest build; only
// Offer tells the device which channel it came from.
asio::awaitable<base::Result<void>> answer_offer(UpdateState& state, UpdateStream& stream,
                                                 crypto::EndpointId peer, std::string target,
                                                 bool latest_only) {
  const proto::UpdateChannel channel =
      co_await device_update_channel(state.parts.store, state.parts.clock, peer);
  auto look = [&state, target, channel] {
    return channel_offer(state.releases, target, channel);
  };
  std::optional<proto::ChannelRelease> offer =
      co_await base::run_blocking(state.blocking, std::move(look));
  proto::UpdateReply reply;
  if (latest_only) {
    std::optional<proto::SignedRelease> release;
    if (offer) {
      release = std::move(offer->signed_release);
    }
    reply.value = proto::UpdateReply::Latest{std::move(release)};
  } else {
    reply.value = proto::UpdateReply::Offer{std::move(offer)};
  }
  co_return co_await send_update_reply(state, stream, reply);
}

// The current release of the target whose installer has this digest: its latest, then its
// stable one.
std::optional<proto::Release> current_release_with(const ReleaseStore& releases,
                                                   std::string_view target,
                                                   const std::array<std::uint8_t, 32>& sha256) {
  // The digest alone decides. When the latest and the stable release have the same installer, the
  // latest one is returned.
  if (auto latest = releases.load_latest_release(target);
      latest && latest->release.sha256 == sha256) {
    return latest->release;
  }
  if (auto stable = releases.load_stable_release(target);
      stable && stable->signed_release.release.sha256 == sha256) {
    return stable->signed_release.release;
  }
  return std::nullopt;
}

asio::awaitable<base::Result<void>> answer_download(UpdateState& state, UpdateStream& stream,
                                                    proto::UpdateRequest::Download download) {
  // The permit stays in this frame until the copy ends, so it limits the downloads running at
  // once, not just their start.
  std::optional<Permits::Permit> permit = state.downloads.try_take();
  if (!permit) {
    co_return base::Error(std::string(proto::UPDATE_TOO_MANY_DOWNLOADS), base::ErrorKind::Busy);
  }
  auto find = [&state, download] {
    return current_release_with(state.releases, download.target, download.sha256);
  };
  std::optional<proto::Release> release =
      co_await base::run_blocking(state.blocking, std::move(find));
  // The offer may have been replaced between the device's two requests. Its digest then belongs to
  // neither current release, and the answer tells the device that there is a newer version.
  if (!release) {
    co_return base::Error(std::string(proto::UPDATE_NEWER_VERSION));
  }
  auto open = [path = state.releases.release_file_path(download.target, download.sha256)] {
    return sys::DataFile::open_for_reading(path);
  };
  base::Result<sys::DataFile> file = co_await base::run_blocking(state.blocking, std::move(open));
  // Pruning can remove the installer between the lookup above and this open.
  if (!file) {
    // The system's error says nothing the device could act on.
    co_return base::Error(std::string(INSTALLER_GONE));
  }
  const proto::UpdateReply sending{proto::UpdateReply::Sending{}};
  if (auto sent = co_await send_update_reply(state, stream, sending); !sent) {
    co_return sent;
  }
  // From here on the device reads installer bytes. A Refused frame would be taken for part of the
  // file, so serve_update_stream looks at this flag before it sends one.
  stream.raw_bytes_sent = true;
  sys::DataFile& source = *file;
  // A published installer is read by every download of it, so its blocks are mostly in memory:
  // those are taken at once, and only the others wait for the disk on the blocking pool.
  CopyRead read =
      [&state,
       &source](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    base::Result<std::optional<std::size_t>> cached = source.read_cached(buffer);
    if (!cached) {
      co_return std::move(cached.error());
    }
    // This tests whether there is a cached answer, not how long it is: a cached read of zero bytes
    // is returned as well, and only an empty optional goes to the pool.
    if (*cached) {
      co_return **cached;
    }
    auto piece = [&source, buffer] {
      return source.read(buffer);
    };
    co_return co_await base::run_blocking(state.blocking, std::move(piece));
  };
  CopyWrite write =
      [&stream](std::span<const std::uint8_t> bytes) -> asio::awaitable<base::Result<void>> {
    auto [code, count] = co_await asio::async_write(
        stream.send, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    (void)count;
    // async_write finishes only when all bytes are written or an error occurs, so the count adds
    // nothing to the code.
    if (code) {
      co_return base::error_from_code(code);
    }
    co_return base::ok();
  };
  // The device checks the installer's digest itself: the copy does not hash what it sends.
  asio::awaitable<base::Result<void>> copying =
      mesh::copy_exactly(state.parts.clock, std::move(read), std::move(write), release->size);
  base::Result<void> copied = co_await std::move(copying);
  if (!copied) {
    // A reset tells the device that the installer is incomplete, which an ordinary end of the
    // stream would not. The failure is logged here and the handler returns success, so it is not
    // reported a second time further up.
    stream.send.reset(DOWNLOAD_FAILED_CODE);
    stream.reset = true;
    update_logger().info(SENDING_UPDATE_FAILED, copied.error().chain_text());
  }
  co_return base::ok();
}

// The answer to Stored: the releases of `build` in the store.
asio::awaitable<base::Result<void>>
answer_stored_releases(UpdateState& shared, UpdateStream& stream, std::uint64_t build) {
  auto look = [&shared, build] {
    return stored_releases(shared.releases, build);
  };
  // Looked up on the pool, because each platform costs file reads and signature checks.
  std::vector<proto::SignedRelease> found =
      co_await base::run_blocking(shared.blocking, std::move(look));
  const proto::UpdateReply reply{proto::UpdateReply::Stored{std::move(found)}};
  co_return co_await send_update_reply(shared, stream, reply);
}

asio::awaitable<base::Result<void>> dispatch(std::shared_ptr<UpdateState> state,
                                             crypto::EndpointId peer, bool enrolled,
                                             UpdateStream& stream, proto::UpdateRequest request) {
  using R = proto::UpdateRequest;
  UpdateState& shared = *state;
  // The kinds that ask about one of the device's targets.
  const std::string* target =
      std::visit(base::Overloaded{
                     [](const base::OneOf<R::Latest, R::Offer, R::Download> auto& asked) {
                       return &asked.target;
                     },
                     [](const base::OneOf<R::Publish, R::Stored, R::Promote> auto&) {
                       return static_cast<const std::string*>(nullptr);
                     },
                 },
                 request.value);
  // The pointer leads into request, whose parts the handlers below are given by move, so it must
  // not be used after these checks. A null target skips both of them; a Publish or Promote is
  // judged by its signatures in its own handler.
  if (target != nullptr) {
    if (!enrolled) {
      co_return base::Error(std::string(DEVICE_NOT_ENROLLED));
    }
    // The name becomes part of file paths in the store, so it is checked before a handler builds
    // one.
    if (!is_stored_target_name(*target)) {
      co_return base::Error(std::string(proto::UPDATE_NO_SUCH_TARGET));
    }
  }
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> answering = std::visit(
      base::Overloaded{
          [&](R::Latest& latest) {
            // These lambdas are plain functions that call a coroutine and hand back its awaitable.
            // Their captures may end with the visit, because the coroutine holds its own
            // arguments, and the references among them point to objects that outlive it.
            return answer_offer(shared, stream, peer, std::move(latest.target), true);
          },
          [&](R::Offer& offer) {
            return answer_offer(shared, stream, peer, std::move(offer.target), false);
          },
          [&](R::Download& download) {
            return answer_download(shared, stream, std::move(download));
          },
          [&](R::Publish& publish) { return publish_release(shared, stream, std::move(publish)); },
          [&](const R::Stored& stored) {
            return answer_stored_releases(shared, stream, stored.build);
          },
          [&](R::Promote& promote) {
            return promote_build(shared, stream, std::move(promote.releases));
          },
      },
      request.value);
  co_return co_await std::move(answering);
}

} // namespace

// Built on the first call and shared from then on, also by the publishing code.
const base::log::Logger& update_logger() {
  static const base::log::Logger logger{std::string(UPDATE_LOG_TARGET)};
  return logger;
}

// The time limit matters beyond this stream: publish_release and answer_download hold their
// permits while they reply, and a peer that stops reading would otherwise keep them taken.
asio::awaitable<base::Result<void>> send_update_reply(UpdateState& state, UpdateStream& stream,
                                                      const proto::UpdateReply& reply) {
  base::Result<base::Bytes> body = proto::encode(reply);
  if (!body) {
    co_return std::move(body.error());
  }
  // The frame is written from body, which has to live until the wait below is over.
  asio::awaitable<base::Result<void>> writing = proto::write_frame(stream.send, *body);
  std::string timed_out(UPDATE_ANSWER_TIMED_OUT);
  co_return co_await proto::with_time_limit(state.parts.clock, UPDATE_ANSWER_WAIT,
                                            std::move(writing), std::move(timed_out));
}

// An error from here means that the request could not be read or the stream could not be finished.
// A refusal that was sent counts as served, so accept neither logs it nor closes the connection
// early.
asio::awaitable<base::Result<void>> serve_update_stream(std::shared_ptr<UpdateState> state,
                                                        crypto::EndpointId peer, bool enrolled,
                                                        transport::SendStream& send,
                                                        transport::RecvStream& recv) {
  UpdateState& shared = *state;
  base::Clock& clock = shared.parts.clock;
  asio::awaitable<base::Result<proto::UpdateRequest>> reading = read_update_request(recv);
  std::string timed_out(UPDATE_REQUEST_TIMED_OUT);
  base::Result<proto::UpdateRequest> request = co_await proto::with_time_limit(
      clock, UPDATE_REQUEST_WAIT, std::move(reading), std::move(timed_out));
  // Without a request there is nothing to answer, so no Refused reply is sent, and accept logs the
  // reason.
  if (!request) {
    co_return std::move(request.error());
  }
  UpdateStream stream{send, recv};
  asio::awaitable<base::Result<void>> handling =
      dispatch(state, peer, enrolled, stream, std::move(*request));
  base::Result<void> handled = co_await std::move(handling);
  if (!handled && !stream.raw_bytes_sent) {
    // The whole error chain goes to the device, so the texts that handlers return are read by
    // people outside the server. Whether this reply was sent is ignored, as the handler has
    // already failed.
    const proto::UpdateReply refused{proto::UpdateReply::Refused{handled.error().chain_text()}};
    (void)co_await send_update_reply(shared, stream, refused);
  }
  // A stream that was reset has ended already and must not be finished as well.
  if (stream.reset) {
    co_return base::ok();
  }
  co_return co_await send.finish();
}

// The result is always success: a failure on one connection is logged or dropped here and does not
// reach the caller.
asio::awaitable<base::Result<void>> UpdateServer::accept(transport::Connection connection) {
  // A stop of the connection's task ends it at its next wait, by the failure of that wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // This copy keeps the state alive for as long as the connection is served.
  std::shared_ptr<UpdateState> state = state_;
  const crypto::EndpointId peer = connection.remote_id();
  const Caller caller = co_await caller_class(state->parts.store, state->parts.clock, peer);
  // The slot stays in this frame until the coroutine returns, so the connection counts against the
  // limits during the final wait too.
  std::optional<ConnectionSlot> slot =
      co_await admit_connection(state->parts.limits, state->parts.clock, connection, caller);
  // A connection stopped during the store's reads above ends quietly, not as an idle one,
  // which is what the race below may make of the stop.
  if (!slot || co_await base::stop_was_requested()) {
    co_return base::ok();
  }
  asio::awaitable<base::Result<transport::BiStream>> accepting = connection.accept_bi();
  // Index 0 is the accepted stream and index 1 the timer, in the order in which they are written
  // here.
  auto raced = co_await (std::move(accepting) || state->parts.clock.wait_for(UPDATE_STREAM_WAIT));
  if (raced.index() == 1) {
    connection.close(IDLE_CODE, IDLE_REASON);
    co_return base::ok();
  }
  base::Result<transport::BiStream> stream = std::move(std::get<0>(raced));
  if (!stream) {
    co_return base::ok();
  }
  // serve_update_stream takes both halves by reference, so they must stay in this frame until it
  // is done.
  auto halves = std::move(*stream).split();
  asio::awaitable<base::Result<void>> serving =
      serve_update_stream(state, peer, caller == Caller::Enrolled, halves.first, halves.second);
  base::Result<void> served = co_await std::move(serving);
  if (!served) {
    update_logger()
        .with("peer", peer.to_string())
        .info(UPDATE_STREAM_ENDED, served.error().chain_text());
  }
  // After a failure there is no answer to wait for, so the connection is closed at once.
  if (served) {
    // What was sent reaches the peer only while the connection stands: the peer closes it
    // once it has read the stream to its end.
    asio::awaitable<base::Result<transport::CloseReason>> closing = connection.closed();
    (void)co_await (std::move(closing) || state->parts.clock.wait_for(UPDATE_FINISH_WAIT));
  }
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return base::ok();
}

// A device on the stable channel gets the stable record if one loads. Otherwise only NOTES_TARGET
// goes on to the latest release, which is then labelled Dev even for that device. On any other
// channel the stable record is not looked at.
std::optional<proto::ChannelRelease>
channel_offer(const ReleaseStore& releases, std::string_view target, proto::UpdateChannel channel) {
  // The last field, which plan_promotion fills with the stable signature, stays empty, because a
  // dev offer has none.
  auto as_dev = [](proto::SignedRelease latest) {
    return proto::ChannelRelease{proto::UpdateChannel::Dev, std::move(latest), {}};
  };
  if (channel == proto::UpdateChannel::Stable) {
    if (std::optional<proto::ChannelRelease> stable = releases.load_stable_release(target)) {
      return stable;
    }
    if (target != proto::NOTES_TARGET) {
      // A stable device never falls back to the dev release of a platform.
      return std::nullopt;
    }
  }
  if (std::optional<proto::SignedRelease> latest = releases.load_latest_release(target)) {
    return as_dev(std::move(*latest));
  }
  return std::nullopt;
}

UpdateParts update_parts(const ControlServer& server) {
  return {.store = server.store(), .clock = server.clock(), .limits = server.limits()};
}

// Runs on the store's strand and not on the blocking pool that serves the release files, so the
// reads of the device and its network take their turn with other work on that strand.
asio::awaitable<proto::UpdateChannel> device_update_channel(ServedStore store, base::Clock& clock,
                                                            crypto::EndpointId device) {
  auto read = [store = store.store, &clock, device] {
    auto row = get_device(*store, device, clock.unix_time_ms());
    // The first test covers a read that failed, the second a device that is not in the store. Both
    // give Dev, as does a channel that cannot be read for the network.
    if (!row || !*row) {
      return proto::UpdateChannel::Dev;
    }
    return get_update_channel(*store, (*row)->network).value_or(proto::UpdateChannel::Dev);
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

} // namespace quorvel::control
