/*
 * Carries bytes one way between two loopback endpoints, each driven by its own I/O context. open()
 * binds both, then accepts and dials at the same time and keeps the two resulting connections.
 * move() opens a fresh stream per call: the dialling side writes and finishes it, the answering
 * side counts what arrives, and the two totals are compared.
 */
#include "quorvel/transport/testing/raw_stream.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <utility>

namespace quorvel::transport::testing {

namespace asio = boost::asio;

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 20;
constexpr const char* PROTOCOL = "quorvel/raw-stream-bench/1";

asio::awaitable<base::Result<void>> send_all(Connection connection, std::uint64_t bytes,
                                             base::ByteView sample) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return stream.error();
  }
  auto halves = std::move(*stream).split();
  // A piece ends at the nearest of three limits: the bytes still owed, CHUNK, or the end of the
  // sample, which then starts over. With 2.5 MiB to send from a 1.5 MiB sample the pieces are 1,
  // 0.5 and 1 MiB. The sample must not be empty, since its size is the divisor.
  for (std::uint64_t at = 0; at < bytes;) {
    const std::size_t offset = static_cast<std::size_t>(at % sample.size());
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>({bytes - at, CHUNK, sample.size() - offset}));
    auto [code, count] =
        co_await asio::async_write(halves.first, asio::buffer(sample.data() + offset, length),
                                   asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::error_from_code(code);
    }
    at += length;
  }
  // Tells the receiver that nothing more follows; its read loop runs until a read reports an end
  // or an error.
  co_return co_await halves.first.finish();
}

asio::awaitable<std::uint64_t> receive_all(Connection connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return 0;
  }
  auto halves = std::move(*stream).split();
  base::Bytes buffer(CHUNK);
  std::uint64_t received = 0;
  for (;;) {
    auto [code, count] = co_await halves.second.async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Added before the code is checked, so bytes handed over together with the end of the stream
    // still count.
    received += count;
    if (code) {
      co_return received;
    }
  }
}

asio::awaitable<base::Result<Connection>> accept_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  co_return co_await incoming->established();
}

} // namespace

base::Result<std::unique_ptr<RawStreamLink>> RawStreamLink::open() {
  std::unique_ptr<RawStreamLink> link(new RawStreamLink());
  auto server = Endpoint::bind(link->receiver_.io.get_executor(), *SecretKey::generate(),
                               loopback_config({PROTOCOL}));
  if (!server) {
    return std::move(server.error());
  }
  link->server_.emplace(std::move(*server));
  auto client =
      Endpoint::bind(link->sender_.io.get_executor(), *SecretKey::generate(), loopback_config({}));
  if (!client) {
    return std::move(client.error());
  }
  link->client_.emplace(std::move(*client));
  // run() blocks until its task ends, so the accept needs a thread of its own while this one
  // dials.
  auto accepted = std::async(std::launch::async,
                             [&link] { return link->receiver_.run(accept_one(*link->server_)); });
  auto dialled = link->sender_.run(
      link->client_->connect(link->server_->id(), link->server_->local_addresses(), {PROTOCOL}));
  // The close must come before the get(): with no connection arriving, the accept would go on
  // waiting and get() with it.
  if (!dialled) {
    // Ends the accept.
    link->receiver_.run(close_endpoint(*link->server_));
    (void)accepted.get();
    return std::move(dialled.error());
  }
  auto answered = accepted.get();
  if (!answered) {
    return std::move(answered.error());
  }
  link->dialled_.emplace(std::move(*dialled));
  link->answered_.emplace(std::move(*answered));
  return link;
}

// open() can give up halfway, so either endpoint may be absent here.
RawStreamLink::~RawStreamLink() {
  if (client_) {
    sender_.run(close_endpoint(*client_));
  }
  if (server_) {
    receiver_.run(close_endpoint(*server_));
  }
}

base::Result<void> RawStreamLink::move(std::uint64_t bytes, base::ByteView sample) {
  // The reader is started before the send and collected after it, so both sides work at once;
  // unread data would otherwise use up the flow-control window and stall a large send.
  auto got = asio::co_spawn(receiver_.io, receive_all(*answered_), asio::use_future);
  auto sent = sender_.run(send_all(*dialled_, bytes, sample));
  const std::uint64_t received = got.get();
  if (!sent) {
    return sent;
  }
  if (received != bytes) {
    return base::Error("the raw stream lost bytes");
  }
  return base::ok();
}

} // namespace quorvel::transport::testing
