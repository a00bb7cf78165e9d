/*
 * Lets a shared TUN adapter be used through the `AdapterHandle` interface, so that users of the
 * handle do not depend on the adapter's type.
 */
#include "quorvel/net/packets/tun_adapter_handle.h"

#include <string>

namespace quorvel::net {
namespace {

class TunAdapterHandle final : public AdapterHandle {
public:
  explicit TunAdapterHandle(std::shared_ptr<sys::TunAdapter> adapter)
      : adapter_(std::move(adapter)) {}

  base::Result<void> send_now(base::ByteView packet) override {
    base::Result<bool> wrote = adapter_->try_write_packet(packet);
    if (!wrote) {
      return std::move(wrote.error());
    }
    // A write that found no room is no error to the adapter but becomes `WouldBlock` here, the
    // kind `ClientPackets::deliver` looks for before it waits.
    if (!*wrote) {
      return base::Error(std::string(ADAPTER_HAS_NO_ROOM), base::ErrorKind::WouldBlock);
    }
    return base::ok();
  }

  boost::asio::awaitable<base::Result<void>> send(base::ByteView packet) override {
    // Passes on the adapter's awaitable without copying the bytes, so the packet must outlive the
    // wait.
    return adapter_->write_packet(packet);
  }

  boost::asio::awaitable<base::Result<std::size_t>>
  receive(std::span<std::uint8_t> buffer) override {
    return adapter_->read_packet(buffer);
  }

private:
  std::shared_ptr<sys::TunAdapter> adapter_;
};

} // namespace

std::shared_ptr<AdapterHandle> tun_adapter_handle(std::shared_ptr<sys::TunAdapter> adapter) {
  return std::make_shared<TunAdapterHandle>(std::move(adapter));
}

} // namespace quorvel::net
