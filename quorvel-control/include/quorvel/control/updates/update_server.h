#pragma once
// The update service (`quorvel/update/1`): devices learn which release their network's channel
// offers for their target and download its installer; the release tool publishes releases and
// promotes a build to the stable channel (release_publishing.h). One connection carries one
// stream with one request:
//
//     connection  enrolled? -> slot (429 "too many connections")
//                 -> the first stream within UPDATE_STREAM_WAIT (else 408 "idle")
//     stream      one frame of at most UPDATE_FRAME_LIMIT bytes within UPDATE_REQUEST_WAIT of
//                 the stream's start (else no answer; the connection logs UPDATE_STREAM_ENDED)
//                 -> Latest, Offer, Download: an enrolled device and a target name, else
//                 Refused; Publish, Stored, Promote: anyone, the signatures decide
//                 -> every answer frame within UPDATE_ANSWER_WAIT; a failure before any
//                 installer byte went out is answered Refused with the failure's chain
//                 -> the send half finished, the peer's taking of it awaited up to
//                 UPDATE_FINISH_WAIT
//
// Downloads and publishing take permits without waiting: the 17th download and a second
// publisher are refused at once. Readers of the release store take no lock (release_store.h).

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/endpoint_id.h"
#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t UPDATE_FRAME_LIMIT = 4096;
inline constexpr std::size_t MAX_DOWNLOADS = 16;
inline constexpr std::chrono::seconds UPDATE_STREAM_WAIT{30};
inline constexpr std::chrono::seconds UPDATE_REQUEST_WAIT{30};
inline constexpr std::chrono::seconds UPDATE_ANSWER_WAIT{60};
inline constexpr std::chrono::seconds UPDATE_FINISH_WAIT{60};
// The code with which a download's send half is reset when its copy fails.
inline constexpr std::uint64_t DOWNLOAD_FAILED_CODE = 1;

inline constexpr std::string_view UPDATE_LOG_TARGET = "quorvel_control::update";
const base::log::Logger& update_logger();

inline constexpr std::string_view DEVICE_NOT_ENROLLED = "this device is not enrolled";
inline constexpr std::string_view UPDATE_REQUEST_TIMED_OUT = "timed out waiting for the request";
inline constexpr std::string_view UPDATE_ANSWER_TIMED_OUT = "timed out sending the answer";
inline constexpr std::string_view INSTALLER_GONE = "it is gone";
// Info events; "{}" is the failure's chain.
inline constexpr std::string_view UPDATE_STREAM_ENDED = "update stream ended: {}";
inline constexpr std::string_view SENDING_UPDATE_FAILED = "sending an update: {}";

// The parts of the running control plane that the update service uses.
struct UpdateParts {
  ServedStore store;
  base::Clock& clock;
  Limits& limits;
};

// The parts of `server` that the update service takes.
UpdateParts update_parts(const ControlServer& server);

// What every stream of the service shares.
struct UpdateState {
  UpdateState(UpdateParts parts, ReleaseStore releases, boost::asio::any_io_executor blocking)
      : parts(std::move(parts)), releases(std::move(releases)), blocking(std::move(blocking)) {}

  UpdateParts parts;
  ReleaseStore releases;
  // Where the release store's files are read and written.
  boost::asio::any_io_executor blocking;
  Permits downloads{MAX_DOWNLOADS};
  // Held by the one publish or promote that writes the store.
  Permits publishing{1};
};

// The router's handler of the update protocol.
class UpdateServer final : public transport::ProtocolHandler {
public:
  explicit UpdateServer(std::shared_ptr<UpdateState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

private:
  std::shared_ptr<UpdateState> state_;
};

// The halves of the one stream, with what has gone out on it.
struct UpdateStream {
  transport::SendStream& send;
  transport::RecvStream& recv;
  // Set once installer bytes went out: no Refused may follow them.
  bool raw_bytes_sent = false;
  // Set when the send half was reset.
  bool reset = false;
};

// Reads the one request frame of a stream and decodes it; no time limit of its own.
template <class Stream>
boost::asio::awaitable<base::Result<proto::UpdateRequest>> read_update_request(Stream& recv) {
  base::Result<base::Bytes> body = co_await proto::read_frame(recv, UPDATE_FRAME_LIMIT);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return proto::decode<proto::UpdateRequest>(*body);
}

// Serves one stream (see above). Fails only when the request could not be read or the stream
// could not be finished.
boost::asio::awaitable<base::Result<void>>
serve_update_stream(std::shared_ptr<UpdateState> state, crypto::EndpointId peer, bool enrolled,
                    transport::SendStream& send, transport::RecvStream& recv);

// Writes one answer frame within UPDATE_ANSWER_WAIT.
boost::asio::awaitable<base::Result<void>>
send_update_reply(UpdateState& state, UpdateStream& stream, const proto::UpdateReply& reply);

// The release a channel offers for a target: the latest as a dev offer without a channel
// signature on dev; the stable record on stable (only "notes" falls back to its latest).
std::optional<proto::ChannelRelease>
channel_offer(const ReleaseStore& releases, std::string_view target, proto::UpdateChannel channel);

// The update channel of the device's network; Dev for an unknown device, a store failure or a
// damaged channel text.
boost::asio::awaitable<proto::UpdateChannel>
device_update_channel(ServedStore store, base::Clock& clock, crypto::EndpointId device);

// The copy of an installer, as every program copies one.
using mesh::CopyRead;
using mesh::CopyWrite;

} // namespace quorvel::control
