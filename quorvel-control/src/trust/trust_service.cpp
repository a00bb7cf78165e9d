#include "quorvel/control/trust/trust_service.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/trust/binding_request.h"
#include "quorvel/control/trust/claim_request.h"
#include "quorvel/control/trust/give_request.h"
#include "quorvel/control/trust/recover_request.h"
#include "quorvel/control/trust/refuse_request.h"
#include "quorvel/control/trust/restore_request.h"
#include "quorvel/control/trust/rules_state.h"
#include "quorvel/control/trust/rules_watch.h"
#include "quorvel/control/trust/ticket_request.h"
#include "quorvel/control/trust/trust_access.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

proto::TrustReply reply_or_refusal(base::Result<proto::TrustReply> reply) {
  return reply ? std::move(*reply) : refused(reply.error());
}

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
TrustRequestStream request_stream(transport::SendStream send, transport::RecvStream recv,
                                  proto::TrustRequest request) {
  return TrustRequestStream{std::move(send), std::move(recv), std::move(request)};
}

} // namespace

const base::log::Logger& trust_logger() {
  static const base::log::Logger logger{std::string(TRUST_LOG_TARGET)};
  return logger;
}

asio::awaitable<base::Result<void>> TrustServer::accept(transport::Connection connection) {
  co_await serve_trust_connection(server_, std::move(connection));
  co_return base::ok();
}

asio::awaitable<void> serve_trust_connection(ControlServer server,
                                             transport::Connection connection) {
  // A stop of the connection's task ends it at its next wait, by the failure of that wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const crypto::EndpointId peer = connection.remote_id();
  const Caller caller = co_await caller_class(server.store(), server.clock(), peer);
  std::optional<ConnectionSlot> slot = take_connection_slot(server, connection, caller);
  if (!slot) {
    co_return;
  }
  const std::size_t limit = co_await choose_request_limit(server, peer);

  asio::awaitable<base::Result<TrustRequestStream>> reading = read_trust_request(connection, limit);
  auto raced = co_await (std::move(reading) || server.clock().wait_for(TRUST_REQUEST_WAIT));
  if (raced.index() == 1) {
    connection.close(IDLE_CODE, IDLE_REASON);
    co_return;
  }
  base::Result<TrustRequestStream> first = std::move(std::get<0>(raced));
  if (!first) {
    trust_logger()
        .with("peer", peer.to_string())
        .info(TRUST_REQUEST_FAILED, first.error().chain_text());
    co_return;
  }

  if (const auto* watch = std::get_if<proto::TrustRequest::Watch>(&first->request.value)) {
    base::Result<void> watched =
        co_await run_device_check(server, peer, watch->after, first->send, first->recv, connection);
    if (!watched) {
      trust_logger()
          .with("peer", peer.to_string())
          .info(TRUST_STREAM_ENDED, watched.error().chain_text());
    }
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    // A refusal may be the last thing written: it too should reach the peer.
    (void)co_await first->send.finish();
    (void)co_await (connection.closed() || server.clock().wait_for(TRUST_FINISH_WAIT));
    co_return;
  }

  proto::TrustReply reply = co_await handle_trust_request(server, peer, std::move(first->request));
  base::Result<void> sent = base::ok();
  if (auto body = proto::encode(reply); !body) {
    sent = std::move(body.error());
  } else {
    sent =
        co_await send_frame_within_300s(std::move(first->send), std::move(*body), server.clock());
  }
  if (!sent) {
    trust_logger()
        .with("peer", peer.to_string())
        .info(TRUST_STREAM_ENDED, sent.error().chain_text());
    co_return;
  }
  if (co_await base::stop_was_requested()) {
    co_return;
  }
  // Leaving closes the connection: give the peer a moment to read the answer first.
  (void)co_await (connection.closed() || server.clock().wait_for(TRUST_FINISH_WAIT));
}

asio::awaitable<base::Result<TrustRequestStream>>
read_trust_request(transport::Connection connection, std::size_t limit) {
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  base::Result<proto::TrustRequest> request =
      co_await read_trust_request_frame(halves.second, limit);
  if (!request) {
    co_return std::move(request.error());
  }
  co_return request_stream(std::move(halves.first), std::move(halves.second), std::move(*request));
}

asio::awaitable<std::size_t> choose_request_limit(ControlServer server, crypto::EndpointId id) {
  base::Result<DeviceRow> row =
      co_await require_enrolled_device(server.store(), server.clock(), server.live(), id);
  if (!row) {
    co_return SMALL_TRUST_REQUEST;
  }
  if (is_active_admin_device(row->device)) {
    co_return LARGE_TRUST_REQUEST;
  }
  auto may_hand_in = [store = server.store().store, jobs = server.store_jobs(),
                      row = std::move(*row), id] {
    auto known = load_known_rules(*store, row.network);
    const bool is_signed = known && *known != nullptr;
    if (is_signed &&
        (row.device.status == proto::DeviceStatus::Active || is_newest_signer(**known, id))) {
      return true;
    }
    // A device that proved the recovery code hands in a version next, whatever the rules say
    // of it now.
    if (jobs->recovering.lookup(id)) {
      return true;
    }
    return is_signed && device_is_rules_admin(**known, row);
  };
  const bool large = co_await base::run_blocking(server.store().strand, std::move(may_hand_in));
  co_return large ? LARGE_TRUST_REQUEST : SMALL_TRUST_REQUEST;
}

asio::awaitable<proto::TrustReply> handle_trust_request(ControlServer server, crypto::EndpointId id,
                                                        proto::TrustRequest request) {
  base::Result<DeviceRow> row =
      co_await require_enrolled_device(server.store(), server.clock(), server.live(), id);
  if (!row) {
    co_return refused(row.error());
  }
  if (const auto* versions = std::get_if<proto::TrustRequest::Versions>(&request.value)) {
    auto answer = [store = server.store().store, row = std::move(*row), after = versions->after,
                   now_ms = server.clock().unix_time_ms()] {
      return answer_rules_state(*store, row, after, now_ms);
    };
    base::Result<proto::TrustReply> state =
        co_await base::run_blocking(server.store().strand, std::move(answer));
    co_return state ? std::move(*state) : refused(state.error());
  }
  if (auto* give = std::get_if<proto::TrustRequest::Give>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_give(server, id, std::move(give->versions));
    co_return reply_or_refusal(std::move(reply));
  }
  if (auto* restore = std::get_if<proto::TrustRequest::Restore>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_restore(server, std::move(*row), std::move(restore->versions));
    co_return reply_or_refusal(std::move(reply));
  }
  if (auto* claim = std::get_if<proto::TrustRequest::Claim>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_claim(server, std::move(*row), std::move(*claim));
    co_return reply_or_refusal(std::move(reply));
  }
  if (const auto* refuse = std::get_if<proto::TrustRequest::Refuse>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_refuse(server, std::move(*row), *refuse);
    co_return reply_or_refusal(std::move(reply));
  }
  if (std::holds_alternative<proto::TrustRequest::Ticket>(request.value)) {
    base::Result<proto::TrustReply> reply = co_await answer_ticket(server, std::move(*row));
    co_return reply_or_refusal(std::move(reply));
  }
  if (auto* recover = std::get_if<proto::TrustRequest::Recover>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_recover(server, std::move(*row), std::move(*recover));
    co_return reply_or_refusal(std::move(reply));
  }
  if (auto* binding = std::get_if<proto::TrustRequest::Binding>(&request.value)) {
    base::Result<proto::TrustReply> reply =
        co_await answer_binding(server, std::move(*row), std::move(*binding));
    co_return reply_or_refusal(std::move(reply));
  }
  if (std::holds_alternative<proto::TrustRequest::Watch>(request.value)) {
    co_return refused(proto::ControlError{proto::ControlErrorCode::Invalid,
                                          std::string(proto::WATCH_IS_NOT_A_QUESTION)});
  }
  // Every other kind has its answer above; a new kind must get one there too.
  static_assert(std::variant_size_v<decltype(request.value)> == 10);
  co_return refused(proto::ControlError{proto::ControlErrorCode::Invalid,
                                        std::string(proto::ONLY_DEVICES_OFFER_RULES)});
}

} // namespace quorvel::control
