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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quorvel::sys {
namespace asio = boost::asio;

namespace {

base::Result<void> set_mtu_and_up(unsigned index) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  detail::NetlinkRequest request(RTM_NEWLINK, 0, link);
  request.add_value(IFLA_MTU, ADAPTER_MTU);
  return netlink->change(std::move(request)).context("setting the MTU and bringing the link up");
}

base::Result<void> write_proc_value(const std::filesystem::path& path, std::string_view value) {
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
        base::log::Logger("quorvel::sys::tun")
            .debug("not ready yet ({}): {}", attempt, error.chain_text());
      });
}

} // namespace

base::Result<OpenedTunAdapter> TunAdapter::open(asio::any_io_executor executor,
                                                std::string_view wanted) {
  FileDescriptor device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0) {
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
      return base::Error(std::string(TUN_NOT_AVAILABLE), base::ErrorKind::Unsupported);
    }
    return base::error_from_errno(errno)
        .context("opening /dev/net/tun")
        .context("{}", CREATING_ADAPTER);
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, wanted.data(),
              std::min(wanted.size(), sizeof request.ifr_name - 1));
  if (::ioctl(device.get(), TUNSETIFF, &request) != 0) {
    const int code = errno;
    base::Error error =
        code == EBUSY ? base::Error("another program holds a device named " + std::string(wanted),
                                    base::ErrorKind::Busy)
                      : base::error_from_errno(code);
    return std::move(error).context("{}", CREATING_ADAPTER);
  }
  const std::string name(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    return base::error_from_errno(errno)
        .context("finding {}", name)
        .context("{}", CREATING_ADAPTER);
  }
  base::Result<void> dad_off = switch_off_duplicate_detection(name);
  if (auto up = set_mtu_and_up(index); !up) {
    return std::move(up).context("{}", CREATING_ADAPTER).error();
  }
  FileDescriptor writer(::fcntl(device.get(), F_DUPFD_CLOEXEC, 0));
  if (writer.get() < 0) {
    return base::error_from_errno(errno).context("{}", CREATING_ADAPTER);
  }
  boost::system::error_code assigned;
  asio::posix::stream_descriptor reader(executor);
  reader.assign(device.get(), assigned);
  if (assigned) {
    return base::error_from_code(assigned).context("{}", CREATING_ADAPTER);
  }
  (void)device.release();
  auto adapter =
      std::make_shared<TunAdapter>(Key{}, std::move(reader), writer.release(), name, index);
  return OpenedTunAdapter{std::move(adapter), std::move(dad_off)};
}

TunAdapter::~TunAdapter() {
  ::close(writer_);
}

asio::awaitable<base::Result<std::size_t>> TunAdapter::read_packet(std::span<std::uint8_t> buffer) {
  auto [code, got] = co_await reader_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::error_from_code(code).context("reading from {}", name_);
  }
  co_return got;
}

base::Result<std::optional<std::size_t>>
TunAdapter::try_read_packet(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(reader_.native_handle(), buffer.data(), buffer.size());
    if (got >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(got));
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

base::Result<bool> TunAdapter::try_write_packet(base::ByteView packet) {
  for (;;) {
    const ssize_t wrote = ::write(writer_, packet.data(), packet.size());
    if (wrote >= 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == ENOBUFS) {
      return false;
    }
    return base::error_from_errno(errno).context("writing to {}", name_);
  }
}

asio::awaitable<base::Result<void>> TunAdapter::write_packet(base::ByteView packet) {
  for (;;) {
    base::Result<bool> wrote = try_write_packet(packet);
    if (!wrote) {
      co_return std::move(wrote.error());
    }
    if (*wrote) {
      co_return base::ok();
    }
    // Rare: a descriptor of this wait's own, since the reader's may be busy on another thread.
    FileDescriptor waiting(::fcntl(writer_, F_DUPFD_CLOEXEC, 0));
    if (waiting.get() < 0) {
      co_return base::error_from_errno(errno).context("writing to {}", name_);
    }
    asio::posix::stream_descriptor room(co_await asio::this_coro::executor, waiting.release());
    auto [code] = co_await room.async_wait(asio::posix::stream_descriptor::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::error_from_code(code).context("writing to {}", name_);
    }
  }
}

} // namespace quorvel::sys
