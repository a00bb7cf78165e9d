#include "quorvel/sys/service_notify.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvel::sys {

base::Result<void> notify_service_manager(std::string_view state) {
  const char* name = std::getenv(std::string(NOTIFY_SOCKET_VARIABLE).c_str());
  if (name == nullptr || *name == '\0') {
    return base::Error(std::string(NO_SERVICE_MANAGER), base::ErrorKind::NotFound);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@')) {
    return base::Error(std::string("NOTIFY_SOCKET names no socket: ") + name,
                       base::ErrorKind::InvalidInput);
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') {
    // An abstract name begins with a NUL byte and is as long as given.
    address.sun_path[0] = '\0';
  }
  const auto address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return base::error_from_errno(errno);
  }
  if (::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), address_length) < 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
}

} // namespace quorvel::sys
