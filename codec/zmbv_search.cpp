// The motion searches of the ZMBV compressor, by effort: effort 1's table
// search with its sampled pre-test (SearchBlock), effort 0's nearest
// candidates and effort 2's wide window (EncodeSearched, SearchCandidates),
// and the delta frame's block data they fill in (AddXorFrame, EncodeBlocks).
#include "codec/zmbv_search.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/zmbv_kernels.h"
#include "codec/zmbv_layout.h"

using zmbv_layout::DeltaCounts;
using zmbv_layout::Grid;
using zmbv_layout::kMaxVector;
using zmbv_layout::NearestVectorsFirst;

namespace {

// Block cost at or below which a match is good enough.
constexpr uint32_t kGoodEnough = 3;
// Full block evaluations allowed per block.
constexpr int kSearchBudget = 64;
// Vectors pre-tested together before the passing ones are evaluated (at most 32: one bit each).
constexpr int kPretestGroup = 16;

// Effort 0: candidates of the table tried after the neighbours' vectors: the
// 24 nearest, every vector with |x|, |y| <= 2. Evaluating only the first 8
// (|x|, |y| <= 1) wrote scrolling pictures 2 to 6 times larger at no gain in speed.
constexpr int kNearCandidates = 24;
// Effort 0: candidates after which a block that still matches nothing is given up on: the 8
// nearest (|x|, |y| <= 1).
constexpr int kNearFirst = 8;
// Effort 2 with flat references: a block whose best match still leaves more than this share
// of its bytes different (numerator over 8) matches nothing, and its XOR data is taken against
// an area of one colour. Half left 2 to 4 % more at 640 x 480 and 1280 x 720 than a quarter;
// an eighth took 1280 x 720 3 % further, but misled the trial on the noisy bench clip, whose
// file came out a tenth larger.
constexpr uint32_t kUnmatchedEighths = 2;

}  // namespace

void ZmbvSearch::NewGrid(const ZmbvFrames& f, bool verbose) {
  chosen.assign(static_cast<size_t>(f.block_count), CodecVector{0, 0});
  vector_table.clear();
  for (int y = -kMaxVector; y < kMaxVector; ++y) {
    for (int x = -kMaxVector; x < kMaxVector; ++x) {
      if (x == 0 && y == 0) continue;
      const bool near = std::abs(x) <= 8 && std::abs(y) <= 8;
      const bool grid16 = x % 16 == 0 && y % 16 == 0;
      if (!(near || grid16 || x == 0 || y == 0)) continue;
      if (x + f.block_width > 383 || y + f.block_height > 383) continue;
      vector_table.push_back(CodecVector{x, y});
    }
  }
  // Equal lengths keep their generation order (row by row), so the table,
  // and with it every frame, is the same whatever the library's sort does.
  std::stable_sort(vector_table.begin(), vector_table.end(), NearestVectorsFirst);
  vector_offsets.resize(vector_table.size());
  for (size_t i = 0; i < vector_table.size(); ++i)
    vector_offsets[i] = (vector_table[i].x + vector_table[i].y * f.pitch) * f.pixel_size;
  if (verbose)
    std::fprintf(stderr, "ZMBV: %zu motion vectors will be used for testing\n",
                 vector_table.size());
}

template <int P>
ZmbvSearch::BlockChoice ZmbvSearch::SearchBlock(const ZmbvFrames& f, int bi,
                                                int pitch_bytes) const {
  using zmbv_kernels::BlockCost;
  const CodecBlock& blk = f.blocks[bi];
  const int row_bytes = blk.width * P;
  const uint8_t* nb = f.new_frame + static_cast<size_t>(blk.start) * P;
  const uint8_t* ob = f.old_frame + static_cast<size_t>(blk.start) * P;
  const int xs = (f.block_width + 3) / 4;
  const int ys = (f.block_height + 3) / 4;
  const CodecVector* vectors = vector_table.data();
  const int32_t* voffsets = vector_offsets.data();
  const int nvec = static_cast<int>(vector_table.size());

  // Most blocks of a capture are unchanged: a plain comparison settles those
  // before the weighted cost is computed.
  uint32_t best = zmbv_kernels::BlocksEqual(nb, ob, pitch_bytes, row_bytes, blk.height)
                      ? 0
                      : BlockCost(nb, ob, pitch_bytes, row_bytes, blk.height, UINT32_MAX);
  int best_x = 0, best_y = 0;
  int32_t best_off = 0;
  if (best > kGoodEnough && nvec > 0) {
    // Vectors in table order; a vector whose sampled pixels differ in more
    // than 3 places is not evaluated. `mismatches(mb)` counts them at mb.
    // The pre-test runs on kPretestGroup vectors at a time without a branch
    // per vector (whether a vector passes is close to random on noisy
    // pictures, and a mispredicted branch costs more than the test); the
    // passing ones are then evaluated in table order.
    auto search = [&](auto mismatches) {
      int budget = kSearchBudget;
      for (int group = 0; group < nvec; group += kPretestGroup) {
        const int n = nvec - group < kPretestGroup ? nvec - group : kPretestGroup;
        unsigned pass = 0;
        for (int k = 0; k < n; ++k)
          pass |= unsigned(mismatches(ob + voffsets[group + k]) <= 3) << k;
        for (; pass != 0; pass &= pass - 1) {
          const int v = group + __builtin_ctz(pass);
          --budget;
          const uint32_t cost =
              BlockCost(nb, ob + voffsets[v], pitch_bytes, row_bytes, blk.height, best);
          if (cost < best) {
            best = cost;
            best_x = vectors[v].x;
            best_y = vectors[v].y;
            best_off = voffsets[v];
          }
          if (budget == 0 || best <= kGoodEnough) return;
        }
      }
    };
#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
    const int cols = (blk.width + xs - 1) / xs;
    if (zmbv_kernels::SampleWindowsFit<P>(cols, xs)) {
      const zmbv_kernels::SampleWindows win =
          zmbv_kernels::MakeSampleWindows<P>(nb, pitch_bytes, blk.width, blk.height, xs, ys);
      search([&](const uint8_t* mb) { return zmbv_kernels::WindowMismatches<P>(mb, win); });
    } else
#endif
    {
      int32_t samples[16];
      uint32_t want[16];
      const int nsamples = zmbv_kernels::GatherSamples<P>(nb, pitch_bytes, blk.width, blk.height,
                                                          xs, ys, samples, want);
      search([&](const uint8_t* mb) {
        return zmbv_kernels::SampleMismatches<P>(mb, want, samples, nsamples, 3);
      });
    }
  }
  return BlockChoice{best, best_x, best_y, best_off};
}

template <int P>
DeltaCounts ZmbvSearch::EncodeDelta(ZmbvFrames& f, ZmbvThorough& thorough, const ZmbvSettings& s,
                                    size_t room) {
  const int grid_cols = (f.width + f.block_width - 1) / f.block_width;
  const Grid grid{f.blocks, f.block_count, grid_cols, chosen.data(), thorough.flat_used.data()};
  unsigned char* out = f.work_buf + f.work_used;
  DeltaCounts n;
  if (s.effort == ZmbvSettings::kDefaultEffort) {
    // At effort 1 every block's search depends only on the two pictures, so the searches may
    // run in parallel, one task per row of blocks; the results are then used in block order,
    // and the frame is the same however the rows were shared out.
    const int pitch_bytes = f.pitch * P;
    const bool parallel = s.parallel_for && f.block_count >= 2 * grid_cols;
    if (parallel) {
      choices.resize(static_cast<size_t>(f.block_count));
      const int grid_rows = (f.block_count + grid_cols - 1) / grid_cols;
      s.parallel_for(grid_rows, [&](int row) {
        const int last = std::min(f.block_count, (row + 1) * grid_cols);
        for (int bi = row * grid_cols; bi < last; ++bi)
          choices[bi] = SearchBlock<P>(f, bi, pitch_bytes);
      });
    }
    n = EncodeBlocks<P>(f, grid, out, [&](int bi, const uint8_t*, const uint8_t*, int) {
      return parallel ? choices[bi] : SearchBlock<P>(f, bi, pitch_bytes);
    });
  } else {
    // The candidate sizes are tried on every second delta frame: half the work, and the
    // same choices on the bench clips.
    const bool tried = s.effort == ZmbvSettings::kThoroughEffort && thorough.NextFrameTried();
    if (tried || thorough.flat_refs) thorough.MeasureFlatRuns<P>(f, s.parallel_for);
    if (tried) {
      n = thorough.EncodeWithTrials<P>(f, grid, out, room, s.parallel_for,
                                       [&](const Grid& g, unsigned char* dst, int cost, bool flat) {
                                         return EncodeSearched<P>(f, thorough, s, g, dst, cost,
                                                                  flat);
                                       });
    } else {
      n = EncodeSearched<P>(f, thorough, s, grid, out, thorough.search_cost, thorough.flat_refs);
    }
  }
  f.work_used += n.bytes;
  return n;
}

template <int P, class Search>
DeltaCounts ZmbvSearch::EncodeBlocks(const ZmbvFrames& f, const Grid& g, unsigned char* out,
                                     Search search) const {
  const int pitch_bytes = f.pitch * P;
  // Vector table, then zero padding to a multiple of 4 (the payload before it is a multiple
  // of 4 bytes), then the XOR data.
  const int table_end = (2 * g.count + 3) & ~3;
  std::memset(out + 2 * g.count, 0, static_cast<size_t>(table_end - 2 * g.count));
  DeltaCounts n{0, 0, 0, table_end};
  for (int bi = 0; bi < g.count; ++bi) {
    const CodecBlock& blk = g.blocks[bi];
    const int row_bytes = blk.width * P;
    const uint8_t* nb = f.new_frame + static_cast<size_t>(blk.start) * P;
    const uint8_t* ob = f.old_frame + static_cast<size_t>(blk.start) * P;
    const BlockChoice c = search(bi, nb, ob, row_bytes);
    g.chosen[bi] = CodecVector{c.x, c.y};
    out[2 * bi] = static_cast<unsigned char>(2 * c.x);
    out[2 * bi + 1] = static_cast<unsigned char>(2 * c.y);
    if (c.cost == 0) {
      ++n.copied;
      continue;
    }
    out[2 * bi] |= 1;
    zmbv_kernels::XorRows(out + n.bytes, nb, ob + c.offset, pitch_bytes, row_bytes, blk.height);
    n.bytes += row_bytes * blk.height;
    if (c.x != 0 || c.y != 0)
      ++n.offset;
    else
      ++n.raw;
  }
  return n;
}

template <int P>
DeltaCounts ZmbvSearch::EncodeSearched(const ZmbvFrames& f, const ZmbvThorough& thorough,
                                       const ZmbvSettings& s, const Grid& g, unsigned char* out,
                                       int cost, bool flat) const {
  const int pitch_bytes = f.pitch * P;
  const int nvec = static_cast<int>(vector_table.size());
  // Effort 0: whether the block before in the row was left matching nothing, and per column
  // whether the block above was left matching nothing at the zero vector. Effort 0 searches on
  // the calling thread alone, in block order (below), so these are the left and upper
  // neighbours' in this frame.
  bool left_hopeless = false;
  std::vector<uint8_t> above_hopeless(s.effort == ZmbvSettings::kFastEffort ? g.cols : 0, 0);
  // Effort 0 costs blocks 32 bytes a step where the processor can (the same costs).
  const bool wide = s.effort == ZmbvSettings::kFastEffort && zmbv_kernels::HaveAvx2();
  auto search = [&](int bi, const uint8_t* nb, const uint8_t* ob, int row_bytes) {
    const int rows = g.blocks[bi].height;
    const bool fast = s.effort == ZmbvSettings::kFastEffort;
    // Effort 0: a block whose best match leaves a quarter of its bytes different matches
    // nothing (a byte weighs at most 5): noise, or something new.
    const uint32_t hopeless = uint32_t(row_bytes) * uint32_t(rows) * 5 / 4;
    // The first block of each row searches on, so that a motion beyond the nearest candidates
    // is found there and handed along the row as the left neighbour's vector.
    const bool may_give_up = fast && s.fast_give_up && bi % g.cols != 0;
    // Effort 0: a block that matches nothing unmoved beside one that matched nothing after its
    // search (left), or below one that matched nothing unmoved, lies in an area of noise or of
    // something new, where the nearest candidates find nothing either (on noise and on the
    // game bench clip they found vectors only a few per cent cheaper, at the cost of the whole
    // search): it tries the neighbours' vectors, and of the nearest candidates only those that
    // a sample of its pixels does not reject, so that a scrolling area beside noise still finds
    // its motion (the codec tests' scrolling scene came out 1.6 times larger with no candidate
    // tried, 12 % with the neighbours' alone, 1 % so). Its unmoved cost is counted only as far
    // as shows it hopeless (a cheaper candidate is then cheaper than the whole cost too).
    const int col = bi % g.cols;
    const bool skip_hopeless = may_give_up && (left_hopeless || above_hopeless[col] != 0);
    // Most blocks of a capture are unchanged: a plain comparison settles those
    // before the weighted cost is computed.
    uint32_t best = zmbv_kernels::BlocksEqual(nb, ob, pitch_bytes, row_bytes, rows)
                        ? 0
                        : zmbv_kernels::BlockCostWide(wide, nb, ob, pitch_bytes, row_bytes, rows,
                                                      skip_hopeless ? hopeless + 1 : UINT32_MAX);
    CodecVector v{0, 0};
    if (best > (fast ? kGoodEnough : 0)) {
      if (fast) {
        // The nearest candidates at the weighted cost, until one is good enough. A block that
        // the neighbours' vectors and the 8 nearest leave hopeless is given up on: the further
        // candidates do not find a match either.
        const bool skipped = skip_hopeless && best > hopeless;
        const int near = std::min(kNearCandidates, nvec);
        v = SearchCandidates(
            f, g, bi, nb, ob, pitch_bytes, row_bytes, vector_table.data(), vector_offsets.data(),
            skipped ? 0 : near, kGoodEnough,
            [wide](auto... a) { return zmbv_kernels::BlockCostWide(wide, a...); }, &best,
            may_give_up ? kNearFirst : INT_MAX, hopeless);
        if (skipped && best > kGoodEnough)
          PretestedCandidates<P>(f, g.blocks[bi], nb, ob, pitch_bytes, row_bytes, near, wide, &best,
                                 &v);
      } else {
        // Every candidate of the window, by differing bytes, until one copies
        // exactly: that count is closer to what deflate pays for XOR data than
        // the weighted cost (a byte off by 1 costs about as much as one off by 200).
        const int n = static_cast<int>(thorough.wide_table.size());
        if (cost == ZmbvThorough::kDiffBytes) {
          best = zmbv_kernels::DiffCount(nb, ob, pitch_bytes, row_bytes, rows, UINT32_MAX);
          v = SearchCandidates(
              f, g, bi, nb, ob, pitch_bytes, row_bytes, thorough.wide_table.data(),
              thorough.wide_offsets.data(), n, 0,
              [](auto... a) { return zmbv_kernels::DiffCount(a...); }, &best);
        } else {
          // Runs of differing pixels, the unmoved block at three quarters of its cost: under
          // a dither fixed to the screen the unmoved XOR keeps only the picture's edges,
          // which repeat from row to row, where a moved block brings the dither's noise.
          // A cost of zero is still an exact copy only.
          best = zmbv_kernels::PixelRunCost<P>(nb, ob, pitch_bytes, row_bytes, rows, UINT32_MAX);
          best -= best / 4;
          v = SearchCandidates(
              f, g, bi, nb, ob, pitch_bytes, row_bytes, thorough.wide_table.data(),
              thorough.wide_offsets.data(), n, 0,
              [](auto... a) { return zmbv_kernels::PixelRunCost<P>(a...); }, &best);
        }
      }
    }
    if (flat) {
      // A block that matches nothing (noise, or something new) costs about as many differing
      // bytes against any area; against one of a single colour its XOR data is its own pixels
      // recoloured, and blocks taken against the same colour repeat one another's pixel
      // values, which deflate finds as matches: the testsrc2 bench clips of 640 x 480 and more
      // so came out 9 to 12 % smaller than against the noise of the frame before.
      uint64_t colour = 0;
      const int32_t off = (v.x + v.y * f.pitch) * P;
      const uint32_t differing =
          best == 0 ? 0
          : cost == ZmbvThorough::kDiffBytes
              ? best
              : zmbv_kernels::DiffCount(nb, ob + off, pitch_bytes, row_bytes, rows, UINT32_MAX);
      CodecVector fv;
      if (uint64_t{differing} * 8 > uint64_t{kUnmatchedEighths} * row_bytes * rows &&
          thorough.FindFlatReference<P>(f, g, bi, &fv, &colour)) {
        v = fv;
        const int32_t foff = (fv.x + fv.y * f.pitch) * P;
        best = zmbv_kernels::DiffCount(nb, ob + foff, pitch_bytes, row_bytes, rows, UINT32_MAX);
      }
      g.flat[bi] = colour;
    } else if (s.effort == ZmbvSettings::kThoroughEffort) {
      g.flat[bi] = 0;
    }
    if (fast) {
      left_hopeless = best > hopeless;
      above_hopeless[col] = best > hopeless && v.x == 0 && v.y == 0;
    }
    return BlockChoice{best, v.x, v.y, (v.x + v.y * f.pitch) * P};
  };
  const int rows = g.cols > 0 ? g.count / g.cols : 0;
  // Effort 0's search stays on the calling thread: its blocks are cheap to search, and the
  // wavefront below makes every row wait on the row above, which at effort 0 a worker busy
  // deflating pieces takes up late: testsrc2 at 1280 x 720 and 1920 x 1080 encoded 1.3 to 2
  // times slower with it on 2 to 8 workers than with the search in line.
  if (!s.parallel_for || rows < 2 || s.effort == ZmbvSettings::kFastEffort)
    return EncodeBlocks<P>(f, g, out, search);

  // A block's first candidates are the vectors its left and upper neighbours took in this
  // frame, so rows of blocks are searched as a wavefront: a block only once the block above it
  // is done. Every block sees the same neighbours as in block order, so the frame is the one
  // a single thread makes. Each call of parallel_for takes the next row until none is left;
  // rows are so taken in order, whatever order the calls run in, and a taken row is searched
  // to its end by a call that is running: every wait ends. Shared while the rows run: the
  // row counters, g.chosen, g.flat and `found`, each entry of the last three written by the
  // one call that searches its block and read by the row below only after that row's counter
  // (release/acquire) says it is there; flat_runs and the pictures are only read.
  std::vector<BlockChoice> found(static_cast<size_t>(g.count));
  std::vector<std::atomic<int>> done(static_cast<size_t>(rows));  // blocks done per row, from 0
  std::atomic<int> next_row{0};
  s.parallel_for(rows, [&](int) {
    for (int r; (r = next_row.fetch_add(1, std::memory_order_relaxed)) < rows;) {
      const int first = r * g.cols;
      for (int c = 0; c < g.cols; ++c) {
        if (r > 0)
          for (int seen; (seen = done[r - 1].load(std::memory_order_acquire)) <= c;)
            done[r - 1].wait(seen, std::memory_order_acquire);
        const int bi = first + c;
        const CodecBlock& blk = g.blocks[bi];
        found[bi] = search(bi, f.new_frame + static_cast<size_t>(blk.start) * P,
                           f.old_frame + static_cast<size_t>(blk.start) * P, blk.width * P);
        g.chosen[bi] = CodecVector{found[bi].x, found[bi].y};
        done[r].store(c + 1, std::memory_order_release);
        done[r].notify_all();
      }
    }
  });
  return EncodeBlocks<P>(f, g, out,
                         [&](int bi, const uint8_t*, const uint8_t*, int) { return found[bi]; });
}

template <int P>
void ZmbvSearch::PretestedCandidates(const ZmbvFrames& f, const CodecBlock& blk, const uint8_t* nb,
                                     const uint8_t* ob, int pitch_bytes, int row_bytes, int n,
                                     bool wide, uint32_t* best, CodecVector* found) const {
  // 4 x 4 pixels spread over the block, as effort 1 samples them; a candidate with more than 3
  // of them different is not costed.
  const int xs = (f.block_width + 3) / 4;
  const int ys = (f.block_height + 3) / 4;
  int32_t samples[16];
  uint32_t want[16];
  const int nsamples =
      zmbv_kernels::GatherSamples<P>(nb, pitch_bytes, blk.width, blk.height, xs, ys, samples, want);
  for (int i = 0; i < n; ++i) {
    const uint8_t* mb = ob + vector_offsets[i];
    if (zmbv_kernels::SampleMismatches<P>(mb, want, samples, nsamples, 3) > 3) continue;
    const uint32_t cost =
        zmbv_kernels::BlockCostWide(wide, nb, mb, pitch_bytes, row_bytes, blk.height, *best);
    if (cost < *best) {
      *best = cost;
      *found = vector_table[i];
      if (cost <= kGoodEnough) return;
    }
  }
}

// The first candidates of the effort 0 and 2 searches: the vector this block
// took in the last delta frame and those its left and upper neighbours took
// in this one (moving pictures move in patches), without repeats and without
// the zero vector, which the caller has costed. Returns how many.
static int NeighbourVectors(const CodecVector* chosen, int bi, int cols, CodecVector out[3]) {
  int n = 0;
  auto add = [&](CodecVector v) {
    if (v.x == 0 && v.y == 0) return;
    for (int i = 0; i < n; ++i)
      if (out[i].x == v.x && out[i].y == v.y) return;
    out[n++] = v;
  };
  add(chosen[bi]);
  if (bi % cols != 0) add(chosen[bi - 1]);
  if (bi >= cols) add(chosen[bi - cols]);
  return n;
}

template <class Measure>
CodecVector ZmbvSearch::SearchCandidates(const ZmbvFrames& f, const Grid& g, int bi,
                                         const uint8_t* nb, const uint8_t* ob, int pitch_bytes,
                                         int row_bytes, const CodecVector* list,
                                         const int32_t* offsets, int n, uint32_t good_enough,
                                         Measure measure, uint32_t* best, int give_up_after,
                                         uint32_t hopeless) {
  const int rows = g.blocks[bi].height;
  CodecVector found{0, 0};
  auto evaluate = [&](CodecVector v, int32_t off) {
    const uint32_t cost = measure(nb, ob + off, pitch_bytes, row_bytes, rows, *best);
    if (cost < *best) {
      *best = cost;
      found = v;
    }
    return *best > good_enough;
  };
  CodecVector first[3];
  const int nfirst = NeighbourVectors(g.chosen, bi, g.cols, first);
  for (int i = 0; i < nfirst; ++i)
    if (!evaluate(first[i], (first[i].x + first[i].y * f.pitch) * f.pixel_size)) return found;
  for (int i = 0; i < n; ++i) {
    if (i == give_up_after && *best > hopeless) return found;
    if (!evaluate(list[i], offsets[i])) return found;
  }
  return found;
}

// Instances for every pixel size: the compressor's frame assembly calls them.
template DeltaCounts ZmbvSearch::EncodeDelta<1>(ZmbvFrames&, ZmbvThorough&, const ZmbvSettings&,
                                                size_t);
template DeltaCounts ZmbvSearch::EncodeDelta<2>(ZmbvFrames&, ZmbvThorough&, const ZmbvSettings&,
                                                size_t);
template DeltaCounts ZmbvSearch::EncodeDelta<3>(ZmbvFrames&, ZmbvThorough&, const ZmbvSettings&,
                                                size_t);
template DeltaCounts ZmbvSearch::EncodeDelta<4>(ZmbvFrames&, ZmbvThorough&, const ZmbvSettings&,
                                                size_t);
