#pragma once
// The body of the dialog in which the website asks for a change: one block per view of the
// wish's plan, in order, each with its badge when it stands out, its title as a sentence, the
// code of a device it lets in, and its lines.

#include "quorvel/mesh/website/wish_plan.h"

#include <span>
#include <string_view>

namespace quorvel::desktop::console {

inline constexpr std::string_view STANDS_OUT_BADGE = "Stands out";
inline constexpr std::string_view ITS_CODE = "Its code:";
// Space above each block, and before each of its lines.
inline constexpr float WISH_ENTRY_GAP = 4.0f;
inline constexpr float WISH_LINE_INDENT = 12.0f;

// One block: the badge and the title in AMBER when the view stands out, else the title in TEXT;
// then "Its code:" in MUTED and the code in monospace; then each line in MUTED.
void draw_wish_entry(const mesh::WishView& view);

// The blocks of `views`, one after the other.
void draw_wish_entries(std::span<const mesh::WishView> views);

} // namespace quorvel::desktop::console
