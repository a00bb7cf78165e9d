/*
 * Serves one trust connection from admission to the last byte of its answer. A connection is
 * classed and given a slot, then a size limit is chosen for its peer, and only then is its single
 * request read, against a timer. A Watch request keeps the stream and is answered by
 * run_device_check for as long as it lasts. Other requests go through handle_trust_request, which
 * picks a handler by the request's kind, and get one reply frame. Store reads made here run on the
 * store's strand, and the connection is held open briefly after the answer so that the peer can
 * read it.
 */
#include "quorvel/control/trust/trust_service.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/stranger_noise.h"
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

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

proto::TrustReply reply_or_refusal(base::Result<proto::TrustReply> reply) {
  return reply ? std::move(*reply) : refused(reply.error());
}

// The parts of the running control plane that each kind's handler takes.
template <class Parts> Parts trust_parts_of(const ControlServer& server);
// The parts type appears only as the return type, so callers name it explicitly. The general
// template has no body: a new kind of parts needs its own specialization here before it can be
// used.
template <> BindingRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(), .clock = server.clock(), .live = server.live()};
}
template <> ClaimRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> GiveRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .store_jobs = server.store_jobs(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> RecoverRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .store_jobs = server.store_jobs(),
          .limits = server.limits()};
}
template <> RefuseRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> RestoreRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> TicketRequestParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(), .identity = server.identity()};
}
template <> RulesWatchParts trust_parts_of(const ControlServer& server) {
  return {.store = server.store(), .clock = server.clock(), .live = server.live()};
}

// The answer to Versions: the state after the version the device holds.
asio::awaitable<base::Result<proto::TrustReply>>
answer_trust_versions(ServedStore store, base::Clock& clock, DeviceRow row,
                      std::optional<std::uint64_t> after) {
  // The job owns its row and takes the time now, before it is queued, so the state is built for
  // the moment of asking even if the strand is busy.
  auto answer = [shared = store.store, row = std::move(row), after, now_ms = clock.unix_time_ms()] {
    return answer_rules_state(*shared, row, after, now_ms);
  };
  co_return co_await base::run_blocking(store.strand, std::move(answer));
}

// An answer known without any work.
asio::awaitable<base::Result<proto::TrustReply>> answer_trust_at_once(proto::TrustReply reply) {
  // Being a coroutine, this gives the refusals that need no store the same awaitable type as the
  // real handlers, which std::visit requires of its branches.
  co_return reply;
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

// The result is ok however the connection went: serve_trust_connection logs or drops failures
// itself, so one bad peer is not reported as a failure of accepting.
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
  std::optional<ConnectionSlot> slot =
      co_await admit_connection(server.limits(), server.clock(), connection, caller);
  if (!slot) {
    co_return;
  }
  // The limit must be known before the first frame is read, because it bounds that read. It
  // therefore depends on who the peer is, not on what it asks for.
  const std::size_t limit = co_await choose_request_limit(server, peer);
  // A connection stopped during the store's reads above ends quietly, not as a failed read or
  // an idle one, which is what the race below would make of the stop.
  if (co_await base::stop_was_requested()) {
    co_return;
  }

  asio::awaitable<base::Result<TrustRequestStream>> reading = read_trust_request(connection, limit);
  // The timer covers both the opening of the stream and the arrival of the whole request, as
  // read_trust_request does both. Index 0 is the read, failed or not; index 1 means the time ran
  // out first.
  auto raced = co_await (std::move(reading) || server.clock().wait_for(TRUST_REQUEST_WAIT));
  if (raced.index() == 1) {
    connection.close(IDLE_CODE, IDLE_REASON);
    co_return;
  }
  base::Result<TrustRequestStream> first = std::move(std::get<0>(raced));
  const base::log::Logger log = trust_logger().with("peer", peer.to_string());
  if (!first) {
    // Strangers' failures pass through the shared noise state, while those of known callers are
    // logged directly.
    if (caller == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log,
                         fmt::format(TRUST_REQUEST_FAILED, first.error().chain_text()));
    } else {
      log.info(TRUST_REQUEST_FAILED, first.error().chain_text());
    }
    co_return;
  }
  // A stranger's slot is idle, and may go to a newcomer, only until its request is in.
  std::optional<StrangerSlot::Service> in_service;
  // The holder is declared outside this branch so that the mark lasts until the coroutine ends.
  // Inside it, the mark would be gone before the request is handled. It stays empty when the slot
  // is not a stranger's.
  if (std::optional<StrangerSlot> stranger = slot->stranger()) {
    in_service.emplace(stranger->in_service(server.clock()));
  }

  // A watch writes many answers and reads checked numbers from the same stream, so it needs both
  // halves and the connection. They are lent by reference, and first must stay alive until the
  // watch returns.
  if (const auto* watch = std::get_if<proto::TrustRequest::Watch>(&first->request.value)) {
    // Named: g++ 12 destroys the arguments of a call inside a co_await twice.
    RulesWatchParts watch_parts = trust_parts_of<RulesWatchParts>(server);
    base::Result<void> watched = co_await run_device_check(
        std::move(watch_parts), peer, watch->after, first->send, first->recv, connection);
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
  // An encoding failure is put into sent, so it ends in the same log line as a failed write and
  // the wait for the peer is skipped.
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
  // Leaving closes the connection: give the peer a moment to read the answer first.
  (void)co_await (connection.closed() || server.clock().wait_for(TRUST_FINISH_WAIT));
}

// The send half travels with the decoded request, so the answer goes out on the stream that asked.
// If the stream or the frame fails, only the error is returned and no reply can be written.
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
  // A failed lookup does not end the connection here. The request is still read, under the small
  // limit, and handle_trust_request repeats the lookup and answers with the refusal.
  if (!row) {
    co_return SMALL_TRUST_REQUEST;
  }
  if (is_active_admin_device(row->device)) {
    co_return LARGE_TRUST_REQUEST;
  }
  // Three things earn the large limit: signed rules with an active device or a newest signer, a
  // recovery under way, or an admin role in the rules. An Expired device that is still a newest
  // signer gets it; a Pending one that meets none of the three gets the small limit. The row is
  // moved into the job and must not be used afterwards.
  auto may_hand_in = [store = server.store().store, jobs = server.store_jobs(),
                      row = std::move(*row), id] {
    auto known = load_known_rules(*store, row.network);
    // Rules that fail to load count as unsigned rather than as an error. This flag also guards the
    // uses of **known below, while the recovery lookup works without any rules.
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

// The row is read again rather than passed on from choose_request_limit, since the device may have
// changed while its request was arriving. Exactly one branch of the visit runs, so moving the row
// in several branches moves it once. The request is a parameter held by this coroutine, so it
// outlives the handler awaited at the end, even where a branch passes on a part of it without
// moving.
asio::awaitable<proto::TrustReply> handle_trust_request(ControlServer server, crypto::EndpointId id,
                                                        proto::TrustRequest request) {
  base::Result<DeviceRow> row =
      co_await require_enrolled_device(server.store(), server.clock(), server.live(), id);
  if (!row) {
    co_return refused(row.error());
  }
  using R = proto::TrustRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<proto::TrustReply>> answering = std::visit(
      base::Overloaded{
          [&](const R::Versions& versions) {
            return answer_trust_versions(server.store(), server.clock(), std::move(*row),
                                         versions.after);
          },
          [&](R::Give& give) {
            return answer_give(trust_parts_of<GiveRequestParts>(server), id,
                               std::move(give.versions));
          },
          [&](R::Restore& restore) {
            return answer_restore(trust_parts_of<RestoreRequestParts>(server), std::move(*row),
                                  std::move(restore.versions));
          },
          [&](R::Claim& claim) {
            return answer_claim(trust_parts_of<ClaimRequestParts>(server), std::move(*row),
                                std::move(claim));
          },
          [&](const R::Refuse& refuse) {
            return answer_refuse(trust_parts_of<RefuseRequestParts>(server), std::move(*row),
                                 refuse);
          },
          [&](const R::Ticket&) {
            return answer_ticket(trust_parts_of<TicketRequestParts>(server), std::move(*row));
          },
          [&](R::Recover& recover) {
            return answer_recover(trust_parts_of<RecoverRequestParts>(server), std::move(*row),
                                  std::move(recover));
          },
          [&](R::Binding& binding) {
            return answer_binding(trust_parts_of<BindingRequestParts>(server), std::move(*row),
                                  std::move(binding));
          },
          [&](const R::Watch&) {
            // serve_trust_connection takes a Watch before it gets here, so this branch answers
            // only a caller that passes one in directly. A watch has no single reply to return.
            return answer_trust_at_once(refused(proto::ControlError{
                proto::ControlErrorCode::Invalid, std::string(proto::WATCH_IS_NOT_A_QUESTION)}));
          },
          [&](const R::Offer&) {
            return answer_trust_at_once(refused(proto::ControlError{
                proto::ControlErrorCode::Invalid, std::string(proto::ONLY_DEVICES_OFFER_RULES)}));
          },
      },
      request.value);
  co_return reply_or_refusal(co_await std::move(answering));
}

} // namespace quorvel::control
