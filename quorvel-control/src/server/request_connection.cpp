#include "quorvel/control/server/request_connection.h"

#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/stranger_noise.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

struct RequestFrame {
  transport::SendStream send;
  transport::RecvStream recv;
  base::Bytes body;
};

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
RequestFrame request_frame(transport::SendStream send, transport::RecvStream recv,
                           base::Bytes body) {
  return RequestFrame{std::move(send), std::move(recv), std::move(body)};
}

RequestStream request_stream(const transport::Connection& connection, RequestFrame& frame,
                             const CallerFacts& caller, StrangerNoise& noise) {
  return RequestStream{connection, frame.send, frame.recv, caller, noise};
}

asio::awaitable<base::Result<RequestFrame>> read_request_frame(transport::Connection connection,
                                                               std::size_t limit) {
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  base::Result<base::Bytes> body = co_await proto::read_frame(halves.second, limit);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return request_frame(std::move(halves.first), std::move(halves.second), std::move(*body));
}

// When the next unprompted pass of a watch of `network` is due, from `now_ms` on.
base::Result<std::chrono::milliseconds> watch_wait_locked(Store& store, const std::string& network,
                                                          std::uint64_t now_ms) {
  base::Result<std::optional<std::uint64_t>> expiry = next_device_expiry_ms(store, network, now_ms);
  if (!expiry) {
    return std::move(expiry.error());
  }
  std::chrono::milliseconds wait = WATCH_PERIOD;
  if (*expiry) {
    const std::uint64_t left = (**expiry > now_ms ? **expiry - now_ms : 0) + 1;
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(base::wait_of_ms(left, wait));
  }
  return wait;
}

// The device as a pass sees it, and when the next unprompted pass is due from the pass's
// start: one job on the store's strand, as every watcher of a network passes at each change.
struct PassStart {
  WatchLookup lookup;
  base::Result<std::chrono::milliseconds> wait = WATCH_PERIOD;
};

asio::awaitable<PassStart> start_pass(const ServedStore& store, base::Clock& clock,
                                      std::shared_ptr<LiveNetwork> live,
                                      crypto::EndpointId device) {
  auto read = [store = store.store, live = std::move(live), &clock, device,
               now_ms = clock.unix_time_ms()] {
    PassStart start{require_enrolled_device_locked(*store, *live, clock, device)};
    if (start.lookup) {
      start.wait = watch_wait_locked(*store, start.lookup->network, now_ms);
    }
    return start;
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

bool is_not_enrolled(const base::Error& error) {
  const auto* refusal = error.reason<proto::ControlError>();
  return refusal != nullptr && refusal->code == proto::ControlErrorCode::NotEnrolled;
}

// Why a watch pass is due.
enum class Wake { Pass, End };

asio::awaitable<Wake> wait_for_pass(base::Clock& clock,
                                    base::BroadcastReceiver<std::string>& changes,
                                    const std::string& network, base::Clock::time_point until) {
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return Wake::End;
    }
    asio::awaitable<base::Result<base::BroadcastItem<std::string>>> next = changes.next();
    asio::awaitable<base::Result<void>> timer = clock.wait_until(until);
    auto raced = co_await (std::move(next) || std::move(timer));
    if (raced.index() == 1) {
      // A timer that failed was cancelled: the watch is over.
      co_return std::get<1>(raced) ? Wake::Pass : Wake::End;
    }
    base::Result<base::BroadcastItem<std::string>>& item = std::get<0>(raced);
    if (!item) {
      // The control service went away.
      co_return Wake::End;
    }
    if (std::holds_alternative<base::BroadcastLagged>(*item) ||
        std::get<std::string>(*item) == network) {
      co_return Wake::Pass;
    }
  }
}

asio::awaitable<base::Result<void>> watch_passes(ServedStore store, base::Clock& clock,
                                                 std::shared_ptr<LiveNetwork> live,
                                                 RequestStream stream, crypto::EndpointId device,
                                                 WatchState state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the first pass, so that no change while it is computed is missed.
  base::BroadcastReceiver<std::string> changes = live->changes.subscribe(executor);
  std::optional<base::Bytes> last_sent;
  for (;;) {
    const base::Clock::time_point start = clock.now();
    PassStart pass = co_await start_pass(store, clock, live, device);
    WatchLookup lookup = std::move(pass.lookup);
    std::optional<std::string> network;
    if (lookup) {
      network = lookup->network;
    } else if (!is_not_enrolled(lookup.error())) {
      co_return base::Error(lookup.error().chain_text());
    }
    base::Result<base::Bytes> frame = co_await state(std::move(lookup));
    if (!frame) {
      co_return std::move(frame.error());
    }
    if (!last_sent || *last_sent != *frame) {
      asio::awaitable<base::Result<void>> writing = proto::write_frame(stream.send, *frame);
      std::string timed_out(ANSWER_TIMED_OUT);
      base::Result<void> written = co_await proto::with_time_limit(
          clock, ANSWER_WAIT, std::move(writing), std::move(timed_out));
      if (!written) {
        co_return written;
      }
      last_sent = std::move(*frame);
    }
    if (!network) {
      // The refusal of a device that is gone is the last answer: let it reach the device.
      (void)co_await stream.send.finish();
      (void)co_await (stream.connection.closed() || clock.wait_for(STREAM_FINISH_WAIT));
      co_return base::ok();
    }
    if (!pass.wait) {
      co_return std::move(pass.wait.error());
    }
    if (co_await wait_for_pass(clock, changes, *network, start + *pass.wait) == Wake::End) {
      co_return base::ok();
    }
  }
}

} // namespace

asio::awaitable<base::Result<void>> RequestServer::accept(transport::Connection connection) {
  co_await serve_request_connection(server_, std::move(connection), service_, handler_);
  co_return base::ok();
}

asio::awaitable<void> serve_request_connection(ControlServer server,
                                               transport::Connection connection,
                                               const RequestService& service,
                                               RequestHandler handler) {
  // A stop of the connection's task ends it at its next wait, by the failure of that wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const crypto::EndpointId peer = connection.remote_id();
  const CallerFacts facts = co_await read_caller_facts(server.store(), server.clock(), peer);
  const Caller caller = facts.caller;
  std::optional<ConnectionSlot> slot =
      co_await admit_connection(server.limits(), server.clock(), connection, caller);
  if (!slot) {
    co_return;
  }

  asio::awaitable<base::Result<RequestFrame>> reading =
      read_request_frame(connection, service.frame_limit);
  auto raced = co_await (std::move(reading) || server.clock().wait_for(REQUEST_WAIT));
  if (raced.index() == 1) {
    connection.close(IDLE_CODE, IDLE_REASON);
    co_return;
  }
  base::Result<RequestFrame> frame = std::move(std::get<0>(raced));
  const base::log::Logger log = service.logger->with("peer", peer.to_string());
  if (!frame) {
    if (caller == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log,
                         fmt::format(REQUEST_FAILED, service.word, frame.error().chain_text()));
    } else {
      log.info(REQUEST_FAILED, service.word, frame.error().chain_text());
    }
    co_return;
  }
  // A stranger's slot is idle, and may go to a newcomer, only until its request is in.
  std::optional<StrangerSlot::Service> in_service;
  if (std::optional<StrangerSlot> stranger = slot->stranger()) {
    in_service.emplace(stranger->in_service(server.clock()));
  }
  base::Bytes body = std::move(frame->body);
  asio::awaitable<base::Result<void>> handling =
      handler(server, peer, std::move(body),
              request_stream(connection, *frame, facts, server.limits().noise));
  base::Result<void> handled = co_await std::move(handling);
  if (!handled) {
    const std::string text =
        fmt::format(fmt::runtime(service.stream_ended), handled.error().chain_text());
    if (caller == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log, text);
    } else {
      log.info("{}", text);
    }
  }
}

std::optional<std::uint64_t> leading_kind_index(base::ByteView body) {
  // A varint of 64 bits ends within 10 bytes.
  proto::Reader reader(body);
  base::Result<std::uint64_t> index = reader.take_varint<std::uint64_t>(64);
  if (!index || *index > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return *index;
}

proto::ControlError refuse_unreadable_body(base::Clock& clock, const RequestService& service,
                                           const RequestStream& stream, base::ByteView body,
                                           const base::Error& reading_error) {
  const std::string kind =
      proto::name_unreadable_request(body, proto::RequestEnvelope::None, service.kinds);
  const bool known =
      kind == proto::UNREADABLE_REQUEST_KIND ||
      std::find(service.kinds.begin(), service.kinds.end(), kind) != service.kinds.end();
  const proto::UnreadableRequestRefusal form = known
                                                   ? proto::UnreadableRequestRefusal::CannotRead
                                                   : proto::UnreadableRequestRefusal::SenderIsNewer;
  return refuse_request_from_other_version(stream.noise, clock, stream.connection.remote_id(),
                                           stream.caller, service.word, kind, form,
                                           reading_error.chain_text());
}

asio::awaitable<base::Result<void>> send_answer_and_finish(base::Clock& clock, RequestStream stream,
                                                           base::Bytes body) {
  asio::awaitable<base::Result<void>> writing = proto::write_frame(stream.send, body);
  std::string timed_out(ANSWER_TIMED_OUT);
  base::Result<void> written =
      co_await proto::with_time_limit(clock, ANSWER_WAIT, std::move(writing), std::move(timed_out));
  if (!written) {
    co_return written;
  }
  if (base::Result<void> finished = co_await stream.send.finish(); !finished) {
    co_return finished;
  }
  if (co_await base::stop_was_requested()) {
    co_return base::ok();
  }
  // Leaving closes the connection: give the peer a moment to read the answer first.
  (void)co_await (stream.connection.closed() || clock.wait_for(STREAM_FINISH_WAIT));
  co_return base::ok();
}

asio::awaitable<base::Result<void>> run_watch_loop(ServedStore store, base::Clock& clock,
                                                   std::shared_ptr<LiveNetwork> live,
                                                   RequestStream stream, crypto::EndpointId device,
                                                   WatchState state) {
  asio::awaitable<base::Result<void>> watching =
      watch_passes(std::move(store), clock, std::move(live), stream, device, std::move(state));
  auto raced = co_await (std::move(watching) || stream.connection.closed());
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  // The connection closed: an ordinary end.
  co_return base::ok();
}

} // namespace quorvel::control
