/*
 * Opens a Linux TUN device, brings its link up and moves IP packets between it and the caller's
 * buffers. One read from the device may carry a large TCP packet, so it lands in a shared buffer,
 * a PacketCutter is set up over it, and the read calls hand out the pieces until none is left.
 * Writes go the other way: neighbouring segments of one TCP flow are planned into a single
 * gathered write. The blocking-free and the awaiting reads share the buffer and the cutter, so
 * there must be one reader at a time.
 */
#include "quorvel/sys/tun_adapter.h"

#include "route_netlink.h"

#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"

// <net/if.h> before the kernel headers, which otherwise define its flags a second time.
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace quorvel::sys {
namespace asio = boost::asio;

namespace {

// The largest packet a read gives: 64 KiB of a segmented packet after its offload header.
constexpr std::size_t READ_BUFFER_LEN = OFFLOAD_HEADER_LEN + 65535;
// What the system's TCP may hand the device in one piece, and take from it so.
constexpr unsigned OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

constexpr std::string_view LOG_TARGET = "quorvel::sys::tun";

// Both settings go in one netlink request, so the link does not come up with another MTU first.
base::Result<void> set_mtu_and_up(unsigned index) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  link.ifi_flags = IFF_UP;
  // The change mask names the flags to touch; with IFF_UP alone in it, the link's other flags keep
  // their values although ifi_flags holds zeros for them.
  link.ifi_change = IFF_UP;
  detail::NetlinkRequest request(RTM_NEWLINK, 0, link);
  request.add_value(IFLA_MTU, ADAPTER_MTU);
  return netlink->change(std::move(request)).context("setting the MTU and bringing the link up");
}

base::Result<void> write_proc_value(const std::filesystem::path& path, std::string_view value) {
  // There is no O_CREAT, so a settings file that does not exist yet is an error, which is what
  // makes the retry in switch_off_duplicate_detection work.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", path.string());
  }
  if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  return base::ok();
}

// The device's IPv6 settings appear a moment after the device itself, so this is tried again.
base::Result<void> switch_off_duplicate_detection(const std::string& name) {
  const std::filesystem::path conf = "/proc/sys/net/ipv6/conf";
  std::error_code ignored;
  if (!std::filesystem::exists(conf, ignored)) {
    // Without IPv6 there is nothing to detect.
    return base::ok();
  }
  const std::filesystem::path accept_dad = conf / name / "accept_dad";
  return retry_until_ok(
      DAD_OFF_TRIES, DAD_OFF_PAUSE, [&] { return write_proc_value(accept_dad, "0"); },
      [](unsigned attempt, const base::Error& error) {
        base::log::Logger(std::string(LOG_TARGET))
            .debug("not ready yet ({}): {}", attempt, error.chain_text());
      });
}

} // namespace

base::Result<OpenedTunAdapter> TunAdapter::open(asio::any_io_executor executor,
                                                std::string_view wanted) {
  // O_NONBLOCK is what lets try_read_packet and try_write_packets end with EAGAIN instead of
  // blocking the thread.
  FileDescriptor device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0) {
    // These codes mean that the device node or its driver is absent, which gets a kind of its own
    // so that a caller can tell it from, say, missing permission.
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
      return base::Error(std::string(TUN_NOT_AVAILABLE), base::ErrorKind::Unsupported);
    }
    return base::error_from_errno(errno)
        .context("opening /dev/net/tun")
        .context("{}", CREATING_ADAPTER);
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The name is cut to one byte less than the field, and the request was zeroed, so a terminating
  // NUL remains. With the 16-byte field of Linux, 15 characters fit.
  std::memcpy(request.ifr_name, wanted.data(),
              std::min(wanted.size(), sizeof request.ifr_name - 1));
  if (::ioctl(device.get(), TUNSETIFF, &request) != 0) {
    // errno is copied first, as building the error's strings may change it.
    const int code = errno;
    base::Error error =
        code == EBUSY ? base::Error("another program holds a device named " + std::string(wanted),
                                    base::ErrorKind::Busy)
                      : base::error_from_errno(code);
    return std::move(error).context("{}", CREATING_ADAPTER);
  }
  // From here on the kernel may hand over TCP packets larger than the MTU and packets with
  // unfinished checksums, so whatever is read has to pass through PacketCutter.
  if (::ioctl(device.get(), TUNSETOFFLOAD, OFFLOADS) != 0) {
    return base::error_from_errno(errno)
        .context("switching segmentation offload on")
        .context("{}", CREATING_ADAPTER);
  }
  // The kernel writes the name it really gave into the request, which differs from the wanted one
  // if that was empty or a pattern such as tun%d. The name is read back from there for this
  // reason.
  const std::string name(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    return base::error_from_errno(errno)
        .context("finding {}", name)
        .context("{}", CREATING_ADAPTER);
  }
  // This comes before the link goes up, since the kernel starts duplicate address detection on a
  // link that is up. A failure does not stop the opening; it is passed to the caller beside the
  // adapter.
  base::Result<void> dad_off = switch_off_duplicate_detection(name);
  if (auto up = set_mtu_and_up(index); !up) {
    return std::move(up).context("{}", CREATING_ADAPTER).error();
  }
  // The duplicate refers to the same open device and shares its non-blocking mode, but it is a
  // separate descriptor, so the reader and the writer can each be closed by their own owner.
  FileDescriptor writer(::fcntl(device.get(), F_DUPFD_CLOEXEC, 0));
  if (writer.get() < 0) {
    return base::error_from_errno(errno).context("{}", CREATING_ADAPTER);
  }
  boost::system::error_code assigned;
  asio::posix::stream_descriptor reader(executor);
  // The stream descriptor owns the number once assign succeeds, so device gives it up only after
  // the check. Releasing earlier would leak it on failure, and not releasing at all would close it
  // twice.
  reader.assign(device.get(), assigned);
  if (assigned) {
    return base::error_from_code(assigned).context("{}", CREATING_ADAPTER);
  }
  (void)device.release();
  auto adapter =
      std::make_shared<TunAdapter>(Key{}, std::move(reader), writer.release(), name, index);
  return OpenedTunAdapter{std::move(adapter), std::move(dad_off)};
}

TunAdapter::TunAdapter(Key, asio::posix::stream_descriptor reader, int writer, std::string name,
                       unsigned index)
    : reader_(std::move(reader)), read_buffer_(READ_BUFFER_LEN), writer_(writer),
      name_(std::move(name)), index_(index) {}

TunAdapter::~TunAdapter() {
  ::close(writer_);
}

// Gives the next piece of the last read, or nothing if a new read is due. The read loops refill
// read_buffer_ only after getting nothing here, so pieces still waiting are not overwritten.
std::optional<std::size_t> TunAdapter::next_cut(std::span<std::uint8_t> buffer) {
  if (!cutting_ || !cutting_->has_next()) {
    return std::nullopt;
  }
  if (buffer.size() >= cutting_->largest()) {
    return cutting_->next(buffer);
  }
  // A buffer too short for the packet gets its front, as a plain read would give it.
  std::vector<std::uint8_t> whole(cutting_->largest());
  // The cutter needs room for its largest piece, so it writes into the temporary. The bytes beyond
  // the caller's buffer are lost, and the piece counts as delivered.
  const std::size_t length = std::min(cutting_->next(whole), buffer.size());
  std::copy_n(whole.begin(), length, buffer.begin());
  return length;
}

// A read that cannot be parsed clears cutting_, so next_cut finds nothing and the calling loop
// goes on to the next read rather than failing.
void TunAdapter::start_cutting(std::size_t length) {
  base::Result<PacketCutter> cutter =
      PacketCutter::start(base::ByteView(read_buffer_.data(), length));
  if (!cutter) {
    cutting_.reset();
    base::log::Logger(std::string(LOG_TARGET))
        .debug("dropped a packet from {}: {}", name_, cutter.error().chain_text());
    return;
  }
  cutting_ = *cutter;
}

// Serves waiting pieces before touching the device. If one read brings a packet of three segments,
// three calls are answered from it and the fourth reads again.
asio::awaitable<base::Result<std::size_t>> TunAdapter::read_packet(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (std::optional<std::size_t> cut = next_cut(buffer)) {
      co_return *cut;
    }
    auto [code, got] =
        co_await reader_.async_read_some(asio::buffer(read_buffer_.data(), read_buffer_.size()),
                                         asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::error_from_code(code).context("reading from {}", name_);
    }
    start_cutting(got);
  }
}

// Runs the same loop as read_packet with a direct read; an empty optional means that nothing is
// waiting now, while an error means that the read itself failed.
base::Result<std::optional<std::size_t>>
TunAdapter::try_read_packet(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (std::optional<std::size_t> cut = next_cut(buffer)) {
      return cut;
    }
    const ssize_t got = ::read(reader_.native_handle(), read_buffer_.data(), read_buffer_.size());
    if (got >= 0) {
      start_cutting(static_cast<std::size_t>(got));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      return std::optional<std::size_t>();
    }
    return base::error_from_errno(errno).context("reading from {}", name_);
  }
}

// Returns how many packets, counted from the front, the device took. Each turn writes one packet
// or one merged run, so for six packets whose first four merge, the count goes from 0 to 4 before
// the rest is planned.
base::Result<std::size_t> TunAdapter::try_write_packets(std::span<const base::ByteView> packets) {
  std::size_t written = 0;
  while (written < packets.size()) {
    const std::span<const base::ByteView> rest = packets.subspan(written);
    const AdapterWrite write = plan_adapter_write(rest);
    std::array<iovec, 1 + MERGED_SEGMENTS_MAX> parts{};
    parts[0] = iovec{const_cast<std::uint8_t*>(write.head.data()), write.head_len};
    for (std::size_t i = 0; i < write.count; ++i) {
      // In a merged run the head already holds the shared headers, so each packet adds just the
      // bytes after them.
      const base::ByteView piece = rest[i].subspan(write.skip);
      parts[1 + i] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    // The device takes one writev as one packet, so head and pieces must go in a single call.
    const ssize_t wrote = ::writev(writer_, parts.data(), static_cast<int>(1 + write.count));
    if (wrote >= 0) {
      written += write.count;
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == ENOBUFS) {
      return written;
    }
    // Packets already taken must be reported, or the caller would send them again; the error is
    // returned only when nothing was written.
    if (written > 0) {
      return written;
    }
    return base::error_from_errno(errno).context("writing to {}", name_);
  }
  return written;
}

// False means that the device has no room now and the packet was not taken.
base::Result<bool> TunAdapter::try_write_packet(base::ByteView packet) {
  base::Result<std::size_t> wrote = try_write_packets(std::span(&packet, 1));
  if (!wrote) {
    return std::move(wrote.error());
  }
  return *wrote == 1;
}

} // namespace quorvel::sys
