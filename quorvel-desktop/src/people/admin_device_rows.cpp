/*
 * Picks the active client devices that hold the admin role and draws one accent label for each, in
 * the order given. The texts are built apart from the drawing, as plain strings.
 */
#include "quorvel/desktop/people/admin_device_rows.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>

namespace quorvel::desktop {

std::vector<std::string> admin_device_lines(std::span<const proto::Device> devices,
                                            const DeviceNumbers& numbers) {
  std::vector<std::string> lines;
  for (const proto::Device& device : devices) {
    if (device.kind != proto::DeviceKind::Client || device.role != proto::MemberRole::Admin ||
        device.status != proto::DeviceStatus::Active) {
      continue;
    }
    const auto number = numbers.find(device.id);
    // A device without a number is still listed, by its bare name. With one, the number is
    // formatted first and then placed in the line beside the name.
    if (number == numbers.end()) {
      lines.push_back(device.name);
      continue;
    }
    lines.push_back(fmt::format(fmt::runtime(NUMBERED_DEVICE_LINE), device.name,
                                fmt::format(fmt::runtime(DEVICE_NUMBER_TEXT), number->second)));
  }
  return lines;
}

void show_admin_device_rows(std::span<const proto::Device> devices, const DeviceNumbers& numbers) {
  for (const std::string& line : admin_device_lines(devices, numbers)) {
    kit::add_colored_label(line, kit::ACCENT);
  }
}

} // namespace quorvel::desktop
