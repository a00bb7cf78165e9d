/*
 * Turns the public connection handles into work on a ConnectionCore, whose state mostly belongs to
 * the endpoint's strand. Awaited operations go through on_strand, which starts them there and
 * resumes the caller with an error code and a result; operation_error then turns a failed code
 * into the reason the caller sees. Calls without a result to wait for are posted and return before
 * they take effect, while a few queries ask the core directly. Handles share a ConnectionRef whose
 * destruction closes the connection, so whatever holds one keeps the connection open.
 * WeakConnection holds the core instead and so can watch for the close without delaying it.
 */
#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/base/packet_awake.h"

#include "endpoint/connection_core.h"
#include "endpoint/endpoint_core.h"
#include "operations/parked_op.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using detail::ConnectionCore;
using detail::StreamCore;

// Names for the TLS alerts a refused handshake is likely to carry; other numbers get a neutral
// word, and the caller prints the number beside it.
std::string_view alert_name(std::uint64_t alert) {
  switch (alert) {
  case 40:
    return "handshake failure";
  case 42:
    return "bad certificate";
  case 47:
    return "illegal parameter";
  case 51:
    return "decrypt error";
  case 80:
    return "internal error";
  case 109:
    return "missing extension";
  case 116:
    return "certificate required";
  case 120:
    return "no application protocol";
  default:
    return "alert";
  }
}

// Runs `start(handler)` on the connection's strand and waits for the handler.
template <class Signature, class Start>
auto on_strand(const std::shared_ptr<detail::ConnectionRef>& ref, Start start) {
  // Both lambdas carry the ref, so the connection cannot close for want of a handle while the
  // operation is being started. `start` receives the core and a handler already wrapped for
  // cancellation, and it has to hand that handler on, as its completion is what resumes the
  // caller. The result arrives as a tuple instead of an exception.
  return asio::async_initiate<decltype(AS_TUPLE), Signature>(
      [ref, start = std::move(start)](auto handler) mutable {
        detail::start_on_strand(ref->core().strand(), std::move(handler),
                                [ref, start = std::move(start)](auto cancellable) mutable {
                                  start(ref->core(), std::move(cancellable));
                                });
      },
      AS_TUPLE);
}

// The same for a wait that must not keep the connection open.
template <class Signature, class Start>
auto on_core_strand(const std::shared_ptr<ConnectionCore>& core, Start start) {
  // Holding the core keeps its memory alive but is no handle: when the last ConnectionRef goes,
  // the connection still closes, and that close completes the wait.
  return asio::async_initiate<decltype(AS_TUPLE), Signature>(
      [core, start = std::move(start)](auto handler) mutable {
        detail::start_on_strand(core->strand(), std::move(handler),
                                [core, start = std::move(start)](auto cancellable) mutable {
                                  start(*core, std::move(cancellable));
                                });
      },
      AS_TUPLE);
}

// Cancelled and Busy describe the single operation and leave the connection usable. Other codes
// are answered with the connection's own close reason, which the core records before it fails its
// pending operations, so callers learn why the connection ended and not just that it did.
base::Error operation_error(const ConnectionCore& core, const error_code& code) {
  if (code == asio::error::operation_aborted) {
    return base::Error("the operation was cancelled", base::ErrorKind::Cancelled);
  }
  if (code == make_error_code(StreamError::Busy)) {
    return base::Error(code.message(), base::ErrorKind::Busy);
  }
  return core.close_error();
}

// Coroutines take what they need as parameters, not lambda captures: g++ 12 can destroy the
// captures of a coroutine lambda twice.
asio::awaitable<ConnectionStats> stats_on_strand(std::shared_ptr<detail::ConnectionRef> ref) {
  co_return ref->core().stats();
}

// Both halves get the same stream and the same ref, so either one alone keeps the connection open
// after the other is gone.
BiStream make_bi(const std::shared_ptr<detail::ConnectionRef>& ref,
                 std::shared_ptr<StreamCore> stream) {
  return BiStream(SendStream(std::make_shared<detail::SendHalf>(ref, stream)),
                  RecvStream(std::make_shared<detail::RecvHalf>(ref, stream)));
}

} // namespace

std::string CloseReason::to_string() const {
  // With code 0 and reason "done" this gives "closed: done (code 0)"; without a reason, "closed
  // (code 0)".
  auto with_reason = [&](std::string_view what) {
    return reason.empty() ? fmt::format("{} (code {})", what, code)
                          : fmt::format("{}: {} (code {})", what, reason, code);
  };
  switch (kind) {
  case Kind::Local:
    return with_reason("closed");
  case Kind::ByPeer:
    return with_reason("closed by the other endpoint");
  case Kind::PeerError:
    // QUIC reports a TLS alert as 0x100 plus the alert number, so 0x178 is alert 120, "no
    // application protocol". Codes outside this range are printed in hexadecimal as plain QUIC
    // errors.
    if (code >= 0x100 && code <= 0x1ff) {
      return fmt::format("the other endpoint refused the handshake: TLS alert {} ({})",
                         code - 0x100, alert_name(code - 0x100));
    }
    return reason.empty()
               ? fmt::format("the other endpoint ended the connection: QUIC error {:#x}", code)
               : fmt::format("the other endpoint ended the connection: QUIC error {:#x}: {}", code,
                             reason);
  case Kind::LocalError:
    // The text alone, as the core fills it with a full description when it closes on a failure of
    // its own.
    return reason;
  case Kind::IdleTimeout:
  case Kind::HandshakeTimeout:
    return reason.empty() ? "timed out" : reason;
  case Kind::EndpointClosed:
    return "the endpoint closed";
  }
  return "closed";
}

const EndpointId& Connection::remote_id() const {
  return ref_->core().remote_id();
}

const std::string& Connection::protocol() const {
  return ref_->core().protocol();
}

const HandshakeInfo& Connection::handshake() const {
  return ref_->core().handshake();
}

asio::awaitable<base::Result<BiStream>> Connection::open_bi() {
  // A copy in the coroutine's frame: once the coroutine has started, nothing after the wait reads
  // `this`, so the Connection object may be destroyed while the operation is pending. The other
  // awaited operations do the same.
  auto ref = ref_;
  // Completes at once while the peer's stream limit leaves room. Otherwise the request waits in
  // line until the peer grants more streams, the connection closes or the caller cancels.
  auto got = co_await on_strand<void(error_code, std::shared_ptr<StreamCore>)>(
      ref, [](ConnectionCore& core, auto handler) {
        core.start_open_stream(detail::StreamKind::Bidi, detail::StreamHandler(std::move(handler)));
      });
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  auto& stream = std::get<1>(got);
  if (code) {
    co_return operation_error(ref->core(), code).context("opening a stream");
  }
  co_return make_bi(ref, std::move(stream));
}

asio::awaitable<base::Result<SendStream>> Connection::open_uni() {
  auto ref = ref_;
  auto got = co_await on_strand<void(error_code, std::shared_ptr<StreamCore>)>(
      ref, [](ConnectionCore& core, auto handler) {
        core.start_open_stream(detail::StreamKind::Uni, detail::StreamHandler(std::move(handler)));
      });
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  auto& stream = std::get<1>(got);
  if (code) {
    co_return operation_error(ref->core(), code).context("opening a stream");
  }
  co_return SendStream(std::make_shared<detail::SendHalf>(ref, std::move(stream)));
}

asio::awaitable<base::Result<BiStream>> Connection::accept_bi() {
  auto ref = ref_;
  // Streams the peer opened before this call wait in a queue and are handed out oldest first; with
  // none waiting, the accept parks. It may start during the handshake, unlike an open.
  auto got = co_await on_strand<void(error_code, std::shared_ptr<StreamCore>)>(
      ref, [](ConnectionCore& core, auto handler) {
        core.start_accept_stream(detail::StreamKind::Bidi,
                                 detail::StreamHandler(std::move(handler)));
      });
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  auto& stream = std::get<1>(got);
  if (code) {
    co_return operation_error(ref->core(), code).context("accepting a stream");
  }
  co_return make_bi(ref, std::move(stream));
}

asio::awaitable<base::Result<RecvStream>> Connection::accept_uni() {
  auto ref = ref_;
  auto got = co_await on_strand<void(error_code, std::shared_ptr<StreamCore>)>(
      ref, [](ConnectionCore& core, auto handler) {
        core.start_accept_stream(detail::StreamKind::Uni,
                                 detail::StreamHandler(std::move(handler)));
      });
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  auto& stream = std::get<1>(got);
  if (code) {
    co_return operation_error(ref->core(), code).context("accepting a stream");
  }
  co_return RecvStream(std::make_shared<detail::RecvHalf>(ref, std::move(stream)));
}

base::Result<void> Connection::send_datagram(base::ByteView payload) {
  const DatagramParts datagram{{}, payload};
  return send_datagrams(std::span(&datagram, 1));
}

// Success means the datagrams were offered, not that they were sent: those beyond the queue's
// limit are dropped and counted in the statistics, and the core also drops one that no longer fits
// the path when its turn comes.
base::Result<void> Connection::send_datagrams(std::span<const DatagramParts> datagrams) {
  ConnectionCore& core = ref_->core();
  if (core.has_close_reason()) {
    return core.close_error();
  }
  const std::size_t largest = core.max_datagram_size();
  if (largest == 0) {
    return base::Error("the other endpoint takes no datagrams", base::ErrorKind::Unsupported);
  }
  // Sizes are checked for the whole batch before anything is offered, so one oversized datagram
  // refuses the batch and leaves none of it queued.
  for (const DatagramParts& datagram : datagrams) {
    if (datagram.size() > largest) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                  "a datagram of {} bytes is larger than the {} that fit",
                                  datagram.size(), largest);
    }
  }
  // True only when the offer made an empty queue non-empty. Later offers join the run that the
  // already posted step will take, so a burst costs one post. The post holds the ref, which puts
  // this step ahead of the close that dropping the last handle would post.
  if (core.offer_datagrams(datagrams)) {
    asio::post(core.strand(), [ref = ref_] { ref->core().queue_offered_datagrams(); });
  }
  return base::ok();
}

asio::awaitable<base::Result<base::Bytes>> Connection::read_datagram() {
  base::Result<std::vector<base::Bytes>> datagrams = co_await read_datagrams(1);
  if (!datagrams) {
    co_return std::move(datagrams.error());
  }
  // A successful read brings at least one datagram, so there is a front to take.
  co_return std::move(datagrams->front());
}

// Waits until something has arrived, then returns up to `most` datagrams in one turn; a `most` of
// 0 counts as 1. One read can be parked at a time, and a second that finds nothing queued fails
// with Busy.
asio::awaitable<base::Result<std::vector<base::Bytes>>>
Connection::read_datagrams(std::size_t most) {
  auto ref = ref_;
  auto got = co_await on_strand<void(error_code, detail::DatagramRun)>(
      ref, [most](ConnectionCore& core, auto handler) {
        core.start_read_datagrams(most, detail::DatagramsHandler(std::move(handler)));
      });
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  const detail::DatagramRun& run = std::get<1>(got);
  if (code) {
    co_return operation_error(ref->core(), code).context("reading a datagram");
  }
  base::note_packet_work();
  // Cut here, on the reader's thread: the buffers come from its allocator, not the endpoint's.
  co_return run.cut();
}

std::size_t Connection::max_datagram_size() const {
  return ref_->core().max_datagram_size();
}

base::Result<base::Bytes> Connection::export_keying_material(std::string_view label,
                                                             base::ByteView context,
                                                             std::size_t length) const {
  return ref_->core().export_keying_material(label, context, length);
}

// Returns before the connection is closed; await closed() to see it happen. The reason is copied
// because the caller's view may be gone when the step runs. The first close reason stands, so an
// explicit code is not replaced by the plain close that follows when the last handle is dropped.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(ref_->core().strand(), [ref = ref_, code, reason = std::string(reason)]() mutable {
    ref->core().close(code, std::move(reason));
  });
}

asio::awaitable<base::Result<CloseReason>> Connection::closed() const {
  auto ref = ref_;
  // Completes without an error once closed, with operation_aborted when cancelled; the
  // reason tells the two apart, as it is set before the waits complete.
  (void)co_await on_strand<void(error_code)>(ref, [](ConnectionCore& core, auto handler) {
    core.start_closed(detail::DoneHandler(std::move(handler)));
  });
  if (auto reason = ref->core().close_reason()) {
    co_return *reason;
  }
  co_return base::Error("waiting for the close was cancelled", base::ErrorKind::Cancelled);
}

std::optional<CloseReason> Connection::close_reason() const {
  return ref_->core().close_reason();
}

// Runs on the strand because the counters and the QUIC library's state change there. After the
// connection has closed the byte and packet counts remain, but the round-trip times and congestion
// window are no longer filled in.
asio::awaitable<ConnectionStats> Connection::stats() const {
  auto ref = ref_;
  co_return co_await asio::co_spawn(ref->core().strand(), stats_on_strand(ref),
                                    detail::to_its_end_on_strand());
}

WeakConnection::WeakConnection(const Connection& connection)
    : ref_(connection.ref_), core_(connection.ref_->shared_core()) {}

// Empty once the last handle is gone, even though the core may still exist while it sends its
// close.
std::optional<Connection> WeakConnection::lock() const {
  if (auto ref = ref_.lock()) {
    return Connection(std::move(ref));
  }
  return std::nullopt;
}

// Works after the last handle is gone too, since the core is held strongly and keeps its close
// reason.
asio::awaitable<base::Result<CloseReason>> WeakConnection::closed() const {
  auto core = core_;
  (void)co_await on_core_strand<void(error_code)>(core, [](ConnectionCore& state, auto handler) {
    state.start_closed(detail::DoneHandler(std::move(handler)));
  });
  if (auto reason = core->close_reason()) {
    co_return *reason;
  }
  co_return base::Error("waiting for the close was cancelled", base::ErrorKind::Cancelled);
}

std::optional<CloseReason> WeakConnection::close_reason() const {
  return core_->close_reason();
}

// The limit is a total that only grows: with 100 streams offered, 150 grants 50 more, and a later
// 120 changes nothing.
void Connection::raise_peer_bidi_streams(std::uint64_t limit) {
  asio::post(ref_->core().strand(),
             [ref = ref_, limit] { ref->core().raise_peer_bidi_streams(limit); });
}

void Connection::set_datagram_queue(std::size_t datagrams) {
  ref_->core().set_datagram_queue(datagrams);
}

// Ignored unless the connection is established and the interval is positive. The core caps it at
// half the shorter idle timeout of the two sides: 20 s asked with a 30 s timeout becomes 15 s.
void Connection::keep_alive(std::chrono::milliseconds every) {
  asio::post(ref_->core().strand(), [ref = ref_, every] { ref->core().keep_alive(every); });
}

void Connection::initiate_key_update_for_test() {
  asio::post(ref_->core().strand(), [ref = ref_] { ref->core().initiate_key_update(); });
}

} // namespace quorvel::transport
