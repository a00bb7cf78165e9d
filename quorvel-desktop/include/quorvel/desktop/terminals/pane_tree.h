#pragma once
// How the panes of a terminal tab share its area: a binary tree of splits, each putting its two
// parts side by side or one above the other at a ratio the person drags. Laid out into
// rectangles on whole points with a one-point divider between the parts of every split.

#include "quorvel/desktop/pane/pane_area.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quorvel::desktop {

enum class SplitDirection : std::uint8_t {
  // Side by side, with a vertical divider.
  Right = 0,
  // One above the other, with a horizontal divider.
  Down = 1,
};

enum class PaneDirection : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

inline constexpr float NEW_SPLIT_RATIO = 0.5f;

struct PaneTree {
  struct Leaf {
    std::uint64_t pane = 0;
  };
  struct Split {
    SplitDirection direction = SplitDirection::Right;
    // The first part's share.
    float ratio = NEW_SPLIT_RATIO;
    // Left or top, and right or bottom; never null.
    std::unique_ptr<PaneTree> first;
    std::unique_ptr<PaneTree> second;
  };
  std::variant<Leaf, Split> node;

  static PaneTree leaf(std::uint64_t pane);
  static PaneTree split(SplitDirection direction, float ratio, PaneTree first, PaneTree second);
};

bool operator==(const PaneTree& a, const PaneTree& b);

// A rectangle in points.
struct PaneRect {
  std::uint64_t pane = 0;
  PaneArea area;
  friend bool operator==(const PaneRect&, const PaneRect&) = default;
};

struct Divider {
  // From the root to its split: 0 the first child, 1 the second.
  std::vector<std::uint8_t> path;
  // One point thick.
  PaneArea line;
  // The whole split's area.
  PaneArea split;
  SplitDirection direction = SplitDirection::Right;
  friend bool operator==(const Divider&, const Divider&) = default;
};

struct PaneLayout {
  // In tree order, first before second.
  std::vector<PaneRect> panes;
  // A split before the splits inside it.
  std::vector<Divider> dividers;
};

PaneLayout layout_pane_tree(const PaneTree& tree, PaneArea area);

// The leaf of `pane` becomes a split of it (first) and `new_pane` (second), so the new pane is
// right of or below the old one. Returns whether the leaf was there.
bool split_pane_leaf(PaneTree& tree, std::uint64_t pane, SplitDirection direction,
                     std::uint64_t new_pane);

// The tree without the leaf of `pane`, a split left with one part replaced by that part, the
// other ratios kept; none when the tree was that leaf alone.
std::optional<PaneTree> remove_pane_leaf(PaneTree tree, std::uint64_t pane);

// Every ratio set so that the panes along each split's direction get equal shares; a part split
// the other way counts as one.
void equalize_pane_tree(PaneTree& tree);

// Sets the ratio of the split at `path` from the root; a path through or to a leaf changes
// nothing.
void set_split_ratio(PaneTree& tree, const std::vector<std::uint8_t>& path, float ratio);

// The pane beyond `pane`'s edge in `direction` that overlaps it across that edge, nearest
// first, then least offset, then first in `rects`; none when there is none or `pane` is not in
// `rects`.
std::optional<std::uint64_t> find_neighbour_pane(const std::vector<PaneRect>& rects,
                                                 std::uint64_t pane, PaneDirection direction);

} // namespace quorvel::desktop
