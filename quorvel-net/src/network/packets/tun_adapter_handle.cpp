#include "quorvel/net/network/packets/tun_adapter_handle.h"

namespace quorvel::net {
namespace {

class TunAdapterHandle final : public AdapterHandle {
public:
  explicit TunAdapterHandle(std::shared_ptr<sys::TunAdapter> adapter)
      : adapter_(std::move(adapter)) {}

  base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) override {
    return adapter_->try_write_packets(packets);
  }

  boost::asio::awaitable<base::Result<void>>
  send(std::span<const base::ByteView> packets) override {
    return adapter_->write_packets(packets);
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
  unsigned reads_now_ = 0; // the one reader's alone
};

} // namespace

std::shared_ptr<AdapterHandle> tun_adapter_handle(std::shared_ptr<sys::TunAdapter> adapter) {
  return std::make_shared<TunAdapterHandle>(std::move(adapter));
}

} // namespace quorvel::net
