#pragma once
// A pane's terminal as its three users share it: the pane draws the screen and asks for sizes,
// the Terminals page reads its modes before it turns typing into bytes, and the pane's shell
// session task feeds it the shell's output.
//
// The screen, the status and the applied size each have their own lock, and no one holds two
// of them at once. One chunk of output (processed, then its queries answered) is one hold of
// the screen's lock.

#include "quorvel/desktop/term/shell_input.h"
#include "quorvel/desktop/term/terminal_screen.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace shell_status {
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
// The connection broke; `attempt` is the attempt being waited for, from 1.
struct Reconnecting {
  std::uint32_t attempt = 1;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct Ended {
  std::optional<std::uint32_t> exit_code;
  friend bool operator==(const Ended&, const Ended&) = default;
};
// No shell could be opened.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The shell had started and is gone now.
struct Gone {
  std::string message;
  friend bool operator==(const Gone&, const Gone&) = default;
};
} // namespace shell_status

using ShellStatus =
    std::variant<shell_status::Starting, shell_status::Running, shell_status::Reconnecting,
                 shell_status::Ended, shell_status::Failed, shell_status::Gone>;

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

inline constexpr std::uint16_t TERMINAL_START_ROWS = 24;
inline constexpr std::uint16_t TERMINAL_START_COLS = 80;
inline constexpr std::size_t TERMINAL_SCROLLBACK_LINES = 5000;
// How long a new size must stay asked for before it is applied, once output came.
inline constexpr std::chrono::milliseconds TERMINAL_SIZE_SETTLES{80};

// The app's replies to the terminal queries in one chunk of output, read from `screen` after
// the chunk was processed: ESC[5n gets ESC[0n, ESC[6n the cursor as ESC[row;colR, ESC[c and
// ESC[0c get ESC[?6c; nothing else is answered, nor a query split over two chunks.
std::string answer_terminal_queries(std::string_view bytes, const TerminalScreen& screen);

class TerminalShared {
public:
  // A new pane's terminal: 24 rows of 80 columns with 5000 lines of scrollback, no output yet.
  TerminalShared();
  // A pane's next shell, carrying on its screen, output count and size.
  TerminalShared(TerminalScreen screen, std::uint64_t output_count, TerminalSize applied_size);

  // Runs `use(screen)` under the screen's lock.
  template <class Use> decltype(auto) with_screen(Use&& use) {
    const std::lock_guard lock(screen_lock_);
    return std::forward<Use>(use)(screen_);
  }
  // One chunk of shell output: processed and its queries answered in one hold of the screen's
  // lock, then counted. Returns the answers for the shell.
  std::string feed_output(std::string_view bytes);
  // Writes the session's own notice into the screen, not counted as output.
  void feed_notice(std::string_view bytes);
  // Swaps the screen for a 1 x 1 placeholder and returns it: later output of this record's
  // session lands in the placeholder.
  TerminalScreen take_screen();

  ShellStatus status() const;
  void set_status(ShellStatus status);

  std::uint64_t output_count() const { return output_count_.load(); }

  TerminalSize applied_size() const;
  void set_applied_size(TerminalSize size);

private:
  std::mutex screen_lock_;
  TerminalScreen screen_;
  mutable std::mutex status_lock_;
  ShellStatus status_;
  std::atomic<std::uint64_t> output_count_{0};
  mutable std::mutex size_lock_;
  TerminalSize applied_size_;
};

// The pane's own hold on its terminal.
struct TerminalHandle {
  struct PendingSize {
    TerminalSize size;
    std::chrono::steady_clock::time_point since;
  };
  // A size asked for and not applied yet.
  std::optional<PendingSize> pending_size;
  std::shared_ptr<TerminalShared> shared;
  std::shared_ptr<ShellInputQueue> input;
};

// Applies the pane's size in cells (sizes held to 1..1000). Before any output a size applies at
// once; after, it must be asked for 80 ms in a row: returns the time still to wait, or nothing
// when the size is applied or already current. A changed width re-wraps the main screen; the
// shell learns the size through `Resize`.
std::optional<std::chrono::milliseconds>
resize_pane_terminal(TerminalHandle& handle, std::uint16_t cols, std::uint16_t rows,
                     std::chrono::steady_clock::time_point now);

// The main screen replayed `cols` wide into a fresh emulator of `old`'s rows: logical lines
// re-wrapped with their styles, the old top row back at the top, the cursor where its text
// went, the input modes, cursor and drawing style carried over.
TerminalScreen rewrap_main_screen(const TerminalScreen& old, std::uint16_t cols,
                                  std::size_t scrollback_lines);

// Starts a session task on a pane's terminal and its input queue.
using StartShellSession =
    std::function<void(std::shared_ptr<TerminalShared>, std::shared_ptr<ShellInputQueue>)>;

// A new shell in a pane that shows one: the screen moves to a new record (the old session's
// late output goes nowhere), modes are reset and a dim "--- new shell ---" line is written
// under the old output; with `keep_screen_visible` false the old screen scrolls away first.
// The handle points at the new record and queue, and `start` runs the new session on them.
enum class KeepScreenVisible : std::uint8_t { No, Yes };
void start_shell_in_pane(TerminalHandle& handle, KeepScreenVisible keep,
                         const StartShellSession& start);

} // namespace quorvel::desktop
