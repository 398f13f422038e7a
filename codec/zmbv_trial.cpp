// Effort 2's block-size trial and flat references: candidate grids encoded
// beside the frame's own and estimated by a deflate stream each, the winner
// taken at the next key frame; and, for blocks that match nothing, areas of
// one colour to take their XOR data against.
#include "codec/zmbv_trial.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/piece_deflate.h"
#include "codec/zmbv_kernels.h"
#include "codec/zmbv_layout.h"

using zmbv_layout::BuildGrid;
using zmbv_layout::DeltaCounts;
using zmbv_layout::Grid;
using zmbv_layout::kFrameMargin;
using zmbv_layout::kMaxBlock;
using zmbv_layout::kMaxVector;
using zmbv_layout::ParallelFor;

namespace {

// zlib level of effort 2's block-size trial estimates: the sizes it picks on the bench clips
// are those of level 6 (and of the real stream's level 9 where checked); level 1 misses some.
constexpr int kTrialLevel = 3;
// Tried frames (every second delta frame) the block size of the next key interval is chosen
// by, at least.
constexpr int kTrialFrames = 10;
// Tried frames after which effort 2 compares the frames with and without flat references.
constexpr int kFlatTrialFrames = 3;
// Every vector within this radius is a candidate.
constexpr int kWideRadius = 16;
// Grid::flat's mark of a block taken against a flat area (its colour in the low 32 bits).
constexpr uint64_t kFlat = uint64_t{1} << 32;

}  // namespace

// One candidate block size of effort 2's trial: its grid over the picture, the
// vectors its blocks took, its payload, and a deflate stream that continues
// through the key interval as the real one does; `bytes` is what that stream
// wrote for the delta frames of the last key interval (and of those before it
// while they are short), the estimate the next key frame's block size is chosen
// by. The grid whose size is in use takes its payload from the frame itself.
struct ZmbvThorough::TrialGrid {
  int bw = 0, bh = 0, cost = kDiffBytes, cols = 0;
  bool flat_refs = false;
  std::vector<CodecBlock> blocks;
  std::vector<CodecVector> chosen;
  std::vector<uint64_t> flat;
  std::vector<unsigned char> payload;
  std::vector<unsigned char> scratch;
  z_stream z{};
  bool open = false;
  uint64_t bytes = 0;
  // A delta frame of the interval came out larger than a frame's room allows for (see
  // EncodeWithTrials): the size is not taken next.
  bool overflow = false;
  DeltaCounts counts{};
  ~TrialGrid() {
    if (open) deflateEnd(&z);
  }
  // Whether this is the block size, cost and way with flat references given.
  bool Is(int w, int h, int c, bool flat) const {
    return bw == w && bh == h && cost == c && flat_refs == flat;
  }
  // Deflates n bytes of payload into the estimate (zlib failure leaves the stream unusable and
  // the estimate as it is).
  void Estimate(const unsigned char* in, int n) {
    if (!open) return;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    int status;
    do {
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      status = deflate(&z, Z_SYNC_FLUSH);
      bytes += scratch.size() - z.avail_out;
    } while (status == Z_OK && z.avail_out == 0);
  }
};

void ZmbvThorough::TrialGridDelete::operator()(TrialGrid* t) const { delete t; }

ZmbvThorough::ZmbvThorough() = default;
ZmbvThorough::~ZmbvThorough() = default;

bool ZmbvThorough::InUse(const TrialGrid& t, const ZmbvFrames& f) const {
  return t.Is(f.block_width, f.block_height, search_cost, flat_refs);
}

void ZmbvThorough::NewGrid(const ZmbvFrames& f, const std::vector<CodecVector>& vectors, bool on) {
  flat_used.assign(on ? static_cast<size_t>(f.block_count) : 0, 0);
  if (!on) return;
  wide_table.clear();
  for (int y = -kWideRadius; y <= kWideRadius; ++y)
    for (int x = -kWideRadius; x <= kWideRadius; ++x)
      if (x != 0 || y != 0) wide_table.push_back(CodecVector{x, y});
  for (const CodecVector& v : vectors)
    if (std::abs(v.x) > kWideRadius || std::abs(v.y) > kWideRadius) wide_table.push_back(v);
  std::stable_sort(wide_table.begin(), wide_table.end(), zmbv_layout::NearestVectorsFirst);
  wide_offsets.resize(wide_table.size());
  for (size_t i = 0; i < wide_table.size(); ++i)
    wide_offsets[i] = (wide_table[i].x + wide_table[i].y * f.pitch) * f.pixel_size;
}

void ZmbvThorough::Restart() {
  trials.clear();
  search_cost = kDiffBytes;
  flat_refs = false;
  trial_tick = 0;
}

void ZmbvThorough::BlockSize(const ZmbvFrames& f, int flags, zmbv_format_t fmt, int* bw, int* bh) {
  PrepareTrials(f, *bw, *bh);
  // A block-size change costs a key frame: the size changes only at the key frames that
  // come anyway, to the candidate whose delta frames since the last one came out smallest.
  const bool key_anyway = (flags & 1) != 0 || fmt != f.format || f.format == zmbv_fmt_none;
  const bool candidate =
      std::any_of(trials.begin(), trials.end(), [&](const auto& t) { return InUse(*t, f); });
  if (candidate) {
    *bw = f.block_width;
    *bh = f.block_height;
  } else {
    search_cost = kDiffBytes;
  }
  if (key_anyway) TrialWinner(f, bw, bh, &search_cost, &flat_refs);
}

void ZmbvThorough::PrepareTrials(const ZmbvFrames& f, int bw, int bh) {
  if (!trial_on) {
    trials.clear();
    return;
  }
  // Half, the same and twice the block size effort 2 starts with: 4, 8 and 16
  // pixels for the encoder's units of 8. The best of them differs by clip by
  // 2 to 5 % of the file, and no one size wins everywhere.
  // Each with the differing bytes as block cost, and the small blocks also with the pixel
  // runs, which suit pictures with a dither fixed to the screen (a 16-bit scrolling picture:
  // a fifth smaller with 4 x 4 blocks) and lose 1 to 5 % elsewhere. (The pixel runs with
  // the larger blocks never came out smallest on the bench clips.)
  // All with flat references as in use; and the size in use (or the middle one) with them the
  // other way round: they make noise about a tenth smaller and pictures whose frames differ a
  // little everywhere (a zoom, grain over a still picture) 4 to 9 % larger, which the trial
  // tells apart (no count over one block did).
  const int in_use = flat_refs ? 1 : 0;
  int sizes[5][4] = {{(bw + 1) / 2, (bh + 1) / 2, kDiffBytes, in_use},
                     {bw, bh, kDiffBytes, in_use},
                     {bw * 2, bh * 2, kDiffBytes, in_use},
                     {(bw + 1) / 2, (bh + 1) / 2, kPixelRuns, in_use},
                     {bw, bh, kDiffBytes, 1 - in_use}};
  for (int i = 0; i < 4; ++i)
    if (sizes[i][0] == f.block_width && sizes[i][1] == f.block_height && sizes[i][2] == search_cost)
      std::copy(sizes[i], sizes[i] + 3, sizes[4]);
  size_t k = 0;
  bool rebuilt = false;
  for (const auto& s : sizes) {
    if (s[0] > kMaxBlock || s[1] > kMaxBlock) continue;
    if (k < trials.size() && trials[k]->bw == s[0] && trials[k]->bh == s[1] &&
        trials[k]->cost == s[2] && trials[k]->flat_refs == (s[3] != 0)) {
      ++k;
      continue;
    }
    rebuilt = true;
    std::unique_ptr<TrialGrid, TrialGridDelete> t(new TrialGrid);
    t->bw = s[0];
    t->bh = s[1];
    t->cost = s[2];
    t->flat_refs = s[3] != 0;
    t->cols = (f.width + t->bw - 1) / t->bw;
    const int rows = (f.height + t->bh - 1) / t->bh;
    t->blocks.resize(static_cast<size_t>(t->cols) * rows);
    BuildGrid(t->blocks.data(), f.width, f.height, f.pitch, t->bw, t->bh);
    t->chosen.assign(t->blocks.size(), CodecVector{0, 0});
    t->flat.assign(t->blocks.size(), 0);
    t->scratch.resize(size_t(64) << 10);
    t->open = deflateInit2(&t->z, kTrialLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    if (k < trials.size())
      trials[k] = std::move(t);
    else
      trials.push_back(std::move(t));
    ++k;
  }
  trials.resize(k);
  // New candidates: the estimates start over.
  if (rebuilt) {
    trial_frames = 0;
    for (auto& t : trials) t->bytes = 0;
  }
}

void ZmbvThorough::ResetTrials() {
  // A short interval (the writer's frames 60 to 70) says little alone: its estimates add to
  // those of the interval before.
  const bool enough = trial_frames >= kTrialFrames;
  if (enough) trial_frames = 0;
  for (auto& t : trials) {
    if (t->open) deflateReset(&t->z);
    if (enough) {
      t->bytes = 0;
      t->overflow = false;
    }
  }
}

bool ZmbvThorough::TrialWinner(const ZmbvFrames& f, int* bw, int* bh, int* cost, bool* flat) const {
  const TrialGrid* best = nullptr;
  for (const auto& t : trials) {
    if (!t->open || trial_frames == 0) return false;
    if (t->overflow) continue;
    // Equal estimates keep what is in use (no new grid for nothing).
    if (!best || t->bytes < best->bytes || (t->bytes == best->bytes && InUse(*t, f)))
      best = t.get();
  }
  if (!best) return false;
  *bw = best->bw;
  *bh = best->bh;
  *cost = best->cost;
  *flat = best->flat_refs;
  return true;
}

template <int P>
DeltaCounts ZmbvThorough::EncodeWithTrials(const ZmbvFrames& f, const Grid& grid,
                                           unsigned char* out, size_t room, const ParallelFor& run,
                                           const EncodeGrid& encode) {
  const int n = static_cast<int>(trials.size());
  // The room of a delta frame is the caller's output buffer: with one of NeededSize (every
  // pixel's XOR data and the vector table of 8 x 8 blocks), small blocks on noise go beyond
  // it, and such a frame would have to go out as a key frame. Judged stored in the smallest
  // pieces, so it holds however the frame is deflated.
  const size_t before = size_t(out - f.work_buf);
  auto one = [&](int i) {
    TrialGrid& t = *trials[i];
    const bool in_use = InUse(t, f);
    // A size that cannot be taken next is not worth the work for the rest of the interval.
    if (t.overflow && !in_use) return;
    // The other grids' payloads: room for the table and every block's XOR data, and the
    // 7 bytes XorRows may write past it.
    if (!in_use) t.payload.resize(2 * t.blocks.size() + 4 + size_t(f.width) * f.height * P + 8);
    unsigned char* dst = in_use ? out : t.payload.data();
    const Grid g = in_use ? grid
                          : Grid{t.blocks.data(), static_cast<int>(t.blocks.size()), t.cols,
                                 t.chosen.data(), t.flat.data()};
    t.counts = encode(g, dst, t.cost, t.flat_refs);
    t.Estimate(dst, t.counts.bytes);
    if (zmbv_pieces::PiecesBound(before + size_t(t.counts.bytes), zmbv_pieces::kMinPieceBytes) >
        room)
      t.overflow = true;
  };
  // Each call touches only its own grid (the one in use: the frame's payload), so the grids
  // may be encoded on any threads; the frame and the estimates are the same either way.
  if (run)
    run(n, one);
  else
    for (int i = 0; i < n; ++i) one(i);
  ++trial_frames;
  const TrialGrid* current = nullptr;
  const TrialGrid* twin = nullptr;
  for (const auto& t : trials) {
    if (InUse(*t, f))
      current = t.get();
    else if (t->bw == f.block_width && t->bh == f.block_height && t->cost == search_cost)
      twin = t.get();
  }
  // Flat references change no frame format, so they are taken up or dropped as soon as the
  // other way has come out smaller (by more than 1/64) over kFlatTrialFrames tried frames,
  // not at the next key frame. The trial grids are rebuilt for the new way; the estimates
  // start over.
  if (current && twin && trial_frames >= kFlatTrialFrames && !twin->overflow &&
      twin->bytes + twin->bytes / 64 < current->bytes)
    flat_refs = !flat_refs;
  if (current) return current->counts;
  return DeltaCounts{};  // not reached: the size in use is always a candidate
}

template <int P>
void ZmbvThorough::MeasureFlatRuns(const ZmbvFrames& f, const ParallelFor& run) {
  flat_runs.resize(static_cast<size_t>(f.buffer_size / P));
  // Every area a vector reaches: the picture's rows and columns and kMaxVector more on each
  // side, and to the right as far as a run that starts there is counted (kMaxBlock pixels,
  // which the cap of 255 never exceeds).
  const int first = kFrameMargin - kMaxVector;
  const int last = kFrameMargin + f.height + kMaxVector;
  const int left = kFrameMargin - kMaxVector;
  const int right = std::min(f.pitch, kFrameMargin + f.width + kMaxVector + kMaxBlock);
  auto row = [&](int y) {
    const size_t start = static_cast<size_t>(y) * f.pitch;
    const uint8_t* px = f.old_frame + start * P;
    uint8_t* run = flat_runs.data() + start;
    run[right - 1] = 1;
    for (int x = right - 2; x >= left; --x)
      run[x] =
          zmbv_kernels::LoadPixel<P>(px + x * P) == zmbv_kernels::LoadPixel<P>(px + (x + 1) * P)
              ? static_cast<uint8_t>(std::min(255, run[x + 1] + 1))
              : 1;
  };
  if (run) {
    // Each call writes its own rows of flat_runs.
    constexpr int kBand = 32;
    run((last - first + kBand - 1) / kBand, [&](int b) {
      for (int y = first + b * kBand; y < std::min(last, first + (b + 1) * kBand); ++y) row(y);
    });
  } else {
    for (int y = first; y < last; ++y) row(y);
  }
}

template <int P>
bool ZmbvThorough::FindFlatReference(const ZmbvFrames& f, const Grid& g, int bi, CodecVector* v,
                                     uint64_t* colour) const {
  const CodecBlock& blk = g.blocks[bi];
  uint64_t prefer[3];
  int np = 0;
  for (uint64_t c :
       {bi % g.cols != 0 ? g.flat[bi - 1] : 0, bi >= g.cols ? g.flat[bi - g.cols] : 0, g.flat[bi]})
    if (c != 0) prefer[np++] = c;
  // The area at offset `off` (pixels from the block): its colour when it is all one, else 0.
  auto flat_at = [&](int32_t off) -> uint64_t {
    const size_t at = static_cast<size_t>(int64_t{blk.start} + off);
    const uint32_t c = zmbv_kernels::LoadPixel<P>(f.old_frame + at * P);
    for (int r = 0; r < blk.height; ++r) {
      const size_t p = at + static_cast<size_t>(r) * f.pitch;
      if (flat_runs[p] < blk.width || zmbv_kernels::LoadPixel<P>(f.old_frame + p * P) != c)
        return 0;
    }
    return kFlat | c;
  };
  bool found = false;
  auto consider = [&](CodecVector cand) {
    const uint64_t c = flat_at(cand.x + cand.y * f.pitch);
    if (c == 0) return false;
    if (!found) {
      found = true;
      *v = cand;
      *colour = c;
    }
    if (std::find(prefer, prefer + np, c) == prefer + np) return false;
    *v = cand;
    *colour = c;
    return true;
  };
  if (consider(CodecVector{0, 0})) return true;
  for (const CodecVector& cand : wide_table)
    if (consider(cand)) return true;
  return found;
}

// Instances for every pixel size: the searches (zmbv_search.cpp) call them.
template DeltaCounts ZmbvThorough::EncodeWithTrials<1>(const ZmbvFrames&, const Grid&,
                                                       unsigned char*, size_t, const ParallelFor&,
                                                       const EncodeGrid&);
template DeltaCounts ZmbvThorough::EncodeWithTrials<2>(const ZmbvFrames&, const Grid&,
                                                       unsigned char*, size_t, const ParallelFor&,
                                                       const EncodeGrid&);
template DeltaCounts ZmbvThorough::EncodeWithTrials<3>(const ZmbvFrames&, const Grid&,
                                                       unsigned char*, size_t, const ParallelFor&,
                                                       const EncodeGrid&);
template DeltaCounts ZmbvThorough::EncodeWithTrials<4>(const ZmbvFrames&, const Grid&,
                                                       unsigned char*, size_t, const ParallelFor&,
                                                       const EncodeGrid&);
template void ZmbvThorough::MeasureFlatRuns<1>(const ZmbvFrames&, const ParallelFor&);
template void ZmbvThorough::MeasureFlatRuns<2>(const ZmbvFrames&, const ParallelFor&);
template void ZmbvThorough::MeasureFlatRuns<3>(const ZmbvFrames&, const ParallelFor&);
template void ZmbvThorough::MeasureFlatRuns<4>(const ZmbvFrames&, const ParallelFor&);
template bool ZmbvThorough::FindFlatReference<1>(const ZmbvFrames&, const Grid&, int, CodecVector*,
                                                 uint64_t*) const;
template bool ZmbvThorough::FindFlatReference<2>(const ZmbvFrames&, const Grid&, int, CodecVector*,
                                                 uint64_t*) const;
template bool ZmbvThorough::FindFlatReference<3>(const ZmbvFrames&, const Grid&, int, CodecVector*,
                                                 uint64_t*) const;
template bool ZmbvThorough::FindFlatReference<4>(const ZmbvFrames&, const Grid&, int, CodecVector*,
                                                 uint64_t*) const;
