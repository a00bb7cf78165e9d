#include "quorvel/desktop/machines/machines_page.h"

namespace quorvel::desktop {

MachinesAsked draw_machines(const MachinesView&) {
  draw_page_not_in_build(MachinesPage::PAGE);
  return {};
}

void apply_machines_asked(MachinesPage&, const MachinesAsked&, PageContext&) {}

void show_page(MachinesPage& page, PageContext& context) {
  apply_machines_asked(page, draw_machines(MachinesView{}), context);
}

} // namespace quorvel::desktop
