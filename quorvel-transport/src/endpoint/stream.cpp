/*
 * Backs the public stream handles by moving their work onto the strand of the stream's connection,
 * where StreamCore changes its state. Reads, writes and acknowledged waits go there with a
 * handler, `finish` runs there as a short coroutine that returns a result, and `stop` and `reset`
 * are posted and report nothing back. Ids and the peer's codes are read directly on the calling
 * thread, the codes through atomics. A batch of immediate writes hops from one endpoint's strand
 * to the next inside one heap object, and its handler is delivered after the last endpoint.
 */
#include "quorvel/transport/endpoint/stream.h"

#include "endpoint/connection_core.h"
#include "endpoint/endpoint_core.h"
#include "endpoint/stream_core.h"
#include "operations/parked_op.h"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::transport {
namespace {

class StreamCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "quorvel.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
    case StreamError::Reset:
      return "the other endpoint reset the stream";
    case StreamError::Stopped:
      return "the other endpoint asked to stop sending";
    case StreamError::Finished:
      return "the stream was finished or reset already";
    case StreamError::ConnectionLost:
      return "the connection closed";
    case StreamError::Busy:
      return "another operation of the stream is pending";
    }
    // Reached for values outside the enum, since an error_code can carry any int.
    return "unknown stream error";
  }
};

// A parameter, not a lambda capture: g++ 12 can destroy a coroutine lambda's captures twice.
boost::asio::awaitable<base::Result<void>>
finish_on_strand(std::shared_ptr<detail::SendHalf> half) {
  // `half` lives in the coroutine frame, so the stream stays alive until `finish` has returned.
  co_return half->stream()->finish();
}

// Writes that `async_write_now_to_each` offers, served one strand after another.
struct NowWriteBatch {
  NowWriteBatch(std::vector<NowWrite> writes, detail::NowWritesHandler handler)
      : writes(std::move(writes)), handler(std::move(handler)) {}

  // Results are written into these entries in place, so the handler gets them back in the caller's
  // order.
  std::vector<NowWrite> writes;
  detail::NowWritesHandler handler;
  // The endpoints whose writes were offered already.
  std::vector<const detail::EndpointCore*> served;
};

} // namespace

const boost::system::error_category& stream_category() {
  // One shared instance, because error categories compare by address.
  static const StreamCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamError error) {
  return {static_cast<int>(error), stream_category()};
}

namespace detail {

struct SendStreamAccess {
  static const std::shared_ptr<SendHalf>& half(const SendStream& stream) { return stream.half_; }
};

// The lambda's copy of `half` keeps the stream and its connection alive until the read has started
// on the strand. It is `mutable` so that the buffers can be moved on rather than copied.
void start_read(const std::shared_ptr<RecvHalf>& half, IoHandler handler,
                BufferList<boost::asio::mutable_buffer> buffers, WhenEmpty when_empty) {
  start_on_strand(half->stream()->connection().strand(), std::move(handler),
                  [half, buffers = std::move(buffers), when_empty](auto cancellable) mutable {
                    half->stream()->start_read(IoHandler(std::move(cancellable)),
                                               std::move(buffers), when_empty);
                  });
}

void start_write(const std::shared_ptr<SendHalf>& half, IoHandler handler,
                 BufferList<boost::asio::const_buffer> buffers, AfterWrite after,
                 WhenFull when_full) {
  start_on_strand(half->stream()->connection().strand(), std::move(handler),
                  [half, buffers = std::move(buffers), after, when_full](auto cancellable) mutable {
                    half->stream()->start_write(IoHandler(std::move(cancellable)),
                                                std::move(buffers), after, when_full);
                  });
}

namespace {

const EndpointCore& endpoint_of(const NowWrite& write) {
  return SendStreamAccess::half(write.stream)->stream()->connection().endpoint();
}

// On the strand of the endpoint of `batch->writes[first]`: offers the writes of that endpoint,
// then goes on to the next endpoint that has some, or completes.
void offer_writes_now(std::unique_ptr<NowWriteBatch> batch, std::size_t first) {
  const EndpointCore& endpoint = endpoint_of(batch->writes[first]);
  std::optional<std::size_t> next;
  // Entries before `first` belong to endpoints served already, because `next` is the earliest
  // entry of an unserved one. With endpoints A, B, A, C, B the first pass serves 0 and 2 and picks
  // 1, the second serves 1 and 4 and picks 3, and the third serves 3 and completes.
  for (std::size_t at = first; at < batch->writes.size(); ++at) {
    NowWrite& write = batch->writes[at];
    const EndpointCore& own = endpoint_of(write);
    if (&own != &endpoint) {
      if (!next &&
          std::find(batch->served.begin(), batch->served.end(), &own) == batch->served.end()) {
        next = at;
      }
      continue;
    }
    // An entry without bytes keeps the `taken` and `failed` it came with.
    if (write.bytes) {
      StreamCore& stream = *SendStreamAccess::half(write.stream)->stream();
      write.taken = stream.write_now_shared(write.bytes, write.failed);
    }
  }
  if (!next) {
    deliver(std::move(batch->handler), endpoint.strand(), std::move(batch->writes));
    return;
  }
  // Recorded only when another pass follows, so that later passes skip this endpoint's entries
  // instead of offering them twice.
  batch->served.push_back(&endpoint);
  // Looked up before `batch` moves into the lambda, as it can no longer be dereferenced here after
  // that.
  const boost::asio::any_io_executor& then = endpoint_of(batch->writes[*next]).strand();
  boost::asio::post(then, [batch = std::move(batch), at = *next]() mutable {
    offer_writes_now(std::move(batch), at);
  });
}

} // namespace

void start_writes_now(std::vector<NowWrite> writes, NowWritesHandler handler) {
  // Without a write there is no endpoint whose strand could deliver the handler, so the system
  // executor does.
  if (writes.empty()) {
    const boost::asio::any_io_executor anywhere = boost::asio::system_executor();
    deliver(std::move(handler), anywhere, std::move(writes));
    return;
  }
  // Built in place: Boost 1.81's move assignment of a type-erased handler never ends.
  auto batch = std::make_unique<NowWriteBatch>(std::move(writes), std::move(handler));
  const boost::asio::any_io_executor& strand = endpoint_of(batch->writes.front()).strand();
  // Posted even if the caller is on that strand already, so the handler never runs inside this
  // call.
  boost::asio::post(
      strand, [batch = std::move(batch)]() mutable { offer_writes_now(std::move(batch), 0); });
}

void start_acknowledged_wait(const std::shared_ptr<SendHalf>& half, IoHandler handler) {
  start_on_strand(half->stream()->connection().strand(), std::move(handler),
                  [half](auto cancellable) {
                    half->stream()->start_acknowledged_wait(IoHandler(std::move(cancellable)));
                  });
}

boost::asio::any_io_executor executor_of(const SendHalf& half) {
  return half.stream()->connection().strand();
}

boost::asio::any_io_executor executor_of(const RecvHalf& half) {
  return half.stream()->connection().strand();
}

} // namespace detail

std::int64_t RecvStream::id() const {
  return half_->stream()->id();
}

void RecvStream::stop(std::uint64_t code) {
  // The copied half outlives the handle until the posted call has run, so the destructor's own
  // notice to the stream can only come after this stop.
  boost::asio::post(half_->stream()->connection().strand(),
                    [half = half_, code] { half->stream()->stop(code); });
}

std::optional<std::uint64_t> RecvStream::reset_code() const {
  const auto& stream = *half_->stream();
  // The flag is read before the code, the reverse of the order in which `on_peer_reset` stores
  // them, so a set flag means that the code is there.
  if (!stream.has_reset_code.load()) {
    return std::nullopt;
  }
  return stream.reset_code.load();
}

std::int64_t SendStream::id() const {
  return half_->stream()->id();
}

boost::asio::awaitable<base::Result<void>> SendStream::finish() {
  // The body starts only when the result is awaited, so the handle must still exist then; from
  // here on this copy keeps the stream alive.
  auto half = half_;
  co_return co_await boost::asio::co_spawn(half->stream()->connection().strand(),
                                           finish_on_strand(half), detail::to_its_end_on_strand());
}

boost::asio::awaitable<bool> SendStream::acknowledged() {
  // Named, not temporaries of the awaited call: g++ 12 destroys such temporaries twice.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto initiation = [half = half_](auto handler) {
    detail::start_acknowledged_wait(half, detail::IoHandler(std::move(handler)));
  };
  auto waiting =
      boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
          std::move(initiation), token);
  // as_tuple hands the error over as a value instead of throwing it. The caller learns only
  // whether the wait succeeded, not why it failed, and the size is 0 in either case.
  auto [failed, ignored] = co_await std::move(waiting);
  co_return !failed;
}

void SendStream::reset(std::uint64_t code) {
  boost::asio::post(half_->stream()->connection().strand(),
                    [half = half_, code] { half->stream()->reset(code); });
}

// Can be empty even after a write failed with Stopped, because `on_send_shut` may first come
// without a code.
std::optional<std::uint64_t> SendStream::stop_code() const {
  const auto& stream = *half_->stream();
  if (!stream.has_stop_code.load()) {
    return std::nullopt;
  }
  return stream.stop_code.load();
}

} // namespace quorvel::transport
