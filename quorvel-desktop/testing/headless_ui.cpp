/*
 * Runs the kit's frames in an ImGui context without a window and reads the result back from the
 * draw lists. A test sets pointer and key state or queues events, then calls frame, which hands
 * the queue to the kit, builds the page and renders it. The readers look at the draw data of the
 * main viewport, so they describe the last frame until the next one is rendered. Texts are
 * recovered by matching vertices to the atlas's glyphs, and click_text uses them to find where to
 * click.
 */
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/fonts.h"

#include "quorvel/base/code_points.h"

#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <utility>

namespace quorvel::desktop::testing {

namespace {

kit::FontTable load_fonts(ImFontAtlas& atlas) {
  return kit::FontTable::load(atlas, kit::choose_font_files(kit::linux_font_candidates()));
}

struct Glyph {
  const ImFont* font = nullptr;
  const ImFontGlyph* glyph = nullptr;
};

// Every visible glyph of the atlas by the texture coordinates of its top-left corner.
std::map<std::pair<float, float>, Glyph> glyphs_by_uv(const ImFontAtlas& atlas) {
  // The coordinates are compared exactly, which works because ImGui copies a glyph's coordinates
  // into its vertices unchanged. The stored pointers reach into the fonts, so the atlas must not
  // be rebuilt while the map is in use.
  std::map<std::pair<float, float>, Glyph> glyphs;
  for (const ImFont* font : atlas.Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      if (glyph.Visible) {
        glyphs.emplace(std::pair(glyph.U0, glyph.V0), Glyph{font, &glyph});
      }
    }
  }
  return glyphs;
}

} // namespace

HeadlessUi::HeadlessUi(ImVec2 display) {
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  // CreateContext does not replace a context that is already current, so a second HeadlessUi has
  // to select its own.
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display;
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Maps each ImGui key to the same index in KeysDown, which lets press_key use the key itself as
  // the index.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) {
    io.KeyMap[key] = key;
  }
  // Without anti-aliasing every vertex lies on the geometry the kit asked for.
  ImGuiStyle& style = ImGui::GetStyle();
  style.AntiAliasedLines = false;
  style.AntiAliasedLinesUseTex = false;
  style.AntiAliasedFill = false;
  kit::FontTable fonts = load_fonts(*io.Fonts);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Called for its effect: it builds the atlas, which ImGui requires before a first frame. The
  // pixels are not used.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1)); // NOLINT: any id; nothing draws
  kit_ = std::make_unique<kit::KitContext>(context_, std::move(fonts));
  io.FontDefault = kit_->fonts().find(kit::BODY_FONT).font;
}

HeadlessUi::~HeadlessUi() {
  // The kit was made with the context, so it goes first.
  kit_.reset();
  ImGui::DestroyContext(context_);
}

kit::BuiltFrame HeadlessUi::frame(const std::function<void()>& page, double dt) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // The time that passes in this frame. ImGui asserts that it is positive from the second frame
  // on, so a test cannot pass 0 to stand still.
  io.DeltaTime = static_cast<float>(dt);
  ++frames_;
  // Takes the queue and leaves it empty, so an event reaches one frame.
  kit_->frame_input() = std::exchange(input_, {});
  if (kit_->take_paste_request()) {
    const char* clipboard = ImGui::GetClipboardText();
    // ImGui may return null for the clipboard; the paste then carries an empty text.
    kit_->frame_input().emplace_back(input_event::Paste{clipboard != nullptr ? clipboard : ""});
  }
  kit::BuiltFrame built = kit::build_frame(*kit_, [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    page();
    ImGui::End();
  });
  ImGui::Render();
  return built;
}

// The position stays until the next call, as do the buttons and keys set below: a press lasts
// until the test releases it.
void HeadlessUi::move_mouse(ImVec2 at) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = at;
}

void HeadlessUi::press_mouse(bool down, int button) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[button] = down;
}

void HeadlessUi::press_key(ImGuiKey_ key, bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[key] = down;
}

void HeadlessUi::add_input(InputEvent event) {
  input_.push_back(std::move(event));
}

// ImGui finds clicks by comparing the button with the frame before, so press and release each need
// a frame of their own.
kit::BuiltFrame HeadlessUi::click(ImVec2 at, const std::function<void()>& page, int button) {
  move_mouse(at);
  frame(page);
  press_mouse(true, button);
  frame(page);
  press_mouse(false, button);
  return frame(page);
}

bool HeadlessUi::click_text(const std::string& text, const std::function<void()>& page,
                            int button) {
  frame(page);
  const auto found = find_text(text);
  if (!found) {
    return false;
  }
  // A text from (100, 50) to (140, 63) has its middle at (120, 56.5). The pointer rests at (118,
  // 56.5) for a frame before the click, which makes five frames in all when the text is found.
  const ImVec2 middle((found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2);
  move_mouse(ImVec2(middle.x - 2, middle.y));
  frame(page);
  click(middle, page, button);
  return true;
}

kit::BuiltFrame HeadlessUi::tap_key(ImGuiKey_ key, const std::function<void()>& page) {
  press_key(key, true);
  frame(page);
  press_key(key, false);
  frame(page);
  return frame(page);
}

void HeadlessUi::use_app_style() {
  ImGui::SetCurrentContext(context_);
  kit::apply_app_style(ImGui::GetStyle());
  // AntiAliasedLinesUseTex needs no reset, since ImGui looks at it just when AntiAliasedLines is
  // on.
  ImGui::GetStyle().AntiAliasedLines = false;
  ImGui::GetStyle().AntiAliasedFill = false;
}

double HeadlessUi::time() const {
  return context_->Time;
}

std::vector<ImDrawVert> HeadlessUi::vertices() const {
  std::vector<ImDrawVert> all;
  // Filled by Render. Before the first frame it holds no lists, and the result is empty.
  const ImDrawData* data = &context_->Viewports[0]->DrawDataP;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    all.insert(all.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
  }
  return all;
}

std::vector<ImDrawVert> HeadlessUi::vertices_in(kit::Colour colour) const {
  const ImU32 wanted = kit::to_imgui(colour);
  std::vector<ImDrawVert> found;
  for (const ImDrawVert& vertex : vertices()) {
    // Compares the whole packed colour, alpha included, so a faded vertex of the same colour does
    // not count.
    if (vertex.col == wanted) {
      found.push_back(vertex);
    }
  }
  return found;
}

std::optional<Bounds> HeadlessUi::bounds_of(kit::Colour colour) const {
  std::optional<Bounds> bounds;
  for (const ImDrawVert& vertex : vertices_in(colour)) {
    if (!bounds) {
      // The first vertex gives both corners, so that the origin does not slip into the bounds.
      // Without a vertex in the colour there are no bounds.
      bounds = Bounds{vertex.pos, vertex.pos};
    }
    bounds->min = ImMin(bounds->min, vertex.pos);
    bounds->max = ImMax(bounds->max, vertex.pos);
  }
  return bounds;
}

std::vector<DrawnText> HeadlessUi::texts() const {
  return drawn_texts(*context_);
}

// Walks the vertices in painting order, recognises glyphs by their texture coordinates and works
// back to the pen position that each was drawn from. A glyph that continues the line and colour of
// the last text is added to it; any other starts a new text.
std::vector<DrawnText> drawn_texts(ImGuiContext& context) {
  const auto glyphs = glyphs_by_uv(*context.IO.Fonts);
  std::vector<DrawnText> texts;
  float pen = 0; // where the next glyph of the current text would start
  const ImDrawData* data = &context.Viewports[0]->DrawDataP;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    const ImDrawVert* v = list->VtxBuffer.Data;
    const int count = list->VtxBuffer.Size;
    // ImGui emits every glyph as four vertices: top-left, top-right, bottom-right, bottom-left.
    for (int i = 0; i + 3 < count; ++i) {
      auto found = glyphs.find(std::pair(v[i].uv.x, v[i].uv.y));
      // The opposite corner has to match as well, so a vertex that merely shares one corner is
      // passed over. A mismatch moves on by one vertex, because other shapes can have any number
      // of them.
      if (found == glyphs.end() || v[i + 2].uv.x != found->second.glyph->U1 ||
          v[i + 2].uv.y != found->second.glyph->V1) {
        continue;
      }
      const ImFontGlyph& glyph = *found->second.glyph;
      const float glyph_height = glyph.Y1 - glyph.Y0;
      const float drawn_height = v[i + 2].pos.y - v[i].pos.y;
      // A glyph 10 high in the atlas and drawn 20 high has scale 2. The offsets and advances below
      // are scaled by it.
      const float this_scale = glyph_height > 0 ? drawn_height / glyph_height : 1;
      // Taking off the glyph's own offset gives the pen's place and the top of the line, which
      // tall and low letters share.
      const float origin_x = v[i].pos.x - glyph.X0 * this_scale;
      const float origin_y = v[i].pos.y - glyph.Y0 * this_scale;
      const kit::Colour colour = kit::from_imgui(v[i].col);
      // Glyphs on one line in one colour make one text while the gaps between them are no
      // wider than a few blanks.
      const ImFontGlyph* space = found->second.font->FindGlyphNoFallback(' ');
      const float advance =
          (space != nullptr ? space->AdvanceX : found->second.font->FallbackAdvanceX) * this_scale;
      // With the pen at 50 and a blank 7 wide, a glyph whose origin lies from 49.5 to just under
      // 71 joins. The half pixel allows for rounding.
      const bool joins = !texts.empty() && texts.back().colour == colour &&
                         std::abs(texts.back().min.y - origin_y) < 0.5f && origin_x >= pen - 0.5f &&
                         origin_x - pen < 3 * advance;
      if (joins) {
        // Blanks draw nothing: a gap of at least half a blank's advance is a blank.
        for (float gap = origin_x - pen; gap > advance * 0.5f; gap -= advance) {
          // With a blank of 7, a gap of 14 adds two blanks and a gap of 20 adds three (20, 13 and
          // 6 are above 3.5).
          texts.back().text += ' ';
        }
      } else {
        const float font_size = found->second.font->FontSize * this_scale;
        texts.push_back(
            {"", colour, ImVec2(origin_x, origin_y), ImVec2(origin_x, origin_y + font_size)});
      }
      base::append_code_point(texts.back().text, static_cast<char32_t>(glyph.Codepoint));
      pen = origin_x + glyph.AdvanceX * this_scale;
      texts.back().max.x = pen;
      // Together with the loop's own step this skips the glyph's four vertices.
      i += 3;
    }
  }
  return texts;
}

// The whole text has to be equal. Two labels close together on one line in one colour are read as
// one text, so neither is found by its own words.
std::optional<DrawnText> HeadlessUi::find_text(const std::string& text) const {
  for (const DrawnText& drawn : texts()) {
    if (drawn.text == text) {
      return drawn;
    }
  }
  return std::nullopt;
}

std::vector<DrawnText> HeadlessUi::find_texts(const std::string& text) const {
  std::vector<DrawnText> found;
  for (DrawnText& drawn : texts()) {
    if (drawn.text == text) {
      found.push_back(std::move(drawn));
    }
  }
  return found;
}

} // namespace quorvel::desktop::testing
