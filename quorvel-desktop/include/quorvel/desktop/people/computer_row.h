#pragma once
// One computer of a person as one row, whether the network knows it as one device or as its
// app, its command line and its network service together: a status dot, the computer's name,
// what it is ("Windows · App, command line and private network") and one status for all of it.
// A click opens the computer's popup, whose body the caller draws. Also the pieces the popup
// lists the computer's parts with. Drawn every frame from the records the page holds; window
// thread only.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/device.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ONLY_WHILE_A_COMMAND_RUNS = "Only while a command runs";
// The computer's status when it is not online: MUTED at alpha 0.7.
inline constexpr kit::Colour DIMMED_STATUS = kit::shade(kit::MUTED, 0.7f);
inline constexpr float COMPUTER_ROW_HEIGHT = 34;
// The name's column stops growing here, however wide the row.
inline constexpr float COMPUTER_NAME_COLUMN_MAX = 260;

struct ComputerStatus {
  std::string text;
  kit::Colour colour;
  friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

// Whether a device of the computer other than its command line is online.
bool is_computer_online(std::span<const proto::Device* const> devices);

// "Online" in GREEN when a device other than the command line is online; else the
// `device_status_text` of the device other than the command line seen last (the later in the
// list on equal times) in `DIMMED_STATUS`; a computer of command-line devices alone is
// "Only while a command runs". `devices` holds at least one.
ComputerStatus computer_status(std::span<const proto::Device* const> devices, std::uint64_t now_ms);

// "{system} · {kinds}": the first device's system word, then the kinds of its client devices
// in list order in lower case joined with "and", the first letter capitalised ("Linux · App").
std::string computer_description(std::span<const proto::Device* const> devices);

// Where the row's texts go: the room beside the status and the name's column in it, neither
// below 0 in a narrow row.
struct ComputerRowColumns {
  float room = 0;
  float name_column = 0;
  friend bool operator==(const ComputerRowColumns&, const ComputerRowColumns&) = default;
};
ComputerRowColumns computer_row_columns(float row_width, float status_width);

// "{name}, {description}, {status}": what the row reads as a whole.
std::string computer_row_label(std::string_view name, std::span<const proto::Device* const> devices,
                               std::uint64_t now_ms);

// Draws the row across the available width, 34 high. A click opens its popup "popup" under
// it; while open, `popup_body` draws it each frame, told whether one of the computer's devices
// is this device (`own`, none when unknown). `devices` points into the caller's records.
void show_computer_row(std::string_view name, std::span<const proto::Device* const> devices,
                       const proto::Device* own,
                       const std::function<void(bool is_this_computer)>& popup_body,
                       std::uint64_t now_ms);

// Whether `device` is this device (`own`, none when unknown): the same endpoint id.
bool is_own_device(const proto::Device& device, const proto::Device* own);

// In the popup: each device's part in its own row, drawn by `part`, told whether it is this
// device.
void show_computer_parts(
    std::span<const proto::Device* const> devices, const proto::Device* own,
    const std::function<void(const proto::Device& device, bool is_this_device)>& part);

// Opens an ImGui id scope named by the device's endpoint id, which stays while its list is
// rebuilt; close it with ImGui::PopID.
void push_device_id(const proto::Device& device);

// A line 1 high across the available width in BORDER.
void show_separator_line();

} // namespace quorvel::desktop
