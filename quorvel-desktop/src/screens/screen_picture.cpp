/*
 * Shows the remote screen's picture and turns what the user does over it into inputs for the
 * machine. draw_new_parts moves received parts out of the mutex-guarded stream state into the
 * view's texture; draw_screen_picture then draws that texture and gathers the frame's events.
 * Those events are not sent while drawing: they come back in the outcome and go to
 * send_picture_input. Drawing and sending both place the picture with place_screen_picture, and
 * must keep doing so, or a click would land somewhere other than where the user sees it.
 */
#include "quorvel/desktop/screens/screen_picture.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour PICTURE_BACKGROUND = kit::opaque(13, 15, 20);
constexpr float WATCHED_TEXT_POINTER_SIZE = 18;
constexpr float WATCHED_ARROW_OUTLINE = 1.2f;

float clamp_unit(float value) {
  // A NaN compares false both ways: it becomes 0.
  if (!(value > 0)) {
    return 0;
  }
  return std::min(value, 1.0f);
}

float snap_to_pixel(float value, float pixels_per_point) {
  if (!(pixels_per_point > 0)) {
    return value;
  }
  return std::round(value * pixels_per_point) / pixels_per_point;
}

// One side of the placement: centred when the area holds it, else panned.
float place_side(float area_min, float area_size, float picture_size, float pan) {
  if (area_size >= picture_size) {
    return area_min + (area_size - picture_size) * 0.5f;
  }
  // For an area of 800 starting at 0 and a picture of 1000, a pan of 0 gives 0, 0.5 gives -100 and
  // 1 gives -200, where the far edges of both meet at 800. A pan between 0 and 1 therefore leaves
  // no gap at either end.
  return area_min - (picture_size - area_size) * pan;
}

// Takes the list by value so that each input can be moved into the channel, in the order in which
// it was translated.
void send_all(const ScreenView& view, ScreenInputs inputs) {
  for (proto::ScreenInput& input : inputs) {
    view.input.send(mesh::ScreenInputItem{std::move(input)});
  }
}

KeyModifiers current_modifiers() {
  const ImGuiIO& io = ImGui::GetIO();
  return KeyModifiers{
      .alt = io.KeyAlt, .ctrl = io.KeyCtrl, .shift = io.KeyShift, .command = io.KeyCtrl};
}

// The flag makes ImGui ignore the id, so this asks about any popup and not one by name.
bool popup_open() {
  return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

void draw_watched_pointer(ImDrawList& painter, const PictureRect& picture,
                          const PictureReading& reading) {
  const proto::CursorShape shape = window_pointer_for(reading.pointer_shape);
  // The raw byte is tested too, because window_pointer_for answers with a drawable arrow for
  // numbers it does not know.
  if (reading.pointer_shape == UNKNOWN_POINTER_SHAPE || shape == proto::CursorShape::Hidden) {
    return;
  }
  // The position is a fraction of the picture in 16 bits: 0 is the left or top edge, 65535 the
  // right or bottom one, 32768 about the middle. Scaling by the placed rectangle keeps it right at
  // any zoom and pan.
  const ImVec2 at(picture.min_x + static_cast<float>(reading.pointer_x) / 65535.0f *
                                      (picture.max_x - picture.min_x),
                  picture.min_y + static_cast<float>(reading.pointer_y) / 65535.0f *
                                      (picture.max_y - picture.min_y));
  if (shape == proto::CursorShape::Text) {
    const kit::FontChoice font = kit::kit_context().fonts().find(
        kit::FontKey{kit::FontFamily::Monospace, WATCHED_TEXT_POINTER_SIZE});
    ImFont* face = font.font != nullptr ? font.font : ImGui::GetFont();
    // The text pointer is centred on its point, while the arrow below has its tip there.
    const ImVec2 size = face->CalcTextSizeA(WATCHED_TEXT_POINTER_SIZE, FLT_MAX, 0, "I");
    painter.AddText(face, WATCHED_TEXT_POINTER_SIZE,
                    ImVec2(at.x - size.x * 0.5f, at.y - size.y * 0.5f),
                    kit::to_imgui(kit::opaque(255, 255, 255)), "I");
    return;
  }
  const std::array<ImVec2, 4> arrow = {ImVec2(at.x, at.y), ImVec2(at.x, at.y + 16),
                                       ImVec2(at.x + 4.4f, at.y + 12.2f),
                                       ImVec2(at.x + 11.4f, at.y + 11.4f)};
  painter.AddConvexPolyFilled(arrow.data(), static_cast<int>(arrow.size()),
                              kit::to_imgui(kit::opaque(0, 0, 0)));
  painter.AddPolyline(arrow.data(), static_cast<int>(arrow.size()),
                      kit::to_imgui(kit::opaque(255, 255, 255)), ImDrawFlags_Closed,
                      WATCHED_ARROW_OUTLINE);
}

} // namespace

// The byte is checked before the cast: a number at or past the count of shapes becomes an arrow
// instead of an enum value that no case handles.
proto::CursorShape window_pointer_for(std::uint8_t machine_shape) {
  if (machine_shape >= proto::variant_count(proto::CursorShape{})) {
    return proto::CursorShape::Arrow;
  }
  return static_cast<proto::CursorShape>(machine_shape);
}

// Returns the picture's rectangle in points. When fitting, the smaller ratio wins, so both sides
// fit and the proportions hold: 1920x1080 in an area of 1000x800 takes about 0.521 over 0.741 and
// becomes 1000x562.5, its top at 118.75, snapped to 119 at one pixel per point. The far edges are
// counted from the snapped ones, so snapping moves the picture without resizing it.
PictureRect place_screen_picture(PictureRect area, std::uint32_t width, std::uint32_t height,
                                 bool actual_size, float pixels_per_point, float pan_x,
                                 float pan_y) {
  const float area_width = area.max_x - area.min_x;
  const float area_height = area.max_y - area.min_y;
  // At least 1, so that an empty picture cannot cause a division by zero in the scale.
  const float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(height, 1));
  // At actual size one picture pixel covers one screen pixel: with 2 pixels per point, 1920 pixels
  // take 960 points.
  const float scale = actual_size ? 1.0f / (pixels_per_point > 0 ? pixels_per_point : 1.0f)
                                  : std::min(area_width / w, area_height / h);
  const float picture_width = w * scale;
  const float picture_height = h * scale;
  const float left =
      snap_to_pixel(place_side(area.min_x, area_width, picture_width, pan_x), pixels_per_point);
  const float top =
      snap_to_pixel(place_side(area.min_y, area_height, picture_height, pan_y), pixels_per_point);
  return PictureRect{left, top, left + picture_width, top + picture_height};
}

// A pointer a quarter of the way across gives a pan of 0.25; outside the area the pan stops at 0
// or 1.
std::pair<float, float> pan_for_pointer(PictureRect area, float x, float y) {
  return {clamp_unit((x - area.min_x) / (area.max_x - area.min_x)),
          clamp_unit((y - area.min_y) / (area.max_y - area.min_y))};
}

// Empties the shared state in one locked step. Parts and clipboard text are moved out, so a second
// call gets neither again.
TakenPicture take_screen_picture(ScreenStreamState& state) {
  TakenPicture taken;
  std::function<void()> wake;
  {
    const std::lock_guard lock(state.mutex);
    taken.parts.swap(state.parts);
    state.frames_not_taken = 0;
    taken.clipboard = std::exchange(state.clipboard, std::nullopt);
    taken.width = state.width;
    taken.height = state.height;
    wake = state.parts_taken;
  }
  // Called once the lock is released, so a callback that takes the same mutex cannot deadlock.
  if (wake) {
    wake();
  }
  return taken;
}

void acknowledge_shown_frame(const ScreenView& view) {
  if (std::optional<mesh::FrameShown> ack = take_pending_ack(*view.stream)) {
    view.input.send(mesh::ScreenInputItem{*ack});
  }
}

std::optional<std::string> draw_new_parts(ScreenView& view, ScreenWindow* window) {
  TakenPicture taken = take_screen_picture(*view.stream);
  // Comes before the early returns, because clipboard text can arrive without any picture parts.
  if (taken.clipboard) {
    ImGui::SetClipboardText(taken.clipboard->c_str());
  }
  if (taken.parts.empty()) {
    return std::nullopt;
  }
  if (window == nullptr) {
    return std::nullopt;
  }
  const std::size_t largest = window->largest_texture_side();
  if (taken.width > largest || taken.height > largest) {
    return std::string(SCREEN_TOO_LARGE);
  }
  const auto width = static_cast<std::uint32_t>(taken.width);
  const auto height = static_cast<std::uint32_t>(taken.height);
  // The texture is kept while the size stays the same, so parts only overwrite their own region. A
  // change, say from 1920x1080 to 1280x720, destroys it first and makes a new one.
  if (!view.picture || view.picture->width() != width || view.picture->height() != height) {
    view.picture.reset();
    view.picture.emplace(*window, width, height);
  }
  for (const PicturePart& part : taken.parts) {
    view.picture->write(part);
  }
  // Sent after the writes, so that it speaks for a picture that is already in the texture.
  acknowledge_shown_frame(view);
  return std::nullopt;
}

// Copies everything under one lock, so the pointer's position and shape belong together and the
// lock is not held while drawing.
PictureReading read_picture_state(ScreenStreamState& state) {
  const std::lock_guard lock(state.mutex);
  return PictureReading{
      .showing = std::holds_alternative<ScreenPhase::Showing>(state.phase.value),
      .pointer_x = state.pointer_x,
      .pointer_y = state.pointer_y,
      .pointer_shape = state.pointer_shape,
  };
}

// Fills the outcome's input only when the stream is showing and the view is not watch-only; the
// earlier returns leave it empty, and the caller then sends nothing. The picture is drawn before
// that check, so the last one stays visible while reconnecting.
PictureOutcome draw_screen_picture(ScreenView& view, ScreenWindow* window, PictureRect area,
                                   bool& focus_picture) {
  PictureOutcome outcome;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(ImVec2(area.min_x, area.min_y), ImVec2(area.max_x, area.max_y),
                        kit::to_imgui(PICTURE_BACKGROUND));
  // The picture widget: the whole area, for the pointer and the keyboard focus.
  const ImGuiID id = ImGui::GetID("screen-picture");
  outcome.widget = id;
  const ImRect box(ImVec2(area.min_x, area.min_y), ImVec2(area.max_x, area.max_y));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, id);
  bool hovered = false;
  bool held = false;
  const ImGuiButtonFlags flags = static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick) |
                                 static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_MouseButtonLeft |
                                                               ImGuiButtonFlags_MouseButtonRight |
                                                               ImGuiButtonFlags_MouseButtonMiddle);
  const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held, flags);
  outcome.hovered = hovered;
  const float ppp = window != nullptr ? window->pixels_per_point() : 1.0f;
  const auto place = [&](float pan_x, float pan_y) {
    const std::uint32_t w = view.picture ? view.picture->width() : 1;
    const std::uint32_t h = view.picture ? view.picture->height() : 1;
    return place_screen_picture(area, w, h, view.actual_size, ppp, pan_x, pan_y);
  };
  PictureRect picture = place(view.pan_x, view.pan_y);
  if (view.picture) {
    painter.AddImage(view.picture->id(), ImVec2(picture.min_x, picture.min_y),
                     ImVec2(picture.max_x, picture.max_y), ImVec2(0, 0), ImVec2(1, 1),
                     IM_COL32_WHITE);
  }
  // The exchange uses up the request, so focus is taken once per request and not again on later
  // frames.
  if (std::exchange(focus_picture, false) || pressed ||
      ImGui::GetCurrentContext()->NavActivatePressedId == id) {
    kit::give_keyboard_focus(id);
  }
  const PictureReading reading = read_picture_state(*view.stream);
  if (!reading.showing) {
    return outcome;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const bool pointer_known = ImGui::IsMousePosValid();
  if (view.view_only) {
    if (view.picture) {
      draw_watched_pointer(painter, picture, reading);
    }
    if (hovered && view.actual_size && pointer_known) {
      std::tie(view.pan_x, view.pan_y) = pan_for_pointer(area, io.MousePos.x, io.MousePos.y);
    }
    return outcome;
  }
  bool keyboard = false;
  if (kit::keyboard_focus() == id && kit::kit_context().window_focused()) {
    kit::lock_keyboard_to(id);
    keyboard = true;
  } else if (kit::keyboard_focus() == 0 && !popup_open()) {
    // Nothing has the focus, so the picture asks for it on the next frame. An open popup holds
    // this back.
    focus_picture = true;
  }
  // Keeps the pan as it was before this frame's moves, while the loop below advances the view's
  // own. send_picture_input replays the moves from here, so a click that came before a move is
  // placed by the earlier pan.
  PictureInput input{.area = area,
                     .pixels_per_point = ppp,
                     .pan_x = view.pan_x,
                     .pan_y = view.pan_y,
                     .over_picture = hovered,
                     .keyboard = keyboard,
                     .modifiers = current_modifiers(),
                     .events = kit::kit_context().frame_input()};
  // The pan follows the pointer wherever it is in the window; the pointer's shape goes by the
  // picture where the last move left it.
  for (const InputEvent& event : input.events) {
    if (const auto* move = std::get_if<input_event::PointerMove>(&event)) {
      std::tie(view.pan_x, view.pan_y) = pan_for_pointer(area, move->x, move->y);
    }
  }
  picture = place(view.pan_x, view.pan_y);
  if (keyboard) {
    kit::remove_keyboard_events();
  }
  // The widget fills the whole area, so the margins around a fitted picture are excluded here and
  // keep the ordinary pointer.
  if (hovered && pointer_known && io.MousePos.x >= picture.min_x &&
      io.MousePos.x <= picture.max_x && io.MousePos.y >= picture.min_y &&
      io.MousePos.y <= picture.max_y && window != nullptr) {
    window->set_pointer(window_pointer_for(reading.pointer_shape));
  }
  outcome.input = std::move(input);
  return outcome;
}

bool send_picture_input(ScreenView& view, const PictureInput& input) {
  const bool mac = view.os == "macos";
  const auto place = [&](float pan_x, float pan_y) {
    const std::uint32_t w = view.picture ? view.picture->width() : 1;
    const std::uint32_t h = view.picture ? view.picture->height() : 1;
    return place_screen_picture(input.area, w, h, view.actual_size, input.pixels_per_point, pan_x,
                                pan_y);
  };
  float pan_x = input.pan_x;
  float pan_y = input.pan_y;
  PictureRect picture = place(pan_x, pan_y);
  bool paste_too_long = false;
  ScreenInputs out;
  for (const InputEvent& event : input.events) {
    if (const auto* move = std::get_if<input_event::PointerMove>(&event)) {
      std::tie(pan_x, pan_y) = pan_for_pointer(input.area, move->x, move->y);
      // Placed anew after each move, so the events that follow it are translated against the
      // picture as it lay at that moment.
      picture = place(pan_x, pan_y);
    }
    const ScreenInputContext context{.picture = picture,
                                     .over_picture = input.over_picture,
                                     .keyboard = input.keyboard,
                                     .mac = mac,
                                     .modifiers = input.modifiers};
    if (translate_input(view.input_state, event, context, out) == TranslationNote::PasteTooLong) {
      paste_too_long = true;
    }
  }
  // Runs after the events and appends to the same list, so its inputs reach the machine last.
  release_modifiers(view.input_state, input.modifiers, mac, out);
  send_all(view, std::move(out));
  return paste_too_long;
}

// Sends releases for what input_state still records as held, for when the view loses the user's
// input without seeing the keys go up.
void release_screen_input(ScreenView& view) {
  ScreenInputs out;
  release_everything(view.input_state, out);
  send_all(view, std::move(out));
}

} // namespace quorvel::desktop
