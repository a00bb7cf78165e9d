#pragma once
// The private network's adapter: a TUN device named "quorvel" that carries bare IP packets
// (no packet information before them), with an MTU of 1280, up, and without IPv6's
// duplicate-address detection, so that the addresses given to it work at once. It goes away
// when the last holder of its handle lets go.
//
// Reads and writes are of one whole packet each. The packet pump reads on one task; writers on
// other threads write beside it.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view ADAPTER_NAME = "quorvel";
inline constexpr std::uint32_t ADAPTER_MTU = 1280;
inline constexpr std::string_view TUN_NOT_AVAILABLE =
    "/dev/net/tun is not available on this system";
inline constexpr std::string_view CREATING_ADAPTER = "creating the network adapter";
// How often, and how far apart, duplicate-address detection is switched off while the
// system is still setting the new device up.
inline constexpr unsigned DAD_OFF_TRIES = 40;
inline constexpr std::chrono::milliseconds DAD_OFF_PAUSE{250};

class TunAdapter;

struct OpenedTunAdapter {
  std::shared_ptr<TunAdapter> adapter;
  // Whether IPv6's duplicate-address detection is off; a failure does not stop the adapter.
  base::Result<void> duplicate_detection_off;
};

class TunAdapter {
public:
  // Creates the device in the calling thread's network namespace; reads complete on
  // `executor`. Fails with kind Unsupported and TUN_NOT_AVAILABLE when the system has no
  // /dev/net/tun, else with CREATING_ADAPTER over the system's error (kind Busy when another
  // program holds a device of that name). Blocks while duplicate-address detection is
  // switched off (up to DAD_OFF_TRIES times, DAD_OFF_PAUSE apart).
  // `name` is the private network's adapter's unless another is given.
  static base::Result<OpenedTunAdapter> open(boost::asio::any_io_executor executor,
                                             std::string_view name = ADAPTER_NAME);

  // Only `open` makes one.
  class Key {
    explicit Key() = default;
    friend class TunAdapter;
  };
  TunAdapter(Key, boost::asio::posix::stream_descriptor reader, int writer, std::string name,
             unsigned index)
      : reader_(std::move(reader)), writer_(writer), name_(std::move(name)), index_(index) {}
  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;
  ~TunAdapter();

  const std::string& name() const { return name_; }
  unsigned interface_index() const { return index_; }

  // Reads the next packet into `buffer`; the number of its bytes. A packet longer than the
  // buffer is cut to it, so callers read into a buffer for the largest packet there can be.
  // Fails with the system's error (kind Cancelled when the wait was cancelled). One reader at
  // a time.
  boost::asio::awaitable<base::Result<std::size_t>> read_packet(std::span<std::uint8_t> buffer);
  // Reads the next packet into `buffer` without waiting: none when no packet is there now.
  // Fails as `read_packet`. Not while `read_packet` waits.
  base::Result<std::optional<std::size_t>> try_read_packet(std::span<std::uint8_t> buffer);
  // Writes one packet without waiting: false when the device has no room for it now. Fails
  // with the system's error (a packet the system refuses, for one). Any thread.
  base::Result<bool> try_write_packet(base::ByteView packet);
  // Writes one packet, waiting while the device has no room. Any thread.
  boost::asio::awaitable<base::Result<void>> write_packet(base::ByteView packet);

private:
  boost::asio::posix::stream_descriptor reader_;
  // A descriptor of the same device of its own, so that writes never touch the reader's
  // state; non-blocking.
  int writer_;
  std::string name_;
  unsigned index_;
};

} // namespace quorvel::sys
