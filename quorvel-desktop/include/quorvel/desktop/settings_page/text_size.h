#pragma once
// The text size: one percentage on top of the system's scale, in the steps the Settings page
// offers, and the keyboard's Ctrl with +, − and 0.

#include <array>
#include <cstdint>
#include <optional>

namespace quorvel::desktop {

inline constexpr std::array<std::uint16_t, 9> TEXT_SIZE_STEPS{80,  90,  100, 110, 125,
                                                              150, 175, 200, 250};
inline constexpr std::uint16_t NORMAL_TEXT_SIZE = 100;
inline constexpr std::uint16_t SMALLEST_TEXT_SIZE = 80;
inline constexpr std::uint16_t LARGEST_TEXT_SIZE = 250;

// The largest step below `size`; none at 80 or less.
std::optional<std::uint16_t> smaller_text_size(std::uint16_t size);
// The smallest step above `size`; none at 250 or more.
std::optional<std::uint16_t> larger_text_size(std::uint16_t size);

enum class ZoomKey { Larger, Smaller, Normal };

// Ctrl with + multiplies by 1.1, Ctrl with − divides by 1.1, Ctrl with 0 goes back to 100; the
// result to the nearest percent, then kept within 80 and 250.
std::uint16_t zoomed_text_size(std::uint16_t size, ZoomKey key);

} // namespace quorvel::desktop
