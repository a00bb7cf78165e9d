#pragma once
// One pane of a terminal tab: its machine, its hold on the terminal whose shell session runs on
// the runtime, and what the output pane keeps of it between frames. Window thread only; the
// session never touches these records.

#include "quorvel/desktop/pane/find_state.h"
#include "quorvel/desktop/term/terminal_screen.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop {

// A pane's hold on its terminal. Letting go of it (the pane closed, its tab closed) tells the
// session to stop, which ends the shell on the machine.
class PaneTerminal {
public:
  explicit PaneTerminal(TerminalHandle handle) : handle_(std::move(handle)) {}
  PaneTerminal(PaneTerminal&& other) noexcept = default;
  PaneTerminal& operator=(PaneTerminal&& other) noexcept;
  ~PaneTerminal();

  TerminalHandle& handle() { return handle_; }
  const TerminalHandle& handle() const { return handle_; }

private:
  void stop();
  TerminalHandle handle_;
};

// A cell of the live screen as mouse reports name it.
struct MouseCell {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  friend bool operator==(const MouseCell&, const MouseCell&) = default;
};

// What the output pane keeps of a pane between frames.
struct PaneViewState {
  std::optional<Selection> selection;
  // The text under the selection when it was made or last extended.
  std::string selection_text;
  bool dragging = false;
  std::int32_t seen_scrollback = 0;
  std::uint64_t seen_output = 0;
  std::uint64_t seen_output_at_end = 0;
  // Scrolling in points not used yet.
  float wheel_rest = 0;
  // The cell of the last mouse report, whether a reported press is held, and its button.
  MouseCell mouse_cell;
  bool mouse_held = false;
  std::uint8_t mouse_button = 0;
  // The open find bar; none while it is closed.
  std::optional<FindState> find;
};

struct TerminalPane {
  // The machine's name as given when the pane opened.
  std::string machine_name;
  // The account the shell runs as; none for the machine's default.
  std::optional<std::string> account;
  PaneTerminal terminal;
  // Unique in the run, from the page's counter.
  std::uint64_t id = 0;
  crypto::EndpointId endpoint;
  PaneViewState view;
};

// The session's status, whatever thread last held its lock.
ShellStatus read_shell_status(const TerminalPane& pane);
// Sends bytes to the pane's shell; nothing for no bytes, and dropped once the session ended.
void send_to_shell(const TerminalPane& pane, std::string bytes);

} // namespace quorvel::desktop
