/*
 * Checks the tree behind a tab's split view through the functions that split, remove, resize,
 * equalize and lay out its panes. Trees are changed in place or consumed by a move, then compared
 * as whole trees or through the rectangles that layout_pane_tree gives. A split is addressed by
 * its path from the root, 0 for the first child and 1 for the second, and the empty path is the
 * root itself. The neighbour search works on the rectangles alone, so its test can also pass
 * hand-made ones.
 */
#include "quorvel/desktop/terminals/pane_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::desktop {
namespace {

std::vector<std::uint64_t> pane_order(const PaneLayout& layout) {
  std::vector<std::uint64_t> panes;
  for (const PaneRect& rect : layout.panes) {
    panes.push_back(rect.pane);
  }
  return panes;
}

// 1 | (2 over 3)
PaneTree left_and_a_column() {
  PaneTree tree = PaneTree::leaf(1);
  // EXPECT and not ASSERT: a failed gtest ASSERT returns without a value, which does not compile
  // in a function that returns a tree.
  EXPECT_TRUE(split_pane_leaf(tree, 1, SplitDirection::Right, 2));
  EXPECT_TRUE(split_pane_leaf(tree, 2, SplitDirection::Down, 3));
  return tree;
}

TEST(PaneTree, LayoutPutsPanesOnWholePointsOnePointApartWithDividersBeforeTheirInsides) {
  // A split gives one point to its divider and shares out the rest: 1001 - 1 = 1000, so pane 1
  // ends at 500 and the right side starts at 501. Downwards 501 - 1 = 500 puts the inner divider
  // at 250.
  const PaneLayout layout = layout_pane_tree(left_and_a_column(), {0, 0, 1001, 501});
  EXPECT_EQ(layout.panes,
            (std::vector<PaneRect>{
                {1, {0, 0, 500, 501}}, {2, {501, 0, 1001, 250}}, {3, {501, 251, 1001, 501}}}));
  // A divider carries the path of its split, its own strip, the whole area of that split, and the
  // direction.
  EXPECT_EQ(layout.dividers,
            (std::vector<Divider>{
                {{}, {500, 0, 501, 501}, {0, 0, 1001, 501}, SplitDirection::Right},
                {{1}, {501, 250, 1001, 251}, {501, 0, 1001, 501}, SplitDirection::Down}}));

  // Half of 99 points is 49.5, rounded away from zero.
  const PaneLayout halves = layout_pane_tree(
      PaneTree::split(SplitDirection::Right, 0.5f, PaneTree::leaf(1), PaneTree::leaf(2)),
      {10, 0, 110, 20});
  EXPECT_EQ(halves.panes, (std::vector<PaneRect>{{1, {10, 0, 60, 20}}, {2, {61, 0, 110, 20}}}));
}

TEST(PaneTree, SplitsPutTheNewPaneSecondAndRemovalsKeepTheOtherRatios) {
  PaneTree tree = left_and_a_column();
  // There is no pane 9, so the split is refused; the comparison below also shows that the tree
  // gained no pane.
  EXPECT_FALSE(split_pane_leaf(tree, 9, SplitDirection::Right, 4));
  set_split_ratio(tree, {}, 0.3f);
  EXPECT_EQ(tree, PaneTree::split(SplitDirection::Right, 0.3f, PaneTree::leaf(1),
                                  PaneTree::split(SplitDirection::Down, 0.5f, PaneTree::leaf(2),
                                                  PaneTree::leaf(3))));

  // Removing pane 2 leaves its split with one child, and pane 3 takes the place of that split. The
  // outer ratio of 0.3 stays.
  std::optional<PaneTree> without_two = remove_pane_leaf(std::move(tree), 2);
  ASSERT_TRUE(without_two);
  EXPECT_EQ(*without_two,
            PaneTree::split(SplitDirection::Right, 0.3f, PaneTree::leaf(1), PaneTree::leaf(3)));
  std::optional<PaneTree> without_one = remove_pane_leaf(std::move(*without_two), 1);
  ASSERT_TRUE(without_one);
  EXPECT_EQ(*without_one, PaneTree::leaf(3));
  // A tree can't be empty: removing its last pane gives no tree, while an unknown pane gives the
  // tree back as it was.
  EXPECT_FALSE(remove_pane_leaf(PaneTree::leaf(3), 3));
  EXPECT_EQ(remove_pane_leaf(PaneTree::leaf(3), 4), PaneTree::leaf(3));
}

TEST(PaneTree, RatiosAreSetOnlyAtAPathOfSplits) {
  PaneTree tree = left_and_a_column();
  set_split_ratio(tree, {1}, 0.8f);
  // The paths {0} and {1, 0} end at leaves and {1, 0, 1} goes on past one, so of these calls just
  // the one for {1} changes a ratio.
  set_split_ratio(tree, {0}, 0.1f);
  set_split_ratio(tree, {1, 0}, 0.2f);
  set_split_ratio(tree, {1, 0, 1}, 0.2f);
  EXPECT_EQ(tree, PaneTree::split(SplitDirection::Right, 0.5f, PaneTree::leaf(1),
                                  PaneTree::split(SplitDirection::Down, 0.8f, PaneTree::leaf(2),
                                                  PaneTree::leaf(3))));
  PaneTree leaf = PaneTree::leaf(1);
  set_split_ratio(leaf, {}, 0.2f);
  EXPECT_EQ(leaf, PaneTree::leaf(1));
}

TEST(PaneTree, EqualizingGivesEveryColumnTheSameWidthAndAColumnSplitDownCountsOnce) {
  // Three splits to the right, each of the newest pane: four columns.
  PaneTree tree = PaneTree::leaf(1);
  split_pane_leaf(tree, 1, SplitDirection::Right, 2);
  split_pane_leaf(tree, 2, SplitDirection::Right, 3);
  split_pane_leaf(tree, 3, SplitDirection::Right, 4);
  // Pane 5 goes below pane 2 inside the second column, so the tree has five leaves but still four
  // columns.
  split_pane_leaf(tree, 2, SplitDirection::Down, 5);
  equalize_pane_tree(tree);
  // Three dividers leave 403 - 3 = 400 points, 100 a column; rounding at each split can shift a
  // width by a point.
  const PaneLayout layout = layout_pane_tree(tree, {0, 0, 403, 100});
  EXPECT_EQ(pane_order(layout), (std::vector<std::uint64_t>{1, 2, 5, 3, 4}));
  for (const PaneRect& rect : layout.panes) {
    SCOPED_TRACE(rect.pane);
    EXPECT_NEAR(rect.area.max_x - rect.area.min_x, 100, 1);
  }
  // The column split down is halved.
  EXPECT_NEAR(layout.panes[1].area.max_y - layout.panes[1].area.min_y, 50, 1);
}

TEST(PaneTree, TheNeighbourIsTheNearestAcrossTheEdgeThenTheLeastOffsetThenTheFirst) {
  const PaneLayout layout = layout_pane_tree(left_and_a_column(), {0, 0, 1001, 501});
  struct Case {
    std::uint64_t from;
    PaneDirection direction;
    std::optional<std::uint64_t> to;
  };
  const Case cases[] = {
      {1, PaneDirection::Right, 2}, {3, PaneDirection::Left, 1},   {3, PaneDirection::Up, 2},
      {2, PaneDirection::Down, 3},  {1, PaneDirection::Left, {}},  {2, PaneDirection::Up, {}},
      {2, PaneDirection::Left, 1},  {9, PaneDirection::Right, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " " << static_cast<int>(c.direction));
    EXPECT_EQ(find_neighbour_pane(layout.panes, c.from, c.direction), c.to);
  }

  // Two panes to the right, one offset up and one down by the same amount: the first listed.
  const PaneRect from{1, {100, 100, 200, 200}};
  const PaneRect above{2, {201, 50, 300, 150}};
  const PaneRect below{3, {201, 150, 300, 250}};
  EXPECT_EQ(find_neighbour_pane({from, above, below}, 1, PaneDirection::Right), 2u);
  EXPECT_EQ(find_neighbour_pane({from, below, above}, 1, PaneDirection::Right), 3u);
  // A nearer pane wins over a better aligned one further away.
  const PaneRect far{4, {260, 100, 300, 200}};
  // This pane starts 1 point from the edge at x = 200, the aligned one 60 points from it.
  const PaneRect near{5, {201, 180, 250, 260}};
  EXPECT_EQ(find_neighbour_pane({from, far, near}, 1, PaneDirection::Right), 5u);
}

} // namespace
} // namespace quorvel::desktop
