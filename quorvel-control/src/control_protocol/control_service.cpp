#include "quorvel/control/control_protocol/control_service.h"

#include "program/control_log.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/stranger_noise.h"
#include "quorvel/control/server/stream_permits.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

// `permit` goes back to the connection when the task ends; a stranger's slot is in service
// until then.
asio::awaitable<void> control_stream_task(ControlServer server, StreamPermits::Permit /*permit*/,
                                          StreamCaller caller, ControlStream stream) {
  std::optional<StrangerSlot::Service> service;
  if (caller.stranger) {
    service.emplace(caller.stranger->in_service(server.clock()));
  }
  const crypto::EndpointId peer = caller.id;
  const Caller kind = caller.facts.caller;
  base::Result<void> served =
      co_await serve_control_stream(server, std::move(caller), std::move(stream));
  if (!served) {
    const base::log::Logger log = control_logger().with("peer", peer.to_string());
    if (kind == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log,
                         fmt::format(CONTROL_STREAM_ENDED, served.error().chain_text()));
    } else {
      log.info(CONTROL_STREAM_ENDED, served.error().chain_text());
    }
  }
}

// A stop of the connection's streams (its end, or the program's) ends the stream's task at its
// next wait, which throws the cancellation: an ordinary end, logged at debug.
asio::awaitable<base::Result<void>> run_stream_task(ControlServer server,
                                                    StreamPermits::Permit permit,
                                                    StreamCaller caller, ControlStream stream) {
  const crypto::EndpointId peer = caller.id;
  std::optional<std::string> stopped;
  try {
    co_await control_stream_task(std::move(server), std::move(permit), std::move(caller),
                                 std::move(stream));
  } catch (const boost::system::system_error& thrown) {
    if (thrown.code() != asio::error::operation_aborted) {
      throw;
    }
    stopped = thrown.what();
  }
  if (stopped) {
    control_logger().with("peer", peer.to_string()).debug(CONTROL_STREAM_STOPPED, *stopped);
    co_return base::Error(std::move(*stopped), base::ErrorKind::Cancelled);
  }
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
  // Named outside the co_await: g++ 12 destroys the arguments of a call inside one twice.
  proto::ControlReply answer = control_answer(std::move(answered));
  co_return co_await send_answer_within_300s(std::move(send), std::move(answer), clock);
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

// Joins and sign-ins: what the strangers' JOINING_SHARE is kept for.
bool is_joining(const proto::ControlRequest& request) {
  return std::visit(REQUEST_METER, request.value) == RequestMeter::OwnLimits;
}

// Bytes received through a stream, for the minimum rate of a stranger's request.
struct CountingRecv {
  transport::RecvStream& recv;
  std::shared_ptr<std::atomic<std::size_t>> received;

  template <class Buffer, class Token>
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>
  async_read_some(Buffer buffer, Token /*token*/) {
    auto [code, count] = co_await recv.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    *received += count;
    co_return std::tuple(code, count);
  }
};

// Completes when a period of STRANGER_RATE_PERIOD brought fewer than
// STRANGER_MIN_BYTES_PER_PERIOD bytes, or when it is cancelled.
asio::awaitable<void> until_too_slow(base::Clock& clock,
                                     std::shared_ptr<std::atomic<std::size_t>> received) {
  std::size_t before = received->load();
  for (;;) {
    if (!co_await clock.wait_for(STRANGER_RATE_PERIOD)) {
      // Cancelled: the read ended first and won the race.
      co_return;
    }
    const std::size_t now = received->load();
    if (now - before < STRANGER_MIN_BYTES_PER_PERIOD) {
      co_return;
    }
    before = now;
  }
}

// The request frame of a stream, within REQUEST_WAIT; a stranger's also at the minimum rate,
// else its connection is closed.
asio::awaitable<base::Result<base::Bytes>> read_request(base::Clock& clock, StreamCaller& caller,
                                                        transport::RecvStream& recv) {
  if (caller.facts.caller == Caller::Enrolled) {
    std::string timed_out(REQUEST_TIMED_OUT);
    co_return co_await proto::read_frame_within(clock, REQUEST_WAIT, recv, MAX_REQUEST_FRAME,
                                                std::move(timed_out));
  }
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  CountingRecv counting{recv, received};
  auto read = co_await (proto::read_frame(counting, MAX_REQUEST_FRAME) ||
                        clock.wait_for(REQUEST_WAIT) || until_too_slow(clock, received));
  if (read.index() == 0) {
    co_return std::move(std::get<0>(read));
  }
  if (read.index() == 2) {
    if (caller.connection) {
      caller.connection->close(IDLE_CODE, TOO_SLOW_REASON);
    }
    co_return base::Error(std::string(REQUEST_TOO_SLOW), base::ErrorKind::TimedOut);
  }
  co_return base::Error(std::string(REQUEST_TIMED_OUT), base::ErrorKind::TimedOut);
}

// Whether `request` may be served for `caller` now: a stranger's slot may hold its kind (or the
// stranger enrolled on this connection meanwhile), and it fits in the caller's request budget.
// A stranger whose slot may not is closed; a request over the budget is refused Busy
// TOO_MANY_REQUESTS.
asio::awaitable<std::optional<StreamRefusal>>
admit_request(ControlServer server, StreamCaller& caller, const proto::ControlRequest& request) {
  const bool joining = is_joining(request);
  const bool is_watch = request.value.index() == WATCH_KIND;
  if (caller.stranger &&
      !caller.stranger->use_for(joining ? StrangerUse::Joining : StrangerUse::Other)) {
    // Read only on this rare path: a device that joined on this connection is no stranger.
    if (!co_await is_enrolled_endpoint(server.store(), server.clock(), caller.id)) {
      if (caller.connection) {
        caller.connection->close(TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS);
      }
      co_return StreamRefusal{too_many_requests_error(), is_watch};
    }
  }
  if (!joining && !server.limits().requests.take(rate_key(caller.id), caller.facts.caller,
                                                 server.clock().now())) {
    co_return StreamRefusal{too_many_requests_error(), is_watch};
  }
  co_return std::nullopt;
}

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
  const CallerFacts facts = co_await read_caller_facts(server.store(), server.clock(), peer);
  std::optional<ConnectionSlot> slot = co_await admit_connection(
      server.limits(), server.clock(), connection, facts.caller, StrangerUse::Unknown);
  if (!slot) {
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<StreamPermits>(executor, STREAMS_PER_CONNECTION);
  // A stop that came during the store's reads above, or while a stream was taken into service,
  // is not told to the waits that begin after it.
  while (!co_await base::stop_was_requested()) {
    base::Result<StreamPermits::Permit> permit = co_await StreamPermits::take(permits);
    if (!permit) {
      co_return;
    }
    std::optional<base::Result<transport::BiStream>> accepted;
    if (slot->is_stranger()) {
      auto raced = co_await (connection.accept_bi() || server.clock().wait_for(STRANGER_IDLE));
      if (raced.index() == 1) {
        if (co_await is_enrolled_endpoint(server.store(), server.clock(), peer)) {
          // Enrolled on this very connection: from now on it has no idle limit, and the
          // streams of a device.
          slot->release_stranger_part();
          connection.raise_peer_bidi_streams(DEVICE_PEER_STREAMS);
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
    StreamCaller caller{peer, facts, slot->stranger(), connection};
    if (!caller.stranger) {
      // A stranger that enrolled on this connection is served as the device it is now.
      caller.facts.caller = Caller::Enrolled;
    }
    spawn_stream_task(
        streams, "control stream",
        run_stream_task(server, std::move(*permit), std::move(caller),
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

ReadRequest read_control_request(const ControlServer& server, const StreamCaller& caller,
                                 base::ByteView body) {
  auto envelope = proto::decode<proto::ControlRequestEnvelope>(body);
  if (!envelope) {
    const std::string kind = proto::name_unreadable_control_request(body);
    const bool is_watch = kind == proto::CONTROL_REQUEST_KINDS[WATCH_KIND];
    return StreamRefusal{
        refuse_request_from_other_version(server.limits().noise, server.clock(), caller.id,
                                          caller.facts, proto::CONTROL_PROTOCOL_WORD, kind,
                                          refusal_form(kind), envelope.error().chain_text()),
        is_watch};
  }
  if (envelope->version != proto::CONTROL_REQUEST_VERSION) {
    // A watching device reads watch events, also when it is refused.
    return StreamRefusal{
        proto::ControlError{proto::ControlErrorCode::UnsupportedVersion,
                            fmt::format(fmt::runtime(SPEAKS_VERSION), envelope->version)},
        envelope->request.value.index() == WATCH_KIND};
  }
  return std::move(envelope->request);
}

asio::awaitable<base::Result<void>> serve_control_stream(ControlServer server, StreamCaller caller,
                                                         ControlStream stream) {
  base::Clock& clock = server.clock();
  base::Result<base::Bytes> body = co_await read_request(clock, caller, stream.recv);
  if (!body) {
    co_return std::move(body.error());
  }

  ReadRequest read_request = read_control_request(server, caller, *body);
  if (const auto* request = std::get_if<proto::ControlRequest>(&read_request)) {
    if (std::optional<StreamRefusal> refused = co_await admit_request(server, caller, *request)) {
      read_request = std::move(*refused);
    }
  }
  if (auto* refused = std::get_if<StreamRefusal>(&read_request)) {
    co_return co_await send_refusal(std::move(stream.send), refused->as_watch_event,
                                    std::move(refused->error), clock);
  }
  proto::ControlRequest request = std::get<proto::ControlRequest>(std::move(read_request));

  const ControlRoute route = control_route(request);
  const crypto::EndpointId peer = caller.id;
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
