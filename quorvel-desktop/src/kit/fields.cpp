/*
 * Draws the kit's input controls and progress bars. Text fields wrap ImGui's InputText, while the
 * other controls reserve a rectangle with add_control and paint themselves, skipping the painting
 * when they are not visible. What must outlast a frame, such as a focus request or a switch's
 * progress, sits in the kit's memory under an id. focus_text_field only records a request there,
 * and the field carries it out through take_focus_request when it is next drawn. Whatever is still
 * waiting or moving asks for another repaint.
 */
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/small_widgets.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include "quorvel/crypto/secret.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;
using detail::CORNER_RADIUS;
using detail::id_of;

namespace {

// Starts fast and slows towards the end: 0 gives 0, 0.5 gives 1 - 0.125 = 0.875, and 1 gives 1.
float ease_out_cubic(float x) {
  const float from_end = x - 1;
  return from_end * from_end * from_end + 1;
}

// Height of `text` wrapped at `width`.
ImVec2 wrapped_size(const FontChoice& font, std::string_view text, float width) {
  return font.font->CalcTextSizeA(font.size, FLT_MAX, width, text.data(),
                                  text.data() + text.size());
}

void paint_wrapped(ImDrawList& painter, ImVec2 at, const FontChoice& font, std::string_view text,
                   Colour colour, float width) {
  painter.AddText(font.font, font.size, at, to_imgui(colour), text.data(),
                  text.data() + text.size(), width);
}

// Where the kit keeps a focus request for a field until the field takes the focus: the field's id
// with one more word hashed in for each part of the request.
struct FocusRequestKeys {
  ImGuiID characters;
  ImGuiID select_all;
  ImGuiID first_frame;
};

FocusRequestKeys focus_request_keys(ImGuiID field_id) {
  return {combine_id(field_id, "focus request: characters"),
          combine_id(field_id, "focus request: select all"),
          combine_id(field_id, "focus request: first frame")};
}

// ImGui hands the focus to a field one frame after it is asked; a field that has not taken it
// a few frames on is disabled or no longer drawn, and the request is dropped so that it does not
// keep the window repainting.
constexpr int FOCUS_REQUEST_FRAMES = 4;

// Called right after the field `id` was drawn: asks ImGui to focus it, and once it holds the
// focus puts the requested cursor and selection in place of what the activation chose.
void take_focus_request(ImGuiID id) {
  KitMemory& memory = kit_context().memory();
  const FocusRequestKeys keys = focus_request_keys(id);
  // The character count doubles as the sign that a request is pending; the other two keys mean
  // nothing without it.
  const int* characters = memory.get<int>(keys.characters);
  if (characters == nullptr) {
    return;
  }
  const auto forget = [&] {
    memory.forget(keys.characters);
    memory.forget(keys.select_all);
    memory.forget(keys.first_frame);
  };
  if (ImGui::GetActiveID() == id) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
      // The text may have become shorter since the request, so the cursor is held to its present
      // end. An equal start and end mean no selection.
      const int end = std::min(*characters, state->CurLenW);
      const bool* select_all = memory.get<bool>(keys.select_all);
      state->Stb.select_start = select_all != nullptr && *select_all ? 0 : end;
      state->Stb.select_end = end;
      state->Stb.cursor = end;
      state->CursorFollow = true;
    }
    forget();
    return;
  }
  const int frame = ImGui::GetFrameCount();
  // The count starts at the first frame in which the field is drawn after the request. If that is
  // frame 10, the focus is asked for up to frame 14 and the request is dropped at 15.
  const int first = memory.get_or_make<int>(keys.first_frame, frame);
  if (frame - first > FOCUS_REQUEST_FRAMES) {
    forget();
    return;
  }
  // An offset of -1 means the item submitted last, so no other item may come between the field and
  // this call.
  ImGui::SetKeyboardFocusHere(-1);
  kit_context().requests().repaint_now = true;
}

} // namespace

namespace {

Response add_field(std::string& text, std::string_view hint, ImGuiInputTextFlags flags) {
  // The string's address tells the fields apart, as they share one label. The string must
  // therefore stay at the same address between frames, or the field loses its focus and editing
  // state.
  ImGui::PushID(&text);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imgui(MUTED));
  // A tiny negative width stretches the field to the right edge of the space.
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string hint_text(hint);
  Response response;
  response.changed = ImGui::InputTextWithHint("##field", hint_text.c_str(), &text, flags);
  // These queries answer for the last item, so they must come before another one is submitted.
  response.id = ImGui::GetItemID();
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.hovered = ImGui::IsItemHovered();
  response.clicked = ImGui::IsItemClicked();
  response.focused = ImGui::IsItemActive();
  response.enabled = detail::layout_enabled();
  take_focus_request(response.id);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopID();
  return response;
}

template <class T> void zero_vector(ImVector<T>& vector) {
  if (!vector.empty()) {
    // Covers the capacity and not just the size, since a longer earlier text can remain beyond the
    // present end. It has to come before clear, which frees the memory.
    crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(vector.Data),
                                  static_cast<std::size_t>(vector.Capacity) * sizeof(T)));
  }
  vector.clear();
}

} // namespace

Response add_text_field(std::string& text, std::string_view hint) {
  return add_field(text, hint, ImGuiInputTextFlags_None);
}

Response add_password_field(std::string& text, std::string_view hint) {
  // Without undo, deleted characters cannot be brought back from the keyboard.
  return add_field(text, hint, ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo);
}

// field_id is the id that a field returns in its Response. A new request replaces a pending one
// and starts its frame count afresh. The cursor position is counted in characters because ImGui's
// editing state is: "né" has three bytes, the last of which continues the é, so its count is 2.
void focus_text_field(ImGuiID field_id, std::string_view text, bool select_all) {
  KitMemory& memory = kit_context().memory();
  const FocusRequestKeys keys = focus_request_keys(field_id);
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  const auto characters = std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  memory.set(keys.characters, static_cast<int>(characters));
  memory.set(keys.select_all, select_all);
  memory.forget(keys.first_frame);
  kit_context().requests().repaint_now = true;
}

// Clearing alone would set the length to zero and leave the characters in the buffer.
void wipe_secret_text(std::string& text) {
  // The whole buffer: a shorter text may have replaced a longer one in place.
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
  text.clear();
}

// Erases ImGui's own working copy of a field's text, which wiping the caller's string does not
// reach.
void forget_field_text(ImGuiID id) {
  // Without an ImGui context there is no editing state to erase.
  if (ImGui::GetCurrentContext() == nullptr) {
    return;
  }
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Deactivated first, so that the field does not go on editing buffers that are about to be
  // emptied.
  if (g.ActiveId == id) {
    ImGui::ClearActiveID();
  }
  ImGuiInputTextState& state = g.InputTextState;
  // ImGui keeps one editing state for all fields. If it now belongs to another field, that field's
  // text must be left alone.
  if (state.ID != id) {
    return;
  }
  zero_vector(state.TextW);
  zero_vector(state.TextA);
  zero_vector(state.InitialTextA);
  state.CurLenW = 0;
  state.CurLenA = 0;
  // The undo records hold typed characters too; a zeroed editing state is a fresh one.
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(&state.Stb), sizeof(state.Stb)));
  // Another activation of the field starts from its caller's text, not from the wiped buffers.
  state.ID = 0;
}

Response add_labeled_text_field(std::string_view caption, std::string& text,
                                std::string_view hint) {
  // The group makes the caption and the field one item in the caller's layout.
  ImGui::BeginGroup();
  Response response = show_labeled_field_content(caption, text, hint);
  ImGui::EndGroup();
  return response;
}

// Stores linear progress and eases only the returned value, since the time steps have to be added
// to the linear one. A switch seen for the first time starts at its target, without movement. The
// clamps make the value land exactly on 0 or 1, which is what ends the repaint requests.
float animate_switch(ImGuiID id, bool on) {
  KitContext& kit = kit_context();
  const float target = on ? 1.0f : 0.0f;
  const float* stored = kit.memory().get<float>(id);
  float linear = stored != nullptr ? *stored : target;
  if (linear != target) {
    const float step = ImGui::GetIO().DeltaTime / SWITCH_ANIMATION_SECONDS;
    linear = on ? std::min(linear + step, 1.0f) : std::max(linear - step, 0.0f);
    if (linear != target) {
      kit.requests().repaint_now = true;
    }
  }
  kit.memory().set(id, linear);
  return ease_out_cubic(linear);
}

// Draws the state it is given and does not change it: a click is reported in the response, and
// flipping the value is left to the caller.
Response add_switch_row(std::string_view title, std::string_view description, bool on) {
  const bool enabled = detail::layout_enabled();
  const float a = enabled ? 1.0f : HALF;
  const float width = ImGui::GetContentRegionAvail().x;
  // The 64 points leave room for the switch, which is 38 wide and ends 1 point from the right
  // edge. In a narrow row the text still gets 80.
  const float wrap = std::max(width - 64, 80.0f);
  const KitContext& kit = kit_context();
  const FontChoice title_font = kit.fonts().find(BODY_FONT);
  const FontChoice description_font = kit.fonts().find(SWITCH_DESCRIPTION_FONT);
  const float title_height = wrapped_size(title_font, title, wrap).y;
  const float description_height = wrapped_size(description_font, description, wrap).y;
  // The 14 is 7 points above the title and 7 below the description: text heights of 20 and 16 give
  // a row of 53.
  const float height = title_height + 3 + description_height + 14;
  const ImGuiID id = id_of(title);
  const auto [response, visible] = add_control(id, ImVec2(width, height));
  // The animation advances whether or not the row is on screen, so it never jumps.
  const float t = animate_switch(id, on);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (enabled && (response.hovered || response.focused)) {
    painter.AddRectFilled(ImVec2(response.min.x - 8, response.min.y),
                          ImVec2(response.max.x + 8, response.max.y),
                          to_imgui(shade(shade(SURFACE, HOVER_OUTLINE), a)), CORNER_RADIUS);
  }
  paint_wrapped(painter, ImVec2(response.min.x, response.min.y + 7), title_font, title,
                shade(TEXT, a), wrap);
  paint_wrapped(painter, ImVec2(response.min.x, response.min.y + 7 + title_height + 3),
                description_font, description, shade(MUTED, a), wrap);
  const ImVec2 centre(response.max.x - 20, centre_of(response).y);
  const ImVec2 track_min(centre.x - 19, centre.y - 11);
  const ImVec2 track_max(centre.x + 19, centre.y + 11);
  painter.AddRectFilled(track_min, track_max, to_imgui(shade(blend(BORDER, ACCENT, t), a)), 11);
  if (response.focused) {
    detail::stroke_outside(painter, track_min, track_max, 11, ACCENT, 1.5f);
  }
  // The knob's centre stays 11 points, the track's corner radius, inside both ends and so travels
  // 16 points; a t of 0.5 puts it in the middle.
  const float knob_x = (track_min.x + 11) + ((track_max.x - 11) - (track_min.x + 11)) * t;
  painter.AddCircleFilled(ImVec2(knob_x, centre.y), 7.5f,
                          to_imgui(shade(blend(MUTED, ON_ACCENT, t), a)));
  detail::point_while_hovered(response);
  return response;
}

Response add_option_card(IconKind icon, std::string_view title, std::string_view description,
                         bool selected, float width) {
  const auto [response, visible] = add_control(id_of(title), ImVec2(width, OPTION_CARD_HEIGHT));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(response.min, response.max,
                        to_imgui(selected ? shade(ACCENT, TINT) : SURFACE), CORNER_RADIUS);
  // Selection and focus come before hover, so pointing at a selected card does not weaken its
  // outline.
  const Colour outline = selected || response.focused ? ACCENT
                         : response.hovered           ? shade(ACCENT, HOVER_OUTLINE)
                                                      : BORDER;
  detail::stroke_inside(painter, response.min, response.max, CORNER_RADIUS, outline,
                        response.focused ? 1.5f : 1.0f);
  const ImVec2 centre = centre_of(response);
  const ImVec2 icon_centre(response.min.x + 22, centre.y);
  paint_icon(painter, ImVec2(icon_centre.x - 9, icon_centre.y - 9),
             ImVec2(icon_centre.x + 9, icon_centre.y + 9), icon, selected ? ACCENT : MUTED);
  // The title gets 20 points less than the description to stay clear of the check mark: in a card
  // 300 wide it ends by 272, and the mark begins at 278.
  paint_text_job(painter, response.min.x + 42, centre.y - 9, width - 70, title, BUTTON_FONT, TEXT);
  paint_text_job(painter, response.min.x + 42, centre.y + 10, width - 50, description,
                 CARD_DESCRIPTION_FONT, MUTED);
  if (selected) {
    const ImVec2 check(response.max.x - 15, response.min.y + 15);
    paint_icon(painter, ImVec2(check.x - 7, check.y - 7), ImVec2(check.x + 7, check.y + 7),
               IconKind::Check, ACCENT);
  }
  detail::point_while_hovered(response);
  return response;
}

Response add_progress_bar(float width, std::optional<float> fraction, std::string_view label) {
  const auto [response, visible] =
      add_control(id_of(label), ImVec2(width, PROGRESS_BAR_HEIGHT), detail::Sense::Hover);
  // Without a fraction the bar moves by the clock alone, so it needs a new frame each time.
  if (!fraction) {
    kit_context().requests().repaint_now = true;
  }
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(response.min, response.max, to_imgui(SURFACE), 3);
  const float left = response.min.x;
  float start = left;
  float end = left;
  if (fraction) {
    end = left + width * std::clamp(*fraction, 0.0f, 1.0f);
  } else {
    const double sweep = ImGui::GetTime() * 0.7;
    // The fractional part is taken in double before narrowing, as a float loses precision once the
    // time has grown large.
    const auto phase = static_cast<float>(sweep - std::floor(sweep));
    const float segment = 0.3f * width;
    // The segment enters from beyond the left edge and leaves past the right one, clipped at both.
    // In a bar 200 wide it is 60 long: phase 0.1 shows it from 0 to 26, and phase 0.5 from 70 to
    // 130.
    start = std::max(left - segment + phase * (width + segment), left);
    end = std::min(left + phase * (width + segment), response.max.x);
  }
  if (end - start > 0) {
    painter.AddRectFilled(ImVec2(start, response.min.y), ImVec2(end, response.max.y),
                          to_imgui(ACCENT), 3);
  }
  return response;
}

} // namespace quorvel::desktop::kit
