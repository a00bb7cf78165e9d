#include "quorvel/desktop/pane/pane_record.h"

namespace quorvel::desktop {

PaneTerminal& PaneTerminal::operator=(PaneTerminal&& other) noexcept {
  if (this != &other) {
    stop();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

PaneTerminal::~PaneTerminal() {
  stop();
}

void PaneTerminal::stop() {
  if (handle_.input) {
    handle_.input->send(shell_input::Stop{});
    handle_.input->close_sending();
    handle_.input.reset();
  }
}

ShellStatus read_shell_status(const TerminalPane& pane) {
  return pane.terminal.handle().shared->status();
}

void send_to_shell(const TerminalPane& pane, std::string bytes) {
  if (bytes.empty() || !pane.terminal.handle().input) {
    return;
  }
  pane.terminal.handle().input->send(shell_input::Bytes{std::move(bytes)});
}

} // namespace quorvel::desktop
