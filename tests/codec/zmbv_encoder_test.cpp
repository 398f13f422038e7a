// Compressor: format tables, vector table, block grid, block-size adaptation,
// the layout of key and delta frames, palettes and row supply.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "codec/zmbv.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

TEST(ZmbvFormat, BPPFormatTable) {
  const struct {
    int bpp;
    zmbv_format_t fmt;
  } cases[] = {{1, zmbv_fmt_1bpp},   {2, zmbv_fmt_2bpp},   {4, zmbv_fmt_4bpp},
               {8, zmbv_fmt_8bpp},   {15, zmbv_fmt_15bpp}, {16, zmbv_fmt_16bpp},
               {24, zmbv_fmt_24bpp}, {32, zmbv_fmt_32bpp}, {0, zmbv_fmt_none},
               {3, zmbv_fmt_none},   {12, zmbv_fmt_none},  {17, zmbv_fmt_none},
               {-8, zmbv_fmt_none},  {33, zmbv_fmt_none},  {64, zmbv_fmt_none}};
  for (const auto& c : cases) EXPECT_EQ(ZMBV_Codec::BPPFormat(c.bpp), c.fmt) << c.bpp;
}

TEST(ZmbvFormat, NeededSizeTable) {
  const struct {
    int w, h, fmt, size;
  } cases[] = {
      {320, 200, zmbv_fmt_8bpp, 67223},
      {640, 480, zmbv_fmt_32bpp, 1240945},
      // 2*16*16 + (2*2+2)*(2+1) + 1024 = 1554, + 1554/1000
      {16, 16, zmbv_fmt_15bpp, 1555},
      // 3*7*5 + (0+2)*(0+1) + 1024 = 1131, + 1
      {7, 5, zmbv_fmt_24bpp, 1132},
      {1, 1, zmbv_fmt_16bpp, 1029},
      {320, 200, zmbv_fmt_none, -1},
      {320, 200, zmbv_fmt_4bpp, -1},
      {320, 200, 9, -1},
      {100000, 100000, zmbv_fmt_32bpp, -1},  // does not fit an int
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZMBV_Codec::NeededSize(c.w, c.h, zmbv_format_t(c.fmt)), c.size)
        << c.w << "x" << c.h << " fmt " << c.fmt;
}

TEST(ZmbvEncoder, VectorTableHas559VectorsNearestFirst) {
  ZMBV_Codec codec;
  ASSERT_TRUE(codec.SetupCompress(16, 16));
  testing::internal::CaptureStderr();
  const auto frame = zt::Compress(codec, Picture(16, 16, 1), zmbv_fmt_8bpp, 0, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(err.rfind("ZMBV: 559 motion vectors will be used for testing\n", 0), 0u) << err;

  const auto& vt = codec.VectorTable();
  ASSERT_EQ(vt.size(), 559u);
  std::set<std::pair<int, int>> seen;
  int axis = 0, near = 0, grid16 = 0;
  for (size_t i = 0; i < vt.size(); ++i) {
    const int x = vt[i].x, y = vt[i].y;
    EXPECT_TRUE(seen.insert({x, y}).second) << "duplicate " << x << "," << y;
    EXPECT_FALSE(x == 0 && y == 0);
    EXPECT_TRUE(x >= -64 && x <= 63 && y >= -64 && y <= 63) << x << "," << y;
    if (x == 0 || y == 0)
      ++axis;
    else if (std::abs(x) <= 8 && std::abs(y) <= 8)
      ++near;
    else if (x % 16 == 0 && y % 16 == 0)
      ++grid16;
    else
      ADD_FAILURE() << "vector outside the candidate set: " << x << "," << y;
    if (i > 0) {
      const int a = vt[i - 1].x * vt[i - 1].x + vt[i - 1].y * vt[i - 1].y;
      EXPECT_LE(a, x * x + y * y) << "not nearest first at " << i;
    }
  }
  EXPECT_EQ(axis, 254);
  EXPECT_EQ(near, 256);
  EXPECT_EQ(grid16, 49);
  EXPECT_EQ(vt[0].x * vt[0].x + vt[0].y * vt[0].y, 1);
}

TEST(ZmbvEncoder, FirstFrameIsKeyWith96PixelBlocksAndGridFitsPicture) {
  ZMBV_Codec codec;
  ASSERT_TRUE(codec.SetupCompress(100, 100));
  const auto frame = zt::Compress(codec, zt::MovingScene(100, 100, 2, 0), zmbv_fmt_16bpp,
                                  /*flags=*/0, nullptr);
  ASSERT_GE(frame.size(), 7u);
  const std::vector<uint8_t> header(frame.begin(), frame.begin() + 7);
  EXPECT_EQ(header, (std::vector<uint8_t>{1, 0, 1, 1, zmbv_fmt_16bpp, 96, 96}));
  EXPECT_EQ(codec.BlockScale(), 12);
  ASSERT_EQ(codec.BlockCount(), 4);
  const int pitch = 100 + 768;
  const struct {
    int x, y, w, h;
  } want[] = {{0, 0, 96, 96}, {96, 0, 4, 96}, {0, 96, 96, 4}, {96, 96, 4, 4}};
  for (int i = 0; i < 4; ++i) {
    const CodecBlock& b = codec.Blocks()[i];
    EXPECT_EQ(b.x, want[i].x) << i;
    EXPECT_EQ(b.y, want[i].y) << i;
    EXPECT_EQ(b.width, want[i].w) << i;
    EXPECT_EQ(b.height, want[i].h) << i;
    EXPECT_EQ(b.start, (384 + want[i].y) * pitch + 384 + want[i].x) << i;
  }
  // The key frame payload is exactly the picture; it ends on a sync flush.
  zt::PayloadReader reader;
  bool ok = false;
  const auto payload = reader.Next(frame, &ok);
  EXPECT_TRUE(ok);
  const Picture pic = zt::MovingScene(100, 100, 2, 0);
  EXPECT_EQ(payload, pic.px);
  EXPECT_EQ(std::vector<uint8_t>(frame.end() - 4, frame.end()),
            (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
}

TEST(ZmbvEncoder, NextBlockScaleTable) {
  const struct {
    int copied, offset, raw, s, bwb, bhb, want;
  } cases[] = {
      {0, 2, 100, 12, 8, 8, 14},   // mostly unmatched at 12: S + 2 (112 x 112)
      {50, 10, 5, 12, 8, 8, 6},    // mostly matched with raw blocks: halve (48 x 48)
      {0, 0, 0, 12, 8, 8, 0},      // after a key frame: keep
      {8, 0, 1, 12, 8, 8, 0},      // 8 is not more than 8 x raw: keep
      {9, 0, 1, 12, 8, 8, 6},      // just more than 8 x raw
      {3, 1, 4, 12, 8, 8, 0},      // copied + offset = raw: keep
      {90, 0, 1, 4, 8, 8, 3},      // raw > 0, 2 <= S <= 4: S - 1
      {90, 0, 1, 1, 8, 8, 0},      // cannot get smaller
      {10, 0, 0, 12, 8, 8, 1},     // all matched, S > 7: S / 8
      {10, 0, 0, 5, 8, 8, 1},      // all matched, 4..7: 1
      {10, 0, 0, 3, 8, 8, 2},      // all matched, 2..3: S - 1
      {10, 0, 0, 1, 8, 8, 0},      //
      {0, 0, 100, 4, 8, 8, 16},    // nothing matched, small S: 4 x S
      {0, 0, 100, 7, 8, 8, 28},    // 4 x 7 x 8 = 224 still fits
      {0, 7, 100, 4, 8, 8, 8},     // offset >= raw / 16: 2 x S
      {1, 0, 100, 4, 8, 8, 8},     // copied > 0: 2 x S
      {0, 0, 100, 7, 16, 16, 14},  // 4 x S too big for 16-pixel units: 2 x S
      {0, 0, 100, 30, 8, 8, 31},   // S + 2 too big: S + 1
      {0, 0, 100, 31, 8, 8, 0},    // nothing fits
      {0, 0, 100, 15, 16, 8, 0},   // the wider unit decides
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZMBV_Codec::NextBlockScale(c.copied, c.offset, c.raw, c.s, c.bwb, c.bhb), c.want)
        << c.copied << "/" << c.offset << "/" << c.raw << " at " << c.s;
}

// Builds the next picture from `prev` block by block, after a plan of one
// letter per block: 'C' unchanged, 'M' moved by (-3, 5) exactly, 'O' moved by
// (-3, 5) with one byte XOR 1, 'R' fresh noise, 'S' unmoved with one byte XOR 2.
Picture Scripted(const Picture& prev, int bw, int bh, const std::string& plan, uint32_t seed) {
  Picture next = prev;
  std::mt19937 rng(seed);
  const int cols = (prev.w + bw - 1) / bw;
  for (size_t i = 0; i < plan.size(); ++i) {
    const int bx = int(i % cols) * bw, by = int(i / cols) * bh;
    const int w = std::min(bw, prev.w - bx), h = std::min(bh, prev.h - by);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        for (int k = 0; k < prev.p; ++k) {
          uint8_t& px = next.At(bx + c, by + r)[k];
          switch (plan[i]) {
            case 'M':
            case 'O': px = zt::ByteAt(prev, bx + c - 3, by + r + 5, k); break;
            case 'R': px = uint8_t(rng()); break;
            default: break;
          }
        }
    if (plan[i] == 'O') next.At(bx + 1, by + 1)[0] ^= 1;
    if (plan[i] == 'S') next.At(bx + 2, by + 1)[0] ^= 2;
  }
  return next;
}

Picture Noise(int w, int h, int p, uint32_t seed) {
  Picture pic(w, h, p);
  std::mt19937 rng(seed);
  for (auto& b : pic.px) b = uint8_t(rng());
  return pic;
}

TEST(ZmbvEncoder, VectorBytesXorDataAndBlockCounts) {
  // 12 x 12 blocks (units of 1 pixel at scale 12), 4 x 3 blocks.
  const int bw = 12, w = 48, h = 36;
  const std::string plan =
      "CMORSC"
      "OMCRSC";
  for (int p : {1, 2, 3, 4}) {
    const zmbv_format_t fmt = p == 1   ? zmbv_fmt_8bpp
                              : p == 2 ? zmbv_fmt_16bpp
                              : p == 3 ? zmbv_fmt_24bpp
                                       : zmbv_fmt_32bpp;
    SCOPED_TRACE(p);
    ZMBV_Codec codec;
    ASSERT_TRUE(codec.SetupCompress(w, h));
    const Picture a = Noise(w, h, p, 5);
    const Picture b = Scripted(a, bw, bw, plan, 6);
    zt::PayloadReader reader;
    const auto f0 = zt::Compress(codec, a, fmt, 1, nullptr, 1, 1);
    ASSERT_EQ(codec.BlockWidth(), bw);
    reader.Next(f0);
    testing::internal::CaptureStderr();
    const auto f1 = zt::Compress(codec, b, fmt, 0, nullptr, 1, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(f1[0], 0);
    EXPECT_EQ(codec.CopiedBlocks(), 6);  // C, M
    EXPECT_EQ(codec.OffsetBlocks(), 2);  // O
    EXPECT_EQ(codec.RawBlocks(), 4);     // R, S
    char line[200];
    std::snprintf(line, sizeof line,
                  "ZMBV frame (%d-byte pixels, 12x12, , 4 raw, 6 copied, 2 offseted): %d bytes "
                  "-> %d ;\n",
                  p, 24 + 6 * 144 * p, int(f1.size()));
    EXPECT_EQ(err, line);

    bool ok = false;
    const auto payload = reader.Next(f1, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(payload.size(), 24u + 6u * 144u * p);
    size_t x = 24;
    for (size_t i = 0; i < plan.size(); ++i) {
      const uint8_t b0 = payload[2 * i], b1 = payload[2 * i + 1];
      const int bx = int(i % 4) * bw, by = int(i / 4) * bw;
      switch (plan[i]) {
        case 'C':
          EXPECT_EQ(b0, 0x00);
          EXPECT_EQ(b1, 0x00);
          break;
        case 'M':
          EXPECT_EQ(b0, 0xFA);
          EXPECT_EQ(b1, 0x0A);
          break;
        case 'O':
          EXPECT_EQ(b0, 0xFB);
          EXPECT_EQ(b1, 0x0A);
          break;
        default:
          EXPECT_EQ(b0, 0x01);
          EXPECT_EQ(b1, 0x00);
          break;
      }
      if (!(b0 & 1)) continue;
      const int vx = plan[i] == 'O' ? -3 : 0, vy = plan[i] == 'O' ? 5 : 0;
      for (int r = 0; r < bw; ++r)
        for (int c = 0; c < bw; ++c)
          for (int k = 0; k < p; ++k, ++x)
            ASSERT_EQ(payload[x], uint8_t(zt::ByteAt(b, bx + c, by + r, k) ^
                                          zt::ByteAt(a, bx + c + vx, by + r + vy, k)))
                << "block " << i << " at " << c << "," << r;
    }
  }
}

// Block-size adaptation on real frames: a delta frame with the given block
// plan at 96 x 96 makes the next frame a key frame with the new block size.
TEST(ZmbvEncoder, BlockSizeFollowsBlockCounts) {
  const struct {
    int cols, rows;
    std::string plan;
    int copied, offset, raw, next_block;
  } cases[] = {
      {17, 6, std::string(2, 'O') + std::string(100, 'R'), 0, 2, 100, 112},
      {13, 5, std::string(50, 'C') + std::string(10, 'O') + std::string(5, 'R'), 50, 10, 5, 48},
      {2, 2, "CCCC", 4, 0, 0, 8},  // everything copied: scale 12 / 8 = 1
      {3, 1, "ORC", 1, 1, 1, 96},  // between the limits: keep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.size());
    const int w = c.cols * 96, h = c.rows * 96;
    ZMBV_Codec codec;
    ASSERT_TRUE(codec.SetupCompress(w, h));
    const Picture a = Noise(w, h, 1, 9);
    const Picture b = Scripted(a, 96, 96, c.plan, 10);
    ASSERT_EQ(zt::Compress(codec, a, zmbv_fmt_8bpp, 1, nullptr)[0], 1);
    const auto f1 = zt::Compress(codec, b, zmbv_fmt_8bpp, 0, nullptr);
    ASSERT_EQ(f1[0], 0);
    EXPECT_EQ(codec.CopiedBlocks(), c.copied);
    EXPECT_EQ(codec.OffsetBlocks(), c.offset);
    EXPECT_EQ(codec.RawBlocks(), c.raw);
    const auto f2 = zt::Compress(codec, b, zmbv_fmt_8bpp, 0, nullptr);
    EXPECT_EQ(codec.BlockWidth(), c.next_block);
    EXPECT_EQ(codec.BlockHeight(), c.next_block);
    if (c.next_block != 96) {
      ASSERT_GE(f2.size(), 7u);
      EXPECT_EQ(f2[0], 1);  // a new block size always starts a key frame
      EXPECT_EQ(f2[5], c.next_block);
      EXPECT_EQ(f2[6], c.next_block);
    } else {
      EXPECT_EQ(f2[0], 0);
    }
  }
}

// With the block size changed only at key frames, the frames of BlockSizeFollowsBlockCounts
// stay delta frames of 96 x 96 blocks; a key frame asked for later (or a new format) takes the
// size the rule walks to from the counts of the last frame that asked for a change: every
// step larger (112, 128, ... 248) or smaller (48, 24, 16, 8).
TEST(ZmbvEncoder, BlockSizeChangeWaitsForAKeyFrame) {
  const struct {
    int cols, rows;
    std::string plan;
    int next_block;
  } cases[] = {
      {17, 6, std::string(2, 'O') + std::string(100, 'R'), 248},
      {13, 5, std::string(50, 'C') + std::string(10, 'O') + std::string(5, 'R'), 8},
      {2, 2, "CCCC", 8},
  };
  for (const auto& c : cases) {
    for (const bool new_format : {false, true}) {
      SCOPED_TRACE(std::to_string(c.plan.size()) + (new_format ? ", new format" : ""));
      const int w = c.cols * 96, h = c.rows * 96;
      // Set after SetupCompress, the timing leaves the first size at 96 x 96 (set before, it
      // starts effort 1 at 8 x 8: below).
      ZMBV_Codec codec;
      ASSERT_TRUE(codec.SetupCompress(w, h));
      codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
      const Picture a = Noise(w, h, 1, 9);
      const Picture b = Scripted(a, 96, 96, c.plan, 10);
      ASSERT_EQ(zt::Compress(codec, a, zmbv_fmt_8bpp, 1, nullptr)[0], 1);
      // The counts of a -> b would change the size; a, then b again: no key frame, no change.
      for (const Picture* p : {&b, &a, &b}) {
        const auto f = zt::Compress(codec, *p, zmbv_fmt_8bpp, 0, nullptr);
        ASSERT_EQ(f[0], 0);
        EXPECT_EQ(codec.BlockWidth(), 96);
      }
      // The last frame (a -> b) had the counts of the table; the key frame takes its size.
      const Picture wide = Noise(w, h, 2, 4);
      const auto key = new_format ? zt::Compress(codec, wide, zmbv_fmt_16bpp, 0, nullptr)
                                  : zt::Compress(codec, b, zmbv_fmt_8bpp, 1, nullptr);
      ASSERT_GE(key.size(), 7u);
      EXPECT_EQ(key[0], 1);
      EXPECT_EQ(key[5], c.next_block);
      EXPECT_EQ(key[6], c.next_block);
    }
  }
  // Effort 1 in this timing starts with blocks of one unit by one, as set up from then on.
  for (const bool at_key_frames : {true, false}) {
    ZMBV_Codec codec;
    if (at_key_frames) codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
    ASSERT_TRUE(codec.SetupCompress(200, 100));
    const auto key = zt::Compress(codec, Noise(200, 100, 1, 3), zmbv_fmt_8bpp, 1, nullptr);
    ASSERT_GE(key.size(), 7u);
    EXPECT_EQ(key[5], at_key_frames ? 8 : 96);
  }
}

TEST(ZmbvEncoder, IdenticalDeltaStoresOnlyZeroVectors) {
  ZMBV_Codec codec;
  ASSERT_TRUE(codec.SetupCompress(100, 100));
  const Picture pic = zt::MovingScene(100, 100, 1, 3);
  zt::PayloadReader reader;
  reader.Next(zt::Compress(codec, pic, zmbv_fmt_8bpp, 1, nullptr));
  testing::internal::CaptureStderr();
  const auto f1 = zt::Compress(codec, pic, zmbv_fmt_8bpp, 0, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(f1[0], 0);
  bool ok = false;
  EXPECT_EQ(reader.Next(f1, &ok), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "ZMBV frame (1-byte pixels, 96x96, , 0 raw, 4 copied, 0 offseted): 8 bytes -> " +
                     std::to_string(f1.size()) + " ;\n");
}

TEST(ZmbvEncoder, PaletteInKeyFramesAndChangeFlagInDeltaFrames) {
  ZMBV_Codec codec, decoder;
  ASSERT_TRUE(codec.SetupCompress(16, 16));
  ASSERT_TRUE(decoder.SetupDecompress(16, 16));
  const Picture pic = zt::MovingScene(16, 16, 1, 0);
  zt::PayloadReader reader;
  const std::vector<uint8_t> zero(1024, 0), p1 = zt::TestPalette(1), p2 = zt::TestPalette(2);
  auto expect_palette = [&](const std::vector<uint8_t>& want) {
    for (int i = 0; i < 1024; ++i) {
      if (i % 4 == 3) continue;
      ASSERT_EQ(codec.Palette()[i], want[i]) << "encoder, byte " << i;
      ASSERT_EQ(decoder.Palette()[i], want[i]) << "decoder, byte " << i;
    }
  };

  // Key frame without a palette: 768 zero bytes, then the picture.
  auto f = zt::Compress(codec, pic, zmbv_fmt_8bpp, 1, nullptr);
  auto payload = reader.Next(f);
  ASSERT_EQ(payload.size(), 768u + 256u);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 768),
            std::vector<uint8_t>(768, 0));
  ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size())));
  // The same palette again: no change flag. The picture never changes, so the
  // frame after it switches to 8-pixel blocks (a key frame) and stays there.
  f = zt::Compress(codec, pic, zmbv_fmt_8bpp, 0, zero.data());
  EXPECT_EQ(f[0], 0);
  reader.Next(f);
  ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size())));
  f = zt::Compress(codec, pic, zmbv_fmt_8bpp, 0, zero.data());
  ASSERT_EQ(f[0], 1);
  ASSERT_EQ(f[5], 8);
  reader.Next(f);
  ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size())));
  expect_palette(zero);

  const struct {
    const std::vector<uint8_t>* pal;  // null: no palette given
    int flags;
    const std::vector<uint8_t>* now;  // palette in force afterwards
    const std::vector<uint8_t>* before;
  } steps[] = {
      {&p1, 2, &p1, &zero},
      {nullptr, 0, &p1, nullptr},  // null keeps the palette
      {&p1, 0, &p1, nullptr},      // unchanged
      {&p2, 2, &p2, &p1},
  };
  for (const auto& s : steps) {
    f = zt::Compress(codec, pic, zmbv_fmt_8bpp, 0, s.pal ? s.pal->data() : nullptr);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0], s.flags);
    payload = reader.Next(f);
    if (s.before) {
      ASSERT_GE(payload.size(), 768u);
      for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(payload[3 * i + k], uint8_t((*s.pal)[4 * i + k] ^ (*s.before)[4 * i + k]));
    }
    ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size())));
    expect_palette(*s.now);
    EXPECT_EQ(zt::Decoded(decoder, 16, 16).px, pic.px);
  }
}

TEST(ZmbvEncoder, CompressLinesTakesAnySplitAndIgnoresExtraRows) {
  const int w = 7, h = 5;
  ZMBV_Codec codec, decoder;
  ASSERT_TRUE(codec.SetupCompress(w, h));
  ASSERT_TRUE(decoder.SetupDecompress(w, h));
  const Picture a = zt::MovingScene(w, h, 2, 1), b = zt::MovingScene(w, h, 2, 2);
  const std::vector<uint8_t> junk(w * 2, 0xAB);
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(w, h, zmbv_fmt_16bpp)));

  ASSERT_TRUE(
      codec.PrepareCompressFrame(1, zmbv_fmt_16bpp, nullptr, out.data(), int(out.size()), 8, 8));
  const unsigned char* first[3] = {a.Row(0), a.Row(1), a.Row(2)};
  codec.CompressLines(3, first);
  const unsigned char* rest[5] = {a.Row(3), a.Row(4), junk.data(), junk.data(), junk.data()};
  codec.CompressLines(5, rest);
  codec.CompressLines(1, rest + 2);  // the frame is complete: ignored
  int size = codec.FinishCompressFrame();
  zt::PayloadReader reader;
  EXPECT_EQ(reader.Next(std::vector<uint8_t>(out.begin(), out.begin() + size)), a.px);
  ASSERT_TRUE(decoder.DecompressFrame(out.data(), size));
  EXPECT_EQ(zt::Decoded(decoder, w, h).px, a.px);

  // A second key frame, then a frame with no rows at all: the frame buffer
  // still holds the picture of two frames back.
  ASSERT_EQ(zt::Compress(codec, b, zmbv_fmt_16bpp, 1, nullptr)[0], 1);
  ASSERT_TRUE(
      codec.PrepareCompressFrame(0, zmbv_fmt_16bpp, nullptr, out.data(), int(out.size()), 8, 8));
  size = codec.FinishCompressFrame();
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(zt::Decoded(codec, w, h).px, a.px);
}

// With 1 x 1 blocks the vector table of a delta frame is twice the picture
// size, beyond the allowance of NeededSize; a picture that does not compress
// then goes out as a key frame instead of a cut-off delta frame, with the
// deflate stream restarted after the failed attempt (zlib's at effort 1, the
// fast deflate at effort 0; effort 2 keeps 8 x 8 blocks).
TEST(ZmbvEncoder, DeltaFrameTooLargeForTheBufferBecomesKeyFrame) {
  const int w = 64, h = 64;
  const Picture a = Noise(w, h, 1, 1), b = Noise(w, h, 1, 2), c = Noise(w, h, 1, 3);
  // Units of 1 pixel: key frame at 12 x 12, an unchanged frame (all copied),
  // then 1 x 1 blocks (key), then fresh noise in a delta frame, then a
  // compressible change.
  Picture d = c;
  d.At(5, 5)[0] ^= 0x55;
  const Picture* seq[] = {&a, &a, &a, &b, &c, &d};
  const bool want_key[] = {true, false, true, true, true, false};
  for (const int effort : {1, 0}) {
    SCOPED_TRACE("effort " + std::to_string(effort));
    ZMBV_Codec codec, decoder;
    ASSERT_TRUE(codec.SetEffort(effort));
    // Effort 0's give-up on noise moves its block-size choice off the 1 x 1 blocks this
    // sequence needs; the overflow is the same with the full search.
    codec.SetFastGiveUp(false);
    ASSERT_TRUE(codec.SetupCompress(w, h));
    ASSERT_TRUE(decoder.SetupDecompress(w, h));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) {
      const auto f = zt::Compress(codec, *seq[i], zmbv_fmt_8bpp, 0, nullptr, 1, 1);
      ASSERT_GE(f.size(), 2u) << i;
      ASSERT_LE(f.size(), size_t(ZMBV_Codec::NeededSize(w, h, zmbv_fmt_8bpp)));
      EXPECT_EQ((f[0] & 1) != 0, want_key[i]) << i;
      if (i >= 2) {
        EXPECT_EQ(codec.BlockWidth(), 1) << i;
      }
      if (f[0] & 1) {
        EXPECT_EQ(codec.CopiedBlocks() + codec.OffsetBlocks() + codec.RawBlocks(), 0) << i;
      }
      ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size()))) << i;
      ASSERT_EQ(zt::Decoded(decoder, w, h).px, seq[i]->px) << i;
    }
    testing::internal::GetCapturedStderr();
  }
}

TEST(ZmbvEncoder, RefusesBadFormatsAndUnits) {
  ZMBV_Codec codec;
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(16, 16, zmbv_fmt_32bpp)));
  // Not set up yet.
  EXPECT_FALSE(
      codec.PrepareCompressFrame(1, zmbv_fmt_8bpp, nullptr, out.data(), int(out.size()), 8, 8));
  ASSERT_TRUE(codec.SetupCompress(16, 16));
  const struct {
    int fmt, bw, bh, out_size;
  } bad[] = {
      {zmbv_fmt_none, 8, 8, int(out.size())},
      {zmbv_fmt_4bpp, 8, 8, int(out.size())},
      {9, 8, 8, int(out.size())},
      {zmbv_fmt_8bpp, 0, 8, int(out.size())},
      {zmbv_fmt_8bpp, 8, 256, int(out.size())},
      {zmbv_fmt_32bpp, 8, 8, ZMBV_Codec::NeededSize(16, 16, zmbv_fmt_32bpp) - 1},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(codec.PrepareCompressFrame(1, zmbv_format_t(c.fmt), nullptr, out.data(),
                                            c.out_size, c.bw, c.bh))
        << c.fmt << " " << c.bw << "x" << c.bh << " " << c.out_size;
  }
  // A refusal leaves the codec usable.
  EXPECT_EQ(zt::Compress(codec, zt::MovingScene(16, 16, 4, 0), zmbv_fmt_32bpp, 0, nullptr)[0], 1);
  // After a refused format, format "none" with the old block size is refused too.
  EXPECT_FALSE(
      codec.PrepareCompressFrame(0, zmbv_fmt_4bpp, nullptr, out.data(), int(out.size()), 8, 8));
  EXPECT_FALSE(
      codec.PrepareCompressFrame(0, zmbv_fmt_none, nullptr, out.data(), int(out.size()), 8, 8));
  EXPECT_EQ(zt::Compress(codec, zt::MovingScene(16, 16, 4, 1), zmbv_fmt_32bpp, 0, nullptr)[0], 1);
}

}  // namespace

namespace {

// A smooth picture that changes everywhere from frame to frame (no block matches another), as
// a test card's gradients do: its block data deflates best on zlib 1.
Picture ChangingGradient(int w, int h, int t) {
  std::mt19937 rng(uint32_t(t) + 1);
  Picture pic(w, h, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = pic.Row(y) + 4 * x;
      px[0] = uint8_t(x * (t % 3 + 1) + y);
      px[1] = uint8_t(x / 3 + y * (t % 2));
      px[2] = uint8_t(2 * y + int(rng() % 2));
      px[3] = 0;
    }
  return pic;
}

// Effort 1 tries its coders on the first delta frame of a key interval that is large enough to
// tell, and deflates from that frame on with the winner; a key frame starts on the searched
// coder again. The full deflate never switches. Every frame decodes to its picture.
TEST(ZmbvEncoder, Effort1TakesTheCoderOfItsTrialFromTheFrameTried) {
  const int w = 320, h = 240;
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full deflate" : "default");
    ZMBV_Codec codec, decoder;
    codec.SetVerbose(false);
    codec.SetFullDeflate(full);
    codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
    ASSERT_TRUE(codec.SetupCompress(w, h));
    ASSERT_TRUE(decoder.SetupDecompress(w, h));
    // Frame 3 is asked to be a key frame.
    const int want_level[] = {9, 1, 1, 9, 1};
    for (int t = 0; t < 5; ++t) {
      SCOPED_TRACE(t);
      const Picture pic = ChangingGradient(w, h, t);
      const auto f = zt::Compress(codec, pic, zmbv_fmt_32bpp, t == 3 ? 1 : 0, nullptr);
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(f[0] & 1, t == 0 || t == 3 ? 1 : 0);
      const auto s = codec.FrameDeflate(1);
      if (full) {
        EXPECT_EQ(s, zmbv_deflate::DeflateSettings{});
      } else {
        EXPECT_EQ(s.level, want_level[t]);
        EXPECT_EQ(s.filtered, want_level[t] == 9);
        EXPECT_EQ(codec.FrameDeflate(4).pieces, true);
      }
      ASSERT_TRUE(decoder.DecompressFrame(f.data(), int(f.size())));
      EXPECT_EQ(zt::Decoded(decoder, w, h).px, pic.px);
    }
  }
}

}  // namespace
