#include "quorvel/desktop/devices_page/devices_page.h"

namespace quorvel::desktop {

DevicesAsked draw_devices(const DevicesView&) {
  draw_page_not_in_build(DevicesPage::PAGE);
  return {};
}

void apply_devices_asked(DevicesPage&, const DevicesAsked&, PageContext&) {}

void show_page(DevicesPage& page, PageContext& context) {
  apply_devices_asked(page, draw_devices(DevicesView{page}), context);
}

void network_left(DevicesPage& page, PageContext&) {
  page.devices.clear();
}

} // namespace quorvel::desktop
