#include "quorvel/control/server/protocol_service.h"

#include "program/control_log.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/server/stranger_noise.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::control {

namespace {

namespace asio = boost::asio;

// The address of the connection's first direct path, if it has one.
asio::awaitable<std::optional<base::IpAddress>>
direct_address(const transport::Connection& connection) {
  transport::ConnectionStats stats = co_await connection.stats();
  for (const transport::PathStats& path : stats.paths) {
    if (path.kind == transport::PathKind::Direct) {
      co_return path.remote.ip;
    }
  }
  co_return std::nullopt;
}

} // namespace

asio::awaitable<std::optional<ConnectionSlot>> admit_connection(Limits& limits, base::Clock& clock,
                                                                transport::Connection connection,
                                                                Caller caller, StrangerUse use) {
  const base::Clock::time_point now = clock.now();
  StrangerAdmission admission{std::nullopt, use, now, {}};
  if (caller == Caller::Stranger) {
    // A stranger reached only through a relay has no address of its own to limit.
    if (std::optional<base::IpAddress> address = co_await direct_address(connection)) {
      if (!take_stranger_ip_token(limits.stranger_ips, *address, now)) {
        connection.close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
        co_return std::nullopt;
      }
      admission.address = stranger_ip_key(*address);
    }
    admission.evict = [weak = transport::WeakConnection(connection)] {
      if (std::optional<transport::Connection> held = weak.lock()) {
        held->close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
      }
    };
  }
  std::optional<ConnectionSlot> slot =
      limits.connections.take(connection.remote_id(), caller, std::move(admission));
  if (!slot) {
    connection.close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
  } else if (caller == Caller::Enrolled) {
    connection.raise_peer_bidi_streams(DEVICE_PEER_STREAMS);
  }
  co_return slot;
}

proto::ControlError
refuse_request_from_other_version(StrangerNoise& noise, base::Clock& clock, crypto::EndpointId peer,
                                  const CallerFacts& caller, std::string_view protocol,
                                  std::string_view kind, proto::UnreadableRequestRefusal form,
                                  std::string_view reading_error) {
  const base::log::Logger log = control_logger()
                                    .with("device", base::to_hex(peer.view().first(5)))
                                    .with("name", caller.name)
                                    .with("version", caller.version)
                                    .with("protocol", protocol)
                                    .with("kind", kind);
  if (caller.caller == Caller::Stranger) {
    log_stranger_event(noise, clock.now(), log,
                       fmt::format(CANNOT_READ_OTHER_VERSION, reading_error));
  } else {
    log.info(CANNOT_READ_OTHER_VERSION, reading_error);
  }
  std::optional<std::string_view> sender;
  if (caller.version != "unknown") {
    sender = caller.version;
  }
  return proto::refuse_unreadable_request(form, CONTROL_VERSION, sender, protocol, kind);
}

asio::awaitable<base::Result<void>> send_answer_within_300s(transport::SendStream send,
                                                            proto::ControlReply answer,
                                                            base::Clock& clock) {
  base::Result<base::Bytes> body = proto::encode(answer);
  if (!body) {
    // The stream ends from this side in order whatever happened.
    (void)co_await send.finish();
    co_return proto::FrameError(proto::FrameError::Codec{std::move(body.error())}).to_error();
  }
  co_return co_await send_frame_within_300s(std::move(send), std::move(*body), clock);
}

asio::awaitable<base::Result<void>> send_frame_within_300s(transport::SendStream send,
                                                           base::Bytes body, base::Clock& clock) {
  std::string timed_out(ANSWER_TIMED_OUT);
  base::Result<void> written = co_await proto::write_frame_and_finish_within(
      clock, ANSWER_WAIT, send, body, std::move(timed_out));
  // The stream ends from this side in order whatever happened.
  if (!written) {
    (void)co_await send.finish();
  }
  co_return written;
}

} // namespace quorvel::control
