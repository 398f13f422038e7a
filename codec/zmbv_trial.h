// ZmbvThorough: effort 2's own state: its wide candidate window, its block-size
// trial over the key interval and its flat references (areas of one colour that
// blocks matching nothing take their XOR data against).
#pragma once

#include <tarnwick/zmbv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/zmbv_frames.h"
#include "codec/zmbv_layout.h"

// Written only by its own functions, which read the frames (format, grid, old picture) and
// the runner they are given; the search reads wide_table/wide_offsets, search_cost and
// flat_refs, and writes the marks of flat_used through the grid in use. Empty and unused at
// efforts 0 and 1 (NewGrid keeps flat_used empty there).
struct ZmbvThorough {
  ZmbvThorough();
  ~ZmbvThorough();
  ZmbvThorough(const ZmbvThorough&) = delete;
  ZmbvThorough& operator=(const ZmbvThorough&) = delete;

  // Block costs of effort 2's search: differing bytes, or runs of differing pixels.
  static constexpr int kDiffBytes = 0, kPixelRuns = 1;

  // A new stream: no trial grids, the plain block cost, no flat references.
  void Restart();
  // The grid f was just set up with: flat_used sized for it at effort 2 (`on`), empty
  // otherwise, and the wide window for its pitch (from the codec's `vectors`).
  void NewGrid(const ZmbvFrames& f, const std::vector<CodecVector>& vectors, bool on);
  // Effort 2's block size of the frame about to begin (flags and format as given to
  // PrepareCompressFrame, f as the last frame left it), in (*bw, *bh), which hold the size the
  // scale gives: the size in use while it is a candidate of the trial, the trial's winner at a
  // key frame that comes anyway. May change search_cost and flat_refs.
  void BlockSize(const ZmbvFrames& f, int flags, zmbv_format_t fmt, int* bw, int* bh);
  // Starts the estimates of a new key interval.
  void ResetTrials();
  // Whether this delta frame tries the candidate grids (every second one while there are any).
  bool NextFrameTried() { return !trials.empty() && (trial_tick++ & 1) == 0; }
  // The search's block data of grid g into out with a block cost and flat references or not;
  // callable from any thread for separate grids.
  using EncodeGrid = std::function<zmbv_layout::DeltaCounts(
      const zmbv_layout::Grid& g, unsigned char* out, int cost, bool flat)>;
  // Effort 2's tried delta frame: `encode` writes the block data of the grid in use (`grid`,
  // into out, inside the frame's payload in f.work_buf, whose frame has `room` bytes after its
  // head) and of the other candidate grids into their own buffers, each estimated; returns the
  // counts of the grid in use. Runs the grids through `run` when it is set.
  template <int P>
  zmbv_layout::DeltaCounts EncodeWithTrials(const ZmbvFrames& f, const zmbv_layout::Grid& grid,
                                            unsigned char* out, size_t room,
                                            const zmbv_layout::ParallelFor& run,
                                            const EncodeGrid& encode);
  // flat_runs for f.old_frame, where any vector of a block can reach (rows through `run` when
  // it is set).
  template <int P>
  void MeasureFlatRuns(const ZmbvFrames& f, const zmbv_layout::ParallelFor& run);
  // The nearest candidate vector of block bi of grid g that points at an area of f.old_frame
  // of one colour, preferring the colour the left and upper neighbours (this frame) or the
  // block itself (last frame) took; false when there is none. Reads flat_runs.
  template <int P>
  bool FindFlatReference(const ZmbvFrames& f, const zmbv_layout::Grid& g, int bi, CodecVector* v,
                         uint64_t* colour) const;

  // Turns the block-size trial off (blocks of one size) or on; see ZMBV_Codec::SetBlockTrial.
  bool trial_on = true;
  // Effort 2's candidates: every vector within the wide radius and the sparse long ones of
  // the codec's table, nearest first; byte offsets as in the codec's vector offsets.
  std::vector<CodecVector> wide_table;
  std::vector<int32_t> wide_offsets;
  // Per pixel of the frame buffers a vector can reach, how many pixels from it rightwards
  // (itself included, at most 255) have its value in old_frame; and Grid::flat of the grid in
  // use.
  std::vector<uint8_t> flat_runs;
  std::vector<uint64_t> flat_used;
  // The block-size trial: one grid per candidate block size (see EncodeWithTrials).
  // (Destroyed where the grid is known, zmbv_trial.cpp, so that its deflate stream stays out
  // of this header.)
  struct TrialGrid;
  struct TrialGridDelete {
    void operator()(TrialGrid* t) const;
  };
  std::vector<std::unique_ptr<TrialGrid, TrialGridDelete>> trials;
  // Tried frames the trial's estimates hold, and delta frames since Restart.
  int trial_frames = 0;
  uint32_t trial_tick = 0;
  // The block cost in use (kDiffBytes or kPixelRuns), and whether blocks that match nothing
  // are taken against flat areas.
  int search_cost = kDiffBytes;
  bool flat_refs = false;

 private:
  // The trial's grids around (bw, bh) for f's picture, rebuilt (their estimates cleared) when
  // the candidates change.
  void PrepareTrials(const ZmbvFrames& f, int bw, int bh);
  // The candidate block size, cost and flat references whose estimated delta frames since the
  // last key frame came out smallest; false, changing nothing, when there is none (no delta
  // frame yet).
  bool TrialWinner(const ZmbvFrames& f, int* bw, int* bh, int* cost, bool* flat) const;
  // Whether t is the block size and cost the frames are encoded with (f's block size).
  bool InUse(const TrialGrid& t, const ZmbvFrames& f) const;
};
