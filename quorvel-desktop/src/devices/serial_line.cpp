#include "quorvel/desktop/devices/serial_line.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <charconv>
#include <limits>

namespace quorvel::desktop::devices {

namespace {

std::string ascii_lower(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

std::optional<proto::FlowControl> flow_word(std::string_view lower) {
  if (lower == "rtscts" || lower == "hardware") {
    return proto::FlowControl::Hardware;
  }
  if (lower == "xonxoff" || lower == "software") {
    return proto::FlowControl::Software;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> speed_word(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t speed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), speed);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return speed;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

base::Error bad_word(std::string_view format, std::string_view word) {
  return base::Error(fmt::format(fmt::runtime(format), word), base::ErrorKind::InvalidInput);
}

} // namespace

std::string_view device_way_label(DeviceWay way) {
  switch (way) {
  case DeviceWay::NetworkAddress:
    return "At a network address, like a Wi-Fi adapter";
  case DeviceWay::SerialPortPair:
    return "Through a serial port pair on this computer";
  }
  return {};
}

std::vector<kit::Choice<DeviceWay>> device_way_choices(std::span<const DeviceWay> ways) {
  std::vector<kit::Choice<DeviceWay>> choices;
  choices.reserve(ways.size());
  for (DeviceWay way : ways) {
    choices.push_back({way, std::string(device_way_label(way))});
  }
  return choices;
}

void show_device_way_picker(DeviceWay& way) {
  kit::add_colored_label(PROGRAMS_HERE_FIND_IT, kit::MUTED);
  constexpr DeviceWay WAYS[] = {DeviceWay::NetworkAddress, DeviceWay::SerialPortPair};
  const std::vector<kit::Choice<DeviceWay>> choices = device_way_choices(WAYS);
  kit::pick_with_search<DeviceWay>("device-way", DEVICE_WAY_PICKER_WIDTH, way, "", choices);
}

void show_speed_frame_field(std::string& settings_text) {
  // The field takes its area's width; a child of that width bounds it.
  // The caption, the kit's 4 points under it, and the field with its 7 points of padding.
  const float height = ImGui::GetTextLineHeight() + 4 + ImGui::GetFontSize() + 2 * 7;
  ImGui::BeginChild("speed-and-frame", ImVec2(SPEED_AND_FRAME_WIDTH, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  kit::add_labeled_text_field(SPEED_AND_FRAME, settings_text, SPEED_AND_FRAME_HINT);
  ImGui::EndChild();
}

std::optional<std::string_view> next_settings_word(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(" ,");
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::string_view word = base::trim_white_space(piece);
    if (!word.empty()) {
      return word;
    }
  }
  return std::nullopt;
}

base::Result<proto::SerialSettings> parse_line_settings(std::string_view text) {
  proto::SerialSettings settings;
  std::string_view rest = text;
  bool first = true;
  while (std::optional<std::string_view> word = next_settings_word(rest)) {
    const bool is_first = std::exchange(first, false);
    const std::string lower = ascii_lower(*word);
    if (std::optional<proto::FlowControl> flow = flow_word(lower)) {
      settings.flow_control = *flow;
      continue;
    }
    if (is_first) {
      std::optional<std::uint32_t> speed = speed_word(*word);
      if (!speed) {
        return bad_word(NOT_A_SPEED, *word);
      }
      settings.speed = *speed;
      continue;
    }
    const bool is_frame = lower.size() == 3 && is_digit(lower[0]) &&
                          (lower[1] == 'n' || lower[1] == 'o' || lower[1] == 'e') &&
                          is_digit(lower[2]);
    if (!is_frame) {
      return bad_word(NOT_A_FRAME, *word);
    }
    settings.data_bits = static_cast<std::uint8_t>(lower[0] - '0');
    settings.parity = lower[1] == 'n'   ? proto::Parity::None
                      : lower[1] == 'o' ? proto::Parity::Odd
                                        : proto::Parity::Even;
    settings.stop_bits = static_cast<std::uint8_t>(lower[2] - '0');
  }
  if (base::Result<void> good = mesh::check_serial_settings(settings); !good) {
    return std::move(good.error());
  }
  return settings;
}

std::string describe_serial_port_kind(const proto::SerialPortInfo& port) {
  return port.name +
         std::visit(
             base::Overloaded{
                 [](const proto::UsbSerialPort& usb) {
                   std::string text = fmt::format("  USB {:04x}:{:04x}", usb.vid, usb.pid);
                   if (usb.manufacturer || usb.product) {
                     text += ' ';
                     text += usb.manufacturer.value_or("");
                     if (usb.manufacturer && usb.product) {
                       text += ' ';
                     }
                     text += usb.product.value_or("");
                   }
                   return text;
                 },
                 [](const proto::SerialPortKind::Builtin&) { return std::string("  built in"); },
                 [](const proto::SerialPortKind::Bluetooth&) { return std::string("  Bluetooth"); },
                 [](const proto::SerialPortKind::Other&) { return std::string(); },
             },
             port.kind.value);
}

} // namespace quorvel::desktop::devices
