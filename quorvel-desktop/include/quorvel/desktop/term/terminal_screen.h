#pragma once
// The screen of a remote shell: a terminal emulator for the VT100 and xterm sequences that
// shells and full-screen programs write, with a main grid that keeps scrollback and an
// alternate grid without.
//
// Bytes from the machine are untrusted: the emulator never answers anything itself (the app
// answers the few queries it knows, `answer_terminal_queries`), strings (OSC, DCS, APC, PM,
// SOS) are skipped to their end and nothing of them is kept, bad UTF-8 reads as U+FFFD,
// parameters past 32 are dropped, numbers saturate, counts stop at the screen's size and rows
// in the scrollback keep only the cells they use. A sequence split over two `process` calls
// acts as if it came whole.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// A cell of a terminal screen: row 0 is the top row of the live screen, scrollback rows are
// negative (-1 the newest).
struct CellPos {
  std::int32_t row = 0;
  std::uint16_t col = 0;
  friend bool operator==(const CellPos&, const CellPos&) = default;
};

// A range of cells, both ends included; `start` is where it began, so `end` may lie before it.
// Find's matches are ranges of the same form.
struct Selection {
  CellPos start;
  CellPos end;
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct TerminalColor {
  enum class Kind : std::uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  // Palette: `index`. Rgb: `red`, `green`, `blue`.
  std::uint8_t index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  static TerminalColor palette(std::uint8_t index) { return {Kind::Palette, index, 0, 0, 0}; }
  static TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, 0, r, g, b};
  }
  friend bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

// Attribute bits of a cell.
inline constexpr std::uint8_t ATTRIBUTE_BOLD = 1;
inline constexpr std::uint8_t ATTRIBUTE_DIM = 2;
inline constexpr std::uint8_t ATTRIBUTE_ITALIC = 4;
inline constexpr std::uint8_t ATTRIBUTE_UNDERLINE = 8;
inline constexpr std::uint8_t ATTRIBUTE_INVERSE = 16;

struct CellStyle {
  TerminalColor foreground;
  TerminalColor background;
  std::uint8_t attributes = 0;
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

// `style` as SGR parameters after a reset ("1;38;5;3;48;2;1;2;3"), empty for the default.
std::string style_parameters(const CellStyle& style);

// One cell as stored: 16 bytes. `code` 0 is a blank cell. Combining marks live in the row's
// mark list, `marks` being 1 + their index there (0: none).
struct Cell {
  char32_t code = 0;
  std::uint16_t marks = 0;
  std::uint8_t wide = 0;         // 1: the cell starts a character two columns wide
  std::uint8_t continuation = 0; // 1: the second column of such a character
  CellStyle style;
};

struct TerminalRow {
  std::vector<Cell> cells;
  std::vector<std::u32string> marks;
  // The row's text continues on the next row.
  bool wrapped = false;
};

// A cell as readers see it.
struct CellView {
  // One character with its combining marks, as UTF-8; empty for a blank cell.
  std::string text;
  bool wide = false;
  bool continuation = false;
  CellStyle style;
};

enum class MouseMode : std::uint8_t { None, Press, PressRelease, Drag, Motion };
enum class MouseEncoding : std::uint8_t { Default = 0, Utf8 = 1, Sgr = 2 };

struct TerminalModes {
  bool application_cursor = false;
  bool application_keypad = false;
  bool cursor_hidden = false;
  bool alternate_screen = false;
  bool bracketed_paste = false;
  bool origin = false;
  bool insert = false;
  bool auto_wrap = true;
  MouseMode mouse = MouseMode::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  // The cursor shape's number as programs set it, 0 to 6.
  std::uint8_t cursor_shape = 0;
};

struct VisibleRowText {
  std::string text;
  bool wrapped = false;
};

inline constexpr std::size_t TERMINAL_MAX_PARAMETERS = 32;
inline constexpr std::uint16_t TERMINAL_MAX_SIZE = 1000;
inline constexpr std::size_t TERMINAL_MAX_CHARACTERS_PER_CELL = 16;

class TerminalScreen {
public:
  // Sizes are held to 1..1000.
  TerminalScreen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_lines);

  void process(std::string_view bytes);
  void set_size(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  // The active grid's cursor, row then column, from 0.
  std::uint16_t cursor_row() const { return active().cursor_row; }
  std::uint16_t cursor_col() const { return active().cursor_col; }
  const TerminalModes& modes() const { return modes_; }
  const CellStyle& current_style() const { return pen_; }

  // How far the view is scrolled back on the active grid (0: the live screen); held to the
  // stored lines.
  std::size_t scrollback_offset() const { return active().offset; }
  void set_scrollback_offset(std::size_t offset);
  // Lines kept in the active grid's scrollback (none on the alternate screen).
  std::size_t scrollback_lines() const { return active().scrollback.size(); }

  // The rows the view shows, top first: each row's text from `start_col` for `width` columns,
  // trailing blanks dropped, with its wrapped flag.
  std::vector<VisibleRowText> visible_rows_text(std::uint16_t start_col, std::uint16_t width) const;
  // The cell at (row of the view, column), or nothing outside the screen.
  std::optional<CellView> cell(std::uint16_t view_row, std::uint16_t col) const;
  // The row `row` of the active grid in CellPos numbering (negative: scrollback), or nothing
  // past what is stored. Scrollback rows may be shorter than the screen: missing cells are
  // blank.
  const TerminalRow* line(std::int32_t row) const;
  // The text of `row` (CellPos numbering) over the screen's width, blanks as spaces, trailing
  // blanks dropped; empty past what is stored.
  std::string row_text(std::int32_t row) const;
  // The contents of `cell` of `row` as UTF-8.
  static std::string cell_text(const TerminalRow& row, const Cell& cell);

  // The input modes written as the sequences that set them: application cursor and keypad,
  // bracketed paste, mouse mode and encoding.
  std::string input_mode_sequences() const;
  // The current drawing style as SGR parameters after a reset ("1;38;5;3"), empty when it is
  // the default.
  std::string current_style_parameters() const;

private:
  // The rows of a grid, top first, kept in a ring: scrolling the whole screen turns the ring by
  // one row and moves no rows, and finding a row costs an addition.
  class RowRing {
  public:
    TerminalRow& operator[](std::size_t index) { return rows_[slot(index)]; }
    const TerminalRow& operator[](std::size_t index) const { return rows_[slot(index)]; }
    std::size_t size() const { return rows_.size(); }
    // The top row becomes the bottom one.
    void turn() { head_ = slot(1); }
    // The rows top first as a plain vector, for changing how many there are.
    std::vector<TerminalRow>& in_order();

  private:
    std::size_t slot(std::size_t index) const {
      const std::size_t at = head_ + index;
      return at >= rows_.size() ? at - rows_.size() : at;
    }
    std::vector<TerminalRow> rows_;
    std::size_t head_ = 0;
  };
  struct Grid {
    RowRing lines;
    std::deque<TerminalRow> scrollback;
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_col = 0;
    // The cursor stands past the last column: the next character wraps first.
    bool wrap_pending = false;
    std::size_t offset = 0;
    struct Saved {
      std::uint16_t row = 0;
      std::uint16_t col = 0;
      CellStyle pen;
      bool origin = false;
      bool wrap_pending = false;
      std::uint8_t charsets[2] = {0, 0};
      std::uint8_t shift = 0;
    } saved;
  };
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    Csi,
    CsiIgnore,
    String,
    StringEscape,
    Osc,
    OscEscape,
  };

  Grid& active() { return modes_.alternate_screen ? alternate_ : main_; }
  const Grid& active() const { return modes_.alternate_screen ? alternate_ : main_; }

  void on_byte(std::uint8_t byte);
  void on_code_point(char32_t c);
  void on_control(std::uint8_t byte);
  void on_escape(std::uint8_t final_byte);
  void on_csi(std::uint8_t final_byte);
  void on_sgr();
  void on_mode(bool private_mode, bool set);
  void print(char32_t c);
  // A run of printable ASCII in the ground state, as `print` of each.
  void print_ascii(std::string_view run);
  void join_previous(char32_t c);

  TerminalRow blank_row() const;
  // Makes `row` a blank row of the screen's width in the pen's background, keeping its storage.
  void blank_in_place(TerminalRow& row) const;
  void clear_cells(TerminalRow& row, std::uint16_t from, std::uint16_t to);
  void line_feed();
  void index_down();
  void reverse_index();
  enum class Scrolled : std::uint8_t { Dropped, ToScrollback };
  void scroll_up(std::uint16_t top, std::uint16_t bottom, std::uint32_t count, Scrolled lines);
  void scroll_down(std::uint16_t top, std::uint16_t bottom, std::uint32_t count);
  void move_to(std::int32_t row, std::int32_t col);
  void tab_forward(std::uint32_t count);
  void tab_backward(std::uint32_t count);
  void erase_display(std::uint32_t how);
  void erase_line(std::uint32_t how);
  void insert_cells(std::uint32_t count);
  void delete_cells(std::uint32_t count);
  void save_cursor();
  void restore_cursor();
  void enter_alternate(bool clear);
  void leave_alternate();
  void soft_reset();
  void full_reset();
  void resize_grid(Grid& grid, std::uint16_t rows, std::uint16_t cols, bool keeps_scrollback);
  // Stores a copy of `row` at its used width.
  void push_scrollback(TerminalRow& row);
  void break_wide_at(TerminalRow& row, std::uint16_t col);
  // Blanks the wide character of which `col` holds a column, both its columns.
  static void blank_wide_pair(TerminalRow& row, std::uint16_t col);
  static void compact_marks(TerminalRow& row);
  std::uint32_t parameter(std::size_t index, std::uint32_t fallback) const;
  std::uint16_t region_top() const;
  std::uint16_t region_bottom() const;

  std::uint16_t rows_;
  std::uint16_t cols_;
  std::size_t scrollback_limit_;
  Grid main_;
  Grid alternate_;
  TerminalModes modes_;
  CellStyle pen_;
  std::uint16_t top_ = 0;
  std::uint16_t bottom_ = 0;
  std::vector<bool> tab_stops_;
  // G0 and G1: 0 ASCII, 1 line drawing; `shift_` the one in use.
  std::uint8_t charsets_[2] = {0, 0};
  std::uint8_t shift_ = 0;
  char32_t last_printed_ = 0;

  State state_ = State::Ground;
  // UTF-8 in progress.
  char32_t utf8_value_ = 0;
  std::uint8_t utf8_left_ = 0;
  std::uint8_t utf8_low_ = 0x80;
  std::uint8_t utf8_high_ = 0xBF;
  // The sequence being read.
  std::uint32_t parameters_[TERMINAL_MAX_PARAMETERS] = {};
  // Whether parameter i followed a colon (a sub-parameter of the one before).
  bool sub_parameter_[TERMINAL_MAX_PARAMETERS] = {};
  bool parameter_given_[TERMINAL_MAX_PARAMETERS] = {};
  std::size_t parameter_count_ = 0;
  // More parameters came than are kept: the rest are dropped.
  bool parameters_dropped_ = false;
  std::uint8_t private_marker_ = 0;
  std::uint8_t intermediate_ = 0;
};

} // namespace quorvel::desktop
