// Inner loops of the ZMBV codec: the weighted block cost, the sampled
// pre-test and the XOR/copy of block rows. Each has a plain byte-wise
// reference version (used by the tests) beside the fast version that the
// codec runs, which works on whole 64-bit words.
//
// Blocks are addressed by their top-left byte and a row pitch in bytes. The
// fast versions may READ up to 7 bytes past the end of each row: the frame
// buffers have a zero margin far wider than that around the picture.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
#include <immintrin.h>
#define TW_ZMBV_AVX2 1
#endif

namespace zmbv_kernels {

// Weight of one byte difference d = a ^ b: 0, 1, 2 (2..3), 3 (4..15), 5 (16..255).
inline uint32_t ByteWeight(uint8_t d) {
  return d == 0 ? 0 : d == 1 ? 1 : d <= 3 ? 2 : d <= 15 ? 3 : 5;
}

// Reference block cost: sum of ByteWeight over `rows` rows of `row_bytes` bytes.
inline uint32_t BlockCostRef(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                             int rows) {
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes)
    for (int i = 0; i < row_bytes; ++i) sum += ByteWeight(static_cast<uint8_t>(a[i] ^ b[i]));
  return sum;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// High bit of every byte of t that is not zero.
inline uint64_t NonZeroBytes(uint64_t t) { return (((t & kLow7) + kLow7) | t) & kHigh; }

// ByteWeight of every byte of d, in the same byte: [d>=1] + [d>=2] + [d>=4] + 2*[d>=16].
inline uint64_t WeightBytes(uint64_t d) {
  return (NonZeroBytes(d) >> 7) + (NonZeroBytes(d & 0xFEFEFEFEFEFEFEFEULL) >> 7) +
         (NonZeroBytes(d & 0xFCFCFCFCFCFCFCFCULL) >> 7) +
         (NonZeroBytes(d & 0xF0F0F0F0F0F0F0F0ULL) >> 6);
}

// Sum of the 8 bytes of v.
inline uint32_t SumBytes(uint64_t v) {
  uint64_t pairs = (v & 0x00FF00FF00FF00FFULL) + ((v >> 8) & 0x00FF00FF00FF00FFULL);
  return static_cast<uint32_t>((pairs * 0x0001000100010001ULL) >> 48);
}

// Mask of the low n bytes (0 < n < 8).
inline uint64_t LowBytesMask(int n) { return (uint64_t{1} << (8 * n)) - 1; }

// Weighted cost of the last bytes of a row after its 16- or 32-byte steps: a whole word where
// `word`, then `tail` (below 8) bytes under `tail_mask`.
inline uint32_t RowRestCost(const uint8_t* pa, const uint8_t* pb, bool word, int tail,
                            uint64_t tail_mask) {
  uint32_t sum = 0;
  if (word) {
    sum += SumBytes(WeightBytes(Load64(pa) ^ Load64(pb)));
    pa += 8;
    pb += 8;
  }
  if (tail) sum += SumBytes(WeightBytes((Load64(pa) ^ Load64(pb)) & tail_mask));
  return sum;
}

#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
// Block cost of one row of 16-byte chunks, 16 bytes per step: each weight
// class test is an unsigned min and compare (0xFF, i.e. -1, where d >= k), so
// the byte sum of the masks is minus the weight; psadbw adds the weights up.
inline __m128i WeightSum16(const uint8_t* a, const uint8_t* b, int chunks) {
  const __m128i k1 = _mm_set1_epi8(1), k2 = _mm_set1_epi8(2), k4 = _mm_set1_epi8(4),
                k16 = _mm_set1_epi8(16), zero = _mm_setzero_si128();
  __m128i total = zero;
  for (int i = 0; i < chunks; ++i) {
    const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i)));
    const __m128i m16 = _mm_cmpeq_epi8(_mm_min_epu8(d, k16), k16);
    __m128i neg = _mm_add_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, k1), k1),
                               _mm_cmpeq_epi8(_mm_min_epu8(d, k2), k2));
    neg = _mm_add_epi8(neg, _mm_cmpeq_epi8(_mm_min_epu8(d, k4), k4));
    neg = _mm_add_epi8(neg, _mm_add_epi8(m16, m16));
    total = _mm_add_epi64(total, _mm_sad_epu8(_mm_sub_epi8(zero, neg), zero));
  }
  return total;
}
#endif

// Fast block cost. Exact when the cost is below `bound`; otherwise returns some
// value >= bound (it stops after the first row that reaches the bound).
inline uint32_t BlockCost(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                          int rows, uint32_t bound) {
#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
  // 16 bytes a step, then at most one whole word and a masked partial word.
  const int chunks = row_bytes >> 4;
  const int rest = row_bytes & 15;
  const int rest_word = rest >> 3;
  const int rest_tail = rest & 7;
  const uint64_t rest_mask = rest_tail ? LowBytesMask(rest_tail) : 0;
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    const __m128i t = WeightSum16(a, b, chunks);
    sum += static_cast<uint32_t>(_mm_cvtsi128_si32(t)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(t, t)));
    const uint8_t* pa = a + 16 * chunks;
    const uint8_t* pb = b + 16 * chunks;
    sum += RowRestCost(pa, pb, rest_word != 0, rest_tail, rest_mask);
    if (sum >= bound) return sum;
  }
  return sum;
#else
  // Per-byte lanes hold at most 5 per word, so 48 words fit before a lane overflows.
  constexpr int kChunkWords = 48;
  const int full_words = row_bytes >> 3;
  const int tail = row_bytes & 7;
  const uint64_t tail_mask = tail ? LowBytesMask(tail) : 0;
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    int w = 0;
    while (w < full_words) {
      const int end = w + kChunkWords < full_words ? w + kChunkWords : full_words;
      uint64_t acc = 0;
      for (; w < end; ++w) acc += WeightBytes(Load64(a + 8 * w) ^ Load64(b + 8 * w));
      sum += SumBytes(acc);
    }
    if (tail) sum += SumBytes(WeightBytes((Load64(a + 8 * w) ^ Load64(b + 8 * w)) & tail_mask));
    if (sum >= bound) return sum;
  }
  return sum;
#endif
}

#if defined(TW_ZMBV_AVX2)
// BlockCost 32 bytes a step, for processors with AVX2 (see HaveAvx2): the same sum per row and
// the same test of the bound after each row, so it returns what BlockCost returns, bound or
// not.
__attribute__((target("avx2"))) inline uint32_t BlockCostAvx2(const uint8_t* a, const uint8_t* b,
                                                              int pitch_bytes, int row_bytes,
                                                              int rows, uint32_t bound) {
  const __m256i k1 = _mm256_set1_epi8(1), k2 = _mm256_set1_epi8(2), k4 = _mm256_set1_epi8(4),
                k16 = _mm256_set1_epi8(16), zero = _mm256_setzero_si256();
  const int chunks = row_bytes >> 5;
  const int rest16 = (row_bytes >> 4) & 1;
  const int rest_word = (row_bytes >> 3) & 1;
  const int rest_tail = row_bytes & 7;
  const uint64_t rest_mask = rest_tail ? LowBytesMask(rest_tail) : 0;
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    __m256i total = zero;
    for (int i = 0; i < chunks; ++i) {
      const __m256i d =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * i)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * i)));
      const __m256i m16 = _mm256_cmpeq_epi8(_mm256_min_epu8(d, k16), k16);
      __m256i neg = _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, k1), k1),
                                    _mm256_cmpeq_epi8(_mm256_min_epu8(d, k2), k2));
      neg = _mm256_add_epi8(neg, _mm256_cmpeq_epi8(_mm256_min_epu8(d, k4), k4));
      neg = _mm256_add_epi8(neg, _mm256_add_epi8(m16, m16));
      total = _mm256_add_epi64(total, _mm256_sad_epu8(_mm256_sub_epi8(zero, neg), zero));
    }
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    const uint8_t* pa = a + 32 * chunks;
    const uint8_t* pb = b + 32 * chunks;
    if (rest16) {
      t = _mm_add_epi64(t, WeightSum16(pa, pb, 1));
      pa += 16;
      pb += 16;
    }
    sum += static_cast<uint32_t>(_mm_cvtsi128_si32(t)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(t, t)));
    sum += RowRestCost(pa, pb, rest_word != 0, rest_tail, rest_mask);
    if (sum >= bound) return sum;
  }
  return sum;
}
#endif

// Whether this processor runs BlockCostAvx2 (asked once).
inline bool HaveAvx2() {
#if defined(TW_ZMBV_AVX2)
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

// BlockCost, 32 bytes a step where the processor has AVX2 (`wide`, from HaveAvx2): the same
// value either way.
inline uint32_t BlockCostWide(bool wide, const uint8_t* a, const uint8_t* b, int pitch_bytes,
                              int row_bytes, int rows, uint32_t bound) {
#if defined(TW_ZMBV_AVX2)
  if (wide) return BlockCostAvx2(a, b, pitch_bytes, row_bytes, rows, bound);
#else
  (void)wide;
#endif
  return BlockCost(a, b, pitch_bytes, row_bytes, rows, bound);
}

// Reference difference count: the bytes that differ between two blocks.
inline uint32_t DiffCountRef(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                             int rows) {
  uint32_t n = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes)
    for (int i = 0; i < row_bytes; ++i) n += a[i] != b[i];
  return n;
}

// Fast DiffCountRef. Exact when the count is below `bound`; otherwise returns
// some value >= bound (it stops after the first row that reaches the bound).
// May read up to 7 bytes past the end of each row. Counts without a popcount
// instruction: the build targets plain x86-64, where __builtin_popcount is a
// library call that cost more than the comparisons.
inline uint32_t DiffCount(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                          int rows, uint32_t bound) {
  const int words = row_bytes >> 3;
  const int tail = row_bytes & 7;
  const uint64_t tail_mask = tail ? LowBytesMask(tail) : 0;
  uint32_t n = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    int w = 0;
#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
    if (words >= 2) {
      // Equal bytes are 0xFF (-1) in each compare: subtracting counts them per
      // byte lane, at most 64 per lane (a row is at most 255 four-byte pixels).
      __m128i equal = _mm_setzero_si128();
      for (; w + 2 <= words; w += 2)
        equal = _mm_sub_epi8(
            equal, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * w)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * w))));
      const __m128i sums = _mm_sad_epu8(equal, _mm_setzero_si128());
      n += static_cast<uint32_t>(8 * w) -
           static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
#endif
    // NonZeroBytes leaves 0x80 in each differing byte: >> 7 makes it 1, and the
    // multiply sums the eight bytes into the top one.
    for (; w < words; ++w)
      n += static_cast<uint32_t>(
          ((NonZeroBytes(Load64(a + 8 * w) ^ Load64(b + 8 * w)) >> 7) * 0x0101010101010101ULL) >>
          56);
    if (tail)
      n += static_cast<uint32_t>(
          ((NonZeroBytes((Load64(a + 8 * w) ^ Load64(b + 8 * w)) & tail_mask) >> 7) *
           0x0101010101010101ULL) >>
          56);
    if (n >= bound) return n;
  }
  return n;
}

// Cost of a block's XOR data closer to what deflate pays on pictures with a
// fixed dither (or grain) under moving content: every differing pixel costs
// kRunPixel and every run of differing pixels within a row kRunStart more,
// since deflate codes the zero bytes between runs as matches and each break
// of a match costs about two pixels' worth.
constexpr uint32_t kRunPixel = 4, kRunStart = 8;

// Reference pixel-run cost of `rows` rows of `row_bytes` bytes of P-byte pixels.
template <int P>
inline uint32_t PixelRunCostRef(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                                int rows) {
  uint32_t n = 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    bool before = false;
    for (int i = 0; i + P <= row_bytes; i += P) {
      const bool differs = std::memcmp(a + i, b + i, P) != 0;
      if (differs) n += before ? kRunPixel : kRunPixel + kRunStart;
      before = differs;
    }
  }
  return n;
}

// Fast PixelRunCostRef. Exact when the cost is below `bound`; otherwise returns
// some value >= bound (it stops after the first row that reaches the bound).
// May read up to 7 bytes past the end of each row. Row lengths are whole pixels.
template <int P>
inline uint32_t PixelRunCost(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                             int rows, uint32_t bound) {
  if constexpr (P == 3) {
    // Pixels straddle the words: the plain loop, row by row for the bound.
    uint32_t n = 0;
    for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
      n += PixelRunCostRef<3>(a, b, pitch_bytes, row_bytes, 1);
      if (n >= bound) return n;
    }
    return n;
  } else {
    // Per word, one flag per pixel (bit 7 of its first byte) when any byte of it differs.
    constexpr uint64_t kFirst = P == 1   ? kHigh
                                : P == 2 ? 0x0080008000800080ULL
                                         : 0x0000008000000080ULL;
    auto flags = [](uint64_t nz) {
      if constexpr (P >= 2) nz |= nz >> 8;
      if constexpr (P == 4) nz |= nz >> 16;
      return nz & kFirst;
    };
    const int words = row_bytes >> 3;
    const int tail = row_bytes & 7;
    const uint64_t tail_mask = tail ? LowBytesMask(tail) : 0;
    uint32_t n = 0;
    for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
      uint64_t carry = 0;  // flag of the last pixel of the word before, at pixel 0's place
      auto add = [&](uint64_t x) {
        const uint64_t f = flags(NonZeroBytes(x));
        const uint64_t starts = f & ~((f << (8 * P)) | carry);
        carry = f >> (64 - 8 * P);
        // Flags are bit 7 of single bytes: their count is the byte sum of f >> 7, by one
        // multiplication (no popcount instruction in a baseline x86-64 build).
        n += kRunPixel * uint32_t(((f >> 7) * 0x0101010101010101ULL) >> 56) +
             kRunStart * uint32_t(((starts >> 7) * 0x0101010101010101ULL) >> 56);
      };
      int w = 0;
      for (; w < words; ++w) add(Load64(a + 8 * w) ^ Load64(b + 8 * w));
      if (tail) add((Load64(a + 8 * w) ^ Load64(b + 8 * w)) & tail_mask);
      if (n >= bound) return n;
    }
    return n;
  }
}

// One pixel of P bytes as an integer for the pre-test's whole-pixel comparison.
template <int P>
inline uint32_t LoadPixel(const uint8_t* p) {
  if constexpr (P == 1) {
    return *p;
  } else if constexpr (P == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (P == 3) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // reads one byte past the pixel, masked off
    return v & 0x00FFFFFFu;
  } else {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Reference pre-test: counts the sample positions (byte offsets) whose pixels
// differ between a and b.
template <int P>
inline int SampleMismatchesRef(const uint8_t* a, const uint8_t* b, const int32_t* offsets, int n) {
  int miss = 0;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < P; ++k) {
      if (a[offsets[i] + k] != b[offsets[i] + k]) {
        ++miss;
        break;
      }
    }
  }
  return miss;
}

// The pre-test's samples of a block of width x height pixels at nb: every xs-th pixel of every
// ys-th row (at most 16 with steps of a quarter of the block size), their byte offsets from
// the block's start into offsets and their pixel values into want. Returns how many.
template <int P>
inline int GatherSamples(const uint8_t* nb, int pitch_bytes, int width, int height, int xs, int ys,
                         int32_t offsets[16], uint32_t want[16]) {
  int n = 0;
  for (int r = 0; r < height; r += ys) {
    for (int c = 0; c < width; c += xs) {
      offsets[n] = r * pitch_bytes + c * P;
      want[n] = LoadPixel<P>(nb + offsets[n]);
      ++n;
    }
  }
  return n;
}

// Fast pre-test against the block's own sample pixels `want` (LoadPixel of
// each sample of the new block, loaded once per block). Exact when the count
// is at most `limit`; otherwise returns some count above `limit`. Samples go
// in groups of four without branches, so a clear mismatch costs one branch.
template <int P>
inline int SampleMismatches(const uint8_t* b, const uint32_t* want, const int32_t* offsets, int n,
                            int limit) {
  int miss = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    miss += (LoadPixel<P>(b + offsets[i]) != want[i]) +
            (LoadPixel<P>(b + offsets[i + 1]) != want[i + 1]) +
            (LoadPixel<P>(b + offsets[i + 2]) != want[i + 2]) +
            (LoadPixel<P>(b + offsets[i + 3]) != want[i + 3]);
    if (miss > limit) return miss;
  }
  for (; i < n; ++i) miss += LoadPixel<P>(b + offsets[i]) != want[i];
  return miss;
}

#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
// The pre-test's samples as whole 16-byte windows, one per sample row: when
// every sample of a row lies within 16 bytes of the row's first sample, a row
// costs one load and one compare instead of a load per sample.
struct SampleWindows {
  int rows = 0;
  int32_t offset[4] = {};  // byte offset of each sample row's first sample
  __m128i want[4];         // the new block's 16 bytes at each window
  __m128i first_bytes;     // 1 in the first byte of every sample pixel, else 0
};

// True when `cols` samples `step` pixels apart, P bytes each, fit one window.
template <int P>
inline bool SampleWindowsFit(int cols, int step) {
  return (P == 1 || P == 2 || P == 4) && cols >= 1 && cols <= 16 &&
         P * ((cols - 1) * step + 1) <= 16;
}

// Windows of the new block `nb` for samples at rows 0, ys, 2ys, ... < height
// and columns 0, xs, 2xs, ... < width (pixels); at most 4 sample rows, and
// SampleWindowsFit must hold for the columns. Reads 16 bytes from each
// sample row's start.
template <int P>
inline SampleWindows MakeSampleWindows(const uint8_t* nb, int pitch_bytes, int width, int height,
                                       int xs, int ys) {
  SampleWindows w;
  alignas(16) uint8_t lanes[16] = {};
  for (int c = 0; c < width; c += xs) lanes[c * P] = 1;
  w.first_bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  for (int r = 0; r < height && w.rows < 4; r += ys) {
    w.offset[w.rows] = r * pitch_bytes;
    w.want[w.rows] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nb + r * pitch_bytes));
    ++w.rows;
  }
  return w;
}

// Number of sample pixels of `w` that differ at b (exact, whatever the count).
template <int P>
inline int WindowMismatches(const uint8_t* b, const SampleWindows& w) {
  __m128i miss = _mm_setzero_si128();
  for (int r = 0; r < w.rows; ++r) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + w.offset[r]));
    __m128i eq;
    if constexpr (P == 1) {
      eq = _mm_cmpeq_epi8(v, w.want[r]);
    } else if constexpr (P == 2) {
      eq = _mm_cmpeq_epi16(v, w.want[r]);
    } else {
      eq = _mm_cmpeq_epi32(v, w.want[r]);
    }
    // Whole-pixel compare: every byte of a pixel is 0xFF when the pixel is
    // equal, so its first byte stands for it.
    miss = _mm_add_epi8(miss, _mm_andnot_si128(eq, w.first_bytes));
  }
  const __m128i sums = _mm_sad_epu8(miss, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
}
#endif

// True when the two blocks hold the same bytes (may read 7 bytes past each row).
inline bool BlocksEqual(const uint8_t* a, const uint8_t* b, int pitch_bytes, int row_bytes,
                        int rows) {
  const int full_words = row_bytes >> 3;
  const int tail = row_bytes & 7;
  const uint64_t tail_mask = tail ? LowBytesMask(tail) : 0;
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes) {
    uint64_t diff = 0;
    int w = 0;
    for (; w < full_words; ++w) diff |= Load64(a + 8 * w) ^ Load64(b + 8 * w);
    if (tail) diff |= (Load64(a + 8 * w) ^ Load64(b + 8 * w)) & tail_mask;
    if (diff) return false;
  }
  return true;
}

// Reference: dst (contiguous) = rows of a XOR rows of b.
inline void XorRowsRef(uint8_t* dst, const uint8_t* a, const uint8_t* b, int pitch_bytes,
                       int row_bytes, int rows) {
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes)
    for (int i = 0; i < row_bytes; ++i) *dst++ = static_cast<uint8_t>(a[i] ^ b[i]);
}

// Fast XorRowsRef. May WRITE up to 7 bytes past the end of the output
// (rows * row_bytes bytes); the caller's buffer has room for that.
inline void XorRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, int pitch_bytes,
                    int row_bytes, int rows) {
  for (int r = 0; r < rows; ++r, a += pitch_bytes, b += pitch_bytes, dst += row_bytes) {
    for (int i = 0; i < row_bytes; i += 8) Store64(dst + i, Load64(a + i) ^ Load64(b + i));
  }
}

// Reference: rows of dst = rows of src XOR the contiguous bytes of x.
inline void UnXorRowsRef(uint8_t* dst, const uint8_t* src, const uint8_t* x, int pitch_bytes,
                         int row_bytes, int rows) {
  for (int r = 0; r < rows; ++r, dst += pitch_bytes, src += pitch_bytes)
    for (int i = 0; i < row_bytes; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ *x++);
}

// Fast UnXorRowsRef: writes exactly the block's bytes (never past a row), reads
// only the rows * row_bytes bytes of x.
inline void UnXorRows(uint8_t* dst, const uint8_t* src, const uint8_t* x, int pitch_bytes,
                      int row_bytes, int rows) {
  const int full = row_bytes & ~7;
  for (int r = 0; r < rows; ++r, dst += pitch_bytes, src += pitch_bytes, x += row_bytes) {
    int i = 0;
    for (; i < full; i += 8) Store64(dst + i, Load64(src + i) ^ Load64(x + i));
    for (; i < row_bytes; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ x[i]);
  }
}

// Copies `rows` rows of `row_bytes` bytes between two pitched buffers.
inline void CopyRows(uint8_t* dst, const uint8_t* src, int pitch_bytes, int row_bytes, int rows) {
  for (int r = 0; r < rows; ++r, dst += pitch_bytes, src += pitch_bytes)
    std::memcpy(dst, src, static_cast<size_t>(row_bytes));
}

}  // namespace zmbv_kernels
