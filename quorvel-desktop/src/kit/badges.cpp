/*
 * Draws the kit's small marks: pill badges, status dots, icons, tinted notes and avatars. The
 * badge, dot and icon functions first reserve a hover-only control, then paint into the window's
 * draw list if it is visible, and return the response either way. The paint functions take a
 * position and reserve no layout space, so they can also be used inside other widgets. An avatar
 * takes its colour from a key and its letters from a name.
 */
#include "quorvel/desktop/kit/badges.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include "control.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;
using detail::Sense;

namespace {

// Mixes the kind of widget into the ID, so a badge and an icon with the same text in one ID scope
// do not share an ID.
ImGuiID salted_id(std::string_view text, std::string_view salt) {
  return combine_id(ImGui::GetID(salt.data(), salt.data() + salt.size()), text);
}

// Radius of a rect whose ends are semicircles, a whole number within 0..255.
float pill_radius(float height) {
  return std::clamp(std::round(height / 2), 0.0f, 255.0f);
}

} // namespace

Response add_pill_badge(std::string_view text, Colour colour) {
  const ImVec2 size = measure_text(text, BADGE_FONT);
  const auto [response, visible] =
      add_control(salted_id(text, "badge"), ImVec2(size.x + 16, size.y + 6), Sense::Hover);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(response.min, response.max, to_imgui(shade(colour, TINT)),
                        pill_radius(size.y + 6));
  paint_text_job(painter, response.min.x + 8, centre_of(response).y, size.x + 1, text, BADGE_FONT,
                 colour);
  return response;
}

// Shape as well as colour tells the states apart: ACCENT and GREEN are a solid dot in a tinted
// halo, MUTED is an empty ring, and any other colour is a ring around a small dot.
void paint_status_dot(ImDrawList& painter, ImVec2 centre, Colour colour) {
  if (colour == ACCENT || colour == GREEN) {
    painter.AddCircleFilled(centre, 5.5f, to_imgui(shade(colour, TINT)));
    painter.AddCircleFilled(centre, 3.5f, to_imgui(colour));
  } else if (colour == MUTED) {
    detail::stroke_circle(painter, centre, 4.0f, MUTED, 1.5f);
  } else {
    detail::stroke_circle(painter, centre, 5.0f, colour, 1.2f);
    painter.AddCircleFilled(centre, 2.5f, to_imgui(colour));
  }
}

Response add_status_dot(Colour colour) {
  const auto [response, visible] =
      add_control(ImGui::GetID("status-dot"), ImVec2(12, 12), Sense::Hover);
  if (visible) {
    paint_status_dot(*ImGui::GetWindowDrawList(), centre_of(response), colour);
  }
  return response;
}

Response add_icon(IconKind icon, float size, Colour colour) {
  const auto [response, visible] =
      add_control(salted_id(icon_name(icon), "icon"), ImVec2(size, size), Sense::Hover);
  if (visible) {
    paint_icon(*ImGui::GetWindowDrawList(), response.min, response.max, icon, colour);
  }
  return response;
}

void show_tinted_note(std::string_view text, Colour colour) {
  const detail::TintedFrame frame(colour, 12, 8);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  // Takes the text literally, so a percent sign in it is not read as a format, and the explicit
  // end means no terminating zero is needed.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

std::size_t avatar_colour_index(std::string_view key) {
  std::uint64_t h = 7;
  for (const char byte : key) {
    // Going through an unsigned byte gives non-ASCII text the same hash whether char is signed or
    // not, and the unsigned sum simply wraps. For the key "a" it is 7 * 31 + 97 = 314. An empty
    // key leaves 7, which still yields a valid index.
    h = h * 31 + static_cast<std::uint8_t>(byte);
  }
  return static_cast<std::size_t>(h % AVATAR_COLOURS.size());
}

// Uses the part before the first @, or the whole name if there is none. It takes the first
// character of the first and last pieces: "build.server-two@host" splits into build, server and
// two and gives "BT", while a single piece gives one letter.
std::string avatar_initials(std::string_view name) {
  const std::string_view local = name.substr(0, name.find('@'));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed as well; the size test comes first
  // and keeps local[i] within bounds.
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i == local.size() || local[i] == ' ' || local[i] == '.' || local[i] == '-' ||
        local[i] == '_') {
      // Skips empty pieces, so leading, trailing or doubled separators add nothing.
      if (i > start) {
        pieces.push_back(local.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  // Reached for an empty name, one made of separators only, or one that starts with @.
  if (pieces.empty()) {
    return "?";
  }
  auto first_character = [](std::string_view piece) {
    std::size_t after = 0;
    // Moves the offset past one whole code point, so a character of several bytes is not cut in
    // half.
    base::next_code_point(piece, after);
    return base::to_upper_case(piece.substr(0, after));
  };
  std::string initials = first_character(pieces.front());
  if (pieces.size() >= 2) {
    initials += first_character(pieces.back());
  }
  return initials;
}

void paint_avatar(ImDrawList& painter, ImVec2 min, ImVec2 max, std::string_view name,
                  std::string_view key) {
  const Colour colour = AVATAR_COLOURS[avatar_colour_index(key)];
  const float width = max.x - min.x;
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  painter.AddCircleFilled(centre, width / 2, to_imgui(shade(colour, AVATAR_FILL)));
  const std::string initials = avatar_initials(name);
  // The letters scale with the circle: a width of 40 gives a radius of 20 and a font size of 15.2.
  const FontKey font{FontFamily::Semibold, width * 0.38f};
  const ImVec2 size = measure_text(initials, font);
  paint_text_job(painter, centre.x - size.x / 2, centre.y, size.x + 1, initials, font, colour);
}

} // namespace quorvel::desktop::kit
