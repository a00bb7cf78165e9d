#include "quorvel/desktop/kit/page_header.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quorvel::desktop::kit {

namespace {

ImGuiID header_id(std::string_view title) {
  return combine_id(ImGui::GetID("page-header-actions"), title);
}

ImGuiID beside_id(ImGuiID header) {
  return combine_id(header, "beside-title");
}

// The title and what is beside it share a line that wraps: what does not fit after the title
// starts the next line. Its width is known once drawn, so the width of the last frame decides.
void show_title_row(std::string_view title, float width, ImGuiID header,
                    const std::function<void()>& beside_title) {
  KitContext& kit = kit_context();
  const FontChoice title_font = kit.fonts().find(PAGE_TITLE_FONT);
  ImGui::PushFont(title_font.font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(TEXT));
  const float left = ImGui::GetCursorScreenPos().x;
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  const float title_right = ImGui::GetItemRectMax().x;
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (!beside_title) {
    return;
  }
  const float* known = kit.memory().get<float>(beside_id(header));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  if (known == nullptr || title_right + spacing + *known <= left + width) {
    ImGui::SameLine();
  }
  ImGui::BeginGroup();
  beside_title();
  ImGui::EndGroup();
  const float measured = ImGui::GetItemRectSize().x;
  if (known != nullptr && *known == measured) {
    return;
  }
  kit.memory().set(beside_id(header), measured);
  // The first look at the width is thrown away, as for the actions; a later change shows in the
  // next frame.
  if (known == nullptr) {
    kit.requests().rerun_reason = std::string(HEADER_LEARNED_WIDTH);
  } else {
    kit.requests().repaint_now = true;
  }
}

void show_title_block(std::string_view title, std::string_view subtitle, float width,
                      ImGuiID header, const std::function<void()>& beside_title) {
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
  show_title_row(title, width, header, beside_title);
  const float left = ImGui::GetCursorPosX();
  ImGui::PushTextWrapPos(left + width);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  ImGui::TextUnformatted(subtitle.data(), subtitle.data() + subtitle.size());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  // The block takes its whole width even when its texts are shorter.
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// Draws the actions as one group starting at `at`; returns the width they used.
float show_actions(ImVec2 at, const std::function<void()>& actions) {
  ImGui::SetCursorScreenPos(at);
  ImGui::BeginGroup();
  actions();
  ImGui::EndGroup();
  return ImGui::GetItemRectSize().x;
}

} // namespace

std::optional<float> remembered_actions_width(std::string_view title) {
  const float* width = kit_context().memory().get<float>(header_id(title));
  return width != nullptr ? std::optional(*width) : std::nullopt;
}

void show_page_header(std::string_view title, std::string_view subtitle,
                      const std::function<void()>& actions,
                      const std::function<void()>& beside_title) {
  KitContext& kit = kit_context();
  const ImGuiID id = header_id(title);
  const float* stored = kit.memory().get<float>(id);
  const std::optional<float> remembered = stored != nullptr ? std::optional(*stored) : std::nullopt;
  const float a = remembered.value_or(0.0f);
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const bool stacked = a != 0 && w - a - HEADER_ACTIONS_GAP < HEADER_TITLE_MIN;

  float measured = 0;
  float bottom = 0;
  if (!stacked) {
    const float title_width =
        remembered && *remembered == 0
            ? w
            : std::max(w - a - HEADER_ACTIONS_GAP, std::min(w, HEADER_TITLE_MIN));
    show_title_block(title, subtitle, title_width, id, beside_title);
    bottom = ImGui::GetItemRectMax().y;
    // Right-aligned by the remembered width; while none is known the actions start after the
    // title column, and that pass is thrown away.
    const float left = a > 0 ? start.x + w - a : start.x + title_width + HEADER_ACTIONS_GAP;
    measured = show_actions(ImVec2(left, start.y), actions);
  } else {
    show_title_block(title, subtitle, w, id, beside_title);
    bottom = ImGui::GetItemRectMax().y;
    measured = show_actions(ImVec2(start.x + w - a, bottom + 6), actions);
  }
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  if (measured < 1) {
    measured = 0;
  }
  if (!remembered || *remembered != measured) {
    kit.memory().set(id, measured);
    if (!remembered && measured > 0) {
      kit.requests().rerun_reason = std::string(HEADER_LEARNED_WIDTH);
    } else {
      kit.requests().repaint_now = true;
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(0, 14));
}

} // namespace quorvel::desktop::kit
