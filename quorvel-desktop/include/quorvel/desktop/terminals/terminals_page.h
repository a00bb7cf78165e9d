#pragma once
// The Terminals page: the open terminal tabs with their panes, the machine chooser and the font
// size of terminals.toml. Its drawing is not in this build: it draws the one line that says so
// and asks for nothing.
//
//     frame:  draw_terminals(view) -> TerminalsAsked -> apply_terminals_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/terminals/machine_chooser.h"
#include "quorvel/desktop/terminals/terminal_font.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// A tab being renamed in place.
struct TabRename {
  std::string text;
  std::uint64_t tab = 0;
  // The field asks for the keyboard in the next frame.
  bool focus_pending = false;
};

// What the page keeps between frames, for the whole run (only the font size outlives it).
struct TerminalsPage {
  static constexpr Page PAGE = Page::Terminals;
  // The page fills its area to the edges.
  static constexpr bool FULL_BLEED = true;
  // A tab whose closing waits for the close-terminals question.
  std::optional<std::uint64_t> close_confirm;
  // The GUI's frame number when the page was last drawn.
  std::optional<std::uint64_t> last_shown_frame;
  // In the tab strip's order.
  std::vector<TerminalTab> tabs;
  // Shared by the new-tab popup and the empty page.
  MachineChooser chooser;
  std::optional<TabRename> rename;
  // The current tab; may point past the end while there is no tab.
  std::size_t active = 0;
  // The last pane or tab id given; ids are never given twice in a run.
  std::uint64_t next_id = 0;
  // The tab strip's width and tab count in the previous frame.
  float strip_width = 0;
  std::uint64_t strip_tab_count = 0;
  // From terminals.toml, in points.
  float font_size = DEFAULT_TERMINAL_FONT_SIZE;
  // The tab strip scrolls the current tab into view once.
  bool reveal_active_tab = false;
  // Frames in which the keyboard goes back to the current pane.
  std::uint8_t focus_frames = 0;
  // Starts each new pane's shell session; none starts nothing.
  StartPaneShell start_shell;
};

struct TerminalsView {
  const TerminalsPage& page;
};

struct TerminalsAsked {
  friend bool operator==(const TerminalsAsked&, const TerminalsAsked&) = default;
};

TerminalsAsked draw_terminals(const TerminalsView& view);
void apply_terminals_asked(TerminalsPage& page, const TerminalsAsked& asked, PageContext& context);

inline constexpr std::string_view CLOSE_TERMINALS_DIALOG_ID = "close-terminals";
inline constexpr float CLOSE_TERMINALS_DIALOG_WIDTH = 400;

// "Close 3 terminals?"
std::string close_terminals_title(std::size_t terminals);
// "Their shells on alpha, beta and everything running in them will stop.", each machine named
// once, in the order given.
std::string close_terminals_text(std::span<const std::string> machines);

struct CloseTerminalsAnswer {
  bool close = false;
  bool keep = false;
};

// The body of the dialog that asks before a tab's shells are closed (its title is the
// dialog's): `text`, then "Close them", which Enter chooses as well, and "Keep them". Enter
// while "Keep them" shows the keyboard's focus presses that button instead.
CloseTerminalsAnswer show_close_terminals_dialog(std::string_view text);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(TerminalsPage& page, PageContext& context);
// At start: the font size of terminals.toml.
void read_page_files(TerminalsPage& page, PageContext& context);
// A tab opened, and the page shown.
void take_command(TerminalsPage& page, command::OpenTerminal& command, PageContext& context);

} // namespace quorvel::desktop
