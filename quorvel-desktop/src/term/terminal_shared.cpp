/*
 * Keeps the terminal state of a pane: screen, status and applied size, each behind its own lock,
 * and a count of output chunks. Shell output goes through feed_output, which also returns the
 * replies that programs asked for. resize_pane_terminal lets a new size settle, then gives the
 * screen that size, replaying its text into a fresh screen when the lines need new breaks.
 * start_shell_in_pane moves the old screen into new shared state, so earlier text stays with the
 * pane.
 */
#include "quorvel/desktop/term/terminal_shared.h"

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr std::size_t REWRAP_REPLAY_PIECE = 65536;

bool row_has_visible_text(const TerminalRow& row) {
  return std::any_of(row.cells.begin(), row.cells.end(), [](const Cell& cell) {
    return (cell.code != 0 && cell.code != U' ') || cell.continuation != 0;
  });
}

std::size_t row_used_width(const TerminalRow& row) {
  std::size_t used = 0;
  for (std::size_t col = 0; col < row.cells.size(); ++col) {
    if (row.cells[col].code != 0 || row.cells[col].continuation != 0) {
      used = col + 1;
    }
  }
  return used;
}

void append_reply_number(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

} // namespace

// The screen must already have processed these bytes, because the cursor report is read from it.
// Two cursor queries in one chunk therefore get the same position. The report counts from 1: row
// 4, column 0 is sent as 5;1.
std::string answer_terminal_queries(std::string_view bytes, const TerminalScreen& screen) {
  std::string answers;
  for (std::size_t at = bytes.find("\x1b["); at != std::string_view::npos;
       at = bytes.find("\x1b[", at + 2)) {
    const std::string_view rest = bytes.substr(at + 2);
    if (rest.starts_with("5n")) {
      answers += "\x1b[0n";
    } else if (rest.starts_with("6n")) {
      answers += "\x1b[";
      append_reply_number(answers, screen.cursor_row() + 1U);
      answers += ';';
      append_reply_number(answers, screen.cursor_col() + 1U);
      answers += 'R';
    } else if (rest.starts_with("c") || rest.starts_with("0c")) {
      answers += "\x1b[?6c";
    }
  }
  return answers;
}

TerminalShared::TerminalShared()
    : screen_(TERMINAL_START_ROWS, TERMINAL_START_COLS, TERMINAL_SCROLLBACK_LINES),
      applied_size_{TERMINAL_START_COLS, TERMINAL_START_ROWS} {}

TerminalShared::TerminalShared(TerminalScreen screen, std::uint64_t output_count,
                               TerminalSize applied_size)
    : screen_(std::move(screen)), output_count_(output_count), applied_size_(applied_size) {}

// One lock covers both the update and the answers, so the reported cursor is the one these bytes
// left behind. A non-zero count later tells resize and restart that a shell has written here;
// feed_notice leaves it alone.
std::string TerminalShared::feed_output(std::string_view bytes) {
  std::string answers;
  {
    const std::lock_guard lock(screen_lock_);
    screen_.process(bytes);
    answers = answer_terminal_queries(bytes, screen_);
  }
  output_count_.fetch_add(1);
  return answers;
}

void TerminalShared::feed_notice(std::string_view bytes) {
  const std::lock_guard lock(screen_lock_);
  screen_.process(bytes);
}

// A 1 by 1 screen stays behind, so whoever still holds this object finds a valid screen in it.
TerminalScreen TerminalShared::take_screen() {
  TerminalScreen placeholder(1, 1, 0);
  const std::lock_guard lock(screen_lock_);
  std::swap(placeholder, screen_);
  return placeholder;
}

ShellStatus TerminalShared::status() const {
  const std::lock_guard lock(status_lock_);
  return status_;
}

void TerminalShared::set_status(ShellStatus status) {
  // Declared outside the locked block, so the previous status is destroyed after the lock is
  // released.
  ShellStatus old;
  {
    const std::lock_guard lock(status_lock_);
    std::swap(old, status_);
    status_ = std::move(status);
  }
}

TerminalSize TerminalShared::applied_size() const {
  const std::lock_guard lock(size_lock_);
  return applied_size_;
}

void TerminalShared::set_applied_size(TerminalSize size) {
  const std::lock_guard lock(size_lock_);
  applied_size_ = size;
}

// Returns how long to wait before asking again, or nothing once the size is applied. Before the
// first output there is no wait. After it, the same size must be asked for until the settling time
// has passed: a call 30 ms after the first returns that time less 30 ms, and a different size
// restarts the clock.
std::optional<std::chrono::milliseconds>
resize_pane_terminal(TerminalHandle& handle, std::uint16_t cols, std::uint16_t rows,
                     std::chrono::steady_clock::time_point now) {
  // The shell is told the size the screen really has.
  cols = std::clamp<std::uint16_t>(cols, 1, TERMINAL_MAX_SIZE);
  rows = std::clamp<std::uint16_t>(rows, 1, TERMINAL_MAX_SIZE);
  const TerminalSize asked{cols, rows};
  TerminalShared& shared = *handle.shared;
  if (shared.applied_size() == asked) {
    handle.pending_size.reset();
    return std::nullopt;
  }
  if (shared.output_count() != 0) {
    if (!handle.pending_size.has_value() || handle.pending_size->size != asked) {
      handle.pending_size = TerminalHandle::PendingSize{asked, now};
    }
    const auto since = handle.pending_size->since;
    if (now < since) {
      return TERMINAL_SIZE_SETTLES;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
    if (waited < TERMINAL_SIZE_SETTLES) {
      return TERMINAL_SIZE_SETTLES - waited;
    }
  }
  handle.pending_size.reset();
  shared.set_applied_size(asked);
  shared.with_screen([&](TerminalScreen& screen) {
    // The alternate screen is not rewrapped, and a change of rows alone needs no new line breaks.
    if (screen.modes().alternate_screen || screen.cols() == cols) {
      const std::size_t offset = screen.scrollback_offset();
      screen.set_size(rows, cols);
      screen.set_scrollback_offset(offset);
      return;
    }
    TerminalScreen fresh = rewrap_main_screen(screen, cols, TERMINAL_SCROLLBACK_LINES);
    fresh.set_size(rows, cols);
    fresh.set_scrollback_offset(screen.scrollback_offset());
    screen = std::move(fresh);
  });
  if (handle.input) {
    handle.input->send(shell_input::Resize{cols, rows});
  }
  return std::nullopt;
}

// Writes the old rows to an empty terminal of the new width, whose own wrapping makes the new
// breaks; rows joined by the wrapped flag are written without one. Meanwhile n and b tell where
// things land: at 40 columns a line of 100 cells fills 3 rows, and its cell 90 is at row b + 2,
// column 10.
TerminalScreen rewrap_main_screen(const TerminalScreen& old, std::uint16_t cols,
                                  std::size_t scrollback_lines) {
  const std::uint16_t old_rows = old.rows();
  const std::int64_t c = std::max<std::uint16_t>(cols, 1);
  TerminalScreen fresh(old_rows, static_cast<std::uint16_t>(c), scrollback_lines);
  const std::int32_t cursor_row = old.cursor_row();
  const std::int32_t cursor_col = old.cursor_col();

  // The last row carried over.
  std::int32_t last = cursor_row;
  for (std::int32_t r = old_rows - 1; r > cursor_row; --r) {
    if (row_has_visible_text(*old.line(r))) {
      last = r;
      break;
    }
  }

  std::string replay;
  std::int64_t n = 0; // cells written for the current logical line
  std::int64_t b = 0; // rows of the new layout before it
  std::int64_t top_new = 0;
  std::int64_t cursor_new_row = 0;
  std::int64_t cursor_new_col = 0;
  std::int64_t last_new_row = 0;
  std::int64_t last_len = 0;
  CellStyle written;
  const auto first = -static_cast<std::int32_t>(old.scrollback_lines());
  for (std::int32_t r = first; r <= last; ++r) {
    const TerminalRow& row = *old.line(r);
    if (r == 0) {
      top_new = n / c + b;
    }
    if (r == cursor_row) {
      const std::int64_t p = cursor_col + n;
      cursor_new_row = p / c + b;
      cursor_new_col = p % c;
    }
    std::size_t width = row_used_width(row);
    // Blanks up to the cursor are written too, so that its position exists in the new layout.
    if (r == cursor_row) {
      width = std::max<std::size_t>(width, static_cast<std::size_t>(cursor_col));
    }
    for (std::size_t col = 0; col < width; ++col) {
      const Cell blank;
      const Cell& cell = col < row.cells.size() ? row.cells[col] : blank;
      if (cell.continuation != 0) {
        continue;
      }
      if (cell.style != written) {
        replay += "\x1b[0";
        const std::string parameters = style_parameters(cell.style);
        if (!parameters.empty()) {
          replay += ';';
          replay += parameters;
        }
        replay += 'm';
        written = cell.style;
      }
      // An unwritten cell becomes a space, so the text after it keeps its column.
      if (cell.code == 0) {
        replay += ' ';
      } else {
        replay += TerminalScreen::cell_text(row, cell);
      }
    }
    n += static_cast<std::int64_t>(width);
    if (r == last) {
      // A line that exactly fills a row ends on it: 40 cells at 40 columns end on row b, not b +
      // 1.
      last_new_row = n == 0 ? b : (n - 1) / c + b;
      last_len = n;
    } else if (!row.wrapped) {
      replay += "\x1b[m\r\n";
      written = CellStyle{};
      b += std::max<std::int64_t>(1, (n + c - 1) / c);
      n = 0;
    }
    if (replay.size() > REWRAP_REPLAY_PIECE) {
      fresh.process(replay);
      replay.clear();
    }
  }
  fresh.process(replay);
  replay.clear();

  // The last new row landed on screen row k, so new row x is at x + k - last_new_row. Scrolling by
  // e lifts the old top row back up, by no more rows than lay below last. With 24 rows, last 9, k
  // 23, top_new 111 and last_new_row 120, the top is at 14, 14 rows lay below, and e is 14.
  const std::int64_t k = fresh.cursor_row();
  const std::int64_t e = std::min(std::max<std::int64_t>(0, top_new + k - last_new_row),
                                  std::max<std::int64_t>(0, (old_rows - 1) - last));
  if (e > 0) {
    replay += "\x1b[m\x1b[";
    append_reply_number(replay, static_cast<std::uint64_t>(e));
    replay += 'S';
  }
  std::int64_t screen_row = std::max<std::int64_t>(0, cursor_new_row + k - (e + last_new_row));
  std::int64_t screen_col = std::min(cursor_new_col, c - 1);
  // At 40 columns, a cursor after 40 cells computes to column 0 of a row that was never written,
  // so it goes to column 39 of the row above.
  if (last_len > 0 && cursor_new_col == 0 && cursor_new_row > last_new_row) {
    // The cursor waited right after a line that filled its last row exactly.
    screen_row = std::max<std::int64_t>(0, screen_row - 1);
    screen_col = c - 1;
  }
  replay += "\x1b[";
  append_reply_number(replay, static_cast<std::uint64_t>(screen_row + 1));
  replay += ';';
  append_reply_number(replay, static_cast<std::uint64_t>(screen_col + 1));
  replay += 'H';

  replay += old.input_mode_sequences();
  if (old.modes().cursor_hidden) {
    replay += "\x1b[?25l";
  }
  // The replay ends in the style of the last cell written, so that is cleared before the old pen
  // is restored.
  replay += "\x1b[m";
  const std::string pen = old.current_style_parameters();
  if (!pen.empty()) {
    replay += "\x1b[";
    replay += pen;
    replay += 'm';
  }
  replay += "\x1b[";
  append_reply_number(replay, old.modes().cursor_shape);
  replay += " q";
  fresh.process(replay);
  fresh.set_scrollback_offset(old.scrollback_offset());
  return fresh;
}

// The output count and size carry over to the new state. start comes last, when the handle already
// holds the new state and input queue that it is given.
void start_shell_in_pane(TerminalHandle& handle, KeepScreenVisible keep,
                         const StartShellSession& start) {
  const std::shared_ptr<TerminalShared> old = handle.shared;
  TerminalScreen screen = old->take_screen();
  const std::uint64_t output_count = old->output_count();
  if (output_count != 0) {
    screen.set_scrollback_offset(0);
    // The previous shell may have left modes switched on, such as the alternate screen, a scroll
    // region, a hidden cursor or mouse reports, which would disturb the next one.
    std::string reset =
        "\x1b[?1049l\x1b[?47l\x1b[r\x1b[m\x1b[?25h\x1b[?1l\x1b>\x1b[?6l\x1b[?2004l\x1b[0 q"
        "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l";
    screen.process(reset);
    std::uint32_t used_rows = 0;
    const auto rows = screen.visible_rows_text(0, screen.cols());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].text.empty()) {
        used_rows = static_cast<std::uint32_t>(r + 1);
      }
    }
    std::string separator = "\x1b[";
    append_reply_number(separator, used_rows);
    separator += "H\r\n\x1b[2m--- new shell ---\x1b[m\r\n";
    if (keep == KeepScreenVisible::No) {
      separator += "\x1b[";
      append_reply_number(separator, screen.rows());
      separator += 'H';
      // Line feeds on the bottom row scroll the screen. With 24 rows and 5 used, the separator is
      // on row 6, and 7 feeds push it and the text above it off the top, so the new shell starts
      // on an empty screen.
      separator.append(std::min<std::uint32_t>(used_rows, screen.rows()) + 2U, '\n');
      separator += "\x1b[H";
    }
    screen.process(separator);
  }
  const TerminalSize size = old->applied_size();
  if (handle.input) {
    handle.input->close_sending();
  }
  handle.shared = std::make_shared<TerminalShared>(std::move(screen), output_count, size);
  handle.input = std::make_shared<ShellInputQueue>();
  handle.pending_size.reset();
  start(handle.shared, handle.input);
}

} // namespace quorvel::desktop
