#include "quorvel/mesh/agent_client/forward/forward_bridge.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using transport::AS_TUPLE;

struct BridgePermits::Waiter {
  explicit Waiter(asio::any_io_executor executor) : woken(std::move(executor)) {}
  base::Notice woken;
  bool granted = false;
};

asio::awaitable<bool> BridgePermits::acquire() {
  if (shut_) {
    co_return false;
  }
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    co_return true;
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiting_.push_back(waiter);
  (void)co_await waiter->woken.wait();
  co_return waiter->granted;
}

void BridgePermits::release() {
  if (!waiting_.empty() && !shut_) {
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
    next->woken.give();
    return;
  }
  ++free_;
}

void BridgePermits::shut() {
  shut_ = true;
  std::deque<std::shared_ptr<Waiter>> woken = std::move(waiting_);
  waiting_.clear();
  for (const auto& waiter : woken) {
    waiter->woken.give();
  }
}

void reset_local_connection(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

namespace {

// The code a direction failed with; none when it ended without failure.
using DirectionEnd = std::optional<std::uint64_t>;

asio::awaitable<DirectionEnd> copy_to_machine(tcp::socket& local, transport::SendStream& send) {
  base::Bytes buffer(BRIDGE_BUFFER_BYTES);
  for (;;) {
    auto [read_code, count] = co_await local.async_read_some(asio::buffer(buffer), AS_TUPLE);
    if (read_code == asio::error::eof) {
      (void)co_await send.finish();
      co_return std::nullopt;
    }
    if (read_code) {
      co_return BRIDGE_FAILURE_CODE;
    }
    auto [write_code, written] =
        co_await asio::async_write(send, asio::buffer(buffer.data(), count), AS_TUPLE);
    (void)written;
    if (write_code) {
      if (send.stop_code()) {
        co_return std::nullopt;
      }
      co_return BRIDGE_FAILURE_CODE;
    }
  }
}

asio::awaitable<DirectionEnd> copy_from_machine(transport::RecvStream& recv, tcp::socket& local) {
  base::Bytes buffer(BRIDGE_BUFFER_BYTES);
  for (;;) {
    auto [read_code, count] = co_await recv.async_read_some(asio::buffer(buffer), AS_TUPLE);
    if (read_code == asio::error::eof) {
      error_code ignored;
      local.shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::nullopt;
    }
    if (read_code == transport::StreamError::Reset) {
      const std::uint64_t code = recv.reset_code().value_or(BRIDGE_FAILURE_CODE);
      co_return code > std::numeric_limits<std::uint32_t>::max() ? BRIDGE_FAILURE_CODE : code;
    }
    if (read_code) {
      co_return BRIDGE_FAILURE_CODE;
    }
    auto [write_code, written] =
        co_await asio::async_write(local, asio::buffer(buffer.data(), count), AS_TUPLE);
    (void)written;
    if (write_code) {
      recv.stop(BRIDGE_FAILURE_CODE);
      co_return std::nullopt;
    }
  }
}

// Both directions of one bridge: the first that fails ends the carry with its code; one that
// ends without failure waits for the other.
struct Carry {
  explicit Carry(asio::any_io_executor executor) : other_ended(std::move(executor)) {}
  int ended_well = 0;
  base::Notice other_ended;
};

asio::awaitable<DirectionEnd> carry_one_way(asio::awaitable<DirectionEnd> copy,
                                            std::shared_ptr<Carry> carry) {
  DirectionEnd end = co_await std::move(copy);
  if (end || ++carry->ended_well == 2) {
    co_return end;
  }
  (void)co_await carry->other_ended.wait();
  co_return std::nullopt;
}

asio::awaitable<DirectionEnd> connection_ended(transport::Connection connection) {
  (void)co_await connection.closed();
  co_return BRIDGE_FAILURE_CODE;
}

// Returns whether the bridge carried anything, and if so, the code it failed with.
asio::awaitable<std::optional<DirectionEnd>> carry_connection(const BridgeLink& link,
                                                              tcp::socket& local) {
  transport::Connection connection = link.connection;
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::nullopt;
  }
  auto [send, recv] = std::move(*opened).split();
  const base::Bytes first{BRIDGE_FIRST_BYTE};
  auto [first_code, first_written] =
      co_await asio::async_write(send, asio::buffer(first), AS_TUPLE);
  (void)first_written;
  if (first_code) {
    send.reset(BRIDGE_FAILURE_CODE);
    recv.stop(BRIDGE_FAILURE_CODE);
    co_return std::nullopt;
  }
  error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);

  using namespace asio::experimental::awaitable_operators;
  auto carry = std::make_shared<Carry>(co_await asio::this_coro::executor);
  // Named before they are awaited: g++ 12 mishandles coroutine calls inside `||`.
  auto to_machine = carry_one_way(copy_to_machine(local, send), carry);
  auto from_machine = carry_one_way(copy_from_machine(recv, local), carry);
  auto lost = connection_ended(link.connection);
  auto ended = co_await (std::move(to_machine) || std::move(from_machine) || std::move(lost));
  const DirectionEnd failure = std::visit([](const DirectionEnd& end) { return end; }, ended);
  if (failure) {
    send.reset(BRIDGE_FAILURE_CODE);
    recv.stop(BRIDGE_FAILURE_CODE);
    reset_local_connection(local);
  } else {
    local.close(ignored);
  }
  co_return failure;
}

asio::awaitable<base::Result<void>> bridge_forward_connection(BridgeLink link, tcp::socket local) {
  if (!co_await link.permits->acquire()) {
    reset_local_connection(local);
    link.state->connection_ended(std::nullopt);
    co_return base::ok();
  }
  const std::optional<DirectionEnd> carried = co_await carry_connection(link, local);
  if (!carried) {
    reset_local_connection(local);
  }
  link.permits->release();
  link.state->connection_ended(
      carried ? std::optional<bool>(*carried == DirectionEnd(MACHINE_PORT_REFUSED_CODE))
              : std::nullopt);
  co_return base::ok();
}

} // namespace

void spawn_forward_bridge(const BridgeLink& link, tcp::socket local) {
  if (!link.state->admit_connection()) {
    reset_local_connection(local);
    return;
  }
  base::spawn(link.strand, "bridging a forwarded connection",
              bridge_forward_connection(link, std::move(local)), [](base::Result<void>) {});
}

} // namespace quorvel::mesh
