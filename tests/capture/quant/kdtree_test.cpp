// Colour k-d tree: insertion, nearest-neighbour search, ties, emptying.
#include "capture/quant/kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Tree = KDTree<unsigned char, 3>;
using Point = Tree::KDPoint;
using Node = Tree::KDNode;

Node::Nearest Search(const Tree& t, const Point& q) {
  Node::Nearest nearest{nullptr, 1e99};
  Tree::KDRect rect{{{-1e99, -1e99, -1e99}}, {{1e99, 1e99, 1e99}}};
  Node::nnbr(t.root, q, rect, 0, nearest);
  return nearest;
}

// Units in use in the node pool.
unsigned PoolUnitsInUse() {
  using P = FSBAllocator_ElemAllocator<sizeof(Node)>;
  unsigned used = 0;
  for (const auto& b : *P::blocksVector) used += b.used_count;
  return used;
}

TEST(KDTree, EqualPointIsNotInsertedTwice) {
  Tree t;
  t.Insert({{0.1, 0.2, 0.3}}, 7);
  t.Insert({{0.1, 0.2, 0.3}}, 9);
  t.Insert({{0.1, 0.2, 0.4}}, 8);
  EXPECT_EQ(t.count, 2u);
  auto n = Search(t, {{0.1, 0.2, 0.3}});
  ASSERT_NE(n.node, nullptr);
  EXPECT_EQ(n.node->value, 7) << "the earlier node keeps its value";
  EXPECT_EQ(n.dist_sq, 0.0);
}

TEST(KDTree, EmptySearchLeavesNearestUnchanged) {
  Tree t;
  auto n = Search(t, {{0.5, 0.5, 0.5}});
  EXPECT_EQ(n.node, nullptr);
  EXPECT_EQ(n.dist_sq, 1e99);
}

// Among equally near points the first reached wins: near subtree, node, far subtree.
TEST(KDTree, TiesGoToTheFirstPointReached) {
  struct Case {
    const char* what;
    std::vector<Point>
        points;  // inserted with values 0, 1, 2, ...; dyadic, so distances tie exactly
    Point query;
    unsigned char expected;
  };
  const Case cases[] = {
      // Query on the root's split: the high side is searched first, so the later
      // right child wins over the earlier left child at the same distance.
      {"split coordinate goes high",
       {{{0.5, 0.0, 0.0}}, {{0.25, 0.5, 0.5}}, {{0.75, 0.5, 0.5}}},
       {{0.5, 0.5, 0.5}},
       2},
      // Near side (right) is empty: the node beats its equally near left child.
      {"node before far side", {{{0.5, 0.5, 0.5}}, {{0.5, 0.75, 0.5}}}, {{0.5, 0.625, 0.5}}, 0},
      // Near child reached before the node itself.
      {"near child before node", {{{0.625, 0.5, 0.5}}, {{0.375, 0.5, 0.5}}}, {{0.5, 0.5, 0.5}}, 1},
  };
  for (const Case& c : cases) {
    Tree t;
    for (size_t i = 0; i < c.points.size(); ++i) t.Insert(c.points[i], (unsigned char)i);
    auto n = Search(t, c.query);
    ASSERT_NE(n.node, nullptr) << c.what;
    EXPECT_EQ(n.node->value, c.expected) << c.what;
  }
}

// The search finds a point at the true minimum distance for random trees and
// queries (including queries on the tree's own points and coordinates).
TEST(KDTree, MatchesBruteForceOnRandomPoints) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(0, 20);  // coarse grid: many ties and equal splits
  for (int round = 0; round < 200; ++round) {
    Tree t;
    std::vector<Point> pts;
    const int n = 1 + rng() % 120;
    for (int i = 0; i < n; ++i) {
      Point p{{coord(rng) / 20.0, coord(rng) / 20.0, coord(rng) / 20.0}};
      bool dup = false;
      for (const Point& q : pts)
        dup = dup ||
              (q.coord[0] == p.coord[0] && q.coord[1] == p.coord[1] && q.coord[2] == p.coord[2]);
      t.Insert(p, (unsigned char)i);
      if (!dup) pts.push_back(p);
    }
    ASSERT_EQ(t.count, pts.size());
    for (int k = 0; k < 30; ++k) {
      Point q{{coord(rng) / 20.0 - 0.1, coord(rng) / 20.0, coord(rng) / 19.0}};
      double best = 1e99;
      for (const Point& p : pts) {
        double d = 0;
        for (int j = 0; j < 3; ++j) d += (p.coord[j] - q.coord[j]) * (p.coord[j] - q.coord[j]);
        best = std::min(best, d);
      }
      auto found = Search(t, q);
      ASSERT_NE(found.node, nullptr);
      EXPECT_EQ(found.dist_sq, best);
    }
  }
}

TEST(KDTree, EmptyingFreesEveryNodeAndTreeRefills) {
  const unsigned before = PoolUnitsInUse();
  Tree t;
  for (int i = 0; i < 600; ++i)
    t.Insert({{i / 600.0, (i * 7 % 600) / 600.0, 0.5}}, (unsigned char)i);
  EXPECT_EQ(PoolUnitsInUse(), before + 600);
  {
    Tree copy;
    copy = t;  // deep copy
    EXPECT_EQ(copy.count, 600u);
    EXPECT_EQ(PoolUnitsInUse(), before + 1200);
    t = Tree();  // emptying
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(PoolUnitsInUse(), before + 600);
    auto n = Search(copy, {{1 / 600.0, 7 / 600.0, 0.5}});
    ASSERT_NE(n.node, nullptr);
    EXPECT_EQ(n.node->value, 1) << "the copy is independent of the emptied tree";
  }
  EXPECT_EQ(PoolUnitsInUse(), before);
  t.Insert({{0.25, 0.25, 0.25}}, 3);
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(Search(t, {{0.3, 0.3, 0.3}}).node->value, 3);
  const Tree& same = t;
  t = same;  // self-assignment keeps the tree
  EXPECT_EQ(t.count, 1u);
  ASSERT_NE(t.root, nullptr);
}

}  // namespace
