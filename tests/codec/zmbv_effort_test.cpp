// Effort levels of the compressor. Effort 1 with its full deflate must write
// exactly the bytes it always wrote (pinned below); its default deflate, efforts
// 0 and 2 search or deflate differently, and every frame of theirs must still
// decode to the picture that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codec/zmbv.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

const zmbv_format_t kFormats[] = {zmbv_fmt_8bpp, zmbv_fmt_15bpp, zmbv_fmt_16bpp, zmbv_fmt_24bpp,
                                  zmbv_fmt_32bpp};

// Scene time of frame i of the golden sequence: moving, then still stretches.
int GoldenTime(int i) { return i < 20 ? i : 20 + (i - 20) / 4; }

// CRC-32 and total size of a 40-frame sequence (key frames asked for at 0 and 29).
std::pair<uLong, size_t> SequenceCrc(ZMBV_Codec& codec, zmbv_format_t fmt, int w, int h) {
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  uLong crc = crc32(0, nullptr, 0);
  size_t total = 0;
  for (int i = 0; i < 40; ++i) {
    const Picture pic = zt::MovingScene(w, h, p, GoldenTime(i), 5);
    const std::vector<uint8_t> pal = zt::TestPalette(i / 7);
    const auto f = zt::Compress(codec, pic, fmt, (i == 0 || i == 29) ? 1 : 0,
                                fmt == zmbv_fmt_8bpp ? pal.data() : nullptr);
    crc = crc32(crc, f.data(), uInt(f.size()));
    total += f.size();
  }
  return {crc, total};
}

// A golden sequence's size and CRC-32 for a picture size and format.
struct Golden {
  int w, h;
  zmbv_format_t fmt;
  size_t total;
  uLong crc;
};

// Encodes the golden sequence of every row with a codec that `prepare` has set up.
void ExpectGolden(const std::vector<Golden>& rows,
                  const std::function<void(ZMBV_Codec&)>& prepare) {
  testing::internal::CaptureStderr();
  for (const Golden& g : rows) {
    SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h) + " format " +
                 std::to_string(int(g.fmt)));
    ZMBV_Codec codec;
    prepare(codec);
    ASSERT_TRUE(codec.SetupCompress(g.w, g.h));
    const auto [crc, total] = SequenceCrc(codec, g.fmt, g.w, g.h);
    EXPECT_EQ(total, g.total);
    EXPECT_EQ(crc, g.crc) << std::hex << crc;
  }
  testing::internal::GetCapturedStderr();
}

// Effort 1's bytes with level 9's own search, recorded before effort levels existed (with
// this machine's zlib; a zlib that deflates differently at level 9 changes them too).
TEST(ZmbvEffortGolden, DefaultEffortKeepsItsBytes) {
  const std::vector<Golden> golden = {
      {67, 43, zmbv_fmt_8bpp, 30796, 0xcfb52a23u},
      {67, 43, zmbv_fmt_15bpp, 45486, 0xeb291ce8u},
      {67, 43, zmbv_fmt_16bpp, 45486, 0x9748e640u},
      {67, 43, zmbv_fmt_24bpp, 54602, 0xd9afc6afu},
      {67, 43, zmbv_fmt_32bpp, 69298, 0xa8bbe349u},
      {320, 200, zmbv_fmt_8bpp, 86476, 0x6e5ba041u},
      {320, 200, zmbv_fmt_15bpp, 138406, 0x32fda3c5u},
      {320, 200, zmbv_fmt_16bpp, 138406, 0x6e8ddf47u},
      {320, 200, zmbv_fmt_24bpp, 171301, 0x3184285eu},
      {320, 200, zmbv_fmt_32bpp, 225614, 0x828a5064u},
  };
  for (const bool set_explicitly : {false, true}) {
    ExpectGolden(golden, [&](ZMBV_Codec& codec) {
      codec.SetFullDeflate(true);
      if (set_explicitly) {
        EXPECT_TRUE(codec.SetEffort(ZMBV_Codec::kDefaultEffort));
      }
    });
  }
}

// The same sequence with block-size changes waiting for key frames (as the encoder process
// sets it): only the two key frames asked for, the first 29 frames at 8 x 8 blocks, and these
// bytes (level 9's own search), recorded when the timing was introduced.
TEST(ZmbvEffortGolden, BlockSizeAtKeyFramesBytes) {
  const std::vector<Golden> golden = {
      {67, 43, zmbv_fmt_8bpp, 28161, 3524208290u},
      {67, 43, zmbv_fmt_16bpp, 42205, 2000669933u},
      {67, 43, zmbv_fmt_32bpp, 65871, 2519793625u},
      {320, 200, zmbv_fmt_8bpp, 79435, 1379736056u},
      {320, 200, zmbv_fmt_15bpp, 127899, 4007660707u},
      {320, 200, zmbv_fmt_24bpp, 160654, 1154803883u},
      {320, 200, zmbv_fmt_32bpp, 211717, 3846183400u},
  };
  ExpectGolden(golden, [](ZMBV_Codec& codec) {
    codec.SetFullDeflate(true);
    codec.SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
  });
}

uint8_t ByteOf(const Picture& pic, int c, int r, int k) {
  return pic.px[(size_t(r) * pic.w + c) * pic.p + k];
}

// Effort 0 gives up on blocks that the neighbours' vectors and the nearest candidates leave
// matching nothing; the full search of all its candidates is the reference. A noisy picture
// moved by (2, 1), beyond the nearest candidates: the first block of each row still finds the
// motion and hands it along the row, so the frame is the full search's, byte for byte. Fresh
// noise, part of it moved by (2, 2) under more noise: the full search finds that vector, the
// give-up does not, and both frames decode to the picture.
TEST(ZmbvEffort, FastGiveUpAgainstTheFullSearch) {
  const int w = 160, h = 96;
  bool parted = false;
  testing::internal::CaptureStderr();
  for (const zmbv_format_t fmt : {zmbv_fmt_8bpp, zmbv_fmt_16bpp, zmbv_fmt_32bpp}) {
    SCOPED_TRACE("format " + std::to_string(int(fmt)));
    const int p = ZMBV_Codec::FormatPixelSize(fmt);
    std::mt19937 rng{uint32_t(fmt)};
    auto noise = [&] {
      Picture pic(w, h, p);
      for (auto& b : pic.px) b = uint8_t(rng());
      return pic;
    };
    const Picture first = noise();
    Picture moved = noise();
    for (int r = 0; r + 1 < h; ++r)
      for (int c = 0; c + 2 < w; ++c)
        std::memcpy(moved.At(c, r), first.px.data() + (size_t(r + 1) * w + c + 2) * p, size_t(p));
    // After the first column of blocks, `moved` moved by (2, 2) with every second byte new:
    // half of each block differs at best, more at the vectors the give-up tries.
    Picture fresh = noise();
    for (int r = 0; r + 2 < h; ++r)
      for (int c = 12; c + 2 < w; ++c)
        for (int k = 0; k < p; ++k)
          if ((c * p + k) % 2 == 0) fresh.At(c, r)[k] = ByteOf(moved, c + 2, r + 2, k);
    ZMBV_Codec fast, full, dec_fast, dec_full;
    for (ZMBV_Codec* c : {&fast, &full}) {
      // The block size stays (the motion found in the second frame would shrink it).
      c->SetBlockSizeTiming(ZMBV_Codec::BlockSizeTiming::kAtKeyFrames);
      ASSERT_TRUE(c->SetEffort(ZMBV_Codec::kFastEffort));
      ASSERT_TRUE(c->SetupCompress(w, h));
    }
    full.SetFastGiveUp(false);
    ASSERT_TRUE(dec_fast.SetupDecompress(w, h));
    ASSERT_TRUE(dec_full.SetupDecompress(w, h));
    const std::vector<uint8_t> pal = zt::TestPalette(1);
    const uint8_t* pl = fmt == zmbv_fmt_8bpp ? pal.data() : nullptr;
    int i = 0;
    for (const Picture* pic : std::vector<const Picture*>{&first, &moved, &fresh}) {
      // Units of 1 pixel: blocks of 12 x 12, 14 to a row.
      const auto a = zt::Compress(fast, *pic, fmt, i == 0 ? 1 : 0, pl, 1, 1);
      const auto b = zt::Compress(full, *pic, fmt, i == 0 ? 1 : 0, pl, 1, 1);
      ASSERT_FALSE(a.empty());
      if (pic != &fresh)
        EXPECT_EQ(a, b) << "frame " << i;
      else
        parted = parted || a != b;
      ASSERT_TRUE(dec_fast.DecompressFrame(a.data(), int(a.size()))) << "frame " << i;
      ASSERT_TRUE(dec_full.DecompressFrame(b.data(), int(b.size()))) << "frame " << i;
      EXPECT_EQ(zt::Decoded(dec_fast, w, h).px, pic->px) << "frame " << i;
      EXPECT_EQ(zt::Decoded(dec_full, w, h).px, pic->px) << "frame " << i;
      ++i;
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(parted) << "the give-up was never taken";
}

TEST(ZmbvEffort, OnlyTheThreeLevelsAreAccepted) {
  ZMBV_Codec codec;
  EXPECT_EQ(codec.Effort(), ZMBV_Codec::kDefaultEffort);
  for (const int bad : {-1, 3, 100}) {
    EXPECT_FALSE(codec.SetEffort(bad)) << bad;
    EXPECT_EQ(codec.Effort(), ZMBV_Codec::kDefaultEffort);
  }
  for (const int good : {2, 0, 1}) {
    EXPECT_TRUE(codec.SetEffort(good));
    EXPECT_EQ(codec.Effort(), good);
  }
}

// Every effort, every format, sizes that do not fit the block grid, block
// units from 1 (where a noisy delta frame outgrows the output buffer and goes
// out as a key frame) to 16: decoding gives back every frame, zlib reads every
// payload, and a second encoder writes the same bytes.
class ZmbvEffortRoundTrip
    : public testing::TestWithParam<std::tuple<int, zmbv_format_t, std::tuple<int, int, int>>> {};

TEST_P(ZmbvEffortRoundTrip, DecodesEveryFrame) {
  const int effort = std::get<0>(GetParam());
  const zmbv_format_t fmt = std::get<1>(GetParam());
  const auto [w, h, units] = std::get<2>(GetParam());
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  ZMBV_Codec enc_a, enc_b, dec;
  ASSERT_TRUE(enc_a.SetEffort(effort) && enc_b.SetEffort(effort));
  ASSERT_TRUE(enc_a.SetupCompress(w, h) && enc_b.SetupCompress(w, h));
  ASSERT_TRUE(dec.SetupDecompress(w, h));
  zt::PayloadReader reader;
  std::mt19937 rng(uint32_t(effort * 100 + fmt * 10 + units));
  const int times[] = {0, 1, 2, 3, 3, 3, 4, 6, 9, 9, 10, 11, 12, 12, 12, 13};
  testing::internal::CaptureStderr();
  int deltas = 0;
  for (int i = 0; i < int(std::size(times)); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    Picture pic = zt::MovingScene(w, h, p, times[i], 9);
    // Frames 7 and 8 are noise: nothing matches, nothing compresses.
    if (i == 7 || i == 8)
      for (uint8_t& b : pic.px) b = uint8_t(rng());
    const std::vector<uint8_t> pal = zt::TestPalette(i / 4);
    const uint8_t* pal_arg = fmt == zmbv_fmt_8bpp ? pal.data() : nullptr;
    const int flags = (i == 0 || i == 11) ? 1 : 0;
    const auto fa = zt::Compress(enc_a, pic, fmt, flags, pal_arg, units, units);
    const auto fb = zt::Compress(enc_b, pic, fmt, flags, pal_arg, units, units);
    ASSERT_FALSE(fa.empty());
    ASSERT_LE(int(fa.size()), ZMBV_Codec::NeededSize(w, h, fmt));
    ASSERT_EQ(fa, fb) << "same input, different bytes";
    if (!(fa[0] & 1)) ++deltas;
    bool ok = false;
    reader.Next(fa, &ok);
    ASSERT_TRUE(ok) << "zlib cannot read the payload";
    ASSERT_TRUE(dec.DecompressFrame(fa.data(), int(fa.size())));
    const Picture got = zt::Decoded(dec, w, h);
    ASSERT_EQ(got.px, pic.px);
    if (fmt == zmbv_fmt_8bpp) {
      for (int k = 0; k < 1024; ++k) {
        if (k % 4 == 3) continue;
        ASSERT_EQ(dec.Palette()[k], pal[k]) << "palette byte " << k;
      }
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GE(deltas, 6);
}

INSTANTIATE_TEST_SUITE_P(
    EffortsFormatsSizes, ZmbvEffortRoundTrip,
    testing::Combine(testing::Values(0, 1, 2), testing::ValuesIn(kFormats),
                     testing::Values(std::make_tuple(1, 1, 8), std::make_tuple(67, 43, 8),
                                     std::make_tuple(130, 9, 16), std::make_tuple(23, 19, 1),
                                     std::make_tuple(200, 150, 8))),
    [](const auto& info) {
      const auto& size = std::get<2>(info.param);
      return "effort" + std::to_string(std::get<0>(info.param)) + "_fmt" +
             std::to_string(int(std::get<1>(info.param))) + "_" +
             std::to_string(std::get<0>(size)) + "x" + std::to_string(std::get<1>(size)) +
             "_units" + std::to_string(std::get<2>(size));
    });

// A picture moved by (11, -7) between frames: no candidate of the default
// table (its long vectors lie on the axes or on multiples of 16), but inside
// the thorough search's window. Effort 2 copies every block whose source lies
// inside the old picture.
TEST(ZmbvEffort, ThoroughSearchFindsShiftsOutsideTheTable) {
  const int w = 96, h = 64, dx = 11, dy = -7;
  std::mt19937 rng(7);
  Picture big(w + 32, h + 32, 2);
  for (uint8_t& b : big.px) b = uint8_t(rng() & 0x3F);
  auto view = [&](int ox, int oy) {
    Picture pic(w, h, 2);
    for (int r = 0; r < h; ++r) std::memcpy(pic.Row(r), big.At(ox, oy + r), size_t(w) * 2);
    return pic;
  };
  const Picture first = view(16, 16), second = view(16 + dx, 16 + dy);
  // 8 x 8 blocks whose whole source (the block moved by (dx, dy)) lies in the picture.
  int inside = 0;
  for (int by = 0; by < h; by += 8)
    for (int bx = 0; bx < w; bx += 8)
      inside += bx + dx >= 0 && bx + dx + 8 <= w && by + dy >= 0 && by + dy + 8 <= h;
  ASSERT_GT(inside, 40);
  testing::internal::CaptureStderr();
  ZMBV_Codec codec, dec;
  ASSERT_TRUE(codec.SetEffort(2) && codec.SetupCompress(w, h) && dec.SetupDecompress(w, h));
  for (const Picture* pic : {&first, &second}) {
    const auto f = zt::Compress(codec, *pic, zmbv_fmt_16bpp, pic == &first, nullptr);
    ASSERT_TRUE(dec.DecompressFrame(f.data(), int(f.size())));
    ASSERT_EQ(zt::Decoded(dec, w, h).px, pic->px);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(codec.BlockWidth(), 8);
  EXPECT_EQ(codec.CopiedBlocks(), inside);
  EXPECT_EQ(codec.OffsetBlocks() + codec.RawBlocks(), codec.BlockCount() - inside);
}

// The next frame of `pic`: every tile x tile square copied from `pic` moved by a vector of
// its own (|x|, |y| <= 6, source kept inside the picture). Blocks of the tile size or smaller
// copy exactly; larger blocks span tiles that moved differently.
Picture MoveTiles(const Picture& pic, int tile, std::mt19937& rng) {
  Picture next(pic.w, pic.h, pic.p);
  for (int ty = 0; ty < pic.h; ty += tile)
    for (int tx = 0; tx < pic.w; tx += tile) {
      const int tw = std::min(tile, pic.w - tx), th = std::min(tile, pic.h - ty);
      const int dx = std::clamp(int(rng() % 13) - 6, -tx, pic.w - tw - tx);
      const int dy = std::clamp(int(rng() % 13) - 6, -ty, pic.h - th - ty);
      for (int r = 0; r < th; ++r)
        std::memcpy(next.At(tx, ty + r), pic.Row(ty + dy + r) + size_t(tx + dx) * pic.p,
                    size_t(tw) * pic.p);
    }
  return next;
}

// Effort 2 chooses the block size of each key interval by what the frames before it would
// have cost at each candidate size: after frames whose 4 x 4 tiles each moved their own way,
// 4 x 4 blocks; after frames of 16 x 16 tiles, 16 x 16 (every size copies them, and the
// larger blocks need the fewest vectors). Key frames come only when asked for, every frame
// decodes, and the trial turned off keeps 8 x 8.
TEST(ZmbvEffort, ThoroughBlockSizeFollowsTheFramesBefore) {
  const int w = 96, h = 80;
  for (const zmbv_format_t fmt : {zmbv_fmt_16bpp, zmbv_fmt_32bpp, zmbv_fmt_8bpp}) {
    SCOPED_TRACE("format " + std::to_string(int(fmt)));
    const int p = ZMBV_Codec::FormatPixelSize(fmt);
    std::mt19937 rng(11);
    std::vector<Picture> clip{Picture(w, h, p)};
    for (uint8_t& b : clip[0].px) b = uint8_t(rng());
    std::vector<int> asked;  // frames with a key frame asked for
    // Intervals of 24 delta frames: long enough to decide alone.
    for (int i = 1; i < 51; ++i) {
      if (i == 25 || i == 50) asked.push_back(i);
      clip.push_back(MoveTiles(clip.back(), i < 25 ? 4 : 16, rng));
    }
    const std::vector<uint8_t> pal = zt::TestPalette(1);
    const uint8_t* pal_arg = fmt == zmbv_fmt_8bpp ? pal.data() : nullptr;
    for (const bool trial : {true, false}) {
      SCOPED_TRACE(trial ? "trial" : "no trial");
      testing::internal::CaptureStderr();
      ZMBV_Codec enc, threaded, dec;
      enc.SetBlockTrial(trial);
      threaded.SetBlockTrial(trial);
      // The candidate grids encoded on threads of their own: the same frames.
      threaded.SetParallelFor([](int n, const std::function<void(int)>& fn) {
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
        for (auto& t : threads) t.join();
      });
      ASSERT_TRUE(enc.SetEffort(2) && enc.SetupCompress(w, h) && dec.SetupDecompress(w, h));
      ASSERT_TRUE(threaded.SetEffort(2) && threaded.SetupCompress(w, h));
      std::vector<int> key_sizes;
      for (int i = 0; i < int(clip.size()); ++i) {
        const bool ask = i == 0 || std::count(asked.begin(), asked.end(), i);
        const auto f = zt::Compress(enc, clip[i], fmt, ask ? 1 : 0, pal_arg);
        ASSERT_FALSE(f.empty());
        ASSERT_EQ(zt::Compress(threaded, clip[i], fmt, ask ? 1 : 0, pal_arg), f) << "frame " << i;
        ASSERT_EQ(f[0] & 1, ask ? 1 : 0) << "frame " << i;
        if (ask) {
          ASSERT_EQ(f[5], f[6]);
          key_sizes.push_back(f[5]);
        }
        ASSERT_TRUE(dec.DecompressFrame(f.data(), int(f.size())));
        ASSERT_EQ(zt::Decoded(dec, w, h).px, clip[i].px) << "frame " << i;
      }
      testing::internal::GetCapturedStderr();
      const std::vector<int> want = trial ? std::vector<int>{8, 4, 16} : std::vector<int>{8, 8, 8};
      EXPECT_EQ(key_sizes, want);
    }
  }
}

// Effort 2 takes blocks that match nothing against an area of one colour when its trial says
// that pays, at once rather than at the next key frame. Two clips with only frame 0 a key
// frame: squares of noise whose pixels each take one of 256 values of a colour family (new
// every frame) beside a flat band, where it pays; and grain in the low bits over a still
// gradient, where the same blocks match nothing too but XOR with the frame before keeps only
// the grain, and it does not. Every frame decodes, a threaded encoder (the wavefront and the
// trial grids on threads) writes the same bytes, and without the trial nothing changes
// (its block sizes wait for a key frame, so its frames are the trial-less ones byte for byte
// where flat references do not pay).
TEST(ZmbvEffort, ThoroughTakesWhatMatchesNothingAgainstAFlatArea) {
  const int w = 128, h = 96, band = 32, frames = 24;
  for (const zmbv_format_t fmt : {zmbv_fmt_32bpp, zmbv_fmt_16bpp}) {
    const int p = ZMBV_Codec::FormatPixelSize(fmt);
    for (const bool noise : {true, false}) {
      SCOPED_TRACE(std::string(noise ? "noise" : "grain") + ", format " + std::to_string(int(fmt)));
      std::mt19937 rng(5);
      std::vector<Picture> clip;
      for (int i = 0; i < frames; ++i) {
        Picture pic(w, h, p);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            uint8_t* px = pic.At(c, r);
            for (int k = 0; k < p; ++k) {
              if (c < band)
                px[k] = uint8_t(40 + 50 * k);
              else if (noise)
                // The family of the 16 x 16 square: a byte scaled per channel.
                px[k] =
                    k == 0 ? uint8_t(rng()) : uint8_t(px[0] * (((c / 16 + r / 16) % 3) + k) / 4);
              else
                px[k] = uint8_t(((c * 2 + r + k * 40) & 0xFC) | (rng() & 3));
            }
          }
        clip.push_back(std::move(pic));
      }
      auto threads = [](int n, const std::function<void(int)>& fn) {
        std::vector<std::thread> t;
        for (int i = 0; i < n; ++i) t.emplace_back(fn, i);
        for (auto& x : t) x.join();
      };
      testing::internal::CaptureStderr();
      ZMBV_Codec enc, threaded, plain, dec;
      threaded.SetParallelFor(threads);
      plain.SetBlockTrial(false);
      for (ZMBV_Codec* c : {&enc, &threaded, &plain})
        ASSERT_TRUE(c->SetEffort(2) && c->SetupCompress(w, h));
      ASSERT_TRUE(dec.SetupDecompress(w, h));
      size_t with = 0, without = 0;
      int flat_frames = 0;
      bool same = true;
      for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const int flags = i == 0 ? 1 : 0;
        const auto f = zt::Compress(enc, clip[i], fmt, flags, nullptr);
        const auto g = zt::Compress(plain, clip[i], fmt, flags, nullptr);
        ASSERT_FALSE(f.empty());
        ASSERT_FALSE(g.empty());
        ASSERT_EQ(zt::Compress(threaded, clip[i], fmt, flags, nullptr), f);
        ASSERT_EQ(f[0] & 1, flags);
        ASSERT_TRUE(dec.DecompressFrame(f.data(), int(f.size())));
        ASSERT_EQ(zt::Decoded(dec, w, h).px, clip[i].px);
        EXPECT_EQ(plain.FlatBlocks(), 0);
        flat_frames += enc.FlatBlocks() > 0;
        same &= f == g;
        if (i > 0) with += f.size(), without += g.size();
      }
      testing::internal::GetCapturedStderr();
      if (noise) {
        // Taken up after the first tried frames, and kept.
        EXPECT_GE(flat_frames, frames - 10);
        // (A 16-bit pixel's second byte is the colour family's, so XOR with the frame before
        // is not all noise there: 3 % smaller, against 39 % in 32-bit.)
        EXPECT_LT(double(with), 0.98 * double(without)) << with << " against " << without;
      } else {
        EXPECT_EQ(flat_frames, 0);
        EXPECT_TRUE(same);
      }
    }
  }
}

// Effort 2's own deflate writes a key frame no larger than zlib's Z_FILTERED
// stream of effort 1: smaller on a flat 32-bit picture with short repeats, and
// no larger on noise. The delta frames after it continue its stream.
TEST(ZmbvEffort, ThoroughKeyFrameIsTheSmallerDeflate) {
  const int w = 160, h = 120;
  Picture flat(w, h, 4);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t* px = flat.At(c, r);
      px[0] = uint8_t((c / 5) * 9);
      px[1] = uint8_t((r / 3) * 5);
      px[2] = uint8_t(((c + r) / 7) * 3);
      px[3] = 0;
    }
  testing::internal::CaptureStderr();
  ZMBV_Codec one, two, dec;
  ASSERT_TRUE(two.SetEffort(2));
  ASSERT_TRUE(one.SetupCompress(w, h) && two.SetupCompress(w, h) && dec.SetupDecompress(w, h));
  const auto k1 = zt::Compress(one, flat, zmbv_fmt_32bpp, 1, nullptr);
  const auto k2 = zt::Compress(two, flat, zmbv_fmt_32bpp, 1, nullptr);
  // Same payload (the picture) as effort 1.
  EXPECT_LT(k2.size(), k1.size());
  ASSERT_TRUE(dec.DecompressFrame(k2.data(), int(k2.size())));
  for (int t = 1; t < 5; ++t) {
    Picture next = flat;
    for (int r = 10; r < 30; ++r)
      for (int c = 10 + t; c < 40 + t; ++c) next.At(c, r)[1] ^= 0x55;
    const auto d = zt::Compress(two, next, zmbv_fmt_32bpp, 0, nullptr);
    ASSERT_EQ(d[0] & 1, 0);
    ASSERT_TRUE(dec.DecompressFrame(d.data(), int(d.size())));
    ASSERT_EQ(zt::Decoded(dec, w, h).px, next.px);
  }
  // Noise: matches barely pay, and taking them where they do not must not make it larger.
  std::mt19937 rng(3);
  Picture noise(w, h, 4);
  for (uint8_t& b : noise.px) b = uint8_t(rng() % 48);
  const auto n1 = zt::Compress(one, noise, zmbv_fmt_32bpp, 1, nullptr);
  const auto n2 = zt::Compress(two, noise, zmbv_fmt_32bpp, 1, nullptr);
  EXPECT_LE(n2.size(), n1.size());
  ASSERT_TRUE(dec.DecompressFrame(n2.data(), int(n2.size())));
  ASSERT_EQ(zt::Decoded(dec, w, h).px, noise.px);
  testing::internal::GetCapturedStderr();
}

}  // namespace
