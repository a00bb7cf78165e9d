#pragma once
// The Screens page: the view of one machine's screen. Its drawing is not in this build: it
// draws the one line that says so and asks for nothing.
//
//     frame:  draw_screens(view) -> ScreensAsked -> apply_screens_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>

namespace quorvel::desktop {

struct ScreenView {
  std::string title;
  crypto::EndpointId machine;
  // The view of this very computer shows a notice instead of the screen.
  bool this_computer = false;
};

// What the page keeps between frames.
struct ScreensPage {
  static constexpr Page PAGE = Page::Screens;
  // The page fills its area to the edges.
  static constexpr bool FULL_BLEED = true;
  std::optional<ScreenView> view;
};

void open_machine_screen_view(ScreensPage& page, AppState& state, std::string title,
                              const crypto::EndpointId& machine);

struct ScreensView {
  const ScreensPage& page;
};

struct ScreensAsked {
  friend bool operator==(const ScreensAsked&, const ScreensAsked&) = default;
};

ScreensAsked draw_screens(const ScreensView& view);
void apply_screens_asked(ScreensPage& page, const ScreensAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(ScreensPage& page, PageContext& context);
// The machine's screen in view, and the page shown.
void take_command(ScreensPage& page, command::OpenScreen& command, PageContext& context);

} // namespace quorvel::desktop
