// What every part of the codec shares about a frame buffer and a block grid:
// the zero margin around the picture, the largest vector and block, the grid
// itself and the order of candidate vectors; the grid a search encodes, its
// counts, and the runner that spreads work over threads.
#pragma once

#include <cstdint>
#include <functional>

#include "codec/zmbv_frames.h"

namespace zmbv_layout {

// Zero margin around the picture in every frame buffer, in pixels.
constexpr int kFrameMargin = 384;
// Largest vector component and largest block side; together they keep every
// moved read inside the margin.
constexpr int kMaxVector = 64;
constexpr int kMaxBlock = 255;

// Bytes of one frame buffer with its margins, computed wide.
inline int64_t FrameBufferBytes(int64_t width, int64_t height, int pixel_size) {
  return (height + 2 * kFrameMargin) * (width + 2 * kFrameMargin) * pixel_size + 2048;
}

// Candidate order: shorter vectors first.
inline bool NearestVectorsFirst(const CodecVector& a, const CodecVector& b) {
  return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y;
}

// Fills grid (cols x rows blocks of bw x bh over a w x h picture in frame buffers of `pitch`
// pixels); returns the block count.
int BuildGrid(CodecBlock* grid, int w, int h, int pitch, int bw, int bh);

// Runs fn(0) .. fn(n - 1), possibly on several threads, and returns when all are done.
using ParallelFor = std::function<void(int n, const std::function<void(int)>& fn)>;

// A grid of blocks over the picture and the vector each of its blocks took last.
struct Grid {
  const CodecBlock* blocks;
  int count, cols;
  CodecVector* chosen;
  // Per block, the colour of the flat area its XOR data was taken against (kFlat | colour),
  // or 0; the last delta frame's until the block is encoded.
  uint64_t* flat;
};

// Block counts and payload bytes of one delta frame's block data.
struct DeltaCounts {
  int copied, offset, raw;
  int bytes;
};

}  // namespace zmbv_layout
