// ZMBV compressor and decompressor.
#include "codec/zmbv.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/deflate_engine.h"
#include "codec/piece_deflate.h"
#include "codec/zmbv_kernels.h"

namespace {

// Zero margin around the picture in every frame buffer, in pixels.
constexpr int kFrameMargin = 384;
// Largest vector component and largest block side; together they keep every
// moved read inside the margin.
constexpr int kMaxVector = 64;
constexpr int kMaxBlock = 255;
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
// Effort 2: blocks of about this side stay fixed (a block-size change costs a
// key frame, and large blocks drag unchanged pixels into the XOR data), and
// every vector within this radius is a candidate.
constexpr int kThoroughBlock = 8;
constexpr int kWideRadius = 16;
// zlib level of effort 2's block-size trial estimates: the sizes it picks on the bench clips
// are those of level 6 (and of the real stream's level 9 where checked); level 1 misses some.
constexpr int kTrialLevel = 3;
// Tried frames (every second delta frame) the block size of the next key interval is chosen
// by, at least.
constexpr int kTrialFrames = 10;
// Effort 2 with flat references: a block whose best match still leaves more than this share
// of its bytes different (numerator over 8) matches nothing, and its XOR data is taken against
// an area of one colour. Half left 2 to 4 % more at 640 x 480 and 1280 x 720 than a quarter;
// an eighth took 1280 x 720 3 % further, but misled the trial on the noisy bench clip, whose
// file came out a tenth larger.
constexpr uint32_t kUnmatchedEighths = 2;
// Tried frames after which effort 2 compares the frames with and without flat references.
constexpr int kFlatTrialFrames = 3;
// Grid::flat's mark of a block taken against a flat area (its colour in the low 32 bits).
constexpr uint64_t kFlat = uint64_t{1} << 32;

bool NearestVectorsFirst(const CodecVector& a, const CodecVector& b) {
  return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y;
}

}  // namespace

// One candidate block size of effort 2's trial: its grid over the picture, the
// vectors its blocks took, its payload, and a deflate stream that continues
// through the key interval as the real one does; `bytes` is what that stream
// wrote for the delta frames of the last key interval (and of those before it
// while they are short), the estimate the next key frame's block size is chosen
// by. The grid whose size is in use takes its payload from the frame itself.
struct ZMBV_Codec::TrialGrid {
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
  // Whether this is the block size and cost the frames are encoded with.
  bool InUse(const ZMBV_Codec& c) const {
    return bw == c.block_width && bh == c.block_height && cost == c.search_cost &&
           flat_refs == c.flat_refs;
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

// Fills grid (cols x rows blocks of bw x bh over a w x h picture in frame buffers of `pitch`
// pixels); returns the block count.
static int BuildGrid(CodecBlock* grid, int w, int h, int pitch, int bw, int bh) {
  const int cols = (w + bw - 1) / bw;
  const int rows = (h + bh - 1) / bh;
  int i = 0;
  for (int j = 0; j < rows; ++j) {
    for (int c = 0; c < cols; ++c, ++i) {
      CodecBlock& b = grid[i];
      b.x = c * bw;
      b.y = j * bh;
      b.width = std::min(bw, w - b.x);
      b.height = std::min(bh, h - b.y);
      b.start = (kFrameMargin + b.y) * pitch + kFrameMargin + b.x;
    }
  }
  return i;
}

int ZMBV_Codec::FormatPixelSize(int format) {
  switch (format) {
    case zmbv_fmt_8bpp: return 1;
    case zmbv_fmt_15bpp:
    case zmbv_fmt_16bpp: return 2;
    case zmbv_fmt_24bpp: return 3;
    case zmbv_fmt_32bpp: return 4;
    default: return 0;
  }
}

ZMBV_Codec::ZMBV_Codec() = default;

// Destroying a codec releases everything it holds, buffers and streams
// included: a host program that erases a codec expects no leak.
ZMBV_Codec::~ZMBV_Codec() {
  FreeBuffers();
  EndStream();
}

void ZMBV_Codec::EndStream() {
  deflate_stream.reset();
  inflate_stream.Close();
}

zmbv_format_t ZMBV_Codec::BPPFormat(int bpp) {
  switch (bpp) {
    case 1: return zmbv_fmt_1bpp;
    case 2: return zmbv_fmt_2bpp;
    case 4: return zmbv_fmt_4bpp;
    case 8: return zmbv_fmt_8bpp;
    case 15: return zmbv_fmt_15bpp;
    case 16: return zmbv_fmt_16bpp;
    case 24: return zmbv_fmt_24bpp;
    case 32: return zmbv_fmt_32bpp;
    default: return zmbv_fmt_none;
  }
}

int ZMBV_Codec::NeededSize(int width, int height, zmbv_format_t format) {
  const int b = FormatPixelSize(format);
  if (b == 0) return -1;
  // Computed wide so that huge sizes give -1 instead of overflowing.
  const int64_t w = width, h = height;
  const int64_t f = b * w * h + (2 * (w / 8) + 2) * (h / 8 + 1) + 1024;
  const int64_t size = f + f / 1000;
  if (size < 0 || size > INT_MAX) return -1;
  return static_cast<int>(size);
}

namespace {

// Bytes of one frame buffer with its margins, computed wide.
int64_t FrameBufferBytes(int64_t width, int64_t height, int pixel_size) {
  return (height + 2 * kFrameMargin) * (width + 2 * kFrameMargin) * pixel_size + 2048;
}

}  // namespace

bool ZMBV_Codec::SizeSupported(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return false;
  // 32-bit frames need the largest buffers of every format.
  return NeededSize(int(width), int(height), zmbv_fmt_32bpp) > 0 &&
         FrameBufferBytes(width, height, 4) <= INT_MAX;
}

void ZMBV_Codec::ResetStream(int w, int h) {
  EndStream();
  format = zmbv_fmt_none;
  width = w;
  height = h;
  pitch = w + 2 * kFrameMargin;
}

bool ZMBV_Codec::SetEffort(int e) {
  if (e < kFastEffort || e > kThoroughEffort) return false;
  effort = e;
  return true;
}

bool ZMBV_Codec::SetupCompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  trials.clear();
  search_cost = kDiffBytes;
  flat_refs = false;
  trial_tick = 0;
  // The codec deflates its frames on the calling thread; in pieces, others do (FinishPayload).
  deflate_stream = zmbv_deflate::MakeStreamEngine(zmbv_deflate::ChooseEngine(effort, 1));
  if (!deflate_stream) return false;
  block_scale = 12;
  return true;
}

bool ZMBV_Codec::SetupDecompress(int w, int h) {
  if (!SizeSupported(w, h)) return false;
  ResetStream(w, h);
  return inflate_stream.Open();
}

void ZMBV_Codec::FreeBuffers() {
  std::free(blocks);
  std::free(frame_buf_a);
  std::free(frame_buf_b);
  std::free(work_buf);
  blocks = nullptr;
  frame_buf_a = frame_buf_b = work_buf = nullptr;
  old_frame = new_frame = nullptr;
  block_count = 0;
  buffer_size = 0;
}

bool ZMBV_Codec::SetupBuffers(zmbv_format_t fmt, int bw, int bh) {
  FreeBuffers();
  palette_size = 0;
  const int ps = FormatPixelSize(fmt);
  // Block sides outside 1..255 cannot be stored in a key frame (and 0 would
  // divide by zero below); negative picture sizes and buffers whose size does
  // not fit an int cannot be allocated.
  const int64_t size64 = FrameBufferBytes(width, height, ps);
  if (ps == 0 || bw < 1 || bw > kMaxBlock || bh < 1 || bh > kMaxBlock || width < 0 || height < 0 ||
      size64 > INT_MAX) {
    format = zmbv_fmt_none;
    return false;
  }
  pixel_size = ps;
  if (fmt == zmbv_fmt_8bpp) palette_size = 256;
  buffer_size = static_cast<int32_t>(size64);
  // calloc zero-fills: the margins must read as zero pixels.
  frame_buf_a = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  frame_buf_b = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  work_buf = static_cast<unsigned char*>(std::calloc(1, buffer_size));
  block_width = bw;
  block_height = bh;
  const int cols = (width + bw - 1) / bw;
  const int rows = (height + bh - 1) / bh;
  block_count = cols * rows;
  blocks = static_cast<CodecBlock*>(
      std::malloc(sizeof(CodecBlock) * static_cast<size_t>(std::max(block_count, 1))));
  if (!frame_buf_a || !frame_buf_b || !work_buf || !blocks) {
    FreeBuffers();
    format = zmbv_fmt_none;
    return false;
  }
  BuildGrid(blocks, width, height, pitch, bw, bh);
  old_frame = frame_buf_a;
  new_frame = frame_buf_b;
  format = fmt;
  chosen.assign(static_cast<size_t>(block_count), CodecVector{0, 0});
  flat_used.assign(effort == kThoroughEffort ? static_cast<size_t>(block_count) : 0, 0);
  CreateVectorTable();
  if (effort == kThoroughEffort) CreateWideTable();
  return true;
}

void ZMBV_Codec::CreateVectorTable() {
  vector_table.clear();
  for (int y = -kMaxVector; y < kMaxVector; ++y) {
    for (int x = -kMaxVector; x < kMaxVector; ++x) {
      if (x == 0 && y == 0) continue;
      const bool near = std::abs(x) <= 8 && std::abs(y) <= 8;
      const bool grid16 = x % 16 == 0 && y % 16 == 0;
      if (!(near || grid16 || x == 0 || y == 0)) continue;
      if (x + block_width > 383 || y + block_height > 383) continue;
      vector_table.push_back(CodecVector{x, y});
    }
  }
  // Equal lengths keep their generation order (row by row), so the table,
  // and with it every frame, is the same whatever the library's sort does.
  std::stable_sort(vector_table.begin(), vector_table.end(), NearestVectorsFirst);
  vector_offsets.resize(vector_table.size());
  for (size_t i = 0; i < vector_table.size(); ++i)
    vector_offsets[i] = (vector_table[i].x + vector_table[i].y * pitch) * pixel_size;
  if (verbose)
    std::fprintf(stderr, "ZMBV: %zu motion vectors will be used for testing\n",
                 vector_table.size());
}

void ZMBV_Codec::CreateWideTable() {
  wide_table.clear();
  for (int y = -kWideRadius; y <= kWideRadius; ++y)
    for (int x = -kWideRadius; x <= kWideRadius; ++x)
      if (x != 0 || y != 0) wide_table.push_back(CodecVector{x, y});
  for (const CodecVector& v : vector_table)
    if (std::abs(v.x) > kWideRadius || std::abs(v.y) > kWideRadius) wide_table.push_back(v);
  std::stable_sort(wide_table.begin(), wide_table.end(), NearestVectorsFirst);
  wide_offsets.resize(wide_table.size());
  for (size_t i = 0; i < wide_table.size(); ++i)
    wide_offsets[i] = (wide_table[i].x + wide_table[i].y * pitch) * pixel_size;
}

const unsigned char* ZMBV_Codec::PictureRow(int row) const {
  if (!new_frame || row < 0 || row >= height) return nullptr;
  return new_frame + static_cast<size_t>(pixel_size) *
                         ((kFrameMargin + row) * static_cast<size_t>(pitch) + kFrameMargin);
}

int ZMBV_Codec::NextBlockScale(int copied, int offset, int raw, int s, int bw_base, int bh_base) {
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

bool ZMBV_Codec::PrepareCompressFrame(int flags, zmbv_format_t fmt, const unsigned char* pal,
                                      unsigned char* out, int out_size, int bw_base, int bh_base) {
  // Not set up for compressing, block units outside 1..255, or an output
  // buffer too small for a frame of this size and format (deflate would
  // silently cut the frame short and carry the rest into the next one):
  // refused before anything changes.
  if (!deflate_stream || !out) return false;
  if (bw_base < 1 || bw_base > kMaxBlock || bh_base < 1 || bh_base > kMaxBlock) return false;
  const int needed = NeededSize(width, height, fmt);
  if (needed >= 0 && out_size < needed) return false;

  const int copied = copied_blocks, offset = offset_blocks, raw = raw_blocks;
  if (effort == kThoroughEffort)
    block_scale = std::max(1, kThoroughBlock / std::max(bw_base, bh_base));
  int s = block_scale;
  bool changed = false;
  while (bw_base * s > kMaxBlock || bh_base * s > kMaxBlock) {
    s /= 2;
    block_scale = s;
    changed = true;
  }
  int bw = bw_base * s, bh = bh_base * s;
  if (effort == kThoroughEffort) {
    PrepareTrials(bw, bh);
    // A block-size change costs a key frame: the size changes only at the key frames that
    // come anyway, to the candidate whose delta frames since the last one came out smallest.
    const bool key_anyway = (flags & 1) != 0 || fmt != format || format == zmbv_fmt_none;
    const bool candidate =
        std::any_of(trials.begin(), trials.end(), [&](const auto& t) { return t->InUse(*this); });
    if (candidate) {
      bw = block_width;
      bh = block_height;
    } else {
      search_cost = kDiffBytes;
    }
    if (key_anyway) TrialWinner(&bw, &bh, &search_cost, &flat_refs);
  }
  if (bw != block_width || bh != block_height) changed = true;

  const int new_scale =
      effort == kThoroughEffort ? 0 : NextBlockScale(copied, offset, raw, s, bw_base, bh_base);

  bool key = (flags & 1) != 0;
  if (new_scale != 0) {
    block_scale = new_scale;
    if (!SetupBuffers(fmt, bw_base * new_scale, bh_base * new_scale)) return false;
    key = true;
  } else if (fmt != format || changed || format == zmbv_fmt_none) {
    if (!SetupBuffers(fmt, bw, bh)) return false;
    key = true;
  }

  std::swap(old_frame, new_frame);
  rows_done = 0;
  out_buf = out;
  out_capacity = out_size;
  out[0] = 0;
  out_used = 1;
  work_used = 0;
  work_pos = 0;

  if (key) {
    if (palette_size != 0) {
      if (pal)
        std::memcpy(palette, pal, sizeof palette);
      else
        std::memset(palette, 0, sizeof palette);
    }
    BeginKeyFrame();
    ResetTrials();
    return true;
  }
  if (palette_size != 0 && pal && std::memcmp(pal, palette, sizeof palette) != 0) {
    out[0] |= 2;
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k)
        work_buf[work_used++] = static_cast<unsigned char>(pal[4 * i + k] ^ palette[4 * i + k]);
    std::memcpy(palette, pal, sizeof palette);
  }
  return true;
}

void ZMBV_Codec::CompressLines(int count, const unsigned char* const* lines) {
  if (!new_frame) return;
  const size_t row_bytes = static_cast<size_t>(width) * pixel_size;
  for (int i = 0; i < count && rows_done < height; ++i, ++rows_done) {
    std::memcpy(
        new_frame + static_cast<size_t>(pixel_size) *
                        ((kFrameMargin + rows_done) * static_cast<size_t>(pitch) + kFrameMargin),
        lines[i], row_bytes);
  }
}

void ZMBV_Codec::CompressLines(int count, const void* const* lines) {
  CompressLines(count, reinterpret_cast<const unsigned char* const*>(lines));
}

template <int P>
ZMBV_Codec::BlockChoice ZMBV_Codec::SearchBlock(int bi, int pitch_bytes) const {
  using zmbv_kernels::BlockCost;
  const CodecBlock& blk = blocks[bi];
  const int row_bytes = blk.width * P;
  const uint8_t* nb = new_frame + static_cast<size_t>(blk.start) * P;
  const uint8_t* ob = old_frame + static_cast<size_t>(blk.start) * P;
  const int xs = (block_width + 3) / 4;
  const int ys = (block_height + 3) / 4;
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
      int nsamples = 0;
      for (int r = 0; r < blk.height; r += ys) {
        for (int c = 0; c < blk.width; c += xs) {
          samples[nsamples] = r * pitch_bytes + c * P;
          want[nsamples] = zmbv_kernels::LoadPixel<P>(nb + samples[nsamples]);
          ++nsamples;
        }
      }
      search([&](const uint8_t* mb) {
        return zmbv_kernels::SampleMismatches<P>(mb, want, samples, nsamples, 3);
      });
    }
  }
  return BlockChoice{best, best_x, best_y, best_off};
}

template <class T>
void ZMBV_Codec::AddXorFrame() {
  constexpr int P = sizeof(T);
  const int grid_cols = (width + block_width - 1) / block_width;
  const Grid grid{blocks, block_count, grid_cols, chosen.data(), flat_used.data()};
  unsigned char* out = work_buf + work_used;
  DeltaCounts n;
  if (effort == kDefaultEffort) {
    // At effort 1 every block's search depends only on the two pictures, so the searches may
    // run in parallel, one task per row of blocks; the results are then used in block order,
    // and the frame is the same however the rows were shared out.
    const int pitch_bytes = pitch * P;
    const bool parallel = parallel_for && block_count >= 2 * grid_cols;
    if (parallel) {
      choices.resize(static_cast<size_t>(block_count));
      const int grid_rows = (block_count + grid_cols - 1) / grid_cols;
      parallel_for(grid_rows, [&](int row) {
        const int last = std::min(block_count, (row + 1) * grid_cols);
        for (int bi = row * grid_cols; bi < last; ++bi)
          choices[bi] = SearchBlock<P>(bi, pitch_bytes);
      });
    }
    n = EncodeBlocks<P>(grid, out, [&](int bi, const uint8_t*, const uint8_t*, int) {
      return parallel ? choices[bi] : SearchBlock<P>(bi, pitch_bytes);
    });
  } else {
    // The candidate sizes are tried on every second delta frame: half the work, and the
    // same choices on the bench clips.
    const bool tried = effort == kThoroughEffort && !trials.empty() && (trial_tick++ & 1) == 0;
    if (tried || flat_refs) MeasureFlatRuns<P>();
    if (tried)
      n = EncodeWithTrials<P>(grid, out);
    else
      n = EncodeSearched<P>(grid, out, search_cost, flat_refs);
  }
  flat_blocks = static_cast<int32_t>(
      std::count_if(flat_used.begin(), flat_used.end(), [](uint64_t c) { return c != 0; }));
  work_used += n.bytes;
  copied_blocks = n.copied;
  offset_blocks = n.offset;
  raw_blocks = n.raw;
}

template <int P, class Search>
ZMBV_Codec::DeltaCounts ZMBV_Codec::EncodeBlocks(const Grid& g, unsigned char* out,
                                                 Search search) const {
  const int pitch_bytes = pitch * P;
  // Vector table, then zero padding to a multiple of 4 (the payload before it is a multiple
  // of 4 bytes), then the XOR data.
  const int table_end = (2 * g.count + 3) & ~3;
  std::memset(out + 2 * g.count, 0, static_cast<size_t>(table_end - 2 * g.count));
  DeltaCounts n{0, 0, 0, table_end};
  for (int bi = 0; bi < g.count; ++bi) {
    const CodecBlock& blk = g.blocks[bi];
    const int row_bytes = blk.width * P;
    const uint8_t* nb = new_frame + static_cast<size_t>(blk.start) * P;
    const uint8_t* ob = old_frame + static_cast<size_t>(blk.start) * P;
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
ZMBV_Codec::DeltaCounts ZMBV_Codec::EncodeSearched(const Grid& g, unsigned char* out, int cost,
                                                   bool flat) const {
  const int pitch_bytes = pitch * P;
  const int nvec = static_cast<int>(vector_table.size());
  auto search = [&](int bi, const uint8_t* nb, const uint8_t* ob, int row_bytes) {
    const int rows = g.blocks[bi].height;
    // Most blocks of a capture are unchanged: a plain comparison settles those
    // before the weighted cost is computed.
    uint32_t best = zmbv_kernels::BlocksEqual(nb, ob, pitch_bytes, row_bytes, rows)
                        ? 0
                        : zmbv_kernels::BlockCost(nb, ob, pitch_bytes, row_bytes, rows, UINT32_MAX);
    CodecVector v{0, 0};
    if (best > (effort == kFastEffort ? kGoodEnough : 0)) {
      if (effort == kFastEffort) {
        // The nearest candidates at the weighted cost, until one is good enough.
        v = SearchCandidates(
            g, bi, nb, ob, pitch_bytes, row_bytes, vector_table.data(), vector_offsets.data(),
            std::min(kNearCandidates, nvec), kGoodEnough,
            [](auto... a) { return zmbv_kernels::BlockCost(a...); }, &best);
      } else {
        // Every candidate of the window, by differing bytes, until one copies
        // exactly: that count is closer to what deflate pays for XOR data than
        // the weighted cost (a byte off by 1 costs about as much as one off by 200).
        const int n = static_cast<int>(wide_table.size());
        if (cost == kDiffBytes) {
          best = zmbv_kernels::DiffCount(nb, ob, pitch_bytes, row_bytes, rows, UINT32_MAX);
          v = SearchCandidates(
              g, bi, nb, ob, pitch_bytes, row_bytes, wide_table.data(), wide_offsets.data(), n, 0,
              [](auto... a) { return zmbv_kernels::DiffCount(a...); }, &best);
        } else {
          // Runs of differing pixels, the unmoved block at three quarters of its cost: under
          // a dither fixed to the screen the unmoved XOR keeps only the picture's edges,
          // which repeat from row to row, where a moved block brings the dither's noise.
          // A cost of zero is still an exact copy only.
          best = zmbv_kernels::PixelRunCost<P>(nb, ob, pitch_bytes, row_bytes, rows, UINT32_MAX);
          best -= best / 4;
          v = SearchCandidates(
              g, bi, nb, ob, pitch_bytes, row_bytes, wide_table.data(), wide_offsets.data(), n, 0,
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
      const int32_t off = (v.x + v.y * pitch) * P;
      const uint32_t differing =
          best == 0 ? 0
          : cost == kDiffBytes
              ? best
              : zmbv_kernels::DiffCount(nb, ob + off, pitch_bytes, row_bytes, rows, UINT32_MAX);
      CodecVector f;
      if (uint64_t{differing} * 8 > uint64_t{kUnmatchedEighths} * row_bytes * rows &&
          FindFlatReference<P>(g, bi, &f, &colour)) {
        v = f;
        const int32_t foff = (f.x + f.y * pitch) * P;
        best = zmbv_kernels::DiffCount(nb, ob + foff, pitch_bytes, row_bytes, rows, UINT32_MAX);
      }
      g.flat[bi] = colour;
    } else if (effort == kThoroughEffort) {
      g.flat[bi] = 0;
    }
    return BlockChoice{best, v.x, v.y, (v.x + v.y * pitch) * P};
  };
  const int rows = g.cols > 0 ? g.count / g.cols : 0;
  if (!parallel_for || rows < 2) return EncodeBlocks<P>(g, out, search);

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
  parallel_for(rows, [&](int) {
    for (int r; (r = next_row.fetch_add(1, std::memory_order_relaxed)) < rows;) {
      const int first = r * g.cols;
      for (int c = 0; c < g.cols; ++c) {
        if (r > 0)
          for (int seen; (seen = done[r - 1].load(std::memory_order_acquire)) <= c;)
            done[r - 1].wait(seen, std::memory_order_acquire);
        const int bi = first + c;
        const CodecBlock& blk = g.blocks[bi];
        found[bi] = search(bi, new_frame + static_cast<size_t>(blk.start) * P,
                           old_frame + static_cast<size_t>(blk.start) * P, blk.width * P);
        g.chosen[bi] = CodecVector{found[bi].x, found[bi].y};
        done[r].store(c + 1, std::memory_order_release);
        done[r].notify_all();
      }
    }
  });
  return EncodeBlocks<P>(g, out,
                         [&](int bi, const uint8_t*, const uint8_t*, int) { return found[bi]; });
}

void ZMBV_Codec::PrepareTrials(int bw, int bh) {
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
  const int f = flat_refs ? 1 : 0;
  int sizes[5][4] = {{(bw + 1) / 2, (bh + 1) / 2, kDiffBytes, f},
                     {bw, bh, kDiffBytes, f},
                     {bw * 2, bh * 2, kDiffBytes, f},
                     {(bw + 1) / 2, (bh + 1) / 2, kPixelRuns, f},
                     {bw, bh, kDiffBytes, 1 - f}};
  for (int i = 0; i < 4; ++i)
    if (sizes[i][0] == block_width && sizes[i][1] == block_height && sizes[i][2] == search_cost)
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
    auto t = std::make_unique<TrialGrid>();
    t->bw = s[0];
    t->bh = s[1];
    t->cost = s[2];
    t->flat_refs = s[3] != 0;
    t->cols = (width + t->bw - 1) / t->bw;
    const int rows = (height + t->bh - 1) / t->bh;
    t->blocks.resize(static_cast<size_t>(t->cols) * rows);
    BuildGrid(t->blocks.data(), width, height, pitch, t->bw, t->bh);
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

void ZMBV_Codec::ResetTrials() {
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

bool ZMBV_Codec::TrialWinner(int* bw, int* bh, int* cost, bool* flat) const {
  const TrialGrid* best = nullptr;
  for (const auto& t : trials) {
    if (!t->open || trial_frames == 0) return false;
    if (t->overflow) continue;
    // Equal estimates keep what is in use (no new grid for nothing).
    if (!best || t->bytes < best->bytes || (t->bytes == best->bytes && t->InUse(*this)))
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
ZMBV_Codec::DeltaCounts ZMBV_Codec::EncodeWithTrials(const Grid& grid, unsigned char* out) {
  const int n = static_cast<int>(trials.size());
  // The room of a delta frame is the caller's output buffer: with one of NeededSize (every
  // pixel's XOR data and the vector table of 8 x 8 blocks), small blocks on noise go beyond
  // it, and such a frame would have to go out as a key frame. Judged stored in the smallest
  // pieces, so it holds however the frame is deflated.
  const size_t room = size_t(out_capacity - out_used);
  const size_t before = size_t(out - work_buf);
  auto run = [&](int i) {
    TrialGrid& t = *trials[i];
    const bool in_use = t.InUse(*this);
    // A size that cannot be taken next is not worth the work for the rest of the interval.
    if (t.overflow && !in_use) return;
    // The other grids' payloads: room for the table and every block's XOR data, and the
    // 7 bytes XorRows may write past it.
    if (!in_use) t.payload.resize(2 * t.blocks.size() + 4 + size_t(width) * height * P + 8);
    unsigned char* dst = in_use ? out : t.payload.data();
    const Grid g = in_use ? grid
                          : Grid{t.blocks.data(), static_cast<int>(t.blocks.size()), t.cols,
                                 t.chosen.data(), t.flat.data()};
    t.counts = EncodeSearched<P>(g, dst, t.cost, t.flat_refs);
    t.Estimate(dst, t.counts.bytes);
    if (zmbv_pieces::PiecesBound(before + size_t(t.counts.bytes), zmbv_pieces::kMinPieceBytes) >
        room)
      t.overflow = true;
  };
  // Each call touches only its own grid (the one in use: the frame's payload), so the grids
  // may be encoded on any threads; the frame and the estimates are the same either way.
  if (parallel_for)
    parallel_for(n, run);
  else
    for (int i = 0; i < n; ++i) run(i);
  ++trial_frames;
  const TrialGrid* current = nullptr;
  const TrialGrid* twin = nullptr;
  for (const auto& t : trials) {
    if (t->InUse(*this))
      current = t.get();
    else if (t->bw == block_width && t->bh == block_height && t->cost == search_cost)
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
CodecVector ZMBV_Codec::SearchCandidates(const Grid& g, int bi, const uint8_t* nb,
                                         const uint8_t* ob, int pitch_bytes, int row_bytes,
                                         const CodecVector* list, const int32_t* offsets, int n,
                                         uint32_t good_enough, Measure measure,
                                         uint32_t* best) const {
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
    if (!evaluate(first[i], (first[i].x + first[i].y * pitch) * pixel_size)) return found;
  for (int i = 0; i < n; ++i)
    if (!evaluate(list[i], offsets[i])) return found;
  return found;
}

template <int P>
void ZMBV_Codec::MeasureFlatRuns() {
  flat_runs.resize(static_cast<size_t>(buffer_size / P));
  // Every area a vector reaches: the picture's rows and columns and kMaxVector more on each
  // side, and to the right as far as a run that starts there is counted (kMaxBlock pixels,
  // which the cap of 255 never exceeds).
  const int first = kFrameMargin - kMaxVector;
  const int last = kFrameMargin + height + kMaxVector;
  const int left = kFrameMargin - kMaxVector;
  const int right = std::min(pitch, kFrameMargin + width + kMaxVector + kMaxBlock);
  auto row = [&](int y) {
    const size_t start = static_cast<size_t>(y) * pitch;
    const uint8_t* px = old_frame + start * P;
    uint8_t* run = flat_runs.data() + start;
    run[right - 1] = 1;
    for (int x = right - 2; x >= left; --x)
      run[x] =
          zmbv_kernels::LoadPixel<P>(px + x * P) == zmbv_kernels::LoadPixel<P>(px + (x + 1) * P)
              ? static_cast<uint8_t>(std::min(255, run[x + 1] + 1))
              : 1;
  };
  if (parallel_for) {
    // Each call writes its own rows of flat_runs.
    constexpr int kBand = 32;
    parallel_for((last - first + kBand - 1) / kBand, [&](int b) {
      for (int y = first + b * kBand; y < std::min(last, first + (b + 1) * kBand); ++y) row(y);
    });
  } else {
    for (int y = first; y < last; ++y) row(y);
  }
}

template <int P>
bool ZMBV_Codec::FindFlatReference(const Grid& g, int bi, CodecVector* v, uint64_t* colour) const {
  const CodecBlock& blk = g.blocks[bi];
  uint64_t prefer[3];
  int np = 0;
  for (uint64_t c :
       {bi % g.cols != 0 ? g.flat[bi - 1] : 0, bi >= g.cols ? g.flat[bi - g.cols] : 0, g.flat[bi]})
    if (c != 0) prefer[np++] = c;
  // The area at offset `off` (pixels from the block): its colour when it is all one, else 0.
  auto flat_at = [&](int32_t off) -> uint64_t {
    const size_t at = static_cast<size_t>(blk.start + off);
    const uint32_t c = zmbv_kernels::LoadPixel<P>(old_frame + at * P);
    for (int r = 0; r < blk.height; ++r) {
      const size_t p = at + static_cast<size_t>(r) * pitch;
      if (flat_runs[p] < blk.width || zmbv_kernels::LoadPixel<P>(old_frame + p * P) != c) return 0;
    }
    return kFlat | c;
  };
  bool found = false;
  auto consider = [&](CodecVector cand) {
    const uint64_t c = flat_at(cand.x + cand.y * pitch);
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

void ZMBV_Codec::BeginKeyFrame() {
  out_buf[0] = 1;
  out_buf[1] = 0;  // major version
  out_buf[2] = 1;  // minor version
  out_buf[3] = 1;  // zlib
  out_buf[4] = static_cast<unsigned char>(format);
  out_buf[5] = static_cast<unsigned char>(block_width);
  out_buf[6] = static_cast<unsigned char>(block_height);
  out_used = 7;
  work_used = 0;
  if (palette_size != 0) {
    for (int i = 0; i < 256; ++i) {
      work_buf[work_used++] = palette[4 * i];
      work_buf[work_used++] = palette[4 * i + 1];
      work_buf[work_used++] = palette[4 * i + 2];
    }
  }
  RestartDeflate();
}

void ZMBV_Codec::RestartDeflate() { deflate_stream->Restart(); }

void ZMBV_Codec::AppendPicture() {
  const size_t row_bytes = static_cast<size_t>(width) * pixel_size;
  for (int r = 0; r < height; ++r) {
    std::memcpy(work_buf + work_used, PictureRow(r), row_bytes);
    work_used += static_cast<int32_t>(row_bytes);
  }
}

bool ZMBV_Codec::DeflatePayload() {
  size_t produced = 0;
  const bool fit = deflate_stream->Deflate(work_buf, size_t(work_used), out_buf + out_used,
                                           size_t(out_capacity - out_used), &produced);
  deflated = static_cast<int32_t>(produced);
  return fit;
}

bool ZMBV_Codec::BuildPayload() {
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  const bool key = (out_buf[0] & 1) != 0;
  if (key) {
    AppendPicture();
  } else {
    switch (pixel_size) {
      case 1: AddXorFrame<char>(); break;
      case 2: AddXorFrame<short>(); break;
      case 3: AddXorFrame<threebyte>(); break;
      default: AddXorFrame<int>(); break;
    }
  }
  return key;
}

void ZMBV_Codec::RedoAsKeyFrame() {
  copied_blocks = offset_blocks = raw_blocks = flat_blocks = 0;
  BeginKeyFrame();
  AppendPicture();
}

int ZMBV_Codec::FinishCompressFrame() {
  if (!out_buf || !new_frame) return 0;
  bool key = BuildPayload();
  if (!DeflatePayload() && !key) {
    // A delta frame can outgrow NeededSize when blocks are smaller than 8 x 8
    // pixels (their vector table alone then exceeds its allowance) and the
    // picture does not compress. Cutting it would corrupt this frame and, through
    // the deflate output left pending, every delta frame after it; the picture
    // goes out as a key frame instead, which always fits.
    RedoAsKeyFrame();
    DeflatePayload();
  }
  const int size = out_used + deflated;
  last_report = CurrentReport();
  if (verbose) PrintFrameLine(last_report, size);
  return size;
}

bool ZMBV_Codec::FinishPayload(FramePayload* p, size_t piece_bytes) {
  if (!out_buf || !new_frame || !p) return false;
  const bool key = BuildPayload();
  // Decided on the stored size of the pieces (the frame is not deflated yet), so the decision
  // does not depend on when or where the pieces are deflated. The pieces have buffers of
  // their own: a frame that still deflates larger than that is stored whole.
  const size_t room = size_t(out_capacity - out_used);
  if (!key && zmbv_pieces::PiecesBound(size_t(work_used), piece_bytes) > room) RedoAsKeyFrame();
  p->head = out_buf;
  p->head_size = out_used;
  p->data = work_buf;
  p->size = work_used;
  p->key = (out_buf[0] & 1) != 0;
  p->report = last_report = CurrentReport();
  return true;
}

ZMBV_Codec::FrameReport ZMBV_Codec::CurrentReport() const {
  return FrameReport{pixel_size, block_width,   block_height,  (out_buf[0] & 1) != 0,
                     raw_blocks, copied_blocks, offset_blocks, work_used};
}

void ZMBV_Codec::PrintFrameLine(const FrameReport& r, int size) {
  std::fprintf(stderr,
               "ZMBV frame (%u-byte pixels, %ux%u, %s, %u raw, %u copied, %u offseted): "
               "%u bytes -> %u ;\n",
               unsigned(r.pixel_size), unsigned(r.block_width), unsigned(r.block_height),
               r.key ? "keyframe" : "", unsigned(r.raw), unsigned(r.copied), unsigned(r.offset),
               unsigned(r.payload_bytes), unsigned(size));
}

template <class T>
void ZMBV_Codec::UnXorFrame() {
  constexpr int P = sizeof(T);
  const int pitch_bytes = pitch * P;
  const unsigned char* table = work_buf + work_pos;
  work_pos = (work_pos + 2 * block_count + 3) & ~3;
  for (int bi = 0; bi < block_count; ++bi) {
    const CodecBlock& blk = blocks[bi];
    const int b0 = table[2 * bi], b1 = table[2 * bi + 1];
    const int x = static_cast<signed char>(b0) >> 1;
    const int y = static_cast<signed char>(b1) >> 1;
    const int row_bytes = blk.width * P;
    uint8_t* dst = new_frame + static_cast<size_t>(blk.start) * P;
    const uint8_t* src =
        old_frame + (static_cast<ptrdiff_t>(blk.start) + x + static_cast<ptrdiff_t>(y) * pitch) * P;
    if (b0 & 1) {
      zmbv_kernels::UnXorRows(dst, src, work_buf + work_pos, pitch_bytes, row_bytes, blk.height);
      work_pos += row_bytes * blk.height;
    } else {
      zmbv_kernels::CopyRows(dst, src, pitch_bytes, row_bytes, blk.height);
    }
  }
}

// Refuses (returns false) before changing the picture or the palette when:
// the frame is too short or of an unknown version; a key frame's format or
// block size cannot be set up (block sides must be 1..255); a delta frame comes
// before any key frame; inflate reports corrupt data; or the inflated payload
// is shorter than the frame's own header fields say it must be. A valid frame
// ends on a sync-flush boundary, so inflate's Z_BUF_ERROR there is normal.
bool ZMBV_Codec::DecompressFrame(const unsigned char* frame, int size) {
  if (!inflate_stream.IsOpen() || !frame || size <= 1) return false;
  const int flags = frame[0];
  const bool key = (flags & 1) != 0;
  const unsigned char* in;
  int in_size;
  if (key) {
    if (size <= 7 || frame[1] != 0 || frame[2] != 1) return false;
    if (frame[5] == 0 || frame[6] == 0) return false;
    if (format == zmbv_fmt_none || frame[4] != format || frame[5] != block_width ||
        frame[6] != block_height) {
      // Only 4..8 are formats; any other number is refused by SetupBuffers.
      const zmbv_format_t fmt =
          FormatPixelSize(frame[4]) ? static_cast<zmbv_format_t>(frame[4]) : zmbv_fmt_none;
      if (!SetupBuffers(fmt, frame[5], frame[6])) return false;
    }
    inflate_stream.Reset();
    in = frame + 7;
    in_size = size - 7;
  } else {
    if (!new_frame) return false;
    in = frame + 1;
    in_size = size - 1;
  }

  size_t produced = 0;
  if (!inflate_stream.Inflate(in, size_t(in_size), work_buf, size_t(buffer_size), &produced))
    return false;
  work_used = static_cast<int32_t>(produced);
  work_pos = 0;

  const int64_t row_bytes = int64_t{width} * pixel_size;
  if (key) {
    const int64_t needed = (palette_size ? 768 : 0) + row_bytes * height;
    if (work_used < needed) return false;
    if (palette_size != 0) {
      for (int i = 0; i < 256; ++i) {
        palette[4 * i] = work_buf[work_pos++];
        palette[4 * i + 1] = work_buf[work_pos++];
        palette[4 * i + 2] = work_buf[work_pos++];
      }
    }
    old_frame = frame_buf_b;
    new_frame = frame_buf_a;
    for (int r = 0; r < height; ++r) {
      std::memcpy(const_cast<unsigned char*>(PictureRow(r)), work_buf + work_pos,
                  static_cast<size_t>(row_bytes));
      work_pos += static_cast<int32_t>(row_bytes);
    }
    return true;
  }

  // Delta frame: check that the payload holds the palette change, the vector
  // table and every block's XOR data before touching anything.
  const bool pal_change = (flags & 2) != 0 && palette_size != 0;
  int64_t pos = pal_change ? 768 : 0;
  const int64_t table_pos = pos;
  pos = (pos + 2 * int64_t{block_count} + 3) & ~int64_t{3};
  if (work_used < pos) return false;
  for (int bi = 0; bi < block_count; ++bi)
    if (work_buf[table_pos + 2 * bi] & 1)
      pos += int64_t{blocks[bi].width} * pixel_size * blocks[bi].height;
  if (work_used < pos) return false;

  std::swap(old_frame, new_frame);
  if (pal_change) {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k) palette[4 * i + k] ^= work_buf[work_pos++];
  }
  switch (pixel_size) {
    case 1: UnXorFrame<char>(); break;
    case 2: UnXorFrame<short>(); break;
    case 3: UnXorFrame<threebyte>(); break;
    default: UnXorFrame<int>(); break;  // 4-byte unit (long would be 8 bytes here)
  }
  return true;
}

intptr_t ZMBV_Codec::Output_UpsideDown_24(unsigned char* out) {
  // Nothing decoded yet: nothing to write.
  if (!new_frame || !out) return reinterpret_cast<intptr_t>(out);
  const int pad = width % 4;
  for (int r = height - 1; r >= 0; --r) {
    const unsigned char* p = PictureRow(r);
    switch (format) {
      case zmbv_fmt_8bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned char* e = palette + 4 * p[c];
          out[0] = e[2];
          out[1] = e[1];
          out[2] = e[0];
        }
        break;
      case zmbv_fmt_15bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 31) * 33) >> 2);
          out[2] = static_cast<unsigned char>((((w >> 10) & 31) * 33) >> 2);
        }
        break;
      case zmbv_fmt_16bpp:
        for (int c = 0; c < width; ++c, out += 3) {
          const unsigned w = p[2 * c] | (p[2 * c + 1] << 8);
          out[0] = static_cast<unsigned char>(((w & 31) * 33) >> 2);
          out[1] = static_cast<unsigned char>((((w >> 5) & 63) * 65) >> 4);
          out[2] = static_cast<unsigned char>(((w >> 11) * 33) >> 2);
        }
        break;
      case zmbv_fmt_24bpp:
        std::memcpy(out, p, static_cast<size_t>(width) * 3);
        out += static_cast<size_t>(width) * 3;
        break;
      default:
        for (int c = 0; c < width; ++c, out += 3) {
          out[0] = p[4 * c];
          out[1] = p[4 * c + 1];
          out[2] = p[4 * c + 2];
        }
        break;
    }
    out += pad;
  }
  return reinterpret_cast<intptr_t>(out);
}
