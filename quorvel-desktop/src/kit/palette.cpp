/*
 * Converts between Colour, whose channels are held already multiplied by alpha, and ImGui's
 * colours, whose channels are not. The way out divides by alpha and the way back multiplies by it,
 * both rounding to whole bytes. A round trip at low alpha therefore loses detail.
 */
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvel::desktop::kit {

namespace {

std::uint8_t straight(std::uint8_t channel, std::uint8_t alpha) {
  if (alpha == 0) {
    return 0;
  }
  // At alpha 128 a channel of 64 gives 127.5, rounded to 128. A channel above its alpha, such as
  // 200 at 100, would give 510 and is held at 255.
  const double value = std::round(channel * 255.0 / alpha);
  return static_cast<std::uint8_t>(std::min(value, 255.0));
}

std::uint8_t premultiplied(std::uint8_t channel, std::uint8_t alpha) {
  return static_cast<std::uint8_t>(std::round(channel * alpha / 255.0));
}

} // namespace

ImU32 to_imgui(Colour colour) {
  return IM_COL32(straight(colour.r, colour.a), straight(colour.g, colour.a),
                  straight(colour.b, colour.a), colour.a);
}

ImVec4 to_imgui_vec4(Colour colour) {
  return ImGui::ColorConvertU32ToFloat4(to_imgui(colour));
}

std::string to_string(Colour colour) {
  return fmt::format("({}, {}, {}, {})", colour.r, colour.g, colour.b, colour.a);
}

Colour from_imgui(ImU32 colour) {
  const auto r = static_cast<std::uint8_t>(colour >> IM_COL32_R_SHIFT);
  const auto g = static_cast<std::uint8_t>(colour >> IM_COL32_G_SHIFT);
  const auto b = static_cast<std::uint8_t>(colour >> IM_COL32_B_SHIFT);
  const auto a = static_cast<std::uint8_t>(colour >> IM_COL32_A_SHIFT);
  return {premultiplied(r, a), premultiplied(g, a), premultiplied(b, a), a};
}

} // namespace quorvel::desktop::kit
