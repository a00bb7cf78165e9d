#pragma once
// The Terminals page: the open terminal tabs and the font size of terminals.toml. Its drawing
// is not in this build: it draws the one line that says so and asks for nothing.
//
//     frame:  draw_terminals(view) -> TerminalsAsked -> apply_terminals_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"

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

struct TerminalTab {
  std::string title;
  crypto::EndpointId machine;
  std::optional<std::string> run_as;
  // The lowest number no open tab has, from 1.
  std::uint32_t number = 0;
};

inline constexpr float DEFAULT_TERMINAL_FONT_SIZE = 13.5f;
inline constexpr std::string_view TERMINALS_FILE = "terminals.toml";

// What the page keeps between frames.
struct TerminalsPage {
  static constexpr Page PAGE = Page::Terminals;
  // The page fills its area to the edges.
  static constexpr bool FULL_BLEED = true;
  // From terminals.toml.
  float font_size = DEFAULT_TERMINAL_FONT_SIZE;
  std::vector<TerminalTab> tabs;
};

// The font size of terminals.toml in `settings_folder`: its `font_size`, or the default when the
// file is missing or does not read (a repeated key among its faults).
float read_terminal_font_size(const std::filesystem::path& settings_folder);

// Adds a tab for `machine` titled `title`, shelled as `run_as` (none: the machine's choice).
void open_terminal_tab(TerminalsPage& page, std::string title, const crypto::EndpointId& machine,
                       std::optional<std::string> run_as);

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
