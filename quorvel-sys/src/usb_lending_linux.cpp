#include "quorvel/sys/usb_lending.h"

#include "quorvel/sys/usb_devices.h"

#include "quorvel/base/system_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HOST_DRIVER = "usbip-host";

fs::path host_driver_folder(const fs::path& root) {
  return root / "bus" / "usb" / "drivers" / std::string(HOST_DRIVER);
}

fs::path device_folder(const fs::path& root, std::string_view busid) {
  return usb_devices_folder(root) / std::string(busid);
}

struct SocketPair {
  FileDescriptor ours{-1};
  FileDescriptor kernels{-1};
};

base::Result<SocketPair> local_socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::error_from_errno(errno).context("making a socket pair");
  }
  return SocketPair{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Two ends of one TCP connection on the loopback address, for a kernel that takes only TCP.
base::Result<SocketPair> loopback_tcp_pair() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::error_from_errno(errno).context("making a loopback connection");
  }
  FileDescriptor ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ours.get() < 0 ||
      ::connect(ours.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::error_from_errno(errno).context("making a loopback connection");
  }
  FileDescriptor kernels(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (kernels.get() < 0) {
    return base::error_from_errno(errno).context("making a loopback connection");
  }
  return SocketPair{std::move(ours), std::move(kernels)};
}

// Hands the kernel its end of a pair from `make`; ours when it took it.
template <class Make>
base::Result<FileDescriptor> hand_socket(const fs::path& sockfd, const UsbTreeWrite& write,
                                         Make make) {
  base::Result<SocketPair> pair = make();
  if (!pair) {
    return pair.error();
  }
  base::Result<void> handed = write(sockfd, std::to_string(pair->kernels.get()));
  if (!handed) {
    return handed.error();
  }
  return std::move(pair->ours);
}

} // namespace

base::Result<void> write_usb_tree_attribute(const fs::path& path, std::string_view text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  ssize_t written = 0;
  do {
    written = ::write(file.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  return base::ok();
}

UsbDeviceHold::UsbDeviceHold(fs::path root, std::string busid, UsbTreeWrite write)
    : root_(std::move(root)), busid_(std::move(busid)), write_(std::move(write)) {}

UsbDeviceHold::~UsbDeviceHold() {
  (void)give_back();
}

base::Result<void> UsbDeviceHold::give_back() {
  if (given_back_) {
    return base::ok();
  }
  given_back_ = true;
  const fs::path driver = host_driver_folder(root_);
  const std::pair<fs::path, std::string> steps[] = {
      {device_folder(root_, busid_) / "usbip_sockfd", "-1"},
      {driver / "unbind", busid_},
      {driver / "match_busid", "del " + busid_},
      {root_ / "bus" / "usb" / "drivers_probe", busid_},
  };
  base::Result<void> first = base::ok();
  for (const auto& [path, text] : steps) {
    base::Result<void> done = write_(path, text);
    if (!done && first) {
      first = std::move(done);
    }
  }
  return first;
}

base::Result<LentUsbDevice> lend_usb_device(const fs::path& root, std::string_view busid,
                                            UsbTreeWrite write) {
  if (!is_usb_port_path_name(busid)) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, USB_NOT_A_BUS_ID, busid);
  }
  const fs::path driver = host_driver_folder(root);
  std::error_code failed;
  if (!fs::is_directory(driver, failed)) {
    return base::Error(std::string(USB_LENDING_UNAVAILABLE), base::ErrorKind::Unsupported);
  }
  const fs::path device = device_folder(root, busid);
  if (base::Result<void> matched = write(driver / "match_busid", "add " + std::string(busid));
      !matched) {
    return matched.error();
  }
  // From here on every way out gives back what was taken.
  auto hold = std::make_unique<UsbDeviceHold>(root, std::string(busid), write);
  if (fs::exists(device / "driver", failed)) {
    if (base::Result<void> unbound = write(device / "driver" / "unbind", busid); !unbound) {
      return unbound.error();
    }
  }
  if (base::Result<void> bound = write(driver / "bind", busid); !bound) {
    return bound.error();
  }
  const fs::path sockfd = device / "usbip_sockfd";
  if (base::Result<FileDescriptor> local = hand_socket(sockfd, write, local_socket_pair)) {
    return LentUsbDevice{std::move(*local), UsbStreamKind::Local, std::move(hold)};
  }
  base::Result<FileDescriptor> tcp = hand_socket(sockfd, write, loopback_tcp_pair);
  if (!tcp) {
    return tcp.error();
  }
  return LentUsbDevice{std::move(*tcp), UsbStreamKind::LoopbackTcp, std::move(hold)};
}

} // namespace quorvel::sys
