/*
 * Measures, shortens, wraps and paints text through ImGui draw lists. A single line is cut to a
 * width by layout_elided_text, and paint_text_job paints the result. Text in several fonts and
 * colours goes through layout_sections: tokens_of splits it, RowBuilder places the tokens, and the
 * pieces carry offsets from the layout's own origin, so one layout can be painted at any position.
 * Fonts are looked up in the kit context, which therefore has to exist before anything is
 * measured.
 */
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/kit/kit_context.h"

#include "quorvel/base/code_points.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel::desktop::kit {

TextJob make_text_job(std::string_view text, FontKey font, Colour colour) {
  return {std::string(text), font, colour};
}

namespace {

// FLT_MAX and a wrap width of 0 switch off ImGui's own limits, so the result is the full unwrapped
// width.
ImVec2 measure(const FontChoice& font, std::string_view text) {
  return font.font->CalcTextSizeA(font.size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

} // namespace

ImVec2 measure_text(std::string_view text, FontKey font) {
  return measure(kit_context().fonts().find(font), text);
}

// Returns the text whole if it fits, else the longest start that fits together with the ellipsis.
// If not even the ellipsis fits, it is still shown alone, and size.x then exceeds the width.
LaidOutText layout_elided_text(std::string_view text, FontKey key, Colour colour, float max_width) {
  const float width = std::max(max_width, 0.0f);
  const FontChoice font = kit_context().fonts().find(key);
  LaidOutText out{std::string(text), font, colour, measure(font, text), false};
  if (out.size.x <= width) {
    return out;
  }
  // Code point boundaries; the widths of the starts grow with their length, so the longest
  // start that fits is found by bisection.
  std::vector<std::size_t> ends;
  // Each entry is the byte offset after one code point, so a cut at an entry does not split a
  // multi-byte character.
  for (std::size_t at = 0; at < text.size();) {
    base::next_code_point(text, at);
    ends.push_back(at);
  }
  // `count` is the number of code points kept; the ellipsis is measured with them, as it takes
  // room too.
  auto fits = [&](std::size_t count) {
    std::string candidate(text.substr(0, count == 0 ? 0 : ends[count - 1]));
    candidate += ELLIPSIS;
    return measure(font, candidate).x <= width;
  };
  std::size_t low = 0;
  std::size_t high = ends.size();
  while (low < high) {
    // Rounded up so that the range shrinks on each turn: with low 3 and high 4, rounding down
    // would give 3 again and loop forever. For five code points of which three fit, the middles
    // are 3 (fits) and 4 (does not), which leaves low at 3.
    const std::size_t middle = (low + high + 1) / 2;
    if (fits(middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  out.shown = std::string(text.substr(0, low == 0 ? 0 : ends[low - 1]));
  out.shown += ELLIPSIS;
  out.size = measure(font, out.shown);
  out.elided = true;
  return out;
}

void paint_text(ImDrawList& painter, ImVec2 at, const LaidOutText& text) {
  if (text.shown.empty()) {
    return;
  }
  painter.AddText(text.font.font, text.font.size, at, to_imgui(text.colour), text.shown.data(),
                  text.shown.data() + text.shown.size());
}

// `y` is the vertical middle of the text, while `x` is its left edge. The returned rectangle
// covers the text as painted, which may be narrower than `max_width`.
TextRect paint_text_job(ImDrawList& painter, float x, float y, float max_width,
                        std::string_view text, FontKey font, Colour colour) {
  const LaidOutText laid = layout_elided_text(text, font, colour, max_width);
  const ImVec2 min(x, y - laid.size.y / 2);
  paint_text(painter, min, laid);
  return {min, ImVec2(x + laid.size.x, y + laid.size.y / 2)};
}

namespace {

// What the row breaker places: a word (the characters between blanks, across sections), the
// blanks after it, or a line break.
struct Token {
  enum class Kind { Word, Blanks, Break };
  Kind kind = Kind::Word;
  std::size_t section = 0;
  // Points into the section's own text, so the sections must outlive the tokens.
  std::string_view text;
};

// A token does not cross sections: "ab " followed by "cd\n" gives the word "ab", a blank, the word
// "cd" and a break. Characters other than a space or a line feed, tabs included, belong to words.
std::vector<Token> tokens_of(std::span<const TextSection> sections) {
  std::vector<Token> tokens;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const std::string_view text = sections[s].text;
    std::size_t at = 0;
    while (at < text.size()) {
      Token::Kind kind = Token::Kind::Word;
      // Stands for a break, which is one character long; two line feeds in a row thus give two
      // breaks and an empty row between them.
      std::size_t end = at + 1;
      if (text[at] == '\n') {
        kind = Token::Kind::Break;
      } else if (text[at] == ' ') {
        kind = Token::Kind::Blanks;
        end = text.find_first_not_of(' ', at);
      } else {
        end = text.find_first_of(" \n", at);
      }
      // The searches return npos when the run reaches the end of the text.
      end = std::min(end, text.size());
      tokens.push_back({kind, s, text.substr(at, end - at)});
      at = end;
    }
  }
  return tokens;
}

// Fills `out_` row by row. The pieces from row_start_ on form the open row; its height, the total
// size and the row count are settled only in end_row, so the last row has to be closed too. Pieces
// of a row share its top edge, whatever their font sizes.
class RowBuilder {
public:
  RowBuilder(std::span<const TextSection> sections, TextLayout& out)
      : sections_(sections), out_(out) {}

  float x() const { return x_; }
  bool row_empty() const { return row_start_ == out_.pieces.size(); }

  void place(const Token& token, const FontChoice& font, float width) {
    const TextSection& section = sections_[token.section];
    // Neighbouring tokens of one section in one row merge into a single piece, so they are painted
    // with one call.
    if (!out_.pieces.empty() && !row_empty() && last_section_ == token.section) {
      TextLayout::Piece& last = out_.pieces.back();
      last.text += token.text;
      last.width += width;
    } else {
      out_.pieces.push_back(
          {std::string(token.text), font, section.colour, ImVec2(x_, y_), width, token.section});
    }
    last_section_ = token.section;
    x_ += width;
    row_height_ = std::max(row_height_, font.size);
  }

  void end_row(float empty_height) {
    // Nothing was placed, so the row takes the height the caller gives for empty ones.
    if (row_height_ == 0) {
      row_height_ = empty_height;
    }
    // Blanks at a row's end take no room.
    while (!row_empty() && out_.pieces.back().text.ends_with(' ')) {
      TextLayout::Piece& last = out_.pieces.back();
      const std::size_t kept = last.text.find_last_not_of(' ');
      last.text.resize(kept == std::string::npos ? 0 : kept + 1);
      last.width = measure(last.font, last.text).x;
      if (last.text.empty()) {
        out_.pieces.pop_back();
      }
    }
    for (std::size_t i = row_start_; i < out_.pieces.size(); ++i) {
      out_.size.x = std::max(out_.size.x, out_.pieces[i].offset.x + out_.pieces[i].width);
    }
    y_ += row_height_;
    out_.size.y = y_;
    ++out_.rows;
    row_start_ = out_.pieces.size();
    x_ = 0;
    row_height_ = 0;
    last_section_ = SIZE_MAX;
  }

private:
  std::span<const TextSection> sections_;
  TextLayout& out_;
  float x_ = 0;
  float y_ = 0;
  float row_height_ = 0;
  std::size_t row_start_ = 0;
  std::size_t last_section_ = SIZE_MAX;
};

} // namespace

// No sections give a layout without rows, while sections whose texts are all empty still give one
// empty row, as high as the first section's font.
TextLayout layout_sections(std::span<const TextSection> sections, float wrap_width) {
  TextLayout layout;
  if (sections.empty()) {
    return layout;
  }
  const FontTable& fonts = kit_context().fonts();
  auto font_of = [&](const Token& token) {
    return fonts.find(sections[token.section].font);
  };
  const float empty_height = fonts.find(sections.front().font).size;
  const std::vector<Token> tokens = tokens_of(sections);
  RowBuilder rows(sections, layout);
  for (std::size_t i = 0; i < tokens.size();) {
    const Token& token = tokens[i];
    if (token.kind == Token::Kind::Break) {
      rows.end_row(empty_height);
      ++i;
      continue;
    }
    if (token.kind == Token::Kind::Blanks) {
      // Blanks at the start of a row are dropped, also after a line break, so indentation does not
      // survive.
      if (!rows.row_empty()) {
        rows.place(token, font_of(token), measure(font_of(token), token.text).x);
      }
      ++i;
      continue;
    }
    // A word runs on across sections until a blank or a break.
    std::size_t end = i;
    float word_width = 0;
    while (end < tokens.size() && tokens[end].kind == Token::Kind::Word) {
      word_width += measure(font_of(tokens[end]), tokens[end].text).x;
      ++end;
    }
    // With wrap width 100, a word of 30 at x 80 would reach 110 and moves to a new row. A word of
    // 130 on an empty row stays there and sticks out, since words are not cut.
    if (!rows.row_empty() && rows.x() + word_width > wrap_width) {
      rows.end_row(empty_height);
    }
    for (; i < end; ++i) {
      rows.place(tokens[i], font_of(tokens[i]), measure(font_of(tokens[i]), tokens[i].text).x);
    }
  }
  // Closes the open row; after a final line feed that is an empty one, so "a\n" has two rows.
  rows.end_row(empty_height);
  return layout;
}

void paint_layout(ImDrawList& painter, ImVec2 at, const TextLayout& layout) {
  for (const TextLayout::Piece& piece : layout.pieces) {
    painter.AddText(piece.font.font, piece.font.size,
                    ImVec2(at.x + piece.offset.x, at.y + piece.offset.y), to_imgui(piece.colour),
                    piece.text.data(), piece.text.data() + piece.text.size());
  }
}

} // namespace quorvel::desktop::kit
