#pragma once
// The Machines page: the network's machines and the ones saved by ID. Its drawing is not in
// this build: it draws the one line that says so and asks for nothing.
//
//     frame:  draw_machines(view) -> MachinesAsked -> apply_machines_asked(page, ...)

#include "quorvel/desktop/app_state/page_context.h"

namespace quorvel::desktop {

// What the page keeps between frames.
struct MachinesPage {
  static constexpr Page PAGE = Page::Machines;
};

struct MachinesView {};

struct MachinesAsked {
  friend bool operator==(const MachinesAsked&, const MachinesAsked&) = default;
};

MachinesAsked draw_machines(const MachinesView& view);
void apply_machines_asked(MachinesPage& page, const MachinesAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(MachinesPage& page, PageContext& context);

} // namespace quorvel::desktop
