#pragma once
// The Devices page: the serial devices of this computer and their line settings. Its drawing
// is not in this build: it draws the one line that says so and asks for nothing.
//
//     frame:  draw_devices(view) -> DevicesAsked -> apply_devices_asked(page, ...)

#include "quorvel/desktop/app_state/page_context.h"

#include <string>
#include <vector>

namespace quorvel::desktop {

// What the page keeps between frames.
struct DevicesPage {
  static constexpr Page PAGE = Page::Devices;
  std::vector<std::string> devices;
  std::string serial_settings = "9600 8N1";
};

struct DevicesView {
  const DevicesPage& page;
};

struct DevicesAsked {
  friend bool operator==(const DevicesAsked&, const DevicesAsked&) = default;
};

DevicesAsked draw_devices(const DevicesView& view);
void apply_devices_asked(DevicesPage& page, const DevicesAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(DevicesPage& page, PageContext& context);
// After this device left its network: no devices listed.
void network_left(DevicesPage& page, PageContext& context);

} // namespace quorvel::desktop
