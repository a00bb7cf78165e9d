#include "quorvel/desktop/terminals/pane_tree.h"

#include "quorvel/base/overloaded.h"

#include <cmath>
#include <utility>

namespace quorvel::desktop {

namespace {

void lay_out(const PaneTree& tree, PaneArea area, std::vector<std::uint8_t>& path,
             PaneLayout& layout) {
  std::visit(base::Overloaded{
                 [&](const PaneTree::Leaf& leaf) { layout.panes.push_back({leaf.pane, area}); },
                 [&](const PaneTree::Split& split) {
                   PaneArea first = area;
                   PaneArea line = area;
                   PaneArea second = area;
                   if (split.direction == SplitDirection::Right) {
                     const float x =
                         std::round(split.ratio * (area.max_x - area.min_x - 1) + area.min_x);
                     first.max_x = x;
                     line.min_x = x;
                     line.max_x = x + 1;
                     second.min_x = x + 1;
                   } else {
                     const float y =
                         std::round(split.ratio * (area.max_y - area.min_y - 1) + area.min_y);
                     first.max_y = y;
                     line.min_y = y;
                     line.max_y = y + 1;
                     second.min_y = y + 1;
                   }
                   layout.dividers.push_back({path, line, area, split.direction});
                   path.push_back(0);
                   lay_out(*split.first, first, path, layout);
                   path.back() = 1;
                   lay_out(*split.second, second, path, layout);
                   path.pop_back();
                 },
             },
             tree.node);
}

// The panes a node puts side by side along `direction`.
float panes_along(const PaneTree& tree, SplitDirection direction) {
  const auto* split = std::get_if<PaneTree::Split>(&tree.node);
  if (split == nullptr || split->direction != direction) {
    return 1;
  }
  return panes_along(*split->first, direction) + panes_along(*split->second, direction);
}

} // namespace

PaneTree PaneTree::leaf(std::uint64_t pane) {
  return PaneTree{Leaf{pane}};
}

PaneTree PaneTree::split(SplitDirection direction, float ratio, PaneTree first, PaneTree second) {
  return PaneTree{Split{direction, ratio, std::make_unique<PaneTree>(std::move(first)),
                        std::make_unique<PaneTree>(std::move(second))}};
}

bool operator==(const PaneTree& a, const PaneTree& b) {
  if (a.node.index() != b.node.index()) {
    return false;
  }
  if (const auto* leaf = std::get_if<PaneTree::Leaf>(&a.node)) {
    return leaf->pane == std::get<PaneTree::Leaf>(b.node).pane;
  }
  const auto& x = std::get<PaneTree::Split>(a.node);
  const auto& y = std::get<PaneTree::Split>(b.node);
  return x.direction == y.direction && x.ratio == y.ratio && *x.first == *y.first &&
         *x.second == *y.second;
}

PaneLayout layout_pane_tree(const PaneTree& tree, PaneArea area) {
  PaneLayout layout;
  std::vector<std::uint8_t> path;
  lay_out(tree, area, path, layout);
  return layout;
}

bool split_pane_leaf(PaneTree& tree, std::uint64_t pane, SplitDirection direction,
                     std::uint64_t new_pane) {
  if (auto* leaf = std::get_if<PaneTree::Leaf>(&tree.node)) {
    if (leaf->pane != pane) {
      return false;
    }
    tree =
        PaneTree::split(direction, NEW_SPLIT_RATIO, PaneTree::leaf(pane), PaneTree::leaf(new_pane));
    return true;
  }
  auto& split = std::get<PaneTree::Split>(tree.node);
  return split_pane_leaf(*split.first, pane, direction, new_pane) ||
         split_pane_leaf(*split.second, pane, direction, new_pane);
}

std::optional<PaneTree> remove_pane_leaf(PaneTree tree, std::uint64_t pane) {
  if (const auto* leaf = std::get_if<PaneTree::Leaf>(&tree.node)) {
    if (leaf->pane == pane) {
      return std::nullopt;
    }
    return tree;
  }
  auto& split = std::get<PaneTree::Split>(tree.node);
  std::optional<PaneTree> first = remove_pane_leaf(std::move(*split.first), pane);
  std::optional<PaneTree> second = remove_pane_leaf(std::move(*split.second), pane);
  if (!first) {
    return second;
  }
  if (!second) {
    return first;
  }
  return PaneTree::split(split.direction, split.ratio, std::move(*first), std::move(*second));
}

void equalize_pane_tree(PaneTree& tree) {
  auto* split = std::get_if<PaneTree::Split>(&tree.node);
  if (split == nullptr) {
    return;
  }
  const float first = panes_along(*split->first, split->direction);
  const float second = panes_along(*split->second, split->direction);
  split->ratio = first / (first + second);
  equalize_pane_tree(*split->first);
  equalize_pane_tree(*split->second);
}

void set_split_ratio(PaneTree& tree, const std::vector<std::uint8_t>& path, float ratio) {
  PaneTree* node = &tree;
  for (const std::uint8_t step : path) {
    auto* split = std::get_if<PaneTree::Split>(&node->node);
    if (split == nullptr) {
      return;
    }
    node = step == 0 ? split->first.get() : split->second.get();
  }
  if (auto* split = std::get_if<PaneTree::Split>(&node->node)) {
    split->ratio = ratio;
  }
}

std::optional<std::uint64_t> find_neighbour_pane(const std::vector<PaneRect>& rects,
                                                 std::uint64_t pane, PaneDirection direction) {
  const PaneRect* from = nullptr;
  for (const PaneRect& rect : rects) {
    if (rect.pane == pane) {
      from = &rect;
      break;
    }
  }
  if (from == nullptr) {
    return std::nullopt;
  }
  const PaneArea r = from->area;
  std::optional<std::uint64_t> best;
  float best_score = 0;
  for (const PaneRect& rect : rects) {
    if (rect.pane == pane) {
      continue;
    }
    const PaneArea q = rect.area;
    const bool overlaps_rows = q.min_y < r.max_y && q.max_y > r.min_y;
    const bool overlaps_columns = q.min_x < r.max_x && q.max_x > r.min_x;
    float gap = 0;
    float offset = 0;
    switch (direction) {
    case PaneDirection::Left:
      if (!(q.max_x <= r.min_x && overlaps_rows)) {
        continue;
      }
      gap = r.min_x - q.max_x;
      offset = q.min_y - r.min_y;
      break;
    case PaneDirection::Right:
      if (!(q.min_x >= r.max_x && overlaps_rows)) {
        continue;
      }
      gap = q.min_x - r.max_x;
      offset = q.min_y - r.min_y;
      break;
    case PaneDirection::Up:
      if (!(q.max_y <= r.min_y && overlaps_columns)) {
        continue;
      }
      gap = r.min_y - q.max_y;
      offset = q.min_x - r.min_x;
      break;
    case PaneDirection::Down:
      if (!(q.min_y >= r.max_y && overlaps_columns)) {
        continue;
      }
      gap = q.min_y - r.max_y;
      offset = q.min_x - r.min_x;
      break;
    }
    const float score = 100 * gap + std::abs(offset);
    if (!best || score < best_score) {
      best = rect.pane;
      best_score = score;
    }
  }
  return best;
}

} // namespace quorvel::desktop
