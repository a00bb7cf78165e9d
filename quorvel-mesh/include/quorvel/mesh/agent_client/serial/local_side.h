#pragma once
// The local side of a serial link: what local programs use in place of the machine's port (a
// local serial port, or a TCP listener), seen from the device session that carries the port's
// bytes to and from the machine.
//
// The session and the local side meet only through two channels of LOCAL_CHANNEL_SLOTS entries
// and a stop flag; a full channel makes its writer wait. The channels are safe to use from any
// thread, since the serial port kind of local side runs on threads of its own.

#include "quorvel/base/bytes.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::size_t LOCAL_CHANNEL_SLOTS = 64;

// Two line levels, 0 or 1 each: data-terminal-ready and request-to-send from a local port, the
// same lines to set on it.
using LineLevels = std::array<std::uint8_t, 2>;

// What the local side tells the session.
struct LocalEvent {
  // Bytes a local program wrote.
  struct Data {
    base::Bytes bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  // The local port's output lines changed.
  struct Lines {
    LineLevels levels{};
    friend bool operator==(const Lines&, const Lines&) = default;
  };
  // The speed the local port is set to now, in bits per second.
  struct Speed {
    std::uint32_t speed = 0;
    friend bool operator==(const Speed&, const Speed&) = default;
  };
  // The local side cannot go on; the text says why.
  struct Broken {
    std::string text;
    friend bool operator==(const Broken&, const Broken&) = default;
  };

  std::variant<Data, Lines, Speed, Broken> value;

  friend bool operator==(const LocalEvent&, const LocalEvent&) = default;
};

// What the session tells the local side.
struct LocalCommand {
  // Bytes for the local program.
  struct Data {
    base::Bytes bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  // Line levels to set on the local port.
  struct Lines {
    LineLevels levels{};
    friend bool operator==(const Lines&, const Lines&) = default;
  };

  std::variant<Data, Lines> value;

  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

using LocalEventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LocalEvent)>;
using LocalCommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LocalCommand)>;

// What both ends of a local side share.
struct LocalChannels {
  std::shared_ptr<LocalEventChannel> events;
  std::shared_ptr<LocalCommandChannel> commands;
  // Set once, by the session's end, when the session lets the local side go.
  std::shared_ptr<std::atomic<bool>> stop;

  // New channels of LOCAL_CHANNEL_SLOTS entries on `executor`, and a clear stop flag.
  static LocalChannels make(const boost::asio::any_io_executor& executor);

  // Sets the stop flag, and closes both channels, waking whoever waits on them.
  void close() const;
};

// The session's end of a local side: letting it go (destroying it) sets the stop flag and
// closes both channels, so that the local side ends at its next turn. Move-only.
class LocalSide {
public:
  explicit LocalSide(LocalChannels channels) : channels_(std::move(channels)) {}
  LocalSide(LocalSide&& other) noexcept = default;
  LocalSide& operator=(LocalSide&& other) noexcept;
  LocalSide(const LocalSide&) = delete;
  LocalSide& operator=(const LocalSide&) = delete;
  ~LocalSide();

  const std::shared_ptr<LocalEventChannel>& events() const { return channels_.events; }
  const std::shared_ptr<LocalCommandChannel>& commands() const { return channels_.commands; }

private:
  LocalChannels channels_;
};

} // namespace quorvel::mesh
