// Round trips: moving pictures of every format and of sizes that do not fit
// the block grid, through key frames, palette changes and block-size changes.
// Decoding must give back every frame exactly, a second encoder must write
// the same bytes, and every payload must be what the reference delta encoder
// builds from the same pictures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "codec/zmbv.h"
#include "tests/codec/zmbv_reference.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

struct Size {
  int w, h;
};

class ZmbvRoundTrip : public testing::TestWithParam<std::tuple<zmbv_format_t, Size>> {};

TEST_P(ZmbvRoundTrip, DecodesEveryFrameAndMatchesReferencePayload) {
  const zmbv_format_t fmt = std::get<0>(GetParam());
  const int w = std::get<1>(GetParam()).w, h = std::get<1>(GetParam()).h;
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  ZMBV_Codec enc_a, enc_b, dec;
  ASSERT_TRUE(enc_a.SetupCompress(w, h));
  ASSERT_TRUE(enc_b.SetupCompress(w, h));
  ASSERT_TRUE(dec.SetupDecompress(w, h));
  zt::PayloadReader reader;

  // Scene time per frame: repeats make static stretches (blocks all copied,
  // so the block size shrinks), the rest moves.
  const int times[] = {0, 1, 2, 3, 4, 4, 4, 5, 6, 7, 7, 7, 7, 8, 9, 10, 11};
  Picture prev;
  std::vector<uint8_t> prev_pal(1024, 0);
  std::set<int> block_sizes;
  int deltas = 0;
  for (int i = 0; i < int(std::size(times)); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Picture pic = zt::MovingScene(w, h, p, times[i], 3);
    const std::vector<uint8_t> pal = zt::TestPalette(i / 3);
    const int flags = (i == 0 || i == 9) ? 1 : 0;
    const uint8_t* pal_arg = fmt == zmbv_fmt_8bpp ? pal.data() : nullptr;
    const auto fa = zt::Compress(enc_a, pic, fmt, flags, pal_arg);
    const auto fb = zt::Compress(enc_b, pic, fmt, flags, pal_arg);
    ASSERT_FALSE(fa.empty());
    ASSERT_EQ(fa, fb) << "same input, different bytes";

    bool ok = false;
    const auto payload = reader.Next(fa, &ok);
    ASSERT_TRUE(ok);
    std::vector<uint8_t> want;
    const bool key = fa[0] & 1;
    if (key) {
      EXPECT_EQ(fa[4], fmt);
      EXPECT_EQ(fa[5], enc_a.BlockWidth());
      block_sizes.insert(fa[5]);
      if (fmt == zmbv_fmt_8bpp)
        for (int e = 0; e < 256; ++e) want.insert(want.end(), &pal[4 * e], &pal[4 * e + 3]);
      want.insert(want.end(), pic.px.begin(), pic.px.end());
    } else {
      ++deltas;
      if (fa[0] & 2) {
        for (int e = 0; e < 256; ++e)
          for (int k = 0; k < 3; ++k) want.push_back(uint8_t(pal[4 * e + k] ^ prev_pal[4 * e + k]));
      }
      const zt::DeltaCounts n = zt::ReferenceDelta(prev, pic, enc_a.BlockWidth(),
                                                   enc_a.BlockHeight(), enc_a.VectorTable(), &want);
      EXPECT_EQ(enc_a.CopiedBlocks(), n.copied);
      EXPECT_EQ(enc_a.OffsetBlocks(), n.offset);
      EXPECT_EQ(enc_a.RawBlocks(), n.raw);
    }
    ASSERT_EQ(payload, want) << (key ? "key" : "delta") << " frame payload";
    if (fmt == zmbv_fmt_8bpp) prev_pal = pal;

    ASSERT_TRUE(dec.DecompressFrame(fa.data(), int(fa.size())));
    ASSERT_EQ(zt::Decoded(dec, w, h).px, pic.px);
    if (fmt == zmbv_fmt_8bpp) {
      for (int e = 0; e < 1024; ++e) {
        if (e % 4 == 3) continue;
        ASSERT_EQ(dec.Palette()[e], pal[e]) << "palette byte " << e;
      }
    }
    prev = pic;
  }
  EXPECT_GE(block_sizes.size(), 2u) << "the sequence never changed the block size";
  EXPECT_GE(deltas, 5);
}

std::string Name(const testing::TestParamInfo<ZmbvRoundTrip::ParamType>& info) {
  const Size s = std::get<1>(info.param);
  return "fmt" + std::to_string(int(std::get<0>(info.param))) + "_" + std::to_string(s.w) + "x" +
         std::to_string(s.h);
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndSizes, ZmbvRoundTrip,
    testing::Combine(testing::Values(zmbv_fmt_8bpp, zmbv_fmt_15bpp, zmbv_fmt_16bpp, zmbv_fmt_24bpp,
                                     zmbv_fmt_32bpp),
                     testing::Values(Size{1, 1}, Size{7, 5}, Size{97, 61}, Size{321, 199})),
    Name);

// A format change in the middle of a sequence rebuilds the buffers and starts
// a key frame in the new format; the decoder follows.
TEST(ZmbvRoundTripFormats, FormatChangeStartsKeyFrame) {
  const int w = 33, h = 17;
  ZMBV_Codec enc, dec;
  ASSERT_TRUE(enc.SetupCompress(w, h));
  ASSERT_TRUE(dec.SetupDecompress(w, h));
  const zmbv_format_t seq[] = {zmbv_fmt_8bpp,  zmbv_fmt_8bpp,  zmbv_fmt_32bpp, zmbv_fmt_32bpp,
                               zmbv_fmt_15bpp, zmbv_fmt_24bpp, zmbv_fmt_8bpp};
  zmbv_format_t last = zmbv_fmt_none;
  for (int i = 0; i < int(std::size(seq)); ++i) {
    const Picture pic = zt::MovingScene(w, h, ZMBV_Codec::FormatPixelSize(seq[i]), i);
    const auto pal = zt::TestPalette(i);
    const auto f = zt::Compress(enc, pic, seq[i], 0, pal.data());
    ASSERT_FALSE(f.empty());
    if (seq[i] != last) {
      EXPECT_EQ(f[0] & 1, 1) << i;
      EXPECT_EQ(f[4], seq[i]) << i;
    }
    last = seq[i];
    ASSERT_TRUE(dec.DecompressFrame(f.data(), int(f.size()))) << i;
    EXPECT_EQ(dec.Format(), seq[i]);
    EXPECT_EQ(zt::Decoded(dec, w, h).px, pic.px) << i;
  }
}

}  // namespace
