#pragma once
// The notification socket that a service manager listens on, for the tests of programs that
// tell it their state.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::sys::testing {

class NotifySocket {
public:
  // Binds a datagram socket at `path`; each read waits at most 30 s.
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The next message, or none when nothing came in time.
  std::optional<std::string> next();

private:
  int fd_ = -1;
  bool bound_ = false;
};

} // namespace quorvel::sys::testing
