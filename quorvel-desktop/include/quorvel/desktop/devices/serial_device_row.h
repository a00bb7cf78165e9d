#pragma once
// One attached serial device in the Devices page's card: its state in words and colours, read
// from the link's status and byte counters, and the row that shows it with its "Detach" and
// the copy button of where programs find it.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/agent_client/serial/link_status.h"

#include "quorvel/proto/device_messages.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop::devices {

inline constexpr std::string_view CONNECTING_TEXT = "Connecting…";
// "{}" is the amount of bytes carried both ways.
inline constexpr std::string_view OPEN_AMOUNT_FORMAT = "Open · {}";
inline constexpr std::string_view DETACH = "Detach";
inline constexpr std::string_view WHERE_PROGRAMS_FIND_IT = "where programs find it";
// "{}" is where programs find the device.
inline constexpr std::string_view WHERE_COPIED_FORMAT = "{} copied";

struct LinkStateLook {
  std::string text;
  // The status dot's colour.
  kit::Colour dot;
  // The colour of the state's line.
  kit::Colour colour;
  friend bool operator==(const LinkStateLook&, const LinkStateLook&) = default;
};

// Connecting "Connecting…" in amber; linked "Open · amount" with a green dot over a muted line,
// the amount of both counters together (saturating) in powers of 1000; a waiting link's reason
// made a sentence in amber, a declined one's in red.
LinkStateLook link_state_look(const mesh::LinkStatus& status, std::uint64_t bytes_sent,
                              std::uint64_t bytes_received);

// What the row shows: the names as they came (the row escapes the port's), the settings, the
// state and where programs find the device here.
struct SerialDeviceLine {
  std::string_view port;
  std::string_view machine;
  proto::SerialSettings settings;
  LinkStateLook state;
  std::string_view where;
};

// "{port} of {machine} · {settings}", the port's name with its control and direction
// characters escaped.
std::string serial_device_title(const SerialDeviceLine& line);

struct SerialDeviceAsked {
  bool detach = false;
  // Set in the frame the copy button copied `where`.
  bool copied = false;
};

// One row: the status dot, the title in semibold over the state's line, then at the right end
// "Detach", the copy button of `where` and `where` itself in 13 points. Window thread only,
// while a frame is being built.
SerialDeviceAsked draw_serial_device_row(const SerialDeviceLine& line);

} // namespace quorvel::desktop::devices
