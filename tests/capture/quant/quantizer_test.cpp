// Quantization palettes, threshold matrix, fast regular and positional dithering.
#include "capture/quant/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tools.h"

namespace {

using twtest::Lines;

// Installs a palette into p and palette_bytes, returning its colour count
// and (when asked) the lines it printed, which are kept off the test log.
unsigned InstallQuietly(PaletteState& p, unsigned char* palette_bytes, bool custom,
                        std::vector<std::string>* lines = nullptr) {
  testing::internal::CaptureStderr();
  const unsigned n = InstallQuantizationPalette(p, palette_bytes, custom);
  const std::string err = testing::internal::GetCapturedStderr();
  if (lines) *lines = Lines(err);
  return n;
}

class Quantizer : public ::testing::Test {
 protected:
  void SetUp() override { FillThresholdMatrix(); }
  // Installs a palette, returning its colour count and the lines printed.
  unsigned Install(bool custom, std::vector<std::string>* lines = nullptr) {
    return InstallQuietly(pal, palette, custom, lines);
  }
  PaletteState pal;
  unsigned char palette[1024] = {};
};

TEST_F(Quantizer, ThresholdMatrix) {
  const unsigned row0[] = {0, 768, 192, 960, 48, 816, 240, 1008};
  const unsigned row1[] = {512, 256, 704, 448};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(q32x32[0][x], row0[x]) << x;
  for (int x = 0; x < 4; ++x) EXPECT_EQ(q32x32[1][x], row1[x]) << x;
  std::vector<bool> seen(1024);
  for (auto& row : q32x32)
    for (unsigned v : row) {
      ASSERT_LT(v, 1024u);
      EXPECT_FALSE(seen[v]) << v;
      seen[v] = true;
    }
}

TEST_F(Quantizer, RegularPalette) {
  std::vector<std::string> lines;
  EXPECT_EQ(Install(false, &lines), 256u);
  // 255 hex lines ("ZMBV color N: RR,GG,BB") and 256 linear ones ("%6.3f" x3).
  size_t hex = 0, lin = 0;
  for (const std::string& l : lines) {
    const auto colon = l.find(": ");
    ASSERT_EQ(l.compare(0, 11, "ZMBV color "), 0) << l;
    const std::string rest = l.substr(colon + 2);
    if (rest.size() == 8)
      ++hex;
    else if (rest.size() == 20)
      ++lin;
    else
      ADD_FAILURE() << l;
  }
  EXPECT_EQ(hex, 255u);
  EXPECT_EQ(lin, 256u);
  EXPECT_EQ(lines.front(), "ZMBV color 0: 00,00,00");
  EXPECT_EQ(lines[254], "ZMBV color 254: E8,E8,E8");
  EXPECT_EQ(lines[255], "ZMBV color 0:  0.000, 0.000, 0.000");
  EXPECT_EQ(lines.back(), "ZMBV color 255:  1.000, 0.000, 1.000");
  EXPECT_EQ(pal.color_tree.count, 255u) << "slot 255 repeats slot 153";

  struct Slot {
    unsigned slot;
    unsigned char r, g, b;
  };
  const Slot expect[] = {
      {0, 0, 0, 0},         {6, 0, 0, 255},       {65, 85, 85, 85},     {130, 170, 170, 170},
      {147, 255, 0, 0},     {153, 255, 0, 255},   {195, 255, 255, 255}, {196, 127, 0, 0},
      {220, 127, 127, 127}, {244, 127, 255, 255}, {245, 23, 23, 23},    {249, 116, 116, 116},
      {250, 139, 139, 139}, {254, 232, 232, 232}, {255, 255, 0, 255},   {8, 0, 42, 42}};
  for (const Slot& s : expect) {
    const unsigned char* e = palette + 4 * s.slot;
    EXPECT_EQ(e[0], s.r) << s.slot;
    EXPECT_EQ(e[1], s.g) << s.slot;
    EXPECT_EQ(e[2], s.b) << s.slot;
    EXPECT_EQ(e[3], 0) << s.slot;
    EXPECT_EQ(pal.palette_luma[s.slot], 299u * s.r + 587u * s.g + 114u * s.b);
  }
  using Tree = KDTree<unsigned char, 3>;
  Tree::KDNode::Nearest nearest{nullptr, 1e99};
  Tree::KDRect rect{{{-1e99, -1e99, -1e99}}, {{1e99, 1e99, 1e99}}};
  Tree::KDNode::nnbr(pal.color_tree.root, {{1, 0, 1}}, rect, 0, nearest);
  ASSERT_NE(nearest.node, nullptr);
  EXPECT_EQ(nearest.node->value, 153);
  EXPECT_EQ(nearest.dist_sq, 0.0);
}

TEST_F(Quantizer, PredefinedPalette) {
  std::memset(palette, 0xAB, sizeof palette);
  std::vector<std::string> lines;
  EXPECT_EQ(Install(true, &lines), 236u);
  ASSERT_EQ(lines.size(), 237u);
  EXPECT_EQ(lines[0], "236 predefined colors");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("Duplicate"), std::string::npos);
  // Only linear lines follow the count, one per slot in order.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string head = "ZMBV color " + std::to_string(i - 1) + ": ";
    EXPECT_EQ(lines[i].compare(0, head.size(), head), 0) << lines[i];
    EXPECT_EQ(lines[i].size(), head.size() + 20) << lines[i];
  }
  for (unsigned i = 0; i < 236; ++i) {
    const unsigned char* e = palette + 4 * i;
    const uint32_t c = constpal[i];
    EXPECT_EQ(e[0], (c >> 16) & 0xFF);
    EXPECT_EQ(e[1], (c >> 8) & 0xFF);
    EXPECT_EQ(e[2], c & 0xFF);
    EXPECT_EQ(e[3], 0);
    auto it = pal.color_slots.find(e[0] | e[1] << 8 | e[2] << 16);
    ASSERT_NE(it, pal.color_slots.end());
    EXPECT_EQ(it->second, i);
  }
  for (unsigned i = 236 * 4; i < 1024; ++i)
    EXPECT_EQ(palette[i], 0xAB) << "slots above keep their bytes";
  EXPECT_EQ(pal.color_tree.count, 236u);
  EXPECT_EQ(constpal[131], 0xAAAAAAu);
  EXPECT_EQ(constpal[235], 0x091216u);
  EXPECT_EQ(lines[1 + 131], "ZMBV color 131:  0.444, 0.444, 0.444");
}

TEST_F(Quantizer, FastDitherFixedColoursAtEveryThreshold) {
  struct Case {
    unsigned r, g, b, slot;
  };
  const Case cases[] = {{0, 0, 0, 0}, {255, 255, 255, 195}, {255, 0, 0, 147}, {0, 0, 255, 6}};
  for (const Case& c : cases)
    for (unsigned d = 0; d < 1024; ++d)
      ASSERT_EQ(FastDitherSlot(c.r, c.g, c.b, d), c.slot)
          << c.r << "," << c.g << "," << c.b << " d=" << d;
  // Mid grey: level 5 (slot 249, 116) below threshold 490, level 6 (slot 250, 139) from it.
  for (unsigned d = 0; d < 1024; ++d)
    ASSERT_EQ(FastDitherSlot(128, 128, 128, d), d < 490 ? 249u : 250u) << d;
}

TEST_F(Quantizer, FastDitherWorkedExamples) {
  struct Case {
    unsigned r, g, b, d, slot;
  };
  const Case cases[] = {
      {200, 100, 50, 0, 113},     // red 2, green 2, blue 1
      {200, 100, 50, 1023, 170},  // red 3, green 3, blue 2
      {127, 0, 0, 0, 49},         // level7(127) = 2 -> level4 = 1
      {127, 0, 0, 100, 196},      // level7(127) = 3 -> red index 4 (127)
      {130, 126, 133, 0, 249},    // grey within 7: ramp
      {130, 122, 133, 0, 213},    // not grey (8 apart): red 4 (level7 3), green 2, blue 3
  };
  for (const Case& c : cases)
    EXPECT_EQ(FastDitherSlot(c.r, c.g, c.b, c.d), c.slot)
        << c.r << "," << c.g << "," << c.b << " d=" << c.d;
}

TEST_F(Quantizer, FastDitherLevelsStayInRange) {
  for (unsigned r = 0; r < 256; r += 3)
    for (unsigned g = 0; g < 256; g += 5)
      for (unsigned b = 0; b < 256; b += 7)
        for (unsigned d : {0u, 1u, 511u, 1022u, 1023u}) {
          const unsigned s = FastDitherSlot(r, g, b, d);
          ASSERT_LE(s, 254u);
          if (s != 195 && s < 245) {
            ASSERT_LE(s / 49, 4u);
          }
        }
}

TEST_F(Quantizer, PositionalDitherKeepsPaletteColours) {
  for (bool custom : {false, true}) {
    PaletteState p;
    unsigned char palette_bytes[1024] = {};
    const unsigned n = InstallQuietly(p, palette_bytes, custom);
    for (unsigned s = 0; s < n; ++s) {
      if (!custom && s == 255) continue;  // same colour as 153, not in the tree
      const unsigned char* e = palette_bytes + 4 * s;
      for (unsigned d = 0; d < 1024; d += 64)
        ASSERT_EQ(PositionalDitherSlot(p, e[0], e[1], e[2], d), s)
            << "custom=" << custom << " slot " << s;
    }
    EXPECT_EQ(PositionalDitherSlot(p, 255, 0, 255, 1023), custom ? 111u : 153u);
  }
}

TEST_F(Quantizer, PositionalDitherCandidates) {
  Install(false);
  // Candidates: sorted by luma, from the tree, computed once per colour.
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    const unsigned r = rng() & 255, g = rng() & 255, b = rng() & 255;
    const PaletteState::ncand c = ComputeCandidates(pal, r, g, b);
    for (int k = 1; k < 16; ++k)
      ASSERT_LE(pal.palette_luma[c.cand[k - 1]], pal.palette_luma[c.cand[k]]);
    for (int k = 0; k < 16; ++k) ASSERT_LT(c.cand[k], 255);
  }
  // A grey between two palette greys is dithered between them.
  const PaletteState::ncand mid = ComputeCandidates(pal, 180, 180, 180);
  std::set<unsigned> distinct(mid.cand, mid.cand + 16);
  EXPECT_GE(distinct.size(), 2u) << "a colour between palette colours is dithered";

  const size_t before = pal.cand_cache.size();
  const unsigned a = PositionalDitherSlot(pal, 180, 180, 180, q32x32[0][1]);
  const unsigned b = PositionalDitherSlot(pal, 180, 180, 180, q32x32[5][9]);
  EXPECT_EQ(pal.cand_cache.size(), before + 1) << "one entry per colour";
  const PaletteState::ncand& cached = pal.cand_cache.at(180u << 16 | 180u << 8 | 180u);
  EXPECT_EQ(a, cached.cand[q32x32[0][1] >> 6]);
  EXPECT_EQ(b, cached.cand[q32x32[5][9] >> 6]);
  EXPECT_EQ(0, std::memcmp(cached.cand, mid.cand, 16));
}

// The brute-force nearest search beside the tree gives the tree's candidates:
// random colours, the palette's own colours and greys (where several palette
// colours are equally near and the tree's order decides), for both palettes.
TEST(QuantizerFastNearest, CandidatesMatchTreeSearch) {
  std::mt19937 rng(17);
  for (bool custom : {false, true}) {
    PaletteState p;
    unsigned char palette_bytes[1024] = {};
    const unsigned n = InstallQuietly(p, palette_bytes, custom);
    std::vector<uint32_t> colours;
    for (int i = 0; i < 3000; ++i) colours.push_back(rng() & 0xFFFFFF);
    for (unsigned s = 0; s < n; ++s) {
      const unsigned char* e = palette_bytes + 4 * s;
      colours.push_back(uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2]);
    }
    for (unsigned v = 0; v < 256; ++v) colours.push_back(v << 16 | v << 8 | v);
    for (uint32_t c : colours) {
      const PaletteState::ncand fast = ComputeCandidates(p, c >> 16, (c >> 8) & 255, c & 255);
      const PaletteState::ncand ref =
          ComputeCandidatesReference(p, c >> 16, (c >> 8) & 255, c & 255);
      ASSERT_EQ(0, std::memcmp(fast.cand, ref.cand, 16))
          << "custom=" << custom << std::hex << " colour " << c;
    }
  }
}

TEST_F(Quantizer, EmptyTreeGivesSlotFour) {
  const PaletteState::ncand c = ComputeCandidates(pal, 10, 20, 30);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(c.cand[k], 4);
}

// The frame loops (run reuse, threshold indexing by row and column) agree with
// the per-pixel definitions on random frames with runs of equal pixels.
TEST_F(Quantizer, FrameLoopMatchesPerPixelSlots) {
  std::mt19937 rng(5);
  struct Geometry {
    uint32_t w, h;
  };
  for (bool custom : {false, true}) {
    PaletteState p;
    unsigned char palette_bytes[1024] = {};
    InstallQuietly(p, palette_bytes, custom);
    for (Geometry g : {Geometry{1, 1}, Geometry{33, 40}, Geometry{97, 35}, Geometry{0, 5}}) {
      std::vector<unsigned char> bgr(size_t(g.w) * g.h * 3);
      for (size_t i = 0; i < bgr.size(); i += 3) {
        if (i >= 3 && rng() % 4) {
          std::memcpy(&bgr[i], &bgr[i - 3], 3);
        } else {
          const unsigned v = rng();
          bgr[i] = v & 0xF0;
          bgr[i + 1] = (v >> 8) & 0xF8;
          bgr[i + 2] = (v >> 16) & 0xFF;
        }
      }
      for (bool positional : {false, true}) {
        std::vector<unsigned char> out(size_t(g.w) * g.h, 0xEE);
        QuantizeFrame(p, bgr.data(), g.w, g.h, positional, out.data());
        for (uint32_t y = 0; y < g.h; ++y)
          for (uint32_t x = 0; x < g.w; ++x) {
            const unsigned char* px = &bgr[(size_t(y) * g.w + x) * 3];
            const unsigned d = q32x32[y % 32][x % 32];
            const unsigned want = positional ? PositionalDitherSlot(p, px[2], px[1], px[0], d)
                                             : FastDitherSlot(px[2], px[1], px[0], d);
            ASSERT_EQ(out[size_t(y) * g.w + x], want)
                << "x=" << x << " y=" << y << " positional=" << positional;
          }
      }
    }
  }
}

// Bands of rows quantized on several threads, in an order unlike one thread's,
// give the slots of the plain loop, and leave the candidate cache holding the
// same colours with the same candidates; a second frame then starts from the
// cache both ways. Frames of fewer rows than a band take the plain loop.
TEST_F(Quantizer, BandsOnThreadsMatchThePlainLoop) {
  std::mt19937 rng(31);
  // Each of four threads takes every fourth index, from the last one down.
  const QuantizeRunner threads = [](int n, const std::function<void(int)>& fn) {
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
      pool.emplace_back([&, t] {
        for (int i = n - 1 - t; i >= 0; i -= 4) fn(i);
      });
    for (auto& th : pool) th.join();
  };
  struct Geometry {
    uint32_t w, h;
  };
  for (bool custom : {false, true}) {
    for (Geometry g : {Geometry{64, 8}, Geometry{97, 70}, Geometry{320, 33}}) {
      PaletteState plain, banded;
      unsigned char bytes_a[1024] = {}, bytes_b[1024] = {};
      InstallQuietly(plain, bytes_a, custom);
      InstallQuietly(banded, bytes_b, custom);
      for (int frame = 0; frame < 2; ++frame) {
        std::vector<unsigned char> bgr(size_t(g.w) * g.h * 3);
        for (size_t i = 0; i < bgr.size(); i += 3) {
          if (i >= 3 && rng() % 3 == 0) {
            std::memcpy(&bgr[i], &bgr[i - 3], 3);
          } else {
            const unsigned v = rng();
            // Few distinct values, so that bands meet the same new colours.
            bgr[i] = v & 0xE0;
            bgr[i + 1] = (v >> 8) & 0xC0;
            bgr[i + 2] = (v >> 16) & 0xE0;
          }
        }
        for (bool positional : {false, true}) {
          std::vector<unsigned char> want(size_t(g.w) * g.h, 0xEE), got(want);
          QuantizeFrame(plain, bgr.data(), g.w, g.h, positional, want.data());
          QuantizeFrame(banded, bgr.data(), g.w, g.h, positional, got.data(), threads);
          ASSERT_EQ(got, want) << g.w << "x" << g.h << " custom=" << custom
                               << " positional=" << positional << " frame " << frame;
        }
        ASSERT_EQ(banded.cand_cache.size(), plain.cand_cache.size());
        for (const auto& [key, cand] : plain.cand_cache) {
          auto it = banded.cand_cache.find(key);
          ASSERT_NE(it, banded.cand_cache.end()) << std::hex << key;
          ASSERT_EQ(0, std::memcmp(it->second.cand, cand.cand, 16)) << std::hex << key;
        }
      }
    }
  }
}

}  // namespace
