#include "quorvel/desktop/screens/screens_page.h"

namespace quorvel::desktop {

void open_machine_screen_view(ScreensPage& page, AppState& state, std::string title,
                              const crypto::EndpointId& machine) {
  const proto::Device* device = nullptr;
  for (const proto::Device& candidate : state.session.devices) {
    if (candidate.id == machine) {
      device = &candidate;
    }
  }
  page.view = ScreenView{std::move(title), machine, state.here.is_here(machine, device)};
}

ScreensAsked draw_screens(const ScreensView&) {
  draw_page_not_in_build(ScreensPage::PAGE);
  return {};
}

void apply_screens_asked(ScreensPage&, const ScreensAsked&, PageContext&) {}

void show_page(ScreensPage& page, PageContext& context) {
  apply_screens_asked(page, draw_screens(ScreensView{page}), context);
}

void take_command(ScreensPage& page, command::OpenScreen& command, PageContext& context) {
  open_machine_screen_view(page, context.state, std::move(command.title), command.machine);
  context.shown.current = ScreensPage::PAGE;
}

} // namespace quorvel::desktop
