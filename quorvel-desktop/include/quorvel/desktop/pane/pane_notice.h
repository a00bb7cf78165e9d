#pragma once
// What a pane shows of a shell that is not simply running: a banner over the bottom of the
// pane once the shell printed something, or a card in the middle of its body before that.

#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_record.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr float WIDE_BANNER_HEIGHT = 48;
// Below this width the banner's content takes two rows.
inline constexpr float NARROW_PANE_WIDTH = 480;
inline constexpr float NARROW_BANNER_HEIGHT = 86;

inline constexpr std::string_view CONNECTING_TO = "Connecting to ";

// The height of the banner over the bottom of a pane `pane_width` wide; 0 while the shell runs
// or before it printed anything.
// Where the centred card of a shell without output lies in a pane laid out by `view`.
PaneArea notice_card_rect(const ShellStatus& status, const PaneView& view);

float notice_banner_height(const ShellStatus& status, std::uint64_t output_count, float pane_width);

// The banner (after output) or the centred card (before any) for `status`; nothing while the
// shell runs. Their buttons ask for `NewShell` or `CloseAndStop`.
void show_pane_notice(const TerminalPane& pane, const PaneView& view, const ShellStatus& status,
                      std::uint64_t output_count, std::vector<PaneAction>& actions);

} // namespace quorvel::desktop
