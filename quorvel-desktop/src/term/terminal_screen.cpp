/*
 * Reads the bytes a program sends to its terminal and keeps the screen they draw. The process
 * method feeds a state machine that lives across calls, so a sequence or a UTF-8 character may be
 * split between chunks; text ends in print or print_ascii, finished sequences in on_escape or
 * on_csi. The main and alternate grids each have their own rows, cursor and saved cursor, while
 * pen, modes, scroll region, tab stops and character sets are shared. Rows on screen stay exactly
 * cols_ cells wide, whereas scrollback lines are cut to the cells they use, so readers must allow
 * for short rows.
 */
#include "quorvel/desktop/term/terminal_screen.h"

#include "quorvel/base/code_points.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr std::uint8_t TERMINAL_ESCAPE = 0x1B;
// Parameters are capped here after every digit, so the next step reaches at most 65535 * 10 + 9 =
// 655359 and cannot overflow 32 bits.
constexpr std::uint32_t MAX_PARAMETER_VALUE = 65535;

// A size of 0 becomes 1, so rows_ - 1 and cols_ - 1 are always valid indexes.
std::uint16_t clamp_terminal_size(std::uint16_t value) {
  return std::clamp<std::uint16_t>(value, 1, TERMINAL_MAX_SIZE);
}

// The DEC special graphics set over the bytes 0x5F to 0x7E.
constexpr std::array<char32_t, 32> LINE_DRAWING = {
    U' ',      U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
    U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
    U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
    U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7',
};

void append_sgr_number(std::string& out, std::uint32_t value) {
  out += std::to_string(value);
}

// Writes the colour with its leading semicolon, for example ";38;5;9" for palette entry 9 with
// base 38. The default colour writes nothing, so the parameters describe a style only when applied
// on top of a reset one.
void append_sgr_colour(std::string& out, const TerminalColor& color, std::uint32_t base) {
  switch (color.kind) {
  case TerminalColor::Kind::Default:
    return;
  case TerminalColor::Kind::Palette:
    out += ';';
    append_sgr_number(out, base);
    out += ";5;";
    append_sgr_number(out, color.index);
    return;
  case TerminalColor::Kind::Rgb:
    out += ';';
    append_sgr_number(out, base);
    out += ";2;";
    append_sgr_number(out, color.red);
    out += ';';
    append_sgr_number(out, color.green);
    out += ';';
    append_sgr_number(out, color.blue);
    return;
  }
}

// Sets `count` cells from `first` to `value`, copying ever larger blocks already set: a row of
// blanks costs a few copies instead of one store per cell.
void fill_cells(Cell* first, std::size_t count, const Cell& value) {
  // memcpy may only be used on a type that is trivially copyable; a Cell member that owns memory
  // would stop the build here.
  static_assert(std::is_trivially_copyable_v<Cell>);
  if (count == 0) {
    return;
  }
  first[0] = value;
  for (std::size_t done = 1; done < count;) {
    // The step is never larger than the part already set, so source and target do not overlap. For
    // 10 cells the copies are 1, 2, 4 and then the remaining 2.
    const std::size_t step = std::min(done, count - done);
    std::memcpy(first + done, first, step * sizeof(Cell));
    done += step;
  }
}

// Whether each character of the first plane joins the one before and how many columns it
// takes, looked up once: printing asks for every character.
class PlaneCharacters {
public:
  PlaneCharacters() {
    for (char32_t c = 0; c < kinds_.size(); ++c) {
      kinds_[c] = static_cast<std::uint8_t>((base::joins_previous_character(c) ? JOINS : 0) |
                                            (base::terminal_columns(c) == 2 ? WIDE : 0));
    }
  }
  // The table is built on the first call and shared by every screen; C++ guarantees that a local
  // static is initialised once even if threads race for it.
  static const PlaneCharacters& get() {
    static const PlaneCharacters characters;
    return characters;
  }
  bool joins_previous(char32_t c) const {
    return c < kinds_.size() ? (kinds_[c] & JOINS) != 0 : base::joins_previous_character(c);
  }
  // Inside the table everything that is not two columns wide counts as one, whatever
  // base::terminal_columns says of it; beyond the table its answer is passed on unchanged.
  int columns(char32_t c) const {
    return c < kinds_.size() ? ((kinds_[c] & WIDE) != 0 ? 2 : 1) : base::terminal_columns(c);
  }

private:
  static constexpr std::uint8_t JOINS = 1;
  static constexpr std::uint8_t WIDE = 2;
  std::array<std::uint8_t, 0x10000> kinds_{};
};

// The cells of `cells` up to the last one in use: holding a character or the second column of
// one. A screen's row is mostly blank past its text, so the blanks are passed over four at a
// time, reading of each cell the bytes of its code and its flags at once.
std::size_t used_cells(const std::vector<Cell>& cells) {
  // The mask below depends on this layout: the code in bytes 0 to 3 and the continuation flag in
  // byte 7, which on a little-endian machine are the low half and the top byte of the word.
  static_assert(offsetof(Cell, code) == 0 && offsetof(Cell, continuation) == 7);
  static_assert(std::endian::native == std::endian::little);
  // Bytes 4 to 6 are masked out, and the style lies outside the word, so a cell that carries
  // nothing but a background colour counts as unused.
  constexpr std::uint64_t CODE_AND_CONTINUATION = 0xFF00'0000'FFFF'FFFFULL;
  const auto head = [&](std::size_t col) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, &cells[col], sizeof bytes);
    return bytes;
  };
  std::size_t end = cells.size();
  // The four words are joined with OR so that one test covers four cells. With 80 columns and text
  // in the first 10, this loop goes from 80 down to 12 and the next one from 12 to 10.
  while (end >= 4 && ((head(end - 1) | head(end - 2) | head(end - 3) | head(end - 4)) &
                      CODE_AND_CONTINUATION) == 0) {
    end -= 4;
  }
  while (end > 0 && (head(end - 1) & CODE_AND_CONTINUATION) == 0) {
    --end;
  }
  return end;
}

// The length of the well-formed character of two to four bytes at the start of `bytes`, with
// the character in `c`; 0 for anything else (a lone byte, a broken or cut-off sequence), which
// the byte-by-byte reader takes.
std::size_t whole_utf8_character(std::string_view bytes, char32_t& c) {
  // The caller must pass at least one byte.
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  // Below 0xC2 lie ASCII, continuation bytes and two leads that could only begin overlong forms;
  // above 0xF4 the value would pass U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) {
    return 0;
  }
  const std::size_t length = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
  if (bytes.size() < length) {
    return 0;
  }
  // Only the second byte has a special range: after 0xE0 and 0xF0 a lower one would be an overlong
  // form, after 0xED a higher one a surrogate, and after 0xF4 a higher one a value past U+10FFFF.
  const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  if (second < low || second > high) {
    return 0;
  }
  // The lead gives its low bits and each further byte six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
  char32_t value = lead & (length == 2 ? 0x1FU : length == 3 ? 0x0FU : 0x07U);
  value = (value << 6U) | (second & 0x3FU);
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(bytes[i]);
    if (next < 0x80 || next > 0xBF) {
      return 0;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  c = value;
  return length;
}

// Bytes from 0x80 up fail whether char is signed or not: as negative numbers they miss the lower
// bound, as positive ones the upper.
bool is_printable_ascii(char byte) {
  return byte >= 0x20 && byte < 0x7F;
}

} // namespace

// The sizes are clamped before full_reset runs, because it builds both grids and the tab stops
// from rows_ and cols_.
TerminalScreen::TerminalScreen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_lines)
    : rows_(clamp_terminal_size(rows)), cols_(clamp_terminal_size(cols)),
      scrollback_limit_(scrollback_lines) {
  full_reset();
}

// ---- reading ---------------------------------------------------------------------------------

void TerminalScreen::set_scrollback_offset(std::size_t offset) {
  Grid& grid = active();
  // The offset counts lines back from the live screen, 0 being the live screen itself.
  // push_scrollback stores into main_ alone, so a grid without stored lines ends up at 0.
  grid.offset = std::min(offset, grid.scrollback.size());
}

// Rows from 0 up are on the screen; negative ones count back through the scrollback. With 100
// stored lines, -1 is index 99, the newest, -100 is index 0, and -101 gives null. The pointer
// reaches into the grid, so it should not be held across a change to the screen.
const TerminalRow* TerminalScreen::line(std::int32_t row) const {
  const Grid& grid = active();
  if (row >= 0) {
    return row < rows_ ? &grid.lines[static_cast<std::size_t>(row)] : nullptr;
  }
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const auto back = static_cast<std::size_t>(-static_cast<std::int64_t>(row));
  return back <= grid.scrollback.size() ? &grid.scrollback[grid.scrollback.size() - back] : nullptr;
}

// The text is the cell's character followed by its joined marks, and is empty for a blank cell or
// the second column of a wide one. cell.marks is an index into row.marks that starts at 1, with 0
// for none, which is why the cell needs its own row beside it.
std::string TerminalScreen::cell_text(const TerminalRow& row, const Cell& cell) {
  std::string text;
  if (cell.code == 0) {
    return text;
  }
  base::append_code_point(text, cell.code);
  if (cell.marks != 0 && cell.marks <= row.marks.size()) {
    for (const char32_t mark : row.marks[cell.marks - 1U]) {
      base::append_code_point(text, mark);
    }
  }
  return text;
}

std::string TerminalScreen::row_text(std::int32_t row) const {
  const TerminalRow* line = this->line(row);
  std::string text;
  if (line == nullptr) {
    return text;
  }
  // The length up to the last character that is not a space. Blanks in the middle become spaces,
  // those at the end are cut off again: "ab", two blanks, "c" and a blank tail keep 5 bytes.
  std::size_t kept = 0;
  for (const Cell& cell : line->cells) {
    // The second column of a wide character adds nothing, since its text came with the first.
    if (cell.continuation != 0) {
      continue;
    }
    if (cell.code == 0) {
      text += ' ';
    } else {
      text += cell_text(*line, cell);
      if (cell.code != U' ') {
        kept = text.size();
      }
    }
  }
  text.resize(kept);
  return text;
}

std::vector<VisibleRowText> TerminalScreen::visible_rows_text(std::uint16_t start_col,
                                                              std::uint16_t width) const {
  std::vector<VisibleRowText> rows;
  rows.reserve(rows_);
  const auto offset = static_cast<std::int32_t>(active().offset);
  // Added as size_t, so a large start column plus a large width cannot wrap round; a start at or
  // past the right edge gives empty texts.
  const std::size_t end = std::min<std::size_t>(cols_, std::size_t{start_col} + width);
  for (std::int32_t view = 0; view < rows_; ++view) {
    const TerminalRow* row = line(view - offset);
    VisibleRowText text;
    if (row != nullptr) {
      text.wrapped = row->wrapped;
      std::size_t kept = 0;
      for (std::size_t col = start_col; col < end; ++col) {
        // Lines from the scrollback may be shorter than the screen; their missing cells read as
        // blanks.
        if (col >= row->cells.size()) {
          text.text += ' ';
          continue;
        }
        const Cell& cell = row->cells[col];
        if (cell.continuation != 0) {
          continue;
        }
        if (cell.code == 0) {
          text.text += ' ';
        } else {
          text.text += cell_text(*row, cell);
          if (cell.code != U' ') {
            kept = text.text.size();
          }
        }
      }
      text.text.resize(kept);
    }
    // A row without a line is still added, with empty text, so the result has rows_ entries and
    // the index is the view row.
    rows.push_back(std::move(text));
  }
  return rows;
}

// No value means the position is off the screen, while a blank view means a position on it where
// the stored line has no cell.
std::optional<CellView> TerminalScreen::cell(std::uint16_t view_row, std::uint16_t col) const {
  if (view_row >= rows_ || col >= cols_) {
    return std::nullopt;
  }
  const TerminalRow* row =
      line(static_cast<std::int32_t>(view_row) - static_cast<std::int32_t>(active().offset));
  CellView view;
  if (row == nullptr || col >= row->cells.size()) {
    return view;
  }
  const Cell& cell = row->cells[col];
  view.text = cell_text(*row, cell);
  view.wide = cell.wide != 0;
  view.continuation = cell.continuation != 0;
  view.style = cell.style;
  return view;
}

// Writes the sequences that bring a terminal with these modes off to the same state. The numbers
// are the ones on_mode reads, so a mode added there for input needs its counterpart here.
std::string TerminalScreen::input_mode_sequences() const {
  std::string out;
  if (modes_.application_cursor) {
    out += "\x1b[?1h";
  }
  if (modes_.application_keypad) {
    out += "\x1b=";
  }
  if (modes_.bracketed_paste) {
    out += "\x1b[?2004h";
  }
  switch (modes_.mouse) {
  case MouseMode::None:
    break;
  case MouseMode::Press:
    out += "\x1b[?9h";
    break;
  case MouseMode::PressRelease:
    out += "\x1b[?1000h";
    break;
  case MouseMode::Drag:
    out += "\x1b[?1002h";
    break;
  case MouseMode::Motion:
    out += "\x1b[?1003h";
    break;
  }
  switch (modes_.mouse_encoding) {
  case MouseEncoding::Default:
    break;
  case MouseEncoding::Utf8:
    out += "\x1b[?1005h";
    break;
  case MouseEncoding::Sgr:
    out += "\x1b[?1006h";
    break;
  }
  return out;
}

std::string TerminalScreen::current_style_parameters() const {
  return style_parameters(pen_);
}

// Gives the inside of an SGR sequence, without the escape or the final "m": bold on palette
// foreground 1 becomes "1;38;5;1". It holds no leading 0, so the caller has to reset first if
// another style may be in force. A plain style gives an empty string, which on_sgr in turn reads
// as a reset.
std::string style_parameters(const CellStyle& style) {
  std::string out;
  constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 5> FLAGS = {{
      {ATTRIBUTE_BOLD, 1},
      {ATTRIBUTE_DIM, 2},
      {ATTRIBUTE_ITALIC, 3},
      {ATTRIBUTE_UNDERLINE, 4},
      {ATTRIBUTE_INVERSE, 7},
  }};
  for (const auto& [flag, number] : FLAGS) {
    if ((style.attributes & flag) != 0) {
      out += ';';
      append_sgr_number(out, number);
    }
  }
  append_sgr_colour(out, style.foreground, 38);
  append_sgr_colour(out, style.background, 48);
  // Every part was written with a semicolon in front, so the first one is dropped.
  return out.empty() ? out : out.substr(1);
}

// ---- rows and cells --------------------------------------------------------------------------

TerminalRow TerminalScreen::blank_row() const {
  TerminalRow row;
  blank_in_place(row);
  return row;
}

// Blanks a row while keeping the storage of its cells, which makes scrolling cheap. It also brings
// the row to cols_ cells.
void TerminalScreen::blank_in_place(TerminalRow& row) const {
  Cell blank;
  // Erased cells take the pen's background but none of its other attributes, so clearing with a
  // coloured pen paints the area in that colour.
  blank.style.background = pen_.background;
  row.cells.resize(cols_);
  fill_cells(row.cells.data(), row.cells.size(), blank);
  row.marks.clear();
  row.wrapped = false;
}

// Printing asks at every cell it writes, and almost never finds half a wide character there: the
// question is answered here, inline, and the blanking left to `blank_wide_pair`.
inline void TerminalScreen::break_wide_at(TerminalRow& row, std::uint16_t col) {
  if (col >= row.cells.size() || (row.cells[col].continuation == 0 && row.cells[col].wide == 0)) {
    return;
  }
  blank_wide_pair(row, col);
}

// Takes either half of a wide character and blanks both, since one half alone has no meaning. Each
// half keeps its style, so the background does not change under the lost character. A mark list
// the cell named stays behind in row.marks until compact_marks runs.
void TerminalScreen::blank_wide_pair(TerminalRow& row, std::uint16_t col) {
  auto blank = [&](std::size_t at) {
    const CellStyle style = row.cells[at].style;
    row.cells[at] = Cell{};
    row.cells[at].style = style;
  };
  if (row.cells[col].continuation != 0) {
    blank(col);
    if (col > 0) {
      blank(col - 1U);
    }
  } else if (row.cells[col].wide != 0) {
    blank(col);
    if (col + 1U < row.cells.size()) {
      blank(col + 1U);
    }
  }
}

// Rebuilds the mark lists in cell order and drops those no cell names any more: cells naming lists
// 3 and 1, in that order, come to name 1 and 2. The lists are moved out, so no two cells may share
// an index.
void TerminalScreen::compact_marks(TerminalRow& row) {
  if (row.marks.empty()) {
    for (Cell& cell : row.cells) {
      cell.marks = 0;
    }
    return;
  }
  std::vector<std::u32string> kept;
  for (Cell& cell : row.cells) {
    if (cell.marks != 0 && cell.marks <= row.marks.size()) {
      kept.push_back(std::move(row.marks[cell.marks - 1U]));
      cell.marks = static_cast<std::uint16_t>(kept.size());
    } else {
      cell.marks = 0;
    }
  }
  row.marks = std::move(kept);
}

// Clears the columns from `from` up to but not including `to`.
void TerminalScreen::clear_cells(TerminalRow& row, std::uint16_t from, std::uint16_t to) {
  to = std::min<std::uint16_t>(to, static_cast<std::uint16_t>(row.cells.size()));
  if (from >= to) {
    return;
  }
  // A wide character across either end would leave half of itself outside the range. If one stands
  // in columns 4 and 5 and clearing starts at 5, column 4 is blanked too.
  break_wide_at(row, from);
  break_wide_at(row, static_cast<std::uint16_t>(to - 1U));
  Cell blank;
  blank.style.background = pen_.background;
  fill_cells(row.cells.data() + from, to - from, blank);
}

// Copies the row instead of moving it, because the caller blanks and reuses its storage. It always
// writes to main_, so callers decide beforehand whether the row belongs there.
void TerminalScreen::push_scrollback(TerminalRow& row) {
  if (scrollback_limit_ == 0) {
    return;
  }
  // A stored line keeps only the cells it uses, so a wide screen of short lines stays small.
  const std::size_t used = used_cells(row.cells);
  TerminalRow stored;
  if (main_.scrollback.size() >= scrollback_limit_) {
    // The oldest line's storage is reused for the newest.
    stored = std::move(main_.scrollback.front());
    main_.scrollback.pop_front();
    stored.marks.clear();
  }
  // Cleared first, so that growing it copies nothing, and then copied as one block.
  stored.cells.clear();
  stored.cells.reserve(used);
  stored.cells.resize(used);
  if (used != 0) {
    std::memcpy(stored.cells.data(), row.cells.data(), used * sizeof(Cell));
  }
  // Reused storage may be far larger than the new line needs. For 10 cells, room for 200 is given
  // back, being over 36, while room for 30 stays and saves an allocation.
  if (stored.cells.capacity() > 2 * used + 16) {
    stored.cells.shrink_to_fit();
  }
  stored.wrapped = row.wrapped;
  if (!row.marks.empty()) {
    stored.marks = row.marks;
    // The row may still hold lists of characters since overwritten, and the cut tail is gone as
    // well; the stored copy keeps just what its cells name.
    compact_marks(stored);
  }
  main_.scrollback.push_back(std::move(stored));
}

// The ring starts at head_, not at index 0. Code that assigns, erases or resizes the vector must
// get it through here, so that its order is the order on the screen.
std::vector<TerminalRow>& TerminalScreen::RowRing::in_order() {
  std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(head_), rows_.end());
  head_ = 0;
  return rows_;
}

namespace {

// Rows `first` to `last` (not included) of `rows` turned so that `middle` comes first, as
// std::rotate does.
template <class Rows>
void rotate_rows(Rows& rows, std::size_t first, std::size_t middle, std::size_t last) {
  const auto reverse = [&](std::size_t from, std::size_t to) {
    while (from + 1 < to) {
      --to;
      std::swap(rows[from], rows[to]);
      ++from;
    }
  };
  // Three reversals make a rotation: A B C D E with C as the middle becomes B A C D E, then B A E
  // D C, then C D E A B. It needs nothing but indexing, so it works on the ring of rows, and
  // swapping rows exchanges their storage without copying cells.
  reverse(first, middle);
  reverse(middle, last);
  reverse(first, last);
}

} // namespace

// ---- scrolling and moving --------------------------------------------------------------------

std::uint16_t TerminalScreen::region_top() const {
  return top_;
}

// Zero-based and part of the region, like the top, so the region's height is bottom - top + 1.
std::uint16_t TerminalScreen::region_bottom() const {
  return bottom_;
}

// Moves the rows from top to bottom, both included, up by count and blanks those freed at the
// lower end. The cursor stays where it is. A range that is empty or off the screen is ignored, and
// a count above the height clears the range.
void TerminalScreen::scroll_up(std::uint16_t top, std::uint16_t bottom, std::uint32_t count,
                               Scrolled lines) {
  Grid& grid = active();
  if (top > bottom || bottom >= rows_) {
    return;
  }
  const std::uint32_t height = bottom - top + 1U;
  count = std::min(count, height);
  // Lines are kept only when they leave the top of the main screen; what scrolls out of a region
  // that starts lower, or out of the alternate screen, is lost.
  const bool keep = lines == Scrolled::ToScrollback && top == 0 && !modes_.alternate_screen;
  if (top != 0 || bottom + 1U != rows_) {
    // Saved before the rotation, while the leaving rows are still at the top and in order, oldest
    // first.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (keep) {
        push_scrollback(grid.lines[top + i]);
      }
    }
    // With top 2, bottom 6 and count 2, rows 4 to 6 land on 2 to 4; the old rows 2 and 3 land on 5
    // and 6, where the loop below blanks them.
    rotate_rows(grid.lines, top, top + count, bottom + 1U);
    for (std::uint32_t i = height - count; i < height; ++i) {
      blank_in_place(grid.lines[top + i]);
    }
    return;
  }
  // The whole screen: each row that leaves the top comes back blank at the bottom, its storage
  // kept.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Looked up on each pass, because turning the ring makes another row the first.
    TerminalRow& row = grid.lines[0];
    if (keep) {
      push_scrollback(row);
    }
    blank_in_place(row);
    grid.lines.turn();
  }
}

// The reverse of scroll_up; rows pushed out at the bottom are dropped, never stored.
void TerminalScreen::scroll_down(std::uint16_t top, std::uint16_t bottom, std::uint32_t count) {
  Grid& grid = active();
  if (top > bottom || bottom >= rows_) {
    return;
  }
  const std::uint32_t height = bottom - top + 1U;
  count = std::min(count, height);
  // With top 2, bottom 6 and count 1, row 6 comes round to row 2 and is blanked there, while rows
  // 2 to 5 move to 3 to 6.
  rotate_rows(grid.lines, top, bottom + 1U - count, bottom + 1U);
  for (std::uint32_t i = 0; i < count; ++i) {
    blank_in_place(grid.lines[top + i]);
  }
}

// Scrolls only when the cursor is on the region's last row. Below the region it moves down and
// stops at the last row of the screen without scrolling. wrap_pending is left to the callers.
void TerminalScreen::index_down() {
  Grid& grid = active();
  if (grid.cursor_row == bottom_) {
    scroll_up(top_, bottom_, 1, Scrolled::ToScrollback);
  } else if (grid.cursor_row + 1U < rows_) {
    ++grid.cursor_row;
  }
}

void TerminalScreen::reverse_index() {
  Grid& grid = active();
  grid.wrap_pending = false;
  if (grid.cursor_row == top_) {
    scroll_down(top_, bottom_, 1);
  } else if (grid.cursor_row > 0) {
    --grid.cursor_row;
  }
}

void TerminalScreen::line_feed() {
  active().wrap_pending = false;
  index_down();
}

// Takes a zero-based position. In origin mode rows count from the region's top and cannot leave
// it: with a region of rows 4 to 9, row 2 means 6 and row 20 ends at 9.
void TerminalScreen::move_to(std::int32_t row, std::int32_t col) {
  Grid& grid = active();
  std::int32_t low = 0;
  std::int32_t high = rows_ - 1;
  if (modes_.origin) {
    row += top_;
    low = top_;
    high = bottom_;
  }
  grid.cursor_row = static_cast<std::uint16_t>(std::clamp(row, low, high));
  grid.cursor_col = static_cast<std::uint16_t>(std::clamp<std::int32_t>(col, 0, cols_ - 1));
  grid.wrap_pending = false;
}

void TerminalScreen::tab_forward(std::uint32_t count) {
  Grid& grid = active();
  grid.wrap_pending = false;
  for (std::uint32_t i = 0; i < count && grid.cursor_col + 1U < cols_; ++i) {
    // The search starts one column on, so a cursor already on a stop goes to the next one. Without
    // a further stop it ends in the last column: on 80 columns, 3 goes to 8 and 72 to 79.
    std::uint16_t col = grid.cursor_col + 1U;
    while (col + 1U < cols_ && !tab_stops_[col]) {
      ++col;
    }
    grid.cursor_col = col;
  }
}

void TerminalScreen::tab_backward(std::uint32_t count) {
  Grid& grid = active();
  grid.wrap_pending = false;
  for (std::uint32_t i = 0; i < count && grid.cursor_col > 0; ++i) {
    // Column 0 ends the search as if it were a stop, and the check for it comes first, so the
    // index cannot pass below zero.
    std::uint16_t col = grid.cursor_col - 1U;
    while (col > 0 && !tab_stops_[col]) {
      --col;
    }
    grid.cursor_col = col;
  }
}

// ---- erasing, inserting, deleting ------------------------------------------------------------

void TerminalScreen::erase_line(std::uint32_t how) {
  Grid& grid = active();
  TerminalRow& row = grid.lines[grid.cursor_row];
  grid.wrap_pending = false;
  switch (how) {
  case 0:
    clear_cells(row, grid.cursor_col, cols_);
    // The end of the row is gone, so its text no longer runs on into the next row. Erasing up to
    // the cursor leaves that end, and with it the flag.
    row.wrapped = false;
    break;
  case 1:
    // The cell under the cursor is erased too.
    clear_cells(row, 0, static_cast<std::uint16_t>(grid.cursor_col + 1U));
    break;
  case 2:
    clear_cells(row, 0, cols_);
    row.wrapped = false;
    break;
  default:
    break;
  }
}

void TerminalScreen::erase_display(std::uint32_t how) {
  Grid& grid = active();
  switch (how) {
  case 0:
    // The cursor's own row is erased in part by erase_line, which also clears wrap_pending; the
    // loop takes the rows that go entirely.
    erase_line(0);
    for (std::size_t r = grid.cursor_row + 1U; r < rows_; ++r) {
      blank_in_place(grid.lines[r]);
    }
    break;
  case 1:
    erase_line(1);
    for (std::size_t r = 0; r < grid.cursor_row; ++r) {
      blank_in_place(grid.lines[r]);
    }
    break;
  case 2:
    for (std::size_t r = 0; r < grid.lines.size(); ++r) {
      blank_in_place(grid.lines[r]);
    }
    grid.wrap_pending = false;
    break;
  case 3:
    // The scrollback is cleared whichever screen is showing, and the offset goes with it, as it
    // would otherwise point at lines that no longer exist.
    main_.scrollback.clear();
    main_.offset = 0;
    break;
  default:
    break;
  }
}

void TerminalScreen::insert_cells(std::uint32_t count) {
  Grid& grid = active();
  TerminalRow& row = grid.lines[grid.cursor_row];
  const std::uint16_t col = grid.cursor_col;
  grid.wrap_pending = false;
  // Limited to the cells from the cursor to the right edge, so the iterators below stay inside the
  // row.
  const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(count, cols_ - col));
  break_wide_at(row, col);
  // A wide character cut by the right edge goes whole.
  if (cols_ > n) {
    break_wide_at(row, static_cast<std::uint16_t>(cols_ - n - 1U));
  }
  // The ranges overlap and the target lies to the right, so the copy has to run from the end. On
  // 10 columns with the cursor at 3 and n = 2, cells 3 to 7 move to 5 to 9 and cells 3 and 4 are
  // blanked.
  std::move_backward(row.cells.begin() + col, row.cells.end() - n, row.cells.end());
  Cell blank;
  blank.style.background = pen_.background;
  std::fill(row.cells.begin() + col, row.cells.begin() + col + n, blank);
}

// Expects a count of at least 1, which on_csi ensures because parameter turns 0 into its fallback.
void TerminalScreen::delete_cells(std::uint32_t count) {
  Grid& grid = active();
  TerminalRow& row = grid.lines[grid.cursor_row];
  const std::uint16_t col = grid.cursor_col;
  grid.wrap_pending = false;
  const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(count, cols_ - col));
  break_wide_at(row, col);
  // A wide character that begins in the last deleted column would otherwise leave its second half
  // at the front of what moves left.
  break_wide_at(row, static_cast<std::uint16_t>(col + n - 1U));
  // On 10 columns with the cursor at 3 and n = 2, cells 5 to 9 move to 3 to 7, and 8 and 9 are
  // blanked with the pen's background.
  std::move(row.cells.begin() + col + n, row.cells.end(), row.cells.begin() + col);
  Cell blank;
  blank.style.background = pen_.background;
  std::fill(row.cells.end() - n, row.cells.end(), blank);
}

// ---- cursor saving, screens, resets ----------------------------------------------------------

void TerminalScreen::save_cursor() {
  Grid& grid = active();
  // Each grid has one slot, and a new save overwrites it. Pen, origin mode and character sets are
  // shared by both screens but are saved with the position.
  grid.saved = {grid.cursor_row, grid.cursor_col,   pen_,
                modes_.origin,   grid.wrap_pending, {charsets_[0], charsets_[1]},
                shift_};
}

void TerminalScreen::restore_cursor() {
  Grid& grid = active();
  const Grid::Saved saved = grid.saved;
  pen_ = saved.pen;
  modes_.origin = saved.origin;
  charsets_[0] = saved.charsets[0];
  charsets_[1] = saved.charsets[1];
  shift_ = saved.shift;
  // The screen may have shrunk since the save.
  grid.cursor_row = std::min<std::uint16_t>(saved.row, rows_ - 1U);
  grid.cursor_col = std::min<std::uint16_t>(saved.col, cols_ - 1U);
  // A pending wrap makes sense only in the last column. If it was saved at column 79 of 80 and the
  // screen now has 120, it is dropped.
  grid.wrap_pending = saved.wrap_pending && grid.cursor_col + 1U == cols_;
}

// Switches to the alternate grid with the cursor where it was on the main one. Without `clear` the
// grid still shows what was last drawn there; with it the cells are blanked, even if the screen
// was already the alternate one.
void TerminalScreen::enter_alternate(bool clear) {
  if (modes_.alternate_screen) {
    if (clear) {
      erase_display(2);
    }
    return;
  }
  alternate_.cursor_row = main_.cursor_row;
  alternate_.cursor_col = main_.cursor_col;
  alternate_.wrap_pending = main_.wrap_pending;
  modes_.alternate_screen = true;
  if (clear) {
    for (std::size_t r = 0; r < alternate_.lines.size(); ++r) {
      blank_in_place(alternate_.lines[r]);
    }
  }
}

void TerminalScreen::leave_alternate() {
  if (!modes_.alternate_screen) {
    return;
  }
  // The cursor stays where the alternate screen left it; on_mode restores the saved one afterwards
  // where the mode asks for that.
  main_.cursor_row = alternate_.cursor_row;
  main_.cursor_col = alternate_.cursor_col;
  main_.wrap_pending = alternate_.wrap_pending;
  modes_.alternate_screen = false;
}

// Resets pen, region, character sets, saved cursors and some modes, but leaves the cells, the
// cursor's position, the tab stops, the mouse modes and the choice of screen.
void TerminalScreen::soft_reset() {
  modes_.cursor_hidden = false;
  modes_.origin = false;
  modes_.auto_wrap = true;
  modes_.insert = false;
  modes_.application_cursor = false;
  modes_.application_keypad = false;
  pen_ = CellStyle{};
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows_ - 1U);
  charsets_[0] = charsets_[1] = 0;
  shift_ = 0;
  main_.saved = {};
  alternate_.saved = {};
}

// Starts over with empty grids, which also drops the scrollback. The parser's state is not
// touched: on_byte has gone back to Ground before the escape that leads here is carried out.
void TerminalScreen::full_reset() {
  modes_ = TerminalModes{};
  // Must come before the rows are made, since blank_row takes the pen's background.
  pen_ = CellStyle{};
  main_ = Grid{};
  alternate_ = Grid{};
  main_.lines.in_order().assign(rows_, blank_row());
  alternate_.lines.in_order().assign(rows_, blank_row());
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows_ - 1U);
  tab_stops_.assign(cols_, false);
  // Stops are at columns 8, 16, 24 and so on; column 0 needs none, as tab_backward ends there
  // anyway.
  for (std::size_t col = 8; col < cols_; col += 8) {
    tab_stops_[col] = true;
  }
  charsets_[0] = charsets_[1] = 0;
  shift_ = 0;
  // Zero means that there is no character for CSI b to repeat.
  last_printed_ = 0;
}

void TerminalScreen::resize_grid(Grid& grid, std::uint16_t rows, std::uint16_t cols,
                                 bool keeps_scrollback) {
  // Erasing and resizing below work on the vector itself, so the ring is first put into screen
  // order.
  std::vector<TerminalRow>& lines = grid.lines.in_order();
  for (auto& row : lines) {
    if (cols < row.cells.size()) {
      // A wide character cut by the new right edge goes whole.
      if (row.cells[cols - 1U].wide != 0) {
        row.cells[cols - 1U] = Cell{};
      }
      row.cells.resize(cols);
      // The cells cut off may have named mark lists, which would otherwise stay in the row.
      compact_marks(row);
    } else {
      row.cells.resize(cols);
    }
  }
  // Going from 24 rows to 10 with the cursor on row 20, off_top is 20 + 1 - 10 = 11: rows 0 to 10
  // leave at the top and the cursor ends on row 9. With the cursor on row 5 nothing leaves there,
  // and rows 10 to 23 are cut at the bottom without being stored.
  if (rows < lines.size()) {
    // Rows above a cursor that would fall off go to the scrollback; the rest is cut below.
    const std::size_t off_top =
        grid.cursor_row >= rows ? std::size_t{grid.cursor_row} + 1U - rows : 0;
    for (std::size_t i = 0; i < off_top; ++i) {
      if (keeps_scrollback) {
        push_scrollback(lines[i]);
      }
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(off_top));
    lines.resize(rows);
    grid.cursor_row = static_cast<std::uint16_t>(grid.cursor_row - off_top);
  } else {
    TerminalRow blank;
    blank.cells.assign(cols, Cell{});
    lines.resize(rows, blank);
  }
  grid.cursor_row = std::min<std::uint16_t>(grid.cursor_row, rows - 1U);
  grid.cursor_col = std::min<std::uint16_t>(grid.cursor_col, cols - 1U);
  // The cursor may no longer be in the last column.
  grid.wrap_pending = false;
  grid.saved.row = std::min<std::uint16_t>(grid.saved.row, rows - 1U);
  grid.saved.col = std::min<std::uint16_t>(grid.saved.col, cols - 1U);
  grid.offset = std::min(grid.offset, grid.scrollback.size());
}

// Text is not wrapped anew: rows are cut or padded on the right. Both grids are resized together,
// so switching screens needs no further work, and the scroll region goes back to the whole screen.
void TerminalScreen::set_size(std::uint16_t rows, std::uint16_t cols) {
  rows = clamp_terminal_size(rows);
  cols = clamp_terminal_size(cols);
  if (rows == rows_ && cols == cols_) {
    return;
  }
  resize_grid(main_, rows, cols, true);
  resize_grid(alternate_, rows, cols, false);
  rows_ = rows;
  cols_ = cols;
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows - 1U);
  const std::size_t old_cols = tab_stops_.size();
  tab_stops_.resize(cols, false);
  // Columns that existed before keep their stops as the program set them; just the new ones get
  // the default of every eighth.
  for (std::size_t col = old_cols; col < cols; ++col) {
    tab_stops_[col] = col % 8 == 0;
  }
}

// ---- printing --------------------------------------------------------------------------------

void TerminalScreen::join_previous(char32_t c) {
  Grid& grid = active();
  TerminalRow& row = grid.lines[grid.cursor_row];
  // With a wrap pending the cursor still stands on the character printed last; otherwise that
  // character is one column back.
  std::int32_t col = grid.wrap_pending ? grid.cursor_col : grid.cursor_col - 1;
  if (col >= 0 && row.cells[static_cast<std::size_t>(col)].continuation != 0) {
    --col;
  }
  // With no character to join, at the start of a row or after a blank, the mark is dropped.
  if (col < 0 || row.cells[static_cast<std::size_t>(col)].code == 0) {
    return;
  }
  Cell& cell = row.cells[static_cast<std::size_t>(col)];
  if (cell.marks == 0) {
    // Overwritten cells leave their lists behind. Once there are as many lists as cells,
    // compacting frees at least one, as this cell has none, so the index stays within the row's
    // width and fits its 16 bits.
    if (row.marks.size() >= row.cells.size()) {
      compact_marks(row);
    }
    row.marks.emplace_back();
    cell.marks = static_cast<std::uint16_t>(row.marks.size());
  }
  std::u32string& marks = row.marks[cell.marks - 1U];
  // The 1 stands for the base character. Marks past the limit are dropped, so an endless run of
  // them cannot grow a cell.
  if (marks.size() + 1U < TERMINAL_MAX_CHARACTERS_PER_CELL) {
    marks.push_back(c);
  }
}

void TerminalScreen::print(char32_t c) {
  const PlaneCharacters& characters = PlaneCharacters::get();
  if (characters.joins_previous(c)) {
    join_previous(c);
    return;
  }
  // The byte is swapped for its drawing character: "q" is 0x71, index 18, which is U+2500. The
  // swapped character is what last_printed_ keeps, and as it lies outside this range a repeat does
  // not translate it twice.
  if (charsets_[shift_] == 1 && c >= 0x5F && c <= 0x7E) {
    c = LINE_DRAWING[c - 0x5F];
  }
  Grid& grid = active();
  // On a screen one column wide there is no room for a second half, so every character takes one
  // cell.
  const int width = cols_ >= 2 ? characters.columns(c) : 1;
  // Filling the last column does not wrap at once; the next character does. A full bottom row
  // therefore does not scroll until more text comes.
  if (grid.wrap_pending && modes_.auto_wrap) {
    // Records that the text goes on in the next row, so readers can tell a wrapped line from one
    // that ended.
    grid.lines[grid.cursor_row].wrapped = true;
    grid.cursor_col = 0;
    grid.wrap_pending = false;
    index_down();
  }
  if (width == 2 && grid.cursor_col + 1U >= cols_) {
    if (modes_.auto_wrap) {
      // A wide character at the last column goes whole to the next row.
      TerminalRow& row = grid.lines[grid.cursor_row];
      clear_cells(row, grid.cursor_col, cols_);
      row.wrapped = true;
      grid.cursor_col = 0;
      index_down();
    } else {
      // Without auto wrap the character takes the last two columns, over whatever is there.
      grid.cursor_col = static_cast<std::uint16_t>(cols_ - 2U);
    }
  }
  if (modes_.insert) {
    insert_cells(static_cast<std::uint32_t>(width));
  }
  // Looked up after the wraps above, because index_down may scroll and so put another row in this
  // place.
  TerminalRow& row = grid.lines[grid.cursor_row];
  const std::uint16_t col = grid.cursor_col;
  break_wide_at(row, col);
  if (width == 2) {
    break_wide_at(row, static_cast<std::uint16_t>(col + 1U));
  }
  Cell& cell = row.cells[col];
  cell = Cell{};
  cell.code = c;
  cell.style = pen_;
  if (width == 2) {
    cell.wide = 1;
    Cell& second = row.cells[col + 1U];
    second = Cell{};
    second.continuation = 1;
    second.style = pen_;
  }
  last_printed_ = c;
  // On 80 columns a wide character at 78 gives 80: the cursor stays at 79 and a wrap becomes
  // pending, unless auto wrap is off.
  const std::uint32_t next = std::uint32_t{col} + static_cast<std::uint32_t>(width);
  if (next >= cols_) {
    grid.cursor_col = static_cast<std::uint16_t>(cols_ - 1U);
    grid.wrap_pending = modes_.auto_wrap;
  } else {
    grid.cursor_col = static_cast<std::uint16_t>(next);
  }
}

// Prints a run of printable ASCII a row's stretch at a time, with the same result as print. The
// run must not be empty, since its last character is read at the end.
void TerminalScreen::print_ascii(std::string_view run) {
  // Translated, inserted or unwrapped text needs the checks print makes for each character.
  if (charsets_[shift_] != 0 || modes_.insert || !modes_.auto_wrap) {
    for (const char c : run) {
      print(static_cast<char32_t>(c));
    }
    return;
  }
  // As printing each character: only the cells at the ends of each row's stretch can cut a wide
  // character in two; the ones between are overwritten.
  Grid& grid = active();
  for (std::size_t at = 0; at < run.size();) {
    if (grid.wrap_pending) {
      grid.lines[grid.cursor_row].wrapped = true;
      grid.cursor_col = 0;
      grid.wrap_pending = false;
      index_down();
    }
    TerminalRow& row = grid.lines[grid.cursor_row];
    const std::uint16_t col = grid.cursor_col;
    // At least 1, because the cursor is always inside the row. A run of 100 from column 70 of 80
    // is written as 10, 80 and 10 cells, and the cursor ends at column 10.
    const auto count =
        static_cast<std::uint16_t>(std::min<std::size_t>(run.size() - at, cols_ - col));
    break_wide_at(row, col);
    break_wide_at(row, static_cast<std::uint16_t>(col + count - 1U));
    Cell written;
    written.style = pen_;
    Cell* cells = row.cells.data() + col;
    for (std::uint16_t i = 0; i < count; ++i) {
      cells[i] = written;
      cells[i].code = static_cast<char32_t>(run[at + i]);
    }
    at += count;
    const std::uint32_t next = std::uint32_t{col} + count;
    if (next >= cols_) {
      grid.cursor_col = static_cast<std::uint16_t>(cols_ - 1U);
      grid.wrap_pending = true;
    } else {
      grid.cursor_col = static_cast<std::uint16_t>(next);
    }
  }
  last_printed_ = static_cast<char32_t>(run.back());
}

// ---- the parser ------------------------------------------------------------------------------

void TerminalScreen::process(std::string_view bytes) {
  // A chunk may end anywhere; state_ and the utf8_ fields carry an unfinished sequence over to the
  // next call.
  const std::size_t size = bytes.size();
  for (std::size_t at = 0; at < size;) {
    // The shortcuts apply only between sequences. Inside one, or with a UTF-8 character half read,
    // printable bytes have another meaning and must go through on_byte.
    if (state_ == State::Ground && utf8_left_ == 0 && is_printable_ascii(bytes[at])) {
      std::size_t end = at + 1;
      while (end < size && is_printable_ascii(bytes[end])) {
        ++end;
      }
      print_ascii(bytes.substr(at, end - at));
      at = end;
      continue;
    }
    if (state_ == State::Ground && utf8_left_ == 0) {
      char32_t c = 0;
      // A character cut off by the end of the chunk gives 0 here and is collected by on_byte.
      const std::size_t length = whole_utf8_character(bytes.substr(at), c);
      if (length != 0) {
        on_code_point(c);
        at += length;
        continue;
      }
    }
    on_byte(static_cast<std::uint8_t>(bytes[at]));
    ++at;
  }
}

void TerminalScreen::on_code_point(char32_t c) {
  if (c >= 0x80 && c <= 0x9F) {
    return; // C1 controls in UTF-8 mean nothing here
  }
  print(c);
}

void TerminalScreen::on_control(std::uint8_t byte) {
  Grid& grid = active();
  switch (byte) {
  case 0x08:
    // Backspace moves without erasing and does not climb to the row above.
    if (grid.cursor_col > 0) {
      --grid.cursor_col;
    }
    grid.wrap_pending = false;
    break;
  case 0x09:
    tab_forward(1);
    break;
  case 0x0A:
  case 0x0B:
  case 0x0C:
    line_feed();
    break;
  case 0x0D:
    grid.cursor_col = 0;
    grid.wrap_pending = false;
    break;
  case 0x0E:
    // Selects which of the two character sets print uses; on_escape decides what each set is.
    shift_ = 1;
    break;
  case 0x0F:
    shift_ = 0;
    break;
  default:
    break;
  }
}

void TerminalScreen::on_byte(std::uint8_t byte) {
  // Cancel and substitute end any sequence or string.
  if (byte == 0x18 || byte == 0x1A) {
    state_ = State::Ground;
    // A character half read is dropped without a replacement character.
    utf8_left_ = 0;
    return;
  }
  switch (state_) {
  case State::Ground:
    if (utf8_left_ > 0) {
      if (byte >= utf8_low_ && byte <= utf8_high_) {
        utf8_value_ = (utf8_value_ << 6U) | (byte & 0x3FU);
        // The narrower range holds for the first byte after the lead alone.
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_left_ == 0) {
          on_code_point(utf8_value_);
        }
        return;
      }
      // The sequence broke off: what came of it reads as one replacement character, and the
      // byte starts afresh.
      utf8_left_ = 0;
      // E2 82 41 thus shows one replacement character and then "A".
      on_code_point(base::REPLACEMENT_CHARACTER);
    }
    if (byte < 0x80) {
      if (byte == TERMINAL_ESCAPE) {
        state_ = State::Escape;
        intermediate_ = 0;
      } else if (byte < 0x20 || byte == 0x7F) {
        on_control(byte);
      } else {
        print(byte);
      }
      return;
    }
    // These ranges have to match those in whole_utf8_character, or the same text would read
    // differently depending on where a chunk was cut.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      utf8_left_ = 1;
      utf8_value_ = byte & 0x1FU;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      utf8_left_ = 2;
      utf8_value_ = byte & 0x0FU;
      utf8_low_ = byte == 0xE0 ? 0xA0 : 0x80;
      utf8_high_ = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      utf8_left_ = 3;
      utf8_value_ = byte & 0x07U;
      utf8_low_ = byte == 0xF0 ? 0x90 : 0x80;
      utf8_high_ = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
      // A byte that cannot begin a character gives one replacement character by itself.
      on_code_point(base::REPLACEMENT_CHARACTER);
    }
    return;
  case State::Escape:
  case State::EscapeIntermediate:
    if (byte == TERMINAL_ESCAPE) {
      state_ = State::Escape;
      intermediate_ = 0;
    } else if (byte < 0x20 || byte == 0x7F) {
      // A control inside a sequence acts at once and the sequence goes on; the same holds for CSI
      // sequences below.
      on_control(byte);
    } else if (byte >= 0x80) {
      // A byte outside ASCII abandons the sequence and is read again as the start of text.
      state_ = State::Ground;
      on_byte(byte);
    } else if (byte < 0x30) {
      intermediate_ = byte;
      state_ = State::EscapeIntermediate;
    } else if (state_ == State::Escape && byte == '[') {
      state_ = State::Csi;
      parameter_count_ = 0;
      parameters_dropped_ = false;
      private_marker_ = 0;
      intermediate_ = 0;
      // Cleared in full, because on_mode and several cases of on_csi look at index 0 even when no
      // parameter came.
      std::fill(std::begin(parameters_), std::end(parameters_), 0U);
      std::fill(std::begin(sub_parameter_), std::end(sub_parameter_), false);
      std::fill(std::begin(parameter_given_), std::end(parameter_given_), false);
    } else if (state_ == State::Escape && byte == ']') {
      // The contents of this string, like those of the strings below, are passed over without
      // being stored.
      state_ = State::Osc;
    } else if (state_ == State::Escape &&
               (byte == 'P' || byte == 'X' || byte == '^' || byte == '_')) {
      state_ = State::String;
    } else {
      // Set before the call, so the parser is already back in text when the sequence takes effect.
      state_ = State::Ground;
      on_escape(byte);
    }
    return;
  case State::Csi:
  case State::CsiIgnore:
    if (byte == TERMINAL_ESCAPE) {
      state_ = State::Escape;
      intermediate_ = 0;
    } else if (byte < 0x20 || byte == 0x7F) {
      on_control(byte);
    } else if (byte >= 0x80) {
      // The rest of a bad sequence is still read up to its final byte, so that its tail does not
      // appear as text.
      state_ = State::CsiIgnore;
    } else if (byte >= 0x40) {
      const bool ignored = state_ == State::CsiIgnore;
      state_ = State::Ground;
      if (!ignored) {
        on_csi(byte);
      }
    } else if (state_ == State::CsiIgnore) {
      // Parameters and intermediates of a sequence already known to be bad.
    } else if (byte < 0x30) {
      intermediate_ = byte;
    } else if (intermediate_ != 0) {
      state_ = State::CsiIgnore; // a parameter after an intermediate
    } else if (byte >= '<') {
      // A marker such as "?" counts only ahead of all parameters and only once.
      if (parameter_count_ == 0 && private_marker_ == 0) {
        private_marker_ = byte;
      } else {
        state_ = State::CsiIgnore;
      }
    } else if (byte == ';' || byte == ':') {
      // A separator with nothing before it ends an empty first parameter: ";5" gives two, the
      // first not given and the second 5.
      if (parameter_count_ == 0) {
        parameter_count_ = 1;
      }
      if (parameter_count_ < TERMINAL_MAX_PARAMETERS) {
        // The flag belongs to the parameter that follows the separator, and tells on_sgr that it
        // is part of the one before.
        sub_parameter_[parameter_count_] = byte == ':';
        ++parameter_count_;
      } else {
        // From here on digits are ignored too; otherwise they would be added to the last parameter
        // that fitted.
        parameters_dropped_ = true;
      }
    } else {
      if (parameter_count_ == 0) {
        parameter_count_ = 1;
      }
      if (!parameters_dropped_) {
        std::uint32_t& value = parameters_[parameter_count_ - 1U];
        value = std::min<std::uint32_t>(value * 10U + (byte - '0'), MAX_PARAMETER_VALUE);
        parameter_given_[parameter_count_ - 1U] = true;
      }
    }
    return;
  case State::String:
    if (byte == TERMINAL_ESCAPE) {
      state_ = State::StringEscape;
    }
    return;
  case State::StringEscape:
    if (byte == '\\') {
      state_ = State::Ground;
    } else if (byte != TERMINAL_ESCAPE) {
      // An escape inside the string ends it and begins a sequence of its own.
      state_ = State::Escape;
      intermediate_ = 0;
      on_byte(byte);
    }
    return;
  case State::Osc:
    // BEL ends this kind of string, whereas the String state waits for an escape.
    if (byte == 0x07) {
      state_ = State::Ground;
    } else if (byte == TERMINAL_ESCAPE) {
      state_ = State::OscEscape;
    }
    return;
  case State::OscEscape:
    if (byte == '\\') {
      state_ = State::Ground;
    } else if (byte != TERMINAL_ESCAPE) {
      state_ = State::Escape;
      intermediate_ = 0;
      on_byte(byte);
    }
    return;
  }
}

void TerminalScreen::on_escape(std::uint8_t final_byte) {
  Grid& grid = active();
  if (intermediate_ == '(' || intermediate_ == ')') {
    // Final byte "0" selects line drawing, any other one plain text; "(" sets the first character
    // set and ")" the second.
    charsets_[intermediate_ == '(' ? 0 : 1] = final_byte == '0' ? 1 : 0;
    return;
  }
  if (intermediate_ == '#') {
    // Fills the screen with "E" as a test pattern. The region is reset before move_to, so that
    // home is the top left corner even in origin mode.
    if (final_byte == '8') {
      top_ = 0;
      bottom_ = static_cast<std::uint16_t>(rows_ - 1U);
      for (std::size_t r = 0; r < grid.lines.size(); ++r) {
        TerminalRow& row = grid.lines[r];
        row = TerminalRow{};
        Cell e;
        e.code = U'E';
        row.cells.assign(cols_, e);
      }
      move_to(0, 0);
    }
    return;
  }
  // An unknown intermediate changes the meaning of the final byte, so the sequence must not be
  // taken for the plain one.
  if (intermediate_ != 0) {
    return;
  }
  switch (final_byte) {
  case '7':
    save_cursor();
    break;
  case '8':
    restore_cursor();
    break;
  case 'D':
    index_down();
    grid.wrap_pending = false;
    break;
  case 'E':
    grid.cursor_col = 0;
    line_feed();
    break;
  case 'M':
    reverse_index();
    break;
  case 'H':
    tab_stops_[grid.cursor_col] = true;
    break;
  case 'c':
    full_reset();
    break;
  case '=':
    modes_.application_keypad = true;
    break;
  case '>':
    modes_.application_keypad = false;
    break;
  default:
    break;
  }
}

// A parameter that is missing, empty or 0 gives the fallback. Callers for which 0 has a meaning of
// its own, such as erasing, read parameters_ directly.
std::uint32_t TerminalScreen::parameter(std::size_t index, std::uint32_t fallback) const {
  if (index >= parameter_count_ || !parameter_given_[index] || parameters_[index] == 0) {
    return fallback;
  }
  return parameters_[index];
}

void TerminalScreen::on_mode(bool private_mode, bool set) {
  Grid& grid = active();
  // One sequence may carry several modes, as in "?1002;1006h". With no parameter the loop runs
  // once with mode 0, which matches nothing.
  for (std::size_t i = 0; i < std::max<std::size_t>(parameter_count_, 1); ++i) {
    const std::uint32_t mode = parameter_given_[i] ? parameters_[i] : 0;
    if (!private_mode) {
      if (mode == 4) {
        modes_.insert = set;
      }
      continue;
    }
    switch (mode) {
    case 1:
      modes_.application_cursor = set;
      break;
    case 6:
      modes_.origin = set;
      // Runs after the mode has changed, so home is the region's top when origin mode is on and
      // the screen's top when it is off.
      move_to(0, 0);
      break;
    case 7:
      modes_.auto_wrap = set;
      if (!set) {
        grid.wrap_pending = false;
      }
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003: {
      const MouseMode asked = mode == 9      ? MouseMode::Press
                              : mode == 1000 ? MouseMode::PressRelease
                              : mode == 1002 ? MouseMode::Drag
                                             : MouseMode::Motion;
      if (set) {
        modes_.mouse = asked;
      } else if (modes_.mouse == asked) {
        modes_.mouse = MouseMode::None;
      }
      break;
    }
    case 1005:
    case 1006: {
      const MouseEncoding asked = mode == 1005 ? MouseEncoding::Utf8 : MouseEncoding::Sgr;
      if (set) {
        modes_.mouse_encoding = asked;
      } else if (modes_.mouse_encoding == asked) {
        modes_.mouse_encoding = MouseEncoding::Default;
      }
      break;
    }
    case 25:
      modes_.cursor_hidden = !set;
      break;
    case 47:
      if (set) {
        enter_alternate(false);
      } else {
        leave_alternate();
      }
      break;
    case 1047:
      if (set) {
        enter_alternate(true);
      } else {
        leave_alternate();
      }
      break;
    case 1048:
      if (set) {
        save_cursor();
      } else {
        restore_cursor();
      }
      break;
    case 1049:
      if (set) {
        // Saved before the switch, so the position goes into the main grid's slot. If the
        // alternate screen is already showing, nothing is saved.
        if (!modes_.alternate_screen) {
          save_cursor();
        }
        enter_alternate(true);
      } else if (modes_.alternate_screen) {
        // The switch comes first, because restore_cursor reads the slot of the active grid. Off
        // the alternate screen the whole request is ignored, so the cursor does not jump.
        leave_alternate();
        restore_cursor();
      }
      break;
    case 2004:
      modes_.bracketed_paste = set;
      break;
    default:
      break;
    }
  }
}

void TerminalScreen::on_sgr() {
  if (parameter_count_ == 0) {
    pen_ = CellStyle{};
    return;
  }
  auto value = [&](std::size_t i) {
    return i < parameter_count_ ? parameters_[i] : 0U;
  };
  auto to_byte = [](std::uint32_t v) {
    return static_cast<std::uint8_t>(std::min(v, 255U));
  };
  for (std::size_t i = 0; i < parameter_count_; ++i) {
    const std::uint32_t p = value(i);
    // The sub-parameters that follow with colons.
    std::size_t last_sub = i;
    while (last_sub + 1U < parameter_count_ && sub_parameter_[last_sub + 1U]) {
      ++last_sub;
    }
    if (p == 38 || p == 48) {
      // Stays empty when the colour is malformed or its index is above 255, and the pen then keeps
      // its colour.
      std::optional<TerminalColor> color;
      // Colon form: "38:2:10:20:30" has four sub-parameters and its red at i + 2, while
      // "38:2::10:20:30" has five and its red at i + 3.
      if (last_sub > i) {
        const std::size_t subs = last_sub - i;
        if (value(i + 1U) == 5 && subs >= 2) {
          if (value(i + 2U) <= 255) {
            color = TerminalColor::palette(static_cast<std::uint8_t>(value(i + 2U)));
          }
        } else if (value(i + 1U) == 2 && subs >= 4) {
          // With five, the second names a colour space and is passed over.
          const std::size_t at = subs >= 5 ? i + 3U : i + 2U;
          color = TerminalColor::rgb(to_byte(value(at)), to_byte(value(at + 1U)),
                                     to_byte(value(at + 2U)));
        }
        i = last_sub;
      } else if (value(i + 1U) == 5 && i + 2U < parameter_count_) {
        if (value(i + 2U) <= 255) {
          color = TerminalColor::palette(static_cast<std::uint8_t>(value(i + 2U)));
        }
        // Semicolon form: the colour's own numbers are skipped, so "38;5;196;1" sets palette entry
        // 196 and then reads 1 as bold.
        i += 2;
      } else if (value(i + 1U) == 2 && i + 4U < parameter_count_) {
        color = TerminalColor::rgb(to_byte(value(i + 2U)), to_byte(value(i + 3U)),
                                   to_byte(value(i + 4U)));
        i += 4;
      } else {
        i = parameter_count_; // a broken colour spoils the rest of the sequence
      }
      if (color.has_value()) {
        (p == 38 ? pen_.foreground : pen_.background) = *color;
      }
      continue;
    }
    const bool with_subs = last_sub > i;
    // Sub-parameters are stepped over as a group, so the 3 in "4:3" is not taken for italic.
    i = last_sub;
    if (p == 0) {
      pen_ = CellStyle{};
    } else if (p == 1) {
      pen_.attributes |= ATTRIBUTE_BOLD;
    } else if (p == 2) {
      pen_.attributes |= ATTRIBUTE_DIM;
    } else if (p == 3) {
      pen_.attributes |= ATTRIBUTE_ITALIC;
    } else if (p == 4) {
      // "4:0" is no underline; any other style of it is one.
      if (with_subs && value(i) == 0) {
        pen_.attributes &= static_cast<std::uint8_t>(~ATTRIBUTE_UNDERLINE);
      } else {
        pen_.attributes |= ATTRIBUTE_UNDERLINE;
      }
    } else if (p == 7) {
      pen_.attributes |= ATTRIBUTE_INVERSE;
    } else if (p == 21) {
      // Double underline has no attribute of its own and is kept as a plain one.
      pen_.attributes |= ATTRIBUTE_UNDERLINE;
    } else if (p == 22) {
      pen_.attributes &= static_cast<std::uint8_t>(~(ATTRIBUTE_BOLD | ATTRIBUTE_DIM));
    } else if (p == 23) {
      pen_.attributes &= static_cast<std::uint8_t>(~ATTRIBUTE_ITALIC);
    } else if (p == 24) {
      pen_.attributes &= static_cast<std::uint8_t>(~ATTRIBUTE_UNDERLINE);
    } else if (p == 27) {
      pen_.attributes &= static_cast<std::uint8_t>(~ATTRIBUTE_INVERSE);
    } else if (p >= 30 && p <= 37) {
      pen_.foreground = TerminalColor::palette(static_cast<std::uint8_t>(p - 30));
    } else if (p == 39) {
      pen_.foreground = TerminalColor{};
    } else if (p >= 40 && p <= 47) {
      pen_.background = TerminalColor::palette(static_cast<std::uint8_t>(p - 40));
    } else if (p == 49) {
      pen_.background = TerminalColor{};
    } else if (p >= 90 && p <= 97) {
      // The bright colours follow the first eight in the palette: 91 becomes entry 9.
      pen_.foreground = TerminalColor::palette(static_cast<std::uint8_t>(p - 90 + 8));
    } else if (p >= 100 && p <= 107) {
      pen_.background = TerminalColor::palette(static_cast<std::uint8_t>(p - 100 + 8));
    }
  }
}

void TerminalScreen::on_csi(std::uint8_t final_byte) {
  Grid& grid = active();
  const std::uint32_t n = parameter(0, 1);
  const auto row = static_cast<std::int32_t>(grid.cursor_row);
  const auto col = static_cast<std::int32_t>(grid.cursor_col);
  // The capped count is a signed number, so the subtractions below may pass below zero and are
  // then clamped.
  const auto count = static_cast<std::int32_t>(std::min<std::uint32_t>(n, TERMINAL_MAX_SIZE));
  const bool in_region = grid.cursor_row >= top_ && grid.cursor_row <= bottom_;
  const std::int32_t upper = in_region ? top_ : 0;
  const std::int32_t lower = in_region ? bottom_ : rows_ - 1;
  // Moves within the whole screen, without regard to origin mode; move_to is the one that follows
  // it.
  auto move_raw = [&](std::int32_t r, std::int32_t c) {
    grid.cursor_row = static_cast<std::uint16_t>(std::clamp<std::int32_t>(r, 0, rows_ - 1));
    grid.cursor_col = static_cast<std::uint16_t>(std::clamp<std::int32_t>(c, 0, cols_ - 1));
    grid.wrap_pending = false;
  };
  if (private_marker_ == '?') {
    if (intermediate_ == 0 && (final_byte == 'h' || final_byte == 'l')) {
      on_mode(true, final_byte == 'h');
    }
    return; // mode reads and the rest are not answered here
  }
  if (private_marker_ != 0) {
    return;
  }
  if (intermediate_ == ' ') {
    if (final_byte == 'q') {
      const std::uint32_t shape = parameter_given_[0] ? parameters_[0] : 0;
      if (shape <= 6) {
        modes_.cursor_shape = static_cast<std::uint8_t>(shape);
      }
    }
    return;
  }
  if (intermediate_ == '!') {
    if (final_byte == 'p') {
      soft_reset();
    }
    return;
  }
  if (intermediate_ != 0) {
    return;
  }
  switch (final_byte) {
  case '@':
    insert_cells(n);
    break;
  case 'A':
    // A cursor inside the region stops at its edge: from row 7 with the region's top at 5, going
    // up 10 ends at row 5. Outside the region the edge of the screen is the limit.
    move_raw(std::max(row - count, row >= upper ? upper : 0), col);
    break;
  case 'B':
  case 'e':
    move_raw(std::min(row + count, row <= lower ? lower : rows_ - 1), col);
    break;
  case 'C':
  case 'a':
    move_raw(row, col + count);
    break;
  case 'D':
    move_raw(row, col - count);
    break;
  case 'E':
    move_raw(std::min(row + count, row <= lower ? lower : rows_ - 1), 0);
    break;
  case 'F':
    move_raw(std::max(row - count, row >= upper ? upper : 0), 0);
    break;
  case 'G':
  case '`':
    move_raw(row, count - 1);
    break;
  case 'H':
  case 'f':
    // Positions in sequences start at 1, those of move_to at 0.
    move_to(static_cast<std::int32_t>(std::min<std::uint32_t>(n, TERMINAL_MAX_SIZE)) - 1,
            static_cast<std::int32_t>(std::min<std::uint32_t>(parameter(1, 1), TERMINAL_MAX_SIZE)) -
                1);
    break;
  case 'I':
    tab_forward(std::min<std::uint32_t>(n, cols_));
    break;
  case 'Z':
    tab_backward(std::min<std::uint32_t>(n, cols_));
    break;
  case 'J':
    // Read directly, because parameter with a fallback of 1 would turn both "0" and nothing into
    // 1, which erases the other side of the cursor.
    erase_display(parameter_given_[0] ? parameters_[0] : 0);
    break;
  case 'K':
    erase_line(parameter_given_[0] ? parameters_[0] : 0);
    break;
  case 'L':
    // Outside the scroll region inserting and deleting lines does nothing.
    if (in_region) {
      scroll_down(grid.cursor_row, bottom_, n);
      move_raw(row, 0);
    }
    break;
  case 'M':
    if (in_region) {
      // Deleted lines must not reach the scrollback, even when the cursor is on the top row.
      scroll_up(grid.cursor_row, bottom_, n, Scrolled::Dropped);
      move_raw(row, 0);
    }
    break;
  case 'P':
    delete_cells(n);
    break;
  case 'S':
    scroll_up(top_, bottom_, n, Scrolled::ToScrollback);
    break;
  case 'T':
    // With several parameters this final byte stands for another request in xterm, mouse highlight
    // tracking, so nothing scrolls.
    if (parameter_count_ <= 1) {
      scroll_down(top_, bottom_, n);
    }
    break;
  case 'X': {
    TerminalRow& line = grid.lines[grid.cursor_row];
    grid.wrap_pending = false;
    clear_cells(line, grid.cursor_col,
                static_cast<std::uint16_t>(std::min<std::uint32_t>(grid.cursor_col + n, cols_)));
    break;
  }
  case 'b':
    if (last_printed_ != 0) {
      // At most one screenful is repeated, which bounds the work a single short sequence can
      // cause.
      const std::uint32_t times =
          std::min<std::uint32_t>(n, std::uint32_t{rows_} * std::uint32_t{cols_});
      for (std::uint32_t i = 0; i < times; ++i) {
        print(last_printed_);
      }
    }
    break;
  case 'd':
    move_to(count - 1, col);
    break;
  case 'g': {
    const std::uint32_t how = parameter_given_[0] ? parameters_[0] : 0;
    if (how == 0) {
      tab_stops_[grid.cursor_col] = false;
    } else if (how == 3) {
      std::fill(tab_stops_.begin(), tab_stops_.end(), false);
    }
    break;
  }
  case 'h':
  case 'l':
    on_mode(false, final_byte == 'h');
    break;
  case 'm':
    on_sgr();
    break;
  case 'r': {
    const std::uint32_t top = parameter(0, 1);
    const std::uint32_t bottom = std::min<std::uint32_t>(parameter(1, rows_), rows_);
    // The region needs at least two rows; anything smaller or upside down is ignored and the old
    // region stays. "5;20r" gives rows 4 to 19, and the cursor goes home.
    if (top < bottom) {
      top_ = static_cast<std::uint16_t>(top - 1U);
      bottom_ = static_cast<std::uint16_t>(bottom - 1U);
      move_to(0, 0);
    }
    break;
  }
  case 's':
    save_cursor();
    break;
  case 'u':
    restore_cursor();
    break;
  default:
    break;
  }
}

} // namespace quorvel::desktop
