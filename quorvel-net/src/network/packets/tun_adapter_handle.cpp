#include "quorvel/net/network/packets/tun_adapter_handle.h"

#include "quorvel/net/network/packets/adapter_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::net {
namespace {

class TunAdapterHandle final : public AdapterHandle {
public:
  explicit TunAdapterHandle(std::shared_ptr<sys::TunAdapter> adapter)
      : adapter_(std::move(adapter)),
        writer_(
            [adapter = adapter_](std::span<const base::ByteView> packets) {
              return adapter->try_write_packets(packets);
            },
            "adapter writer") {}

  base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) override {
    return writer_.offer(packets);
  }

  boost::asio::awaitable<base::Result<void>>
  send(std::span<const base::ByteView> packets) override {
    // Rare: the writer's queue or the adapter is full; tried again until it takes them.
    boost::asio::steady_timer later(co_await boost::asio::this_coro::executor);
    while (!packets.empty()) {
      base::Result<std::size_t> taken = writer_.offer(packets);
      if (!taken) {
        co_return std::move(taken.error());
      }
      packets = packets.subspan(*taken);
      if (*taken == 0) {
        later.expires_after(AdapterWriter::ROOM_RETRY);
        auto [waited] =
            co_await later.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (waited) {
          co_return base::error_from_code(waited).context("writing to the adapter");
        }
      }
    }
    co_return base::ok();
  }

  boost::asio::awaitable<base::Result<std::size_t>>
  receive(std::span<std::uint8_t> buffer) override {
    // A packet already there is taken at once, without a turn through the event loop; every
    // so many the read waits its turn, so that the pump's task still yields to a stop.
    if (++reads_now_ < READS_BEFORE_A_TURN) {
      base::Result<std::optional<std::size_t>> now = adapter_->try_read_packet(buffer);
      if (!now) {
        co_return std::move(now.error());
      }
      if (*now) {
        co_return **now;
      }
    }
    reads_now_ = 0;
    co_return co_await adapter_->read_packet(buffer);
  }

private:
  static constexpr unsigned READS_BEFORE_A_TURN = 64;

  std::shared_ptr<sys::TunAdapter> adapter_;
  AdapterWriter writer_;
  unsigned reads_now_ = 0; // the one reader's alone
};

} // namespace

std::shared_ptr<AdapterHandle> tun_adapter_handle(std::shared_ptr<sys::TunAdapter> adapter) {
  return std::make_shared<TunAdapterHandle>(std::move(adapter));
}

} // namespace quorvel::net
