#pragma once
// The Settings page's part that belongs to this computer: the card "Quorvel on this computer"
// (start at sign-in, keep running in the tray, the machines' notices, the text size) and the
// reset below it, above them the link to the Network page. The page draws what it is given and
// returns what the person asked for; `apply_settings_asked` carries it out.
//
//     frame:  draw_settings(view) -> SettingsAsked -> apply_settings_asked(store, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/preferences/preferences_file.h"
#include "quorvel/desktop/settings_page/this_device_card.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop {

// What the page keeps between frames.
struct SettingsPage {
  static constexpr Page PAGE = Page::Settings;
  // The GUI's frame number when the page was last drawn.
  std::optional<std::uint64_t> last_frame;
};

// Whether the person has just come to the page (first frame, or a frame went by without it):
// then the autostart entry is read again, since the desktop's own settings may have changed it.
bool settings_page_entered(SettingsPage& page, std::uint64_t frame);

struct SettingsView {
  const Prefs& prefs;
  bool start_at_sign_in = false;
  bool has_tray = false;
  // What the "This device" section shows; none: the section is left out.
  std::optional<ThisDeviceView> this_device;
};

// Each flag: the person clicked that row or button in this frame.
struct SettingsAsked {
  bool start_at_sign_in = false;
  bool keep_running = false;
  bool notify = false;
  std::optional<std::uint16_t> text_size;
  bool reset = false;
  bool network_tab = false;
  // The label of the "This device" row whose value was copied.
  std::optional<std::string> copied;
  friend bool operator==(const SettingsAsked&, const SettingsAsked&) = default;
};

// Draws the link, the card and the reset row into the current window.
SettingsAsked draw_settings(const SettingsView& view);

// The switches flipped and written, the text size set (written when it changed), the reset done,
// the Network page's command queued. A failure is a red toast with its chain, only the card's
// last one of the frame; the reset's success a green one.
void apply_settings_asked(PreferencesStore& store, const SettingsAsked& asked, Toasts& toasts,
                          AppCommands& commands);

// The page's part of the frame: the autostart entry read again when the person has just come
// to the page, then drawn from the preferences, what was asked carried out.
void show_page(SettingsPage& page, PageContext& context);

} // namespace quorvel::desktop
