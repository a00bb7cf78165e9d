#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/kit/kit_context.h"

#include "quorvel/base/code_points.h"

#include <algorithm>
#include <vector>

namespace quorvel::desktop::kit {

TextJob make_text_job(std::string_view text, FontKey font, Colour colour) {
  return {std::string(text), font, colour};
}

namespace {

ImVec2 measure(const FontChoice& font, std::string_view text) {
  return font.font->CalcTextSizeA(font.size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

} // namespace

ImVec2 measure_text(std::string_view text, FontKey font) {
  return measure(kit_context().fonts().find(font), text);
}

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
  for (std::size_t at = 0; at < text.size();) {
    base::next_code_point(text, at);
    ends.push_back(at);
  }
  auto fits = [&](std::size_t count) {
    std::string candidate(text.substr(0, count == 0 ? 0 : ends[count - 1]));
    candidate += ELLIPSIS;
    return measure(font, candidate).x <= width;
  };
  std::size_t low = 0;
  std::size_t high = ends.size();
  while (low < high) {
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

TextRect paint_text_job(ImDrawList& painter, float x, float y, float max_width,
                        std::string_view text, FontKey font, Colour colour) {
  const LaidOutText laid = layout_elided_text(text, font, colour, max_width);
  const ImVec2 min(x, y - laid.size.y / 2);
  paint_text(painter, min, laid);
  return {min, ImVec2(x + laid.size.x, y + laid.size.y / 2)};
}

} // namespace quorvel::desktop::kit
