#include "quorvel/control/control_protocol/control_service.h"

#include "program/control_log.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/stream_permits.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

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

// `permit` goes back to the connection when the task ends.
asio::awaitable<void> control_stream_task(ControlServer server, StreamPermits::Permit /*permit*/,
                                          crypto::EndpointId peer, ControlStream stream) {
  base::Result<void> served =
      co_await serve_control_stream(std::move(server), peer, std::move(stream));
  if (!served) {
    control_logger()
        .with("peer", peer.to_string())
        .info(CONTROL_STREAM_ENDED, served.error().chain_text());
  }
}

asio::awaitable<base::Result<void>> run_stream_task(ControlServer server,
                                                    StreamPermits::Permit permit,
                                                    crypto::EndpointId peer, ControlStream stream) {
  co_await control_stream_task(std::move(server), std::move(permit), peer, std::move(stream));
  co_return base::ok();
}

// Writes a watch's refusal as its one event within ANSWER_WAIT, then finishes the stream.
asio::awaitable<base::Result<void>>
send_watch_refusal(transport::SendStream send, proto::ControlError refusal, base::Clock& clock) {
  const proto::ControlWatchEvent event{proto::ControlWatchEvent::Refused{std::move(refusal)}};
  asio::awaitable<base::Result<void>> sending = proto::send_typed_message(send, event);
  auto written = co_await proto::within_time_limit(clock, ANSWER_WAIT, std::move(sending));
  (void)co_await send.finish();
  if (!written) {
    co_return base::Error(std::string(ANSWER_TIMED_OUT), base::ErrorKind::TimedOut);
  }
  co_return std::move(*written);
}

// Answers a refusal the way the asking device reads: a watch event for a watch.
asio::awaitable<base::Result<void>> send_refusal(transport::SendStream send, bool is_watch,
                                                 proto::ControlError refusal, base::Clock& clock) {
  if (is_watch) {
    co_return co_await send_watch_refusal(std::move(send), std::move(refusal), clock);
  }
  proto::ControlReply answer{proto::ControlReply::Error{std::move(refusal)}};
  co_return co_await send_answer_within_300s(std::move(send), std::move(answer), clock);
}

// Serves a question: its handler's reply, or its refusal, written within ANSWER_WAIT.
asio::awaitable<base::Result<void>>
answer_on_stream(asio::awaitable<base::Result<proto::ControlReply>> answering,
                 transport::SendStream send, base::Clock& clock) {
  base::Result<proto::ControlReply> answered = co_await std::move(answering);
  co_return co_await send_answer_within_300s(std::move(send), control_answer(answered), clock);
}

proto::UnreadableRequestRefusal refusal_form(std::string_view kind) {
  const bool known =
      kind == proto::UNREADABLE_REQUEST_KIND ||
      std::find(proto::CONTROL_REQUEST_KINDS.begin(), proto::CONTROL_REQUEST_KINDS.end(), kind) !=
          proto::CONTROL_REQUEST_KINDS.end();
  return known ? proto::UnreadableRequestRefusal::CannotRead
               : proto::UnreadableRequestRefusal::SenderIsNewer;
}

constexpr std::size_t WATCH_KIND = 5;
static_assert(proto::CONTROL_REQUEST_KINDS[WATCH_KIND] == "Watch");

} // namespace

asio::awaitable<base::Result<void>> ControlService::accept(transport::Connection connection) {
  co_await serve_control_connection(server_, std::move(connection));
  co_return base::ok();
}

namespace {

// Takes the connection's streams into service until it ends; each runs as a task of `streams`.
asio::awaitable<void> accept_control_streams(ControlServer server, transport::Connection connection,
                                             std::shared_ptr<base::StopSource> streams) {
  const crypto::EndpointId peer = connection.remote_id();
  const Caller caller = co_await caller_class(server.store(), server.clock(), peer);
  if (caller == Caller::Stranger) {
    // A stranger reached only through a relay has no address of its own to limit.
    std::optional<base::IpAddress> address = co_await direct_address(connection);
    if (address &&
        !take_stranger_ip_token(server.limits().stranger_ips, *address, server.clock().now())) {
      connection.close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
      co_return;
    }
  }
  std::optional<ConnectionSlot> slot = take_connection_slot(server.limits(), connection, caller);
  if (!slot) {
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<StreamPermits>(executor, STREAMS_PER_CONNECTION);
  for (;;) {
    base::Result<StreamPermits::Permit> permit = co_await StreamPermits::take(permits);
    if (!permit) {
      co_return;
    }
    std::optional<base::Result<transport::BiStream>> accepted;
    if (slot->is_stranger()) {
      auto raced = co_await (connection.accept_bi() || server.clock().wait_for(STRANGER_IDLE));
      if (raced.index() == 1) {
        if (co_await is_enrolled_endpoint(server.store(), server.clock(), peer)) {
          // Enrolled on this very connection: from now on it has no idle limit.
          slot->release_stranger_part();
        } else if (permits->free_count() >= STREAMS_PER_CONNECTION - 1) {
          // Every permit but the one this task holds is free: no stream in service.
          connection.close(IDLE_CODE, IDLE_REASON);
          co_return;
        }
        continue;
      }
      accepted.emplace(std::move(std::get<0>(raced)));
    } else {
      accepted.emplace(co_await connection.accept_bi());
    }
    if (!*accepted) {
      co_return;
    }
    auto halves = std::move(**accepted).split();
    spawn_stream_task(
        streams, "control stream",
        run_stream_task(server, std::move(*permit), peer,
                        ControlStream{std::move(halves.first), std::move(halves.second)}));
  }
}

} // namespace

asio::awaitable<void> serve_control_connection(ControlServer server,
                                               transport::Connection connection) {
  auto accepting = [server, connection](std::shared_ptr<base::StopSource> streams) {
    return accept_control_streams(server, connection, std::move(streams));
  };
  co_await serve_connection_streams(server.clock(), std::move(accepting));
}

asio::awaitable<ReadRequest> read_control_request(ControlServer server, crypto::EndpointId peer,
                                                  base::Bytes body) {
  auto envelope = proto::decode<proto::ControlRequestEnvelope>(body);
  if (!envelope) {
    std::string kind = proto::name_unreadable_control_request(body);
    const bool is_watch = kind == proto::CONTROL_REQUEST_KINDS[WATCH_KIND];
    const proto::UnreadableRequestRefusal form = refusal_form(kind);
    std::string protocol(proto::CONTROL_PROTOCOL_WORD);
    std::string reading_error = envelope.error().chain_text();
    proto::ControlError refusal = co_await refuse_request_from_other_version(
        server.store(), server.clock(), peer, std::move(protocol), std::move(kind), form,
        std::move(reading_error));
    co_return StreamRefusal{std::move(refusal), is_watch};
  }
  if (envelope->version != proto::CONTROL_REQUEST_VERSION) {
    // A watching device reads watch events, also when it is refused.
    co_return StreamRefusal{
        proto::ControlError{proto::ControlErrorCode::UnsupportedVersion,
                            fmt::format(fmt::runtime(SPEAKS_VERSION), envelope->version)},
        envelope->request.value.index() == WATCH_KIND};
  }
  co_return std::move(envelope->request);
}

asio::awaitable<base::Result<void>>
serve_control_stream(ControlServer server, crypto::EndpointId peer, ControlStream stream) {
  base::Clock& clock = server.clock();
  auto read =
      co_await (proto::read_frame(stream.recv, MAX_REQUEST_FRAME) || clock.wait_for(REQUEST_WAIT));
  if (read.index() == 1) {
    co_return base::Error(std::string(REQUEST_TIMED_OUT), base::ErrorKind::TimedOut);
  }
  base::Result<base::Bytes> body = std::move(std::get<0>(read));
  if (!body) {
    co_return std::move(body.error());
  }

  ReadRequest read_request = co_await read_control_request(server, peer, std::move(*body));
  if (auto* refused = std::get_if<StreamRefusal>(&read_request)) {
    co_return co_await send_refusal(std::move(stream.send), refused->as_watch_event,
                                    std::move(refused->error), clock);
  }
  proto::ControlRequest request = std::get<proto::ControlRequest>(std::move(read_request));

  const ControlRoute route = control_route(request);
  // Called outside the co_await: g++ 12 destroys the arguments of a call inside one twice.
  asio::awaitable<base::Result<void>> serving =
      std::visit(base::Overloaded{
                     [&](ConversationHandler converse) {
                       return converse(server, peer, std::move(request), std::move(stream));
                     },
                     [&](AnswerHandler answer) {
                       return answer_on_stream(answer(server, peer, std::move(request)),
                                               std::move(stream.send), clock);
                     },
                 },
                 route);
  co_return co_await std::move(serving);
}

} // namespace quorvel::control
