// Colour k-d tree: nearest palette colour to a given (gamma-corrected) colour.
// Unbalanced, built by inserting points one by one; nodes come from the
// fixed-size block pool.
#pragma once

#include <cstdint>
#include <new>

#include "capture/quant/fsballocator.h"

template <typename T, unsigned D>
class KDTree {
 public:
  // A point: D coordinates.
  struct KDPoint {
    double coord[D];
  };
  // An axis-aligned box from corner lo to corner hi.
  struct KDRect {
    KDPoint lo, hi;
  };

  class KDNode {
   public:
    // Running result of a search: best node so far (or none) and its squared distance.
    struct Nearest {
      const KDNode* node;
      double dist_sq;
    };

    KDNode(const KDPoint& p, const T& v) : point(p), value(v) {}
    KDNode(const KDNode&) = delete;
    KDNode& operator=(const KDNode&) = delete;
    // Disposes the children, left first, then right.
    virtual ~KDNode() {
      KDTree::DisposeNode(left);
      KDTree::DisposeNode(right);
    }

    // Nearest-neighbour search in the subtree `node` (all of whose points lie in
    // `rect`, which is used as scratch) at tree depth `depth`; improves `nearest`.
    // Among equally near points the first reached wins (near side, node, far side).
    static void nnbr(const KDNode* node, const KDPoint& point, KDRect& rect, int32_t depth,
                     Nearest& nearest) {
      if (!node) return;
      const unsigned axis = unsigned(depth) % D;
      const double s = node->point.coord[axis];
      KDRect high = rect;
      rect.hi.coord[axis] = s;
      high.lo.coord[axis] = s;
      double d = 0;
      for (unsigned k = 0; k < D; ++k) {
        const double diff = node->point.coord[k] - point.coord[k];
        d += diff * diff;
      }
      const bool near_is_left = s > point.coord[axis];
      const KDNode* near_child = near_is_left ? node->left : node->right;
      const KDNode* far_child = near_is_left ? node->right : node->left;
      KDRect& near_box = near_is_left ? rect : high;
      KDRect& far_box = near_is_left ? high : rect;
      nnbr(near_child, point, near_box, depth + 1, nearest);
      double r = 0;
      for (unsigned k = 0; k < D; ++k) {
        const double p = point.coord[k];
        double q = p;
        if (p <= far_box.lo.coord[k])
          q = far_box.lo.coord[k];
        else if (p >= far_box.hi.coord[k])
          q = far_box.hi.coord[k];
        r += (q - p) * (q - p);
      }
      const bool visit = nearest.dist_sq > r;
      if (d < nearest.dist_sq) nearest = Nearest{node, d};
      if (visit) nnbr(far_child, point, far_box, depth + 1, nearest);
    }

    KDPoint point;
    T value;
    KDNode* left = nullptr;   // points on the low side of this node's split
    KDNode* right = nullptr;  // points on the high side
  };

  KDTree() = default;
  // Deep copy of another tree.
  KDTree(const KDTree& other) : root(NewNode(other.root)), count(other.count) {}
  // Replaces the nodes by a deep copy of the other tree's; assigning an empty tree empties it.
  KDTree& operator=(const KDTree& other) {
    if (this != &other) {
      DisposeNode(root);
      root = nullptr;
      root = NewNode(other.root);
      count = other.count;
    }
    return *this;
  }
  virtual ~KDTree() { DisposeNode(root); }

  // Adds (point, value) unless an equal point is already in the tree.
  void Insert(const KDPoint& point, const T& value) {
    KDNode** link = &root;
    unsigned axis = 0;
    while (*link) {
      KDNode* n = *link;
      bool equal = true;
      for (unsigned k = 0; k < D; ++k) equal = equal && n->point.coord[k] == point.coord[k];
      if (equal) return;
      link = point.coord[axis] <= n->point.coord[axis] ? &n->left : &n->right;
      axis = (axis + 1) % D;
    }
    void* mem = FSBAllocator<KDNode>().allocate(1);
    *link = new (mem) KDNode(point, value);
    ++count;
  }

  // Destroys and frees the subtree `node` (none: nothing).
  static void DisposeNode(KDNode* node) {
    if (!node) return;
    node->~KDNode();
    FSBAllocator<KDNode>().deallocate(node, 1);
  }

  // A deep copy of the subtree `src` (none for none).
  static KDNode* NewNode(const KDNode* src) {
    if (!src) return nullptr;
    void* mem = FSBAllocator<KDNode>().allocate(1);
    KDNode* n = new (mem) KDNode(src->point, src->value);
    n->left = NewNode(src->left);
    n->right = NewNode(src->right);
    return n;
  }

  KDNode* root = nullptr;  // none for an empty tree
  unsigned count = 0;      // nodes inserted since the tree was last emptied
};
