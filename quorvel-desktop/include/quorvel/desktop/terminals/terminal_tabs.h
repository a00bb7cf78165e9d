#pragma once
// The Terminals page's tabs and panes: each tab holds panes on remote shells, arranged by its
// pane tree; a pane holds its terminal, whose shell session runs on the runtime. Opening,
// splitting and closing panes and tabs, moving between them, and what a pane asks for.
// Window thread only; the sessions never touch these records.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_record.h"
#include "quorvel/desktop/term/terminal_shared.h"
#include "quorvel/desktop/terminals/machine_chooser.h"
#include "quorvel/desktop/terminals/pane_tree.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct AppState;
class NodeSlot;
struct TerminalsPage;

inline constexpr std::string_view PANE_TOO_SMALL_TEXT =
    "This pane is too small to split. Close another one or make the window larger.";
// The smallest pane a split may leave, in points.
inline constexpr float SPLIT_MIN_WIDTH = 150;
inline constexpr float SPLIT_MIN_HEIGHT = 60;
// Frames in which the page hands the keyboard back to the current pane: after a change of tab
// or of the panes, and after a smaller change within a tab.
inline constexpr std::uint8_t FOCUS_FRAMES_AFTER_CHANGE = 30;
inline constexpr std::uint8_t FOCUS_FRAMES_AFTER_FOCUS = 5;
// The machines' operating system whose console redraws the whole screen of a new shell.
inline constexpr std::string_view WINDOWS_OS = "windows";
// Where a closed pane's neighbours are looked for.
inline constexpr PaneArea CLOSING_LAYOUT_AREA{0, 0, 1600, 1000};

// Starts the shell session of a pane on `machine` as `account` (none: the machine's default)
// over the pane's terminal and input queue.
using StartPaneShell =
    std::function<void(const crypto::EndpointId& machine, const std::optional<std::string>& account,
                       std::shared_ptr<TerminalShared>, std::shared_ptr<ShellInputQueue>)>;

// Each pane's session over the mesh: it reaches its machine's agent through the node `node`
// holds when the pane opens, proving `key`, and asks for a repaint after each chunk of output.
// `clock` must outlive the sessions.
StartPaneShell mesh_pane_shells(boost::asio::any_io_executor runtime,
                                std::shared_ptr<NodeSlot> node,
                                std::shared_ptr<const mesh::DeviceKey> key, RepaintRequest repaint,
                                base::Clock& clock);

struct TerminalTab {
  // In the order they opened.
  std::vector<TerminalPane> panes;
  // Typed by the person; none for the automatic title.
  std::optional<std::string> title;
  // Its leaves are the ids of `panes`, each once.
  PaneTree tree;
  std::uint64_t id = 0;
  // From 1 among the tabs of the same machine and account.
  std::uint64_t number = 1;
  // The pane with the keyboard, one of `panes`.
  std::uint64_t current = 0;
  // The current pane fills the tab.
  bool zoomed = false;
  // Typing goes to every running pane.
  bool broadcast = false;
};

// Whether `tab` shows `machine_name` alone, every pane as `account` (all none when none).
bool tab_matches_machine(std::string_view machine_name, const std::optional<std::string>& account,
                         const TerminalTab& tab);

// A tab with one new pane on the machine, numbered lowest free among the tabs that match it,
// made current; the pane's shell starts.
void open_terminal_tab(TerminalsPage& page, std::string machine_name,
                       const crypto::EndpointId& endpoint, std::optional<std::string> account);

// A new pane right of or below the current pane of the current tab, on `chosen`'s machine (the
// default account) or else on the current pane's machine and account. When either half would
// be narrower than 150 or lower than 60 points at `cell`, a red toast says so and nothing
// changes.
void split_current_pane(TerminalsPage& page, AppState& state, const CellMetrics& cell,
                        SplitDirection direction, const std::optional<ChosenMachine>& chosen);

// Closes a pane and stops its shell; its tab goes with its last pane. The keyboard moves to the
// neighbour left, above, right or below, in that order, else to the first pane.
void close_pane(TerminalsPage& page, std::uint64_t pane);
// Closes a tab with all its panes; an unknown id changes nothing.
void close_tab(TerminalsPage& page, std::uint64_t tab);
void select_tab(TerminalsPage& page, std::size_t index);
// Takes the tab at `from` out and puts it at `to` (at most the last place); it becomes current.
void move_tab(TerminalsPage& page, std::size_t from, std::size_t to);
void next_tab(TerminalsPage& page);
void previous_tab(TerminalsPage& page);
// The current tab's current pane moves to its neighbour in `direction` in `rects`, this frame's
// layout of the tab.
void focus_pane(TerminalsPage& page, const std::vector<PaneRect>& rects, PaneDirection direction);

// The tab's current pane; none when its current id is stale.
TerminalPane* current_pane(TerminalTab& tab);
// The current tab's current pane; none without a tab, or when the tab's current id is stale.
TerminalPane* current_pane(TerminalsPage& page);

// Carries out what pane `pane` asked for; an unknown pane changes nothing.
void handle_pane_action(TerminalsPage& page, AppState& state, const CellMetrics& cell,
                        std::uint64_t pane, PaneAction action);

} // namespace quorvel::desktop
