// ZmbvSettings: how the ZMBV compressor works, in one value: its effort, whether it
// reports, the runner that spreads its work over threads, when its block size
// changes, whether effort 0 gives up on hopeless blocks and which search effort 1's
// deflate makes.
#pragma once

#include "codec/zmbv_layout.h"

// Written only by ZMBV_Codec's setters (each says when it takes effect); every room reads
// it and none keeps a copy of a field beyond the call that reads it, except the deflate
// engine, which SetupCompress chooses by the effort of that moment.
struct ZmbvSettings {
  // Effort levels of the compressor: how hard the motion search and deflate work.
  static constexpr int kFastEffort = 0, kDefaultEffort = 1, kThoroughEffort = 2;
  // When a block-size change of efforts 0 and 1 takes effect (see
  // ZMBV_Codec::SetBlockSizeTiming).
  enum class BlockSizeTiming { kAtOnce, kAtKeyFrames };

  int effort = kDefaultEffort;
  // The set-up line and the line per frame on standard error.
  bool verbose = true;
  // Runner of the parallel searches and of effort 2's trial grids (null: in line).
  zmbv_layout::ParallelFor parallel_for;
  BlockSizeTiming block_size_timing = BlockSizeTiming::kAtOnce;
  // Effort 0 gives up on blocks that match nothing.
  bool fast_give_up = true;
  // Effort 1 deflates with level 9's own search (see ZMBV_Codec::SetFullDeflate).
  bool full_deflate = false;
};
