#pragma once
// The pieces of the Devices page that stand by themselves: how programs on this computer reach
// a serial device brought here, the "Speed and frame" text and its reader, and the text of a
// machine's serial port in the page's list.

#include "quorvel/desktop/kit/picker.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::devices {

// How programs on this computer reach a serial device brought here.
enum class DeviceWay : std::uint8_t {
  NetworkAddress = 0,
  // A pseudo-terminal pair the person made: the app opens one end, programs the other.
  SerialPortPair = 1,
};

std::string_view device_way_label(DeviceWay way);

// The ways with their labels, in the order given.
std::vector<kit::Choice<DeviceWay>> device_way_choices(std::span<const DeviceWay> ways);

inline constexpr float DEVICE_WAY_PICKER_WIDTH = 300;
inline constexpr float SPEED_AND_FRAME_WIDTH = 160;

// "Programs here find it" in the muted colour, then the picker of the ways to reach a device
// here, at the address first. Window thread only, while a frame is being built.
void show_device_way_picker(DeviceWay& way);

// The "Speed and frame" field over `settings_text`, 160 points wide. Window thread only.
void show_speed_frame_field(std::string& settings_text);

inline constexpr std::string_view SERIAL_PAIR_HINT = "The pair's other end, such as /dev/pts/4";
inline constexpr std::string_view SERIAL_PAIR_MISSING = "Enter the serial port that Quorvel opens";
inline constexpr std::string_view SPEED_AND_FRAME = "Speed and frame";
inline constexpr std::string_view SPEED_AND_FRAME_HINT = "38400 8N1";
inline constexpr std::string_view PROGRAMS_HERE_FIND_IT = "Programs here find it";

// "{}" is the word as typed.
inline constexpr std::string_view NOT_A_SPEED = "{} is not a speed, such as 38400";
inline constexpr std::string_view NOT_A_FRAME = "{} is not a frame such as 8N1";

// The next word of a settings text after `rest`, which moves past it: words are split at
// spaces and commas only, trimmed of white space, and empty ones skipped. None at the end.
std::optional<std::string_view> next_settings_word(std::string_view& rest);

// Reads "38400 8N1 rtscts": the speed first, then frames such as 7E2; "rtscts", "hardware",
// "xonxoff" and "software" (in any case) choose the flow control anywhere. A later frame or
// flow word replaces an earlier one. An empty text gives the defaults (9600 8N1). Fails (kind
// InvalidInput) with NOT_A_SPEED or NOT_A_FRAME for a word, else with the first failed check
// of the speed, the data bits and the stop bits.
base::Result<proto::SerialSettings> parse_line_settings(std::string_view text);

// The text of settings, "38400 8N1" and the like, is `mesh::serial_settings_text`.

// The port's name, then "  USB vvvv:pppp" with the maker and product present, "  built in" or
// "  Bluetooth".
std::string describe_serial_port_kind(const proto::SerialPortInfo& port);

} // namespace quorvel::desktop::devices
