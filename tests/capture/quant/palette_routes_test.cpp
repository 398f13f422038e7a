// Paletted routes: colour counting, the automatic palette, leaving it, and
// quantizing; frames are checked by decoding them through the palette.
#include "capture/quant/palette_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture/quant/quantizer.h"
#include "pixel/rgbtorgb.h"
#include "support/tools.h"

namespace {

using twtest::Lines;

// A frame of n pixels of the given bpp, pixel i holding values[i].
std::vector<unsigned char> Frame(uint32_t bpp, const std::vector<uint32_t>& values) {
  const unsigned bytes = bpp / 8;
  std::vector<unsigned char> f(values.size() * bytes);
  for (size_t i = 0; i < values.size(); ++i)
    for (unsigned k = 0; k < bytes; ++k) f[i * bytes + k] = (unsigned char)(values[i] >> (8 * k));
  return f;
}

// Red, green, blue a decoder shows for an automatic-palette value: a 5:6:5 word widened by
// repeating each field's top bits, as players show it stored as 16-bit.
void ExpectedColour(uint32_t bpp, uint32_t v, unsigned char rgb[3]) {
  if (bpp == 16) {
    const unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    rgb[0] = (unsigned char)(r << 3 | r >> 2);
    rgb[1] = (unsigned char)(g << 2 | g >> 4);
    rgb[2] = (unsigned char)(b << 3 | b >> 2);
  } else {
    rgb[0] = (unsigned char)(v >> 16);
    rgb[1] = (unsigned char)(v >> 8);
    rgb[2] = (unsigned char)v;
  }
}

class PaletteRoutes : public ::testing::Test {
 protected:
  void SetUp() override { PaletteFirstCall(); }

  // A route call for a frame on the fixture's stream state.
  Route On(const unsigned char* data, uint32_t width, uint32_t height, uint32_t bpp) {
    return {data, width, height, bpp, pal, conv_buf, palette, format, keyframe};
  }

  // One frame through the route table's paletted part (frames of few colours
  // stored paletted), as the encoder runs it; returns the lines printed.
  // `quantized` tells which route.
  std::vector<std::string> Encode(uint32_t bpp, const std::vector<unsigned char>& data,
                                  uint32_t width, uint32_t height, bool* quantized = nullptr) {
    keyframe = false;
    testing::internal::CaptureStderr();
    const uint32_t n = width * height;
    if (PaletteFitsWithoutChanges(pal, data.data(), n, bpp)) {
      out = PaletteWithoutChanges(On(data.data(), width, height, bpp));
      if (quantized) *quantized = false;
    } else {
      RouteFrame f = PaletteTooManyColours(On(data.data(), width, height, bpp));
      EXPECT_EQ(f.bytes_per_pixel, 3u);
      out = PaletteQuantize(On(f.data, width, height, 24), flags);
      if (quantized) *quantized = true;
    }
    EXPECT_EQ(out.bytes_per_pixel, 1u);
    EXPECT_EQ(out.data, conv_buf.data());
    EXPECT_EQ(conv_buf.size(), size_t(n));
    return Lines(testing::internal::GetCapturedStderr());
  }

  // Every pixel of a frame stored without changes decodes to its value's colour.
  void ExpectDecodesExactly(uint32_t bpp, const std::vector<uint32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      unsigned char want[3];
      ExpectedColour(bpp, values[i], want);
      const unsigned char* got = palette + 4 * conv_buf[i];
      ASSERT_EQ(0, std::memcmp(got, want, 3))
          << "pixel " << i << " value " << std::hex << values[i];
    }
  }

  PaletteState pal;
  unsigned char palette[1024] = {};
  std::vector<unsigned char> conv_buf;
  zmbv_format_t format = zmbv_fmt_16bpp;
  bool keyframe = false;
  QuantizeFlags flags;
  RouteFrame out{nullptr, 0};
};

// Distinct values of n random pixels drawn from `distinct` values.
std::vector<uint32_t> RandomValues(std::mt19937& rng, uint32_t bpp, size_t n, unsigned distinct) {
  std::set<uint32_t> pool;
  const uint32_t mask = bpp == 16 ? 0xFFFF : bpp == 24 ? 0xFFFFFF : 0xFFFFFFFF;
  while (pool.size() < distinct) pool.insert(rng() & mask);
  std::vector<uint32_t> vals(pool.begin(), pool.end());
  std::vector<uint32_t> px(n);
  for (size_t i = 0; i < n; ++i) px[i] = i < vals.size() ? vals[i] : vals[rng() % vals.size()];
  std::shuffle(px.begin(), px.end(), rng);
  return px;
}

TEST_F(PaletteRoutes, CountingMatchesPlainVersion) {
  std::mt19937 rng(1);
  for (uint32_t bpp : {16u, 24u, 32u}) {
    for (unsigned distinct : {1u, 2u, 200u, 255u, 256u, 257u, 258u, 3000u}) {
      auto px = RandomValues(rng, bpp, 4000, distinct);
      auto f = Frame(bpp, px);
      const uint32_t fast = CountFrameColours(pal, f.data(), uint32_t(px.size()), bpp);
      const uint32_t ref = CountFrameColoursReference(f.data(), uint32_t(px.size()), bpp);
      EXPECT_EQ(fast, ref) << bpp << " " << distinct;
      EXPECT_EQ(fast, std::min(distinct, 257u)) << bpp << " " << distinct;
      EXPECT_EQ(PaletteFitsWithoutChanges(pal, f.data(), uint32_t(px.size()), bpp),
                distinct <= 256);
    }
  }
  EXPECT_TRUE(PaletteFitsWithoutChanges(pal, nullptr, 0, 24));
  unsigned char two[4] = {1, 2, 3, 4};
  EXPECT_FALSE(PaletteFitsWithoutChanges(pal, two, 2, 15)) << "only 16, 24 and 32 bits are counted";
}

// Runs of one value (skipped a word at a time) of every length and phase,
// odd frame lengths included: the count and every pixel's slot stay right.
TEST_F(PaletteRoutes, RunsOfOneValueCountAndMapExactly) {
  std::mt19937 rng(5);
  for (uint32_t bpp : {16u, 24u, 32u}) {
    for (unsigned distinct : {1u, 3u, 40u, 256u, 300u}) {
      for (size_t n : {size_t(1), size_t(7), size_t(1001), size_t(5000)}) {
        const auto vals = RandomValues(rng, bpp, distinct, distinct);
        std::vector<uint32_t> px;
        while (px.size() < n) {
          const uint32_t v = vals[rng() % vals.size()];
          for (size_t run = 1 + rng() % 23; run > 0 && px.size() < n; --run) px.push_back(v);
        }
        const auto f = Frame(bpp, px);
        const uint32_t n32 = uint32_t(n);
        ASSERT_EQ(CountFrameColours(pal, f.data(), n32, bpp),
                  CountFrameColoursReference(f.data(), n32, bpp))
            << bpp << " " << distinct << " " << n;
        if (!PaletteFitsWithoutChanges(pal, f.data(), n32, bpp)) continue;
        Encode(bpp, f, n32, 1);
        ExpectDecodesExactly(bpp, px);
      }
    }
  }
}

TEST_F(PaletteRoutes, Exactly256Versus257Values) {
  std::vector<uint32_t> px;
  for (uint32_t i = 0; i < 256; ++i) px.push_back(i * 0x010203u & 0xFFFFFF);
  px.push_back(px[17]);  // repeats do not count
  auto f = Frame(24, px);
  EXPECT_TRUE(PaletteFitsWithoutChanges(pal, f.data(), uint32_t(px.size()), 24));
  bool quantized = true;
  Encode(24, f, uint32_t(px.size()), 1, &quantized);
  EXPECT_FALSE(quantized);
  ExpectDecodesExactly(24, px);
  EXPECT_EQ(pal.color_slots.size(), 256u);

  px.push_back(0xABCDEF);
  f = Frame(24, px);
  EXPECT_FALSE(PaletteFitsWithoutChanges(pal, f.data(), uint32_t(px.size()), 24));
  auto lines = Encode(24, f, uint32_t(px.size()), 1, &quantized);
  EXPECT_TRUE(quantized);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ZMBV: Cannot use automatic palette anymore...");
  EXPECT_EQ(lines.back(), "ZMBV:Changing to 8bpp format (from format 1)");
  EXPECT_EQ(pal.palette_mode, PALETTE_QUANTIZED);
  EXPECT_TRUE(keyframe);
}

TEST_F(PaletteRoutes, ThreeValueSixteenBitFirstFrame) {
  const std::vector<uint32_t> px = {0xF800, 0x001F, 0x0000, 0xF800, 0x001F, 0x0000};
  auto f = Frame(16, px);
  auto lines = Encode(16, f, 3, 2);
  const std::vector<std::string> want = {
      "ZMBV:Changing to 8bpp format (from format 6)",
      "ZMBV palette slot 0 set to: 00,00,00",
      "ZMBV palette slot 1 set to: 00,00,FF",
      "ZMBV palette slot 2 set to: FF,00,00",
      "ZMBV palette replaced: 0 kept, 3 was missing, 3 added, 0 replaced, 3 colors in palette",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(keyframe);
  EXPECT_EQ(format, zmbv_fmt_8bpp);
  EXPECT_EQ(conv_buf, (std::vector<unsigned char>{2, 1, 0, 2, 1, 0}));
  ExpectDecodesExactly(16, px);

  // The same values again: no palette lines, no change, no key frame request.
  unsigned char before[1024];
  std::memcpy(before, palette, sizeof palette);
  lines = Encode(16, f, 3, 2);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(keyframe);
  EXPECT_EQ(0, std::memcmp(before, palette, sizeof palette));
  EXPECT_EQ(pal.palette_mode, PALETTE_AUTOMATIC);
}

// The entries of earlier versions (low bits zero) stay reachable for the golden files.
TEST_F(PaletteRoutes, SixteenBitEntriesWithZeroLowBitsOnRequest) {
  pal.widen_16bit = false;
  const std::vector<uint32_t> px = {0xFFFF, 0x001F, 0x0000, 0x8410};
  auto lines = Encode(16, Frame(16, px), 2, 2);
  const std::vector<std::string> want = {
      "ZMBV:Changing to 8bpp format (from format 6)",
      "ZMBV palette slot 0 set to: 00,00,00",
      "ZMBV palette slot 1 set to: 00,00,F8",
      "ZMBV palette slot 2 set to: 80,80,80",
      "ZMBV palette slot 3 set to: F8,FC,F8",
      "ZMBV palette replaced: 0 kept, 4 was missing, 4 added, 0 replaced, 4 colors in palette",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(PaletteRoutes, FourthByteMakesDistinctValues) {
  format = zmbv_fmt_32bpp;
  const std::vector<uint32_t> px = {0x00112233, 0xFF112233, 0x00112233, 0x7F112233};
  auto f = Frame(32, px);
  EXPECT_EQ(CountFrameColours(pal, f.data(), 4, 32), 3u);
  auto lines = Encode(32, f, 2, 2);
  EXPECT_EQ(conv_buf, (std::vector<unsigned char>{0, 2, 0, 1}));
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(palette[4 * s], 0x11);
    EXPECT_EQ(palette[4 * s + 1], 0x22);
    EXPECT_EQ(palette[4 * s + 2], 0x33);
    EXPECT_EQ(palette[4 * s + 3], 0);
  }
  EXPECT_EQ(
      lines.back(),
      "ZMBV palette replaced: 0 kept, 3 was missing, 3 added, 0 replaced, 3 colors in palette");
}

// A full palette gives a new value the slot unused for the most frames among
// those the frame does not show.
TEST_F(PaletteRoutes, FullPaletteReplacesLongestUnusedSlot) {
  auto range = [](uint32_t lo, uint32_t hi) {
    std::vector<uint32_t> v;
    for (uint32_t i = lo; i <= hi; ++i) v.push_back(i * 0x10101u);
    return v;
  };
  auto a = range(0, 255);  // slots 0..255
  Encode(24, Frame(24, a), 256, 1);
  auto b = range(1, 255);  // slot 0 unused for one frame
  Encode(24, Frame(24, b), 255, 1);
  auto c = range(3, 255);
  c.push_back(0x123456);
  c.push_back(0x000001);  // two new values; slots 0, 1, 2 are not shown
  auto lines = Encode(24, Frame(24, c), uint32_t(c.size()), 1);
  ASSERT_EQ(lines.size(), 3u);
  // Ascending values: 0x000001 takes slot 0 (oldest), 0x123456 slot 1 (lowest of the equally old 1,
  // 2).
  EXPECT_EQ(lines[0], "ZMBV palette slot 0 set to: 00,00,01");
  EXPECT_EQ(lines[1], "ZMBV palette slot 1 set to: 12,34,56");
  EXPECT_EQ(
      lines[2],
      "ZMBV palette replaced: 253 kept, 2 was missing, 2 added, 2 replaced, 256 colors in palette");
  ExpectDecodesExactly(24, c);
  EXPECT_EQ(pal.color_slots.count(0), 0u);
  EXPECT_EQ(pal.color_slots.count(0x10101u), 0u);
  EXPECT_EQ(pal.color_slots.at(0x20202u), 2u);
  // The slots of this frame were just used; slot 2 was last used one frame before.
  EXPECT_EQ(pal.slot_age[0], 1u);
  EXPECT_EQ(pal.slot_age[2], 2u);
}

// Hundreds of frames whose colours drift, with frames of too many colours in
// between: every frame stored without changes decodes exactly, every quantized
// frame shows only colours of the regular palette.
TEST_F(PaletteRoutes, LongClipDecodesThroughTheChangingPalette) {
  for (uint32_t bpp : {16u, 24u, 32u}) {
    pal = PaletteState();
    std::memset(palette, 0, sizeof palette);
    format = bpp == 16 ? zmbv_fmt_16bpp : bpp == 24 ? zmbv_fmt_24bpp : zmbv_fmt_32bpp;
    std::mt19937 rng(bpp);
    const uint32_t mask = bpp == 16 ? 0xFFFF : bpp == 24 ? 0xFFFFFF : 0xFFFFFFFF;
    std::vector<uint32_t> colours;
    for (int i = 0; i < 200; ++i) colours.push_back(rng() & mask);
    unsigned replaced_total = 0, quantized_frames = 0;
    unsigned char regular[1024] = {};
    {
      PaletteState p;
      testing::internal::CaptureStderr();
      InstallQuantizationPalette(p, regular, false);
      testing::internal::GetCapturedStderr();
    }
    for (int frame = 0; frame < 300; ++frame) {
      const uint32_t w = 37, h = 11;
      std::vector<uint32_t> px(w * h);
      const bool rich = frame % 50 == 49;
      for (auto& v : px) v = rich ? (rng() & mask) : colours[rng() % colours.size()];
      // Drift: a few colours are replaced by new ones every frame.
      for (int k = 0; k < 6; ++k) colours[rng() % colours.size()] = rng() & mask;
      bool quantized = false;
      auto lines = Encode(bpp, Frame(bpp, px), w, h, &quantized);
      ASSERT_EQ(quantized, rich) << frame;
      if (quantized) {
        ++quantized_frames;
        for (unsigned char s : conv_buf) {
          ASSERT_LT(s, 255) << "slot 255 is not in the tree";
          ASSERT_EQ(0, std::memcmp(palette + 4 * s, regular + 4 * s, 4)) << "slot " << int(s);
        }
      } else {
        ExpectDecodesExactly(bpp, px);
        ASSERT_LE(pal.color_slots.size(), 256u);
        for (const std::string& l : lines) {
          unsigned kept, missing, added, replaced;
          if (std::sscanf(l.c_str(),
                          "ZMBV palette replaced: %u kept, %u was missing, %u added, %u replaced",
                          &kept, &missing, &added, &replaced) == 4)
            replaced_total += replaced;
        }
      }
    }
    EXPECT_EQ(quantized_frames, 6u);
    EXPECT_GT(replaced_total, 0u) << "the clip must exercise slot replacement";
  }
}

// The palette modes across the routes, with the lines each step prints.
TEST_F(PaletteRoutes, ModeTransitions) {
  format = zmbv_fmt_24bpp;
  std::vector<uint32_t> rich(600), few = {0x102030, 0x405060, 0x102030, 0x708090};
  for (uint32_t i = 0; i < rich.size(); ++i) rich[i] = i * 0x1F3D5Bu & 0xFFFFFF;

  // First frame has too many colours: leave the (empty) automatic palette, install the regular one.
  auto lines = Encode(24, Frame(24, rich), 30, 20);
  ASSERT_EQ(lines.size(), 2u + 255 + 256);
  EXPECT_EQ(lines[0], "ZMBV: Cannot use automatic palette anymore...");
  EXPECT_EQ(lines[1], "ZMBV color 0: 00,00,00");
  EXPECT_EQ(lines.back(), "ZMBV:Changing to 8bpp format (from format 1)");
  EXPECT_EQ(pal.palette_mode, PALETTE_QUANTIZED);
  EXPECT_TRUE(keyframe);
  const size_t cached = pal.cand_cache.size();
  EXPECT_GT(cached, 0u);

  // Another rich frame: the installed palette is reused silently.
  lines = Encode(24, Frame(24, rich), 30, 20);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(keyframe);
  EXPECT_EQ(pal.cand_cache.size(), cached) << "known colours are looked up, not recomputed";

  // A few-colour frame resumes the automatic palette, writing all its values again.
  lines = Encode(24, Frame(24, few), 2, 2);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ZMBV: No longer dithering...");
  EXPECT_EQ(lines[1], "ZMBV palette slot 0 set to: 10,20,30");
  EXPECT_EQ(
      lines[4],
      "ZMBV palette replaced: 0 kept, 3 was missing, 3 added, 0 replaced, 3 colors in palette");
  EXPECT_EQ(pal.palette_mode, PALETTE_AUTOMATIC);
  EXPECT_FALSE(keyframe) << "the format stays 8-bit";
  ExpectDecodesExactly(24, few);

  // Rich again: the automatic palette is left and the quantization palette installed anew.
  lines = Encode(24, Frame(24, rich), 30, 20);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ZMBV: Cannot use automatic palette anymore...");
  EXPECT_EQ(lines.back(), "ZMBV:Changing to 8bpp format (from format 1)");
  EXPECT_TRUE(keyframe);
  EXPECT_EQ(palette[4 * 1 + 2], 42) << "slot 1 holds the cube colour (0, 0, 42) again";
}

TEST_F(PaletteRoutes, TooManyColoursConvertsToTwentyFourBits) {
  std::mt19937 rng(9);
  const uint32_t w = 13, h = 3, n = w * h;  // 39 pixels: the conversions' tail too
  for (uint32_t bpp : {16u, 24u, 32u}) {
    std::vector<unsigned char> data(n * bpp / 8);
    for (auto& c : data) c = (unsigned char)rng();
    std::vector<unsigned char> want(n * 3);
    if (bpp == 16) Convert16To24Frame(data.data(), want.data(), n, false);
    if (bpp == 24) want = data;
    if (bpp == 32) Convert32To24Frame(data.data(), want.data(), n);
    PaletteState p;
    p.palette_mode = PALETTE_RESUMED;
    zmbv_format_t f = zmbv_fmt_8bpp;
    std::vector<unsigned char> slots;
    bool key = false;
    testing::internal::CaptureStderr();
    RouteFrame r = PaletteTooManyColours({data.data(), w, h, bpp, p, slots, palette, f, key});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "no mode change outside the automatic palette";
    EXPECT_EQ(p.palette_mode, PALETTE_RESUMED);
    EXPECT_EQ(f, zmbv_fmt_8bpp);
    EXPECT_FALSE(key);
    EXPECT_EQ(r.bytes_per_pixel, 3u);
    if (bpp == 24) {
      EXPECT_EQ(r.data, data.data()) << "24-bit frames are used unconverted";
    }
    EXPECT_EQ(0, std::memcmp(r.data, want.data(), want.size())) << bpp;
  }
}

// A 32-bit frame sent straight to quantization (nothing counted) is converted first.
TEST_F(PaletteRoutes, QuantizeConvertsThirtyTwoBitFrames) {
  const std::vector<uint32_t> px = {0xAA0000FF, 0x0000FF00, 0x12FF0000, 0x00FFFFFF};
  testing::internal::CaptureStderr();
  const auto f = Frame(32, px);
  PaletteQuantize(On(f.data(), 2, 2, 32), flags);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(conv_buf, (std::vector<unsigned char>{6, 42, 147, 195}));  // blue, green, red, white
  EXPECT_EQ(pal.palette_mode, PALETTE_AUTOMATIC) << "quantizing alone does not change the mode";
}

// Fast regular dithering only knows the regular palette's slots: with the
// predefined palette the frame is dithered positionally, showing only its colours.
TEST_F(PaletteRoutes, PredefinedPaletteIsNeverDitheredWithRegularSlots) {
  flags.custom_palette = true;
  flags.advanced_dithering = false;
  format = zmbv_fmt_24bpp;
  std::mt19937 rng(4);
  std::vector<unsigned char> bgr(64 * 16 * 3);
  for (auto& c : bgr) c = (unsigned char)rng();
  testing::internal::CaptureStderr();
  PaletteQuantize(On(bgr.data(), 64, 16, 24), flags);
  auto lines = Lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines.front(), "236 predefined colors");
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const unsigned char* p = &bgr[(y * 64 + x) * 3];
      const unsigned s = conv_buf[y * 64 + x];
      ASSERT_LT(s, 236u);
      ASSERT_EQ(s, PositionalDitherSlot(pal, p[2], p[1], p[0], q32x32[y % 32][x % 32]));
    }
}

}  // namespace
