/*
 * Draws a paragraph of styled spans and hands back the target of a clicked link. span_look turns a
 * span's flags into font, colour and decorations, and layout_sections breaks the spans into
 * pieces. The pieces are painted here and not by paint_layout, because fills, slant, strike lines
 * and link controls are set piece by piece. Spans, sections and looks share their indices, so
 * piece.section leads to all three.
 */
#include "quorvel/desktop/kit/text_spans.h"

#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/base/ascii_text.h"

#include "control.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <vector>

namespace quorvel::desktop::kit {

namespace {

// Kept in lower case, since opens_link_target lowers the target before comparing.
constexpr std::array<std::string_view, 3> OPENED_SCHEMES = {"https://", "http://", "mailto:"};

// The layout has no italic face: an italic span is slanted by shearing its glyphs' vertices.
void slant(ImDrawList& painter, int first_vertex, float baseline) {
  constexpr float SHEAR = 0.2f;
  for (int i = first_vertex; i < painter.VtxBuffer.Size; ++i) {
    ImDrawVert& vertex = painter.VtxBuffer[i];
    // Points on the baseline stay and higher ones move right, as y grows downwards: a vertex 10
    // above it shifts by 2.
    vertex.pos.x += (baseline - vertex.pos.y) * SHEAR;
  }
}

} // namespace

bool opens_link_target(std::string_view target) {
  const std::string lower = base::ascii_lower(target);
  return std::ranges::any_of(OPENED_SCHEMES,
                             [&](std::string_view scheme) { return lower.starts_with(scheme); });
}

// The order of the cases decides which flag wins. Strong or bold overrides weak; code then
// replaces the font, so bold code is not semibold but keeps the strong colour; a link's colour
// overrides the others.
SpanLook span_look(const TextSpan& span, float font_size, bool strong, bool weak) {
  SpanLook look{{FontFamily::Proportional, font_size}, weak ? SPAN_WEAK_TEXT : SPAN_TEXT};
  if (strong || span.bold) {
    look.font.family = FontFamily::Semibold;
    look.colour = SPAN_STRONG_TEXT;
  }
  look.italic = span.italic;
  look.struck = span.strikethrough;
  if (span.code) {
    look.font = {FontFamily::Monospace, font_size - 1};
    look.filled = true;
  }
  if (span.link) {
    look.colour = SPAN_LINK;
  }
  return look;
}

std::optional<std::string> show_text_spans(std::span<const TextSpan> spans, float font_size,
                                           bool strong, bool weak) {
  std::vector<TextSection> sections;
  std::vector<SpanLook> looks;
  sections.reserve(spans.size());
  looks.reserve(spans.size());
  for (const TextSpan& span : spans) {
    const SpanLook look = span_look(span, font_size, strong, weak);
    sections.push_back({span.text, look.font, look.colour});
    looks.push_back(look);
  }
  // Wrapped at the layout's edge, or before it where the caller set a wrap position.
  float width = ImGui::GetContentRegionAvail().x;
  // A wrap position of 0 or below sets no narrower limit, so the available width stands.
  if (const float wrap_at = ImGui::GetCurrentWindow()->DC.TextWrapPos; wrap_at > 0) {
    width = std::min(width, ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), wrap_at));
  }
  // With no room left the width stays positive, and each unbroken word gets a row of its own.
  width = std::max(width, 1.0f);
  TextLayout layout = layout_sections(sections, width);
  // The rows of the layout touch; a paragraph keeps a small gap between them.
  std::vector<float> row_tops;
  for (TextLayout::Piece& piece : layout.pieces) {
    // Pieces come row by row, so the tops are in ascending order, as lower_bound needs. They are
    // noted before the piece is shifted and stay comparable with the later pieces of the same row.
    if (row_tops.empty() || piece.offset.y > row_tops.back()) {
      row_tops.push_back(piece.offset.y);
    }
    const auto row =
        static_cast<float>(std::ranges::lower_bound(row_tops, piece.offset.y) - row_tops.begin());
    piece.offset.y += row * SPAN_ROW_GAP;
  }
  // There is one gap fewer than rows; max keeps a layout without rows from getting a negative gap.
  const float height =
      layout.size.y + static_cast<float>(std::max(layout.rows - 1, 0)) * SPAN_ROW_GAP;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  std::optional<std::string> clicked;
  // The links' IDs build on the address of the spans, so they stay the same between frames only
  // while the caller keeps the spans in place.
  ImGui::PushID(static_cast<const void*>(spans.data()));
  for (std::size_t n = 0; n < layout.pieces.size(); ++n) {
    const TextLayout::Piece& piece = layout.pieces[n];
    const SpanLook& look = looks[piece.section];
    const ImVec2 min(at.x + piece.offset.x, at.y + piece.offset.y);
    const ImVec2 max(min.x + piece.width, min.y + piece.font.size);
    // Filled before the text is added, because a draw list paints in the order of its calls.
    if (look.filled) {
      painter.AddRectFilled(min, max, to_imgui(SPAN_CODE_FILL), 3.0f);
    }
    // Marks where this piece's vertices begin, so that slanting leaves earlier pieces alone. The
    // strike line is added after the slant and stays level.
    const int first_vertex = painter.VtxBuffer.Size;
    painter.AddText(piece.font.font, piece.font.size, min, to_imgui(piece.colour),
                    piece.text.data(), piece.text.data() + piece.text.size());
    if (look.italic) {
      slant(painter, first_vertex, max.y);
    }
    if (look.struck) {
      const float middle = (min.y + max.y) / 2;
      painter.AddLine(ImVec2(min.x, middle), ImVec2(max.x, middle), to_imgui(piece.colour), 1.0f);
    }
    const std::optional<std::string>& link = spans[piece.section].link;
    if (!link) {
      continue;
    }
    // Each piece of a link takes the pointer on its own; they are placed over the painted text
    // without moving the layout's cursor.
    const ImVec2 back = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(min);
    // A link broken over two rows yields two pieces; the piece number keeps their "link" IDs
    // apart.
    ImGui::PushID(static_cast<int>(n));
    const bool opens = opens_link_target(*link);
    // A target with another scheme is only hovered: its tooltip shows the address, but it is not
    // reported as clicked.
    const detail::Control control =
        detail::add_control(ImGui::GetID("link"), ImVec2(piece.width, piece.font.size),
                            opens ? detail::Sense::Click : detail::Sense::Hover);
    ImGui::PopID();
    ImGui::SetCursorScreenPos(back);
    if (control.response.hovered) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(link->data(), link->data() + link->size());
      ImGui::EndTooltip();
      if (opens) {
        detail::point_while_hovered(control.response);
      }
    }
    if (opens && control.response.clicked) {
      // Nothing is opened here; acting on the target is left to the caller.
      clicked = *link;
    }
  }
  ImGui::PopID();
  // The cursor returns to the start so that one Dummy claims the whole paragraph and the next item
  // lands below it.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(std::max(layout.size.x, 1.0f), std::max(height, 1.0f)));
  return clicked;
}

} // namespace quorvel::desktop::kit
