#pragma once
// The Terminals page: a 42-point header with the tab strip, the new-tab button and its machine
// chooser, and the tools; under it the amber bar of a broadcasting tab, then the current tab's
// panes with the dividers between them; with no tab open, a card to open one. The font size
// comes from terminals.toml.
//
//     frame:  draw_terminals(view) -> TerminalsAsked -> apply_terminals_asked(page, ...)
//
// The widgets keep their own state in the page as they draw (the chooser, the rename field,
// each pane's view, the strip's width and its reveal); every change of the tabs and panes comes
// back in TerminalsAsked and is carried out after the frame, in the order the page draws them.

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/pane/glyph_texture.h"
#include "quorvel/desktop/pane/pane_area.h"
#include "quorvel/desktop/terminals/machine_chooser.h"
#include "quorvel/desktop/terminals/pane_tree.h"
#include "quorvel/desktop/terminals/tab_strip.h"
#include "quorvel/desktop/terminals/terminal_font.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"

#include "quorvel/crypto/endpoint_id.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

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
  // The window's terminal glyphs; none draws terminal text from the font atlas (headless).
  TerminalGlyphs* glyphs = nullptr;
  // Writes terminals.toml after each change of the font size, the newest size only.
  TerminalFontWriter font_writer;
};

inline constexpr float TERMINALS_HEADER_HEIGHT = 42;
inline constexpr float BROADCAST_BAR_HEIGHT = 38;
// The narrowest and widest a tab gets.
inline constexpr float TAB_LEAST_WIDTH = 124;
inline constexpr float TAB_MOST_WIDTH = 200;
inline constexpr float OPEN_TERMINAL_POPUP_GAP = 8;

inline constexpr const char* OPEN_TERMINAL_POPUP_ID = "open-terminal";
inline constexpr const char* SHORTCUTS_POPUP_ID = "keyboard-shortcuts";
inline constexpr std::string_view OPEN_TERMINAL_TOOLTIP = "Open a terminal (Ctrl+Shift+T)";
inline constexpr std::string_view SHORTCUTS_TOOLTIP = "Keyboard shortcuts";
inline constexpr std::string_view FIND_TOOLTIP = "Find in output (Ctrl+Shift+F)";
inline constexpr std::string_view SPLIT_DOWN_TOOLTIP = "Split down (Ctrl+Shift+E)";
inline constexpr std::string_view SPLIT_RIGHT_TOOLTIP = "Split right (Ctrl+Shift+D)";
inline constexpr std::string_view BROADCAST_TOOLTIP = "Broadcast: type into all panes of this tab";
inline constexpr std::string_view STOP_BROADCASTING = "Stop broadcasting";
inline constexpr std::string_view BROADCAST_NEEDS_PANES =
    "To type into several shells at once, split this tab first";
inline constexpr std::string_view NO_TERMINALS_TITLE = "No terminals open";
inline constexpr std::string_view NO_TERMINALS_DETAIL = "Pick a machine to open a shell on it.";

// The width of each of `tabs` tabs in `available` points: an equal share, at least 124 and at
// most 200, in whole points.
float terminal_tab_width(float available, std::size_t tabs);

// "Everything you type goes to 2 shells: alpha, beta": the tab's running panes, and their
// machines once each in byte order.
std::string broadcast_bar_text(const TerminalTab& tab);

// The machine of every pane whose shell runs, one entry a shell, tab after tab: what quitting
// would stop.
std::vector<std::string> running_shell_machines(const TerminalsPage& page);

// The empty page's card when no machine may open a shell here: `icon`, `title`, `detail` and
// "Show machines", whose click sets `show_machines`.
void show_terminals_empty_card(kit::IconKind icon, std::string_view title, std::string_view detail,
                               bool& show_machines);
// The empty page's card when some machine may: the chooser in its plain form under the texts;
// a machine chosen lands in `chosen`.
void show_terminals_empty_chooser(kit::IconKind icon, std::string_view title,
                                  std::string_view detail, MachineChooser& chooser,
                                  const SessionState& session,
                                  std::optional<ChosenMachine>& chosen);

// The chooser reset (no filter, `row` highlighted, the keyboard on its field) and the new-tab
// popup opened under its button from the next frame; called from the page's window.
void open_terminal_chooser(TerminalsPage& page, std::size_t row);

// The page's first frame after frames without it gives the keyboard back to the current pane
// (and to the chooser when there is no tab).
void note_page_shown(TerminalsPage& page, std::uint64_t frame);

struct TerminalsView {
  // Mutable for the widgets' own state only (see above).
  TerminalsPage& page;
  const SessionState& session;
};

struct DividerRatio {
  std::vector<std::uint8_t> path;
  float ratio = 0;
  friend bool operator==(const DividerRatio&, const DividerRatio&) = default;
};

struct CloseTerminalsAsked {
  std::uint64_t tab = 0;
  // "Close them", else "Keep them" or the dialog dismissed.
  bool close = false;
  friend bool operator==(const CloseTerminalsAsked&, const CloseTerminalsAsked&) = default;
};

struct TerminalsAsked {
  // The cells of the frame, and where the current tab's panes lay.
  CellMetrics metrics;
  std::vector<PaneRect> layout;
  // The current pane's widget holds the keyboard and the window has the focus.
  bool keyboard = false;
  // The tools.
  std::optional<SplitDirection> split;
  bool find = false;
  // A pane's menu asked to paste the clipboard.
  bool paste = false;
  // A tab whose broadcasting the button toggled, or "Stop broadcasting" ended.
  std::optional<std::uint64_t> toggle_broadcast;
  std::optional<std::uint64_t> stop_broadcast;
  TabStripAsked strip;
  // From the new-tab popup, and from the empty page's chooser.
  std::optional<ChosenMachine> chosen;
  std::optional<ChosenMachine> chosen_on_empty_page;
  bool show_machines = false;
  // The divider of the current tab that was double-clicked or dragged.
  std::optional<std::uint64_t> equalize;
  std::optional<std::pair<std::uint64_t, DividerRatio>> ratio;
  // What each pane asked for, paired with its id, in drawing order.
  std::vector<std::pair<std::uint64_t, PaneAction>> pane_actions;
  std::optional<CloseTerminalsAsked> close_terminals;
  friend bool operator==(const TerminalsAsked&, const TerminalsAsked&) = default;
};

TerminalsAsked draw_terminals(const TerminalsView& view);
// In the frame's order: the tools, the strip, the chooser's machine, the broadcast bar, the
// dividers, the panes' actions, the close-terminals answer.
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
