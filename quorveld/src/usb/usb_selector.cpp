#include "quorvel/agent/usb/usb_selector.h"

#include "quorvel/base/hex.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

namespace quorvel::agent {
namespace {

// Four characters as an unsigned 16-bit hexadecimal number; like the usual reading of
// unsigned numbers, a leading "+" is taken.
std::optional<std::uint16_t> read_hex16(std::string_view text) {
  if (text.size() == 4 && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    const int digit = base::hex_digit_value(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace

base::Result<UsbSelector> parse_usb_selector(std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  if (trimmed.find(':') != std::string_view::npos) {
    if (trimmed.size() == 9 && trimmed[4] == ':') {
      auto vendor = read_hex16(trimmed.substr(0, 4));
      auto product = read_hex16(trimmed.substr(5));
      if (vendor && product) {
        return UsbSelector{UsbId{*vendor, *product}};
      }
    }
    return base::Error::of_kind(base::ErrorKind::InvalidInput, USB_NOT_AN_ID, trimmed);
  }
  if (is_usb_port_path_name(trimmed)) {
    return UsbSelector{UsbBusId{std::string(trimmed)}};
  }
  return base::Error::of_kind(base::ErrorKind::InvalidInput, USB_NOT_A_SELECTOR, trimmed);
}

std::vector<UsbSelector> parse_usb_shared_text(std::string_view text) {
  std::vector<UsbSelector> selectors;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    line = proto::trim_white_space(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    if (auto selector = parse_usb_selector(line)) {
      selectors.push_back(std::move(*selector));
    }
  }
  return selectors;
}

} // namespace quorvel::agent
