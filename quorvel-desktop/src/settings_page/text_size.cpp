/*
 * Steps the text size through a fixed list for the buttons and scales it by a tenth for the zoom
 * keys.
 */
#include "quorvel/desktop/settings_page/text_size.h"

#include <algorithm>
#include <cmath>

namespace quorvel::desktop {

std::optional<std::uint16_t> smaller_text_size(std::uint16_t size) {
  // Searching from the back gives the nearest step below size, provided the steps are in ascending
  // order. A size between two steps, as zooming can leave, moves to the lower one.
  const auto below = std::find_if(TEXT_SIZE_STEPS.rbegin(), TEXT_SIZE_STEPS.rend(),
                                  [size](std::uint16_t step) { return step < size; });
  if (below == TEXT_SIZE_STEPS.rend()) {
    return std::nullopt;
  }
  return *below;
}

std::optional<std::uint16_t> larger_text_size(std::uint16_t size) {
  const auto above = std::find_if(TEXT_SIZE_STEPS.begin(), TEXT_SIZE_STEPS.end(),
                                  [size](std::uint16_t step) { return step > size; });
  if (above == TEXT_SIZE_STEPS.end()) {
    return std::nullopt;
  }
  return *above;
}

std::uint16_t zoomed_text_size(std::uint16_t size, ZoomKey key) {
  double zoomed = NORMAL_TEXT_SIZE;
  switch (key) {
  case ZoomKey::Larger:
    zoomed = size * 1.1;
    break;
  case ZoomKey::Smaller:
    zoomed = size / 1.1;
    break;
  case ZoomKey::Normal:
    break;
  }
  // Within the limits, 100 becomes 110 with Larger, and 90.9, rounded to 91, with Smaller.
  return static_cast<std::uint16_t>(
      std::clamp(std::round(zoomed), double{SMALLEST_TEXT_SIZE}, double{LARGEST_TEXT_SIZE}));
}

} // namespace quorvel::desktop
