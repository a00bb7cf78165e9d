#pragma once
// The private network's adapter: a TUN device named "quorvel" that carries bare IP packets
// (no packet information before them), with an MTU of 1280, up, and without IPv6's
// duplicate-address detection, so that the addresses given to it work at once. It goes away
// when the last holder of its handle lets go.
//
// Reads and writes are of whole packets of the private network. Underneath, the device is
// opened with segmentation offload (tun_offload.h): the system's TCP hands it segments of up to
// 64 KiB, which reads cut into packets, and a batch written merges runs of one flow's segments,
// so a bulk transfer costs a system call per 64 KiB, not per packet. The packet pump reads on
// one task; writers on other threads write beside it.

#include "quorvel/sys/tun_offload.h"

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
#include <vector>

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
             unsigned index);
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
  // Writes packets from the front of `packets` without waiting, runs of one TCP flow's
  // segments merged: the number written, fewer than given when the device has no room for the
  // next. Fails with the system's error when the first write fails (a packet the system
  // refuses, for one); after a later failure it returns what was written before, and the next
  // call, which starts there, fails. Any thread.
  base::Result<std::size_t> try_write_packets(std::span<const base::ByteView> packets);
  // One packet, as the batches do: false when the device has no room for it now.
  base::Result<bool> try_write_packet(base::ByteView packet);

private:
  // The next packet cut from the last read, into `buffer`; none when it is all given out.
  std::optional<std::size_t> next_cut(std::span<std::uint8_t> buffer);
  // Starts cutting the `length` bytes just read; a read the cutter refuses is dropped.
  void start_cutting(std::size_t length);

  boost::asio::posix::stream_descriptor reader_;
  // The reader's alone: the last read, offload header first, and its cutting.
  std::vector<std::uint8_t> read_buffer_;
  std::optional<PacketCutter> cutting_;
  // A descriptor of the same device of its own, so that writes never touch the reader's
  // state; non-blocking.
  int writer_;
  std::string name_;
  unsigned index_;
};

} // namespace quorvel::sys
