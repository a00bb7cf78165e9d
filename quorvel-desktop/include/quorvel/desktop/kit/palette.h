#pragma once
// The app's one dark palette and its rules for derived shades.
//
// Colours are 8-bit RGBA with premultiplied alpha, exactly as the look is specified; every shade,
// hover lightening and blend is computed on those values. ImGui and its OpenGL backend blend
// straight alpha, so a colour becomes an ImGui colour only at the moment it is painted, through
// `to_imgui`.

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace quorvel::desktop::kit {

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  friend constexpr bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr Colour opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return {r, g, b, 255};
}

inline constexpr Colour TRANSPARENT{0, 0, 0, 0};

inline constexpr Colour BG = opaque(13, 15, 20);
inline constexpr Colour BG_FAINT = opaque(18, 21, 28);
inline constexpr Colour PANEL = opaque(24, 28, 37);
inline constexpr Colour SURFACE = opaque(33, 38, 50);
inline constexpr Colour BORDER = opaque(41, 47, 61);
inline constexpr Colour HOVER_FILL = opaque(42, 49, 64);
inline constexpr Colour ACTIVE_FILL = opaque(50, 58, 75);
inline constexpr Colour OUTLINE = opaque(59, 68, 87);
inline constexpr Colour TEXT = opaque(231, 234, 240);
inline constexpr Colour MUTED = opaque(152, 161, 179);
inline constexpr Colour ACCENT = opaque(94, 224, 192);
inline constexpr Colour ON_ACCENT = opaque(6, 34, 28);
inline constexpr Colour GREEN = opaque(123, 216, 143);
inline constexpr Colour AMBER = opaque(240, 191, 108);
inline constexpr Colour RED = opaque(242, 125, 133);

// The circles behind people's initials, chosen by a hash of the person's key.
inline constexpr std::array<Colour, 6> AVATAR_COLOURS = {
    ACCENT, opaque(138, 180, 248), opaque(197, 163, 245), opaque(242, 166, 198),
    AMBER,  opaque(154, 209, 139)};

// The only factors of `shade` the kit uses.
inline constexpr float TINT = 0.14f;         // badges, notes, selected cards, danger fill
inline constexpr float AVATAR_FILL = 0.2f;   // avatar circles
inline constexpr float SELECTION = 0.28f;    // selected text
inline constexpr float DISABLED_ICON = 0.4f; // icon of a disabled icon button
inline constexpr float HALF = 0.5f; // danger outline, disabled entries, rows and text buttons
inline constexpr float HOVER_OUTLINE = 0.6f;   // hovered option card, hovered switch row
inline constexpr float DISABLED_LABEL = 0.75f; // label of a disabled filled button

namespace detail {
constexpr std::uint8_t channel(float value) {
  // Truncation after adding 0.5 rounds half up, as the look's values were computed.
  return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}
} // namespace detail

// Colour × k: every premultiplied channel, alpha included, so the shade is also translucent.
constexpr Colour shade(Colour colour, float k) {
  return {detail::channel(colour.r * k), detail::channel(colour.g * k),
          detail::channel(colour.b * k), detail::channel(colour.a * k)};
}

// A hovered filled button: 12 % of the way to white.
constexpr Colour lighten(Colour colour) {
  auto up = [](std::uint8_t c) {
    return detail::channel(c * 0.88f + 30.6f);
  };
  return {up(colour.r), up(colour.g), up(colour.b), up(colour.a)};
}

// The colour `t` of the way from `from` to `to`, per premultiplied channel.
constexpr Colour blend(Colour from, Colour to, float t) {
  auto mix = [t](std::uint8_t a, std::uint8_t b) {
    return detail::channel(static_cast<float>(a) + (static_cast<float>(b) - a) * t);
  };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), mix(from.a, to.a)};
}

// The straight-alpha colour ImGui paints with: each channel × 255 / alpha, rounded.
ImU32 to_imgui(Colour colour);
ImVec4 to_imgui_vec4(Colour colour);

// "(r, g, b, a)", premultiplied.
std::string to_string(Colour colour);

// What an ImGui colour that `to_imgui` made stands for, back in premultiplied form; tests read
// painted vertices with it.
Colour from_imgui(ImU32 colour);

} // namespace quorvel::desktop::kit
