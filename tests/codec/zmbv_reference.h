// A plain, slow reference of the delta encoding: what the uncompressed
// payload of a delta frame must hold (vector table, padding, XOR data) for a
// given previous and current picture, block size and candidate table. Pixels
// outside the picture read as zero. Written from the frame format alone; the
// tests compare the codec's fast encoder against it.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/zmbv.h"
#include "codec/zmbv_kernels.h"
#include "tests/codec/zmbv_test_util.h"

namespace zt {

struct DeltaCounts {
  int copied = 0, offset = 0, raw = 0;
};

// Block data (vector table, zero padding, XOR data) of a delta frame, appended
// to `payload` (which may already hold a palette change).
inline DeltaCounts ReferenceDelta(const Picture& prev, const Picture& cur, int bw, int bh,
                                  const std::vector<CodecVector>& vectors,
                                  std::vector<uint8_t>* payload) {
  const int P = cur.p;
  const int cols = (cur.w + bw - 1) / bw, rows = (cur.h + bh - 1) / bh;
  const size_t table = payload->size();
  const size_t table_end = (table + 2 * size_t(cols * rows) + 3) & ~size_t(3);
  payload->resize(table_end, 0);
  DeltaCounts n;
  int bi = 0;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i, ++bi) {
      const int bx = i * bw, by = j * bh;
      const int w = std::min(bw, cur.w - bx), h = std::min(bh, cur.h - by);
      auto cost = [&](int vx, int vy) {
        uint32_t s = 0;
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c)
            for (int k = 0; k < P; ++k)
              s += zmbv_kernels::ByteWeight(uint8_t(ByteAt(cur, bx + c, by + r, k) ^
                                                    ByteAt(prev, bx + c + vx, by + r + vy, k)));
        return s;
      };
      uint32_t best = cost(0, 0);
      int best_x = 0, best_y = 0;
      if (best > 3) {
        int budget = 64;
        const int xs = (bw + 3) / 4, ys = (bh + 3) / 4;
        for (const CodecVector& v : vectors) {
          int miss = 0;
          for (int r = 0; r < h; r += ys)
            for (int c = 0; c < w; c += xs) {
              bool differs = false;
              for (int k = 0; k < P; ++k)
                differs |=
                    ByteAt(cur, bx + c, by + r, k) != ByteAt(prev, bx + c + v.x, by + r + v.y, k);
              miss += differs;
            }
          if (miss > 3) continue;
          --budget;
          const uint32_t c = cost(v.x, v.y);
          if (c < best) {
            best = c;
            best_x = v.x;
            best_y = v.y;
          }
          if (budget == 0 || best <= 3) break;
        }
      }
      (*payload)[table + 2 * bi] = uint8_t(2 * best_x) | (best ? 1 : 0);
      (*payload)[table + 2 * bi + 1] = uint8_t(2 * best_y);
      if (best == 0) {
        ++n.copied;
        continue;
      }
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
          for (int k = 0; k < P; ++k)
            payload->push_back(uint8_t(ByteAt(cur, bx + c, by + r, k) ^
                                       ByteAt(prev, bx + c + best_x, by + r + best_y, k)));
      if (best_x || best_y)
        ++n.offset;
      else
        ++n.raw;
    }
  }
  return n;
}

}  // namespace zt
