// ZmbvBlockSize: the block size of the compressor's next frame: adapted at efforts
// 0 and 1 from the block counts of the frames before (at once or at key frames),
// taken from the trial at effort 2.
#pragma once

#include <tarnwick/zmbv.h>

#include <cstdint>

#include "codec/zmbv_frames.h"
#include "codec/zmbv_settings.h"
#include "codec/zmbv_trial.h"

// Written only by its own functions; reads the settings, the frames' format and block size,
// and the counts of the last frame it is given.
struct ZmbvBlockSize {
  // Block scale for the next frame from the last frame's block counts at scale s (units
  // bw_base x bh_base); 0 when the scale stays.
  static int NextScale(int copied, int offset, int raw, int s, int bw_base, int bh_base);
  // A new stream: the first scale for the settings, nothing asked for yet.
  void Restart(const ZmbvSettings& s);
  // The block size of the frame about to begin (flags and format as given to
  // PrepareCompressFrame, units bw_base x bh_base of 1..255), after a last frame of `copied`,
  // `offset` and `raw` blocks in f's grid: (bw, bh) and whether f needs a new grid for it (a
  // new format or block size, or none yet), which makes the frame a key frame. At effort 2
  // the trial (`thorough`) has its say.
  struct Choice {
    int bw, bh;
    bool new_grid;
  };
  Choice Next(const ZmbvSettings& s, ZmbvThorough& thorough, const ZmbvFrames& f, int copied,
              int offset, int raw, int flags, zmbv_format_t fmt, int bw_base, int bh_base);

  // Current block scale (multiplier of the caller's block-size units).
  int32_t scale = 0;
  // kAtKeyFrames: the block counts of the last frame since the last key frame that asked for
  // smaller blocks, and of the last that asked for larger ones.
  struct PendingCounts {
    int copied = 0, offset = 0, raw = 0;
    bool asked = false;
  };
  PendingCounts pending_smaller, pending_larger;
};
