#include "quorvel/control/server/protocol_service.h"

#include "program/control_log.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/program/control_texts.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/hex.h"

#include <utility>

namespace quorvel::control {

namespace {
namespace asio = boost::asio;
} // namespace

std::optional<ConnectionSlot>
take_connection_slot(Limits& limits, transport::Connection& connection, Caller caller) {
  std::optional<ConnectionSlot> slot = limits.connections.take(connection.remote_id(), caller);
  if (!slot) {
    connection.close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
  }
  return slot;
}

asio::awaitable<proto::ControlError>
refuse_request_from_other_version(ServedStore store, base::Clock& clock, crypto::EndpointId peer,
                                  std::string protocol, std::string kind,
                                  proto::UnreadableRequestRefusal form, std::string reading_error) {
  auto read = [shared = store.store, peer, now_ms = clock.unix_time_ms()] {
    return get_device(*shared, peer, now_ms);
  };
  base::Result<std::optional<DeviceRow>> row =
      co_await base::run_blocking(store.strand, std::move(read));
  std::string name = "not enrolled";
  std::string version = "unknown";
  if (row && *row) {
    name = (*row)->device.name;
    if (!(*row)->device.info.version.empty()) {
      version = (*row)->device.info.version;
    }
  }
  control_logger()
      .with("device", base::to_hex(peer.view().first(5)))
      .with("name", name)
      .with("version", version)
      .with("protocol", protocol)
      .with("kind", kind)
      .info(CANNOT_READ_OTHER_VERSION, reading_error);
  std::optional<std::string_view> sender;
  if (version != "unknown") {
    sender = version;
  }
  co_return proto::refuse_unreadable_request(form, CONTROL_VERSION, sender, protocol, kind);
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
  asio::awaitable<base::Result<void>> sending = proto::write_frame(send, body);
  auto written = co_await proto::within_time_limit(clock, ANSWER_WAIT, std::move(sending));
  // The stream ends from this side in order whatever happened.
  (void)co_await send.finish();
  if (!written) {
    co_return base::Error(std::string(ANSWER_TIMED_OUT), base::ErrorKind::TimedOut);
  }
  co_return std::move(*written);
}

} // namespace quorvel::control
