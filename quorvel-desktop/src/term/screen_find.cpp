#include "quorvel/desktop/term/screen_find.h"

#include "quorvel/base/code_points.h"

#include <algorithm>
#include <optional>

namespace quorvel::desktop {

namespace {

// Where a row starts in the joined text of its logical line, and, unless its text is plain
// ASCII (character i in column i), the column of each of its characters.
struct FindRowSegment {
  std::size_t start = 0;
  std::int32_t row = 0;
  std::optional<std::vector<std::uint16_t>> columns;
};

struct FindFoldedRow {
  std::u32string text;
  std::optional<std::vector<std::uint16_t>> columns;
};

FindFoldedRow fold_find_row(const TerminalScreen& screen, std::int32_t row) {
  FindFoldedRow folded;
  const std::string text = screen.row_text(row);
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    folded.text.reserve(text.size());
    for (const char c : text) {
      folded.text.push_back(base::lower_case_one(static_cast<unsigned char>(c)));
    }
    return folded;
  }
  const TerminalRow& line = *screen.line(row);
  std::vector<std::uint16_t> columns;
  for (std::size_t col = 0; col < line.cells.size(); ++col) {
    const Cell& cell = line.cells[col];
    if (cell.continuation != 0) {
      continue;
    }
    const std::string contents = TerminalScreen::cell_text(line, cell);
    if (contents.empty()) {
      folded.text.push_back(U' ');
      columns.push_back(static_cast<std::uint16_t>(col));
      continue;
    }
    base::for_each_code_point(contents, [&](char32_t c) {
      folded.text.push_back(base::lower_case_one(c));
      columns.push_back(static_cast<std::uint16_t>(col));
    });
  }
  // The row's text drops trailing blanks; so does its fold.
  while (!folded.text.empty() && folded.text.back() == U' ') {
    folded.text.pop_back();
    columns.pop_back();
  }
  folded.columns = std::move(columns);
  return folded;
}

std::optional<CellPos> find_position_of(const std::vector<FindRowSegment>& segments,
                                        std::size_t index) {
  auto after = std::upper_bound(segments.begin(), segments.end(), index,
                                [](std::size_t i, const FindRowSegment& s) { return i < s.start; });
  if (after == segments.begin()) {
    return std::nullopt;
  }
  const FindRowSegment& segment = *std::prev(after);
  const std::size_t offset = index - segment.start;
  if (!segment.columns.has_value()) {
    return CellPos{segment.row, static_cast<std::uint16_t>(std::min<std::size_t>(offset, 65535))};
  }
  if (offset >= segment.columns->size()) {
    return std::nullopt;
  }
  return CellPos{segment.row, (*segment.columns)[offset]};
}

} // namespace

std::vector<Selection> find_in_screen(const TerminalScreen& screen, std::string_view query) {
  std::u32string folded_query;
  base::for_each_code_point(query,
                            [&](char32_t c) { folded_query.push_back(base::lower_case_one(c)); });
  std::vector<Selection> matches;
  if (folded_query.empty()) {
    return matches;
  }
  const std::size_t q = folded_query.size();
  std::u32string joined;
  std::vector<FindRowSegment> segments;
  auto search = [&] {
    for (std::size_t s = joined.find(folded_query); s != std::u32string::npos;
         s = joined.find(folded_query, s + q)) {
      const auto start = find_position_of(segments, s);
      const auto end = find_position_of(segments, s + q - 1);
      if (start.has_value() && end.has_value()) {
        matches.push_back({*start, *end});
      }
    }
    joined.clear();
    segments.clear();
  };
  const auto first = -static_cast<std::int32_t>(screen.scrollback_lines());
  for (std::int32_t row = first; row < screen.rows(); ++row) {
    FindFoldedRow folded = fold_find_row(screen, row);
    const bool plain = !folded.columns.has_value();
    segments.push_back({joined.size(), row, std::move(folded.columns)});
    joined += folded.text;
    if (!screen.line(row)->wrapped) {
      search();
    } else if (plain && folded.text.size() < screen.cols()) {
      joined.append(screen.cols() - folded.text.size(), U' ');
    }
  }
  // A last row that wraps into nothing still has its text searched.
  search();
  return matches;
}

std::string selected_screen_text(const TerminalScreen& screen, const Selection& selection) {
  auto before = [](const CellPos& a, const CellPos& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  };
  const CellPos first = before(selection.end, selection.start) ? selection.end : selection.start;
  const CellPos last = before(selection.end, selection.start) ? selection.start : selection.end;
  const auto oldest = -static_cast<std::int32_t>(screen.scrollback_lines());
  const std::int32_t top = std::max(first.row, oldest);
  const std::int32_t bottom = std::min<std::int32_t>(last.row, screen.rows() - 1);
  const std::uint16_t cols = screen.cols();
  std::string out;
  for (std::int32_t row = top; row <= bottom; ++row) {
    const TerminalRow& line = *screen.line(row);
    const std::uint16_t from = row == first.row ? first.col : 0;
    const std::uint16_t to =
        row == last.row && last.col < cols - 1 ? last.col : static_cast<std::uint16_t>(cols - 1);
    std::string text;
    for (std::uint32_t col = from; col <= to; ++col) {
      if (col >= line.cells.size()) {
        text += ' ';
        continue;
      }
      const Cell& cell = line.cells[col];
      if (cell.continuation != 0) {
        continue;
      }
      text += cell.code == 0 ? std::string(" ") : TerminalScreen::cell_text(line, cell);
    }
    const bool is_last = row == bottom;
    if (line.wrapped && !is_last) {
      out += text;
      continue;
    }
    // Trailing white space goes, UTF-8 read from the end one code point at a time.
    std::size_t keep = text.size();
    while (keep > 0) {
      std::size_t start = keep - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) {
        --start;
      }
      std::size_t at = start;
      if (!base::is_white_space(base::next_code_point(text, at)) || at != keep) {
        break;
      }
      keep = start;
    }
    text.resize(keep);
    out += text;
    if (!is_last) {
      out += '\n';
    }
  }
  return out;
}

bool is_word_cell(const TerminalScreen& screen, std::uint16_t view_row, std::uint16_t col) {
  const std::optional<CellView> cell = screen.cell(view_row, col);
  if (!cell.has_value()) {
    return false;
  }
  if (!cell->text.empty()) {
    std::size_t at = 0;
    const char32_t c = base::next_code_point(cell->text, at);
    if (base::is_alphabetic(c) || base::is_numeric(c) ||
        (c < 0x80 &&
         std::string_view("-_./~:@+%=?&#").find(static_cast<char>(c)) != std::string_view::npos)) {
      return true;
    }
  }
  return cell->continuation;
}

} // namespace quorvel::desktop
