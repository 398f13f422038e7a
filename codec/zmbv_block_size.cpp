// The block size of the compressor's next frame: effort 0's and 1's rule from the
// block counts of the last frame, applied at once or gathered for the next key
// frame, and effort 2's size from its trial.
#include "codec/zmbv_block_size.h"

#include <algorithm>

#include "codec/zmbv_layout.h"

using zmbv_layout::kMaxBlock;

namespace {

// Effort 2: blocks of about this side stay fixed (a block-size change costs a
// key frame, and large blocks drag unchanged pixels into the XOR data).
constexpr int kThoroughBlock = 8;

}  // namespace

void ZmbvBlockSize::Restart(const ZmbvSettings& settings) {
  // With the block size changed only at key frames, the first key interval lives with the
  // first size. Effort 1 starts at 8 x 8 there: on the bench clips its files came out 0.80 to
  // 1.00 of those made with 96 x 96 blocks adapted at once, where 96 x 96 kept for the
  // interval made moving frames up to twice as large. Effort 0 keeps 96 x 96: at 8 x 8 its
  // files grew by up to an eighth (game-like footage).
  scale = settings.block_size_timing == ZmbvSettings::BlockSizeTiming::kAtKeyFrames &&
                  settings.effort == ZmbvSettings::kDefaultEffort
              ? 1
              : 12;
  pending_smaller = pending_larger = PendingCounts{};
}

int ZmbvBlockSize::NextScale(int copied, int offset, int raw, int s, int bw_base, int bh_base) {
  if (copied + offset > 8 * raw) {
    // Blocks mostly matched: smaller blocks.
    if (raw > 0) {
      if (s > 4) return s / 2;
      if (s >= 2) return s - 1;
    } else {
      if (s > 7) return s / 8;
      if (s >= 4) return 1;
      if (s >= 2) return s - 1;
    }
    return 0;
  }
  if (copied + offset < raw) {
    // Blocks mostly unmatched: larger blocks, the first candidate that fits.
    auto fits = [&](int c) { return bw_base * c <= kMaxBlock && bh_base * c <= kMaxBlock; };
    if (copied == 0 && offset < raw / 16 && s <= 7 && fits(4 * s)) return 4 * s;
    if (s <= 7 && fits(2 * s)) return 2 * s;
    if (fits(s + 2)) return s + 2;
    if (fits(s + 1)) return s + 1;
  }
  return 0;
}

ZmbvBlockSize::Choice ZmbvBlockSize::Next(const ZmbvSettings& settings, ZmbvThorough& thorough,
                                          const ZmbvFrames& f, int copied, int offset, int raw,
                                          int flags, zmbv_format_t fmt, int bw_base, int bh_base) {
  if (settings.effort == ZmbvSettings::kThoroughEffort)
    scale = std::max(1, kThoroughBlock / std::max(bw_base, bh_base));
  int s = scale;
  bool changed = false;
  while (bw_base * s > kMaxBlock || bh_base * s > kMaxBlock) {
    s /= 2;
    scale = s;
    changed = true;
  }
  int bw = bw_base * s, bh = bh_base * s;
  if (settings.effort == ZmbvSettings::kThoroughEffort) thorough.BlockSize(f, flags, fmt, &bw, &bh);
  if (bw != f.block_width || bh != f.block_height) changed = true;

  int new_scale = settings.effort == ZmbvSettings::kThoroughEffort
                      ? 0
                      : NextScale(copied, offset, raw, s, bw_base, bh_base);
  const bool key = (flags & 1) != 0;
  if (settings.block_size_timing == ZmbvSettings::BlockSizeTiming::kAtKeyFrames) {
    // Footage that repeats every second frame swings the scale between its repeated frames
    // (all copied: smaller) and its changed ones (larger); taking each change at once made
    // half the frames key frames, the bulk of such files. Changes asked for wait for the
    // next key frame instead. One step there per key interval would leave most of a
    // recording at the first size, so the key frame takes the size the rule walks to when
    // each step is decided again from the same counts, as it would be frame after frame:
    // splitting blocks keeps matched blocks matched, and merging them keeps unmatched ones
    // unmatched. Smaller blocks win over larger ones: a frame whose blocks mostly matched
    // shows small changes, which smaller blocks store at least as well (on repeating game
    // footage the changed frames came out 2 to 4 times larger at 48 or 96 pixels than at 8).
    if (new_scale != 0 && new_scale < s) {
      pending_smaller = {copied, offset, raw, true};
    } else if (new_scale != 0) {
      pending_larger = {copied, offset, raw, true};
    }
    if (key || fmt != f.format || changed) {
      const PendingCounts& p = pending_smaller.asked ? pending_smaller : pending_larger;
      new_scale = 0;
      if (p.asked) {
        int at = s;
        for (int step; (step = NextScale(p.copied, p.offset, p.raw, at, bw_base, bh_base)) != 0 &&
                       step != at;)
          at = step;
        if (at != s) new_scale = at;
      }
      pending_smaller = pending_larger = PendingCounts{};
    } else {
      new_scale = 0;
    }
  }
  if (new_scale != 0) {
    scale = new_scale;
    return Choice{bw_base * new_scale, bh_base * new_scale, true};
  }
  return Choice{bw, bh, fmt != f.format || changed || f.format == zmbv_fmt_none};
}
