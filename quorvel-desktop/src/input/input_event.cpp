/*
 * Sorts input events into keyboard and other input by their type alone.
 */
#include "quorvel/desktop/input/input_event.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::desktop {

// Clipboard and committed text events count as keyboard input, while a change of window focus does
// not. There is no catch-all case, so a new event type fails to compile until it is placed on one
// side.
bool is_keyboard_event(const InputEvent& event) {
  return std::visit(base::Overloaded{
                        [](const input_event::Key&) { return true; },
                        [](const input_event::Text&) { return true; },
                        [](const input_event::Committed&) { return true; },
                        [](const input_event::Copy&) { return true; },
                        [](const input_event::Cut&) { return true; },
                        [](const input_event::Paste&) { return true; },
                        [](const input_event::PointerMove&) { return false; },
                        [](const input_event::PointerButton&) { return false; },
                        [](const input_event::Wheel&) { return false; },
                        [](const input_event::WindowFocus&) { return false; },
                    },
                    event);
}

} // namespace quorvel::desktop
