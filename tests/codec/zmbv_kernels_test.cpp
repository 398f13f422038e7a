// The word-at-a-time inner loops against their byte-wise reference versions
// on random blocks of every row length and alignment.
#include "codec/zmbv_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

namespace zk = zmbv_kernels;

// Random bytes whose differences between the two buffers fall in every weight
// class: equal, 1, 2..3, 4..15 and 16..255.
struct BlockPair {
  std::vector<uint8_t> a, b;
  BlockPair(size_t n, std::mt19937& rng) : a(n), b(n) {
    for (size_t i = 0; i < n; ++i) {
      a[i] = uint8_t(rng());
      static const int kMax[] = {0, 1, 3, 15, 255};
      const int cls = int(rng() % 5);
      const uint8_t d = cls == 0 ? 0 : uint8_t(1 + rng() % kMax[cls]);
      b[i] = a[i] ^ d;
    }
  }
};

TEST(ZmbvKernels, WeightsOfEveryByteDifference) {
  for (int d = 0; d < 256; ++d) {
    const uint32_t want = d == 0 ? 0 : d == 1 ? 1 : d < 4 ? 2 : d < 16 ? 3 : 5;
    EXPECT_EQ(zk::ByteWeight(uint8_t(d)), want) << d;
    // Every lane of a word, with the other lanes holding other differences.
    for (int lane = 0; lane < 8; ++lane) {
      const uint64_t x = uint64_t(d) << (8 * lane);
      EXPECT_EQ(zk::SumBytes(zk::WeightBytes(x)), want) << d << " lane " << lane;
    }
    const uint64_t all = 0x0101010101010101ULL * uint64_t(d);
    EXPECT_EQ(zk::SumBytes(zk::WeightBytes(all)), 8 * want) << d;
  }
}

// A bounded block measure (BlockCost, DiffCount) against its reference on
// random blocks: exact without a bound and below one, at least the bound otherwise.
template <class Fast, class Ref>
void CheckBoundedMeasure(Fast fast, Ref ref_fn) {
  std::mt19937 rng(42);
  const int pitch = 1100;  // room for the longest row (255 x 4 bytes) plus over-read
  for (int iter = 0; iter < 400; ++iter) {
    const int row_bytes = 1 + int(rng() % 1020);
    const int rows = 1 + int(rng() % 9);
    const int skew = int(rng() % 8);  // unaligned starts
    BlockPair bp(size_t(pitch) * (rows + 1), rng);
    const uint8_t* a = bp.a.data() + skew;
    const uint8_t* b = bp.b.data() + (iter % 3);
    const uint32_t ref = ref_fn(a, b, pitch, row_bytes, rows);
    ASSERT_EQ(fast(a, b, pitch, row_bytes, rows, UINT32_MAX), ref) << row_bytes << " x " << rows;
    const uint32_t bound = uint32_t(rng() % (ref + 2));
    const uint32_t c = fast(a, b, pitch, row_bytes, rows, bound);
    if (ref < bound) {
      ASSERT_EQ(c, ref);
    } else {
      ASSERT_GE(c, bound);
    }
  }
}

TEST(ZmbvKernels, BlockCostMatchesReference) {
  CheckBoundedMeasure(zk::BlockCost, zk::BlockCostRef);
  // Largest block: 255 x 255 pixels of 4 bytes, all at weight 5.
  std::vector<uint8_t> a(1020 * 256 + 8, 0), b(1020 * 256 + 8, 0xFF);
  EXPECT_EQ(zk::BlockCost(a.data(), b.data(), 1020, 1020, 255, UINT32_MAX), 1020u * 255u * 5u);
}

// The AVX2 cost returns what BlockCost returns, bound reached or not (the search's choices
// depend on the value either way).
TEST(ZmbvKernels, BlockCostWideMatchesBlockCost) {
  if (!zk::HaveAvx2()) GTEST_SKIP() << "no AVX2 here";
  CheckBoundedMeasure([](auto... a) { return zk::BlockCostWide(true, a...); }, zk::BlockCostRef);
  std::mt19937 rng(7);
  const int pitch = 1100;
  for (int iter = 0; iter < 400; ++iter) {
    const int row_bytes = 1 + int(rng() % 1020);
    const int rows = 1 + int(rng() % 9);
    BlockPair bp(size_t(pitch) * (rows + 1), rng);
    const uint8_t* a = bp.a.data() + iter % 8;
    const uint8_t* b = bp.b.data() + iter % 5;
    const uint32_t whole = zk::BlockCostRef(a, b, pitch, row_bytes, rows);
    for (const uint32_t bound : {0u, 1u, whole / 3, whole / 2, whole, UINT32_MAX})
      ASSERT_EQ(zk::BlockCostWide(true, a, b, pitch, row_bytes, rows, bound),
                zk::BlockCost(a, b, pitch, row_bytes, rows, bound))
          << row_bytes << " x " << rows << " bound " << bound;
  }
}

TEST(ZmbvKernels, DiffCountMatchesReference) {
  CheckBoundedMeasure(zk::DiffCount, zk::DiffCountRef);
  // Largest block, every byte different; and a difference in the last byte only.
  std::vector<uint8_t> a(1020 * 256 + 8, 0), b(1020 * 256 + 8, 0x01);
  EXPECT_EQ(zk::DiffCount(a.data(), b.data(), 1020, 1020, 255, UINT32_MAX), 1020u * 255u);
  std::vector<uint8_t> c = a;
  c[1020 * 254 + 1019] = 0x80;
  EXPECT_EQ(zk::DiffCount(a.data(), c.data(), 1020, 1020, 255, UINT32_MAX), 1u);
}

// The pixel-run cost against its reference for every pixel size, on blocks of whole pixels
// whose differing pixels come alone and in runs (sparse, dense and everywhere), including runs
// that cross the words and the rows.
template <int P>
void CheckPixelRunCost() {
  std::mt19937 rng(5 + P);
  const int pitch = 1100;
  for (int iter = 0; iter < 400; ++iter) {
    const int row_bytes = P * (1 + int(rng() % (1020 / P)));
    const int rows = 1 + int(rng() % 9);
    const int skew = int(rng() % 8);
    std::vector<uint8_t> a(size_t(pitch) * (rows + 1)), b;
    for (uint8_t& x : a) x = uint8_t(rng());
    b = a;
    const uint32_t density = 1 + rng() % 64;  // in 64ths of the bytes
    for (size_t i = 0; i < b.size(); ++i)
      if (rng() % 64 < density) b[i] ^= uint8_t(1 + rng() % 255);
    const uint8_t* pa = a.data() + skew;
    const uint8_t* pb = b.data() + skew;
    const uint32_t ref = zk::PixelRunCostRef<P>(pa, pb, pitch, row_bytes, rows);
    ASSERT_EQ(zk::PixelRunCost<P>(pa, pb, pitch, row_bytes, rows, UINT32_MAX), ref)
        << row_bytes << " x " << rows;
    const uint32_t bound = uint32_t(rng() % (ref + 2));
    const uint32_t c = zk::PixelRunCost<P>(pa, pb, pitch, row_bytes, rows, bound);
    if (ref < bound) {
      ASSERT_EQ(c, ref);
    } else {
      ASSERT_GE(c, bound);
    }
  }
  // Hand-counted: one row of 9 pixels, pixels 0, 2, 3 and 8 differ: three runs.
  std::vector<uint8_t> x(64, 0), y(64, 0);
  for (const int px : {0, 2, 3, 8}) y[px * P + P - 1] = 1;
  EXPECT_EQ(zk::PixelRunCost<P>(x.data(), y.data(), 64, 9 * P, 1, UINT32_MAX),
            4 * zk::kRunPixel + 3 * zk::kRunStart);
  EXPECT_EQ(zk::PixelRunCost<P>(x.data(), x.data(), 64, 9 * P, 1, UINT32_MAX), 0u);
}

TEST(ZmbvKernels, PixelRunCostMatchesReference) {
  CheckPixelRunCost<1>();
  CheckPixelRunCost<2>();
  CheckPixelRunCost<3>();
  CheckPixelRunCost<4>();
}

TEST(ZmbvKernels, XorAndCopyRowsMatchReference) {
  std::mt19937 rng(7);
  const int pitch = 300;
  for (int iter = 0; iter < 200; ++iter) {
    const int row_bytes = 1 + int(rng() % 280);
    const int rows = 1 + int(rng() % 6);
    BlockPair bp(size_t(pitch) * (rows + 1), rng);
    // XorRows: same bytes as the reference; only 7 bytes past the end may change.
    std::vector<uint8_t> want(size_t(row_bytes) * rows + 16, 0x5A), got = want;
    zk::XorRowsRef(want.data(), bp.a.data(), bp.b.data(), pitch, row_bytes, rows);
    zk::XorRows(got.data(), bp.a.data(), bp.b.data(), pitch, row_bytes, rows);
    const size_t n = size_t(row_bytes) * rows;
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + long(n), got.begin()));
    for (size_t i = n + 7; i < got.size(); ++i) ASSERT_EQ(got[i], 0x5A);

    // UnXorRows and CopyRows write exactly the block's bytes, nothing between rows.
    std::vector<uint8_t> x(n + 8);
    for (auto& v : x) v = uint8_t(rng());
    std::vector<uint8_t> d_ref(size_t(pitch) * rows, 0xC3), d_fast = d_ref, d_copy = d_ref;
    zk::UnXorRowsRef(d_ref.data(), bp.a.data(), x.data(), pitch, row_bytes, rows);
    zk::UnXorRows(d_fast.data(), bp.a.data(), x.data(), pitch, row_bytes, rows);
    ASSERT_EQ(d_fast, d_ref) << row_bytes << " x " << rows;
    zk::CopyRows(d_copy.data(), bp.a.data(), pitch, row_bytes, rows);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < pitch; ++i)
        ASSERT_EQ(d_copy[size_t(r) * pitch + i],
                  i < row_bytes ? bp.a[size_t(r) * pitch + i] : uint8_t(0xC3));
  }
}

TEST(ZmbvKernels, SampleMismatchesComparesWholePixels) {
  std::vector<uint8_t> a(64, 0), b(64, 0);
  const int32_t offsets[] = {0, 8, 16, 24, 32};
  // A difference in the last byte of a pixel counts, one past the pixel does not.
  b[8 + 1] = 1;   // pixel 1, byte 1
  b[16 + 2] = 1;  // pixel 2, byte 2
  b[24 + 3] = 1;  // pixel 3, byte 3
  EXPECT_EQ(zk::SampleMismatchesRef<1>(a.data(), b.data(), offsets, 5), 0);
  EXPECT_EQ(zk::SampleMismatchesRef<2>(a.data(), b.data(), offsets, 5), 1);
  EXPECT_EQ(zk::SampleMismatchesRef<3>(a.data(), b.data(), offsets, 5), 2);
  EXPECT_EQ(zk::SampleMismatchesRef<4>(a.data(), b.data(), offsets, 5), 3);
}

template <int P>
void CheckSampleMismatches(std::mt19937& rng) {
  std::vector<uint8_t> a(4096), b(4096);
  for (int iter = 0; iter < 300; ++iter) {
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = uint8_t(rng() % 3);  // few values: many equal pixels
      b[i] = rng() % 4 ? a[i] : uint8_t(rng());
    }
    const int n = 1 + int(rng() % 16);
    int32_t offsets[16];
    uint32_t want[16];
    for (int i = 0; i < n; ++i) {
      offsets[i] = int32_t(rng() % 4000);
      want[i] = zk::LoadPixel<P>(a.data() + offsets[i]);
    }
    const int ref = zk::SampleMismatchesRef<P>(a.data(), b.data(), offsets, n);
    for (int limit : {0, 3, 16}) {
      const int got = zk::SampleMismatches<P>(b.data(), want, offsets, n, limit);
      if (ref <= limit) {
        ASSERT_EQ(got, ref) << "P=" << P << " n=" << n;
      } else {
        ASSERT_GT(got, limit) << "P=" << P << " n=" << n;
      }
    }
  }
}

TEST(ZmbvKernels, SampleMismatchesMatchesReference) {
  std::mt19937 rng(11);
  CheckSampleMismatches<1>(rng);
  CheckSampleMismatches<2>(rng);
  CheckSampleMismatches<3>(rng);
  CheckSampleMismatches<4>(rng);
}

#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
// Every block geometry whose sample columns fit a 16-byte window, samples
// placed as the codec places them, against the per-sample reference.
template <int P>
void CheckWindowMismatches(std::mt19937& rng) {
  const int pitch = 96;
  std::vector<uint8_t> a(pitch * 40), b(pitch * 40);
  for (int width = 1; width <= 24; ++width) {
    for (int height = 1; height <= 24; ++height) {
      const int xs = (width + 3) / 4, ys = (height + 3) / 4;
      const int cols = (width + xs - 1) / xs;
      if (!zk::SampleWindowsFit<P>(cols, xs)) continue;
      int32_t offsets[16];
      int n = 0;
      for (int r = 0; r < height; r += ys)
        for (int c = 0; c < width; c += xs) offsets[n++] = r * pitch + c * P;
      for (int iter = 0; iter < 20; ++iter) {
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = uint8_t(rng() % 3);
          b[i] = rng() % 3 ? a[i] : uint8_t(rng());
        }
        const zk::SampleWindows w =
            zk::MakeSampleWindows<P>(a.data(), pitch, width, height, xs, ys);
        ASSERT_EQ(zk::WindowMismatches<P>(b.data(), w),
                  zk::SampleMismatchesRef<P>(a.data(), b.data(), offsets, n))
            << "P=" << P << " " << width << "x" << height;
      }
    }
  }
}

TEST(ZmbvKernels, WindowMismatchesMatchesReference) {
  std::mt19937 rng(17);
  CheckWindowMismatches<1>(rng);
  CheckWindowMismatches<2>(rng);
  CheckWindowMismatches<4>(rng);
  // The geometries the codec meets most: 8 x 8 blocks of 1 and 2 bytes, 4 x 4 of 4.
  EXPECT_TRUE(zk::SampleWindowsFit<1>(4, 2));
  EXPECT_TRUE(zk::SampleWindowsFit<2>(4, 2));
  EXPECT_TRUE(zk::SampleWindowsFit<4>(4, 1));
  EXPECT_FALSE(zk::SampleWindowsFit<4>(4, 2));
  EXPECT_FALSE(zk::SampleWindowsFit<3>(4, 1));
}
#endif

TEST(ZmbvKernels, BlocksEqualMatchesReference) {
  std::mt19937 rng(3);
  const int pitch = 300;
  for (int iter = 0; iter < 300; ++iter) {
    const int row_bytes = 1 + int(rng() % 280), rows = 1 + int(rng() % 6);
    std::vector<uint8_t> a(size_t(pitch) * (rows + 1)), b;
    for (auto& v : a) v = uint8_t(rng());
    b = a;
    // Bytes just past each row differ: they must not count.
    for (int r = 0; r < rows; ++r)
      for (int i = row_bytes; i < pitch; ++i) b[size_t(r) * pitch + i] ^= 0x40;
    if (iter % 2) b[size_t(rng() % rows) * pitch + rng() % row_bytes] ^= uint8_t(1 << (rng() % 8));
    EXPECT_EQ(zk::BlocksEqual(a.data(), b.data(), pitch, row_bytes, rows),
              zk::BlockCostRef(a.data(), b.data(), pitch, row_bytes, rows) == 0);
  }
}

}  // namespace
