// Our frames against an independent decoder: compressed frames go into a
// Matroska file as the video track of the encoder does (V_MS/VFW/FOURCC with a
// 40-byte BITMAPINFOHEADER whose compression is "ZMBV"), and ffmpeg must
// decode every frame to exactly the pixels that were encoded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "codec/zmbv.h"
#include "mkv/matroska.h"
#include "support/tools.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

struct Case {
  const char* name;
  zmbv_format_t fmt;
  const char* pix_fmt;  // ffmpeg output format
  int out_bytes;        // bytes per pixel ffmpeg writes
  int compare_bytes;    // leading bytes of each pixel that must match
  int bw_base;
  int effort = ZMBV_Codec::kDefaultEffort;
};

// The picture of frame i; 15-bit pixels keep bit 15 clear as real 15-bit data does.
Picture Frame(const Case& c, int w, int h, int i) {
  static const int kTimes[] = {0, 1, 2, 2, 2, 3, 4, 5, 5, 5, 5, 6, 7, 8, 9, 9, 10, 11, 12, 13};
  Picture pic =
      zt::MovingScene(w, h, ZMBV_Codec::FormatPixelSize(c.fmt), kTimes[i % 20] + 20 * (i / 20), 5);
  if (c.fmt == zmbv_fmt_15bpp)
    for (size_t k = 1; k < pic.px.size(); k += 2) pic.px[k] &= 0x7F;
  return pic;
}

// What a written sequence held.
struct Stats {
  int deltas = 0, palette_changes = 0;
  std::set<int> key_block_sizes;
};

// Writes `frames` frames of case c into path; returns the pictures and palettes.
bool WriteMkv(const std::string& path, const Case& c, int w, int h, int frames,
              std::vector<Picture>* pics, std::vector<std::vector<uint8_t>>* pals, Stats* stats) {
  mk_Writer* mkw = mk_createWriter(path.c_str(), 1000000, 1);
  if (!mkw) return false;
  static unsigned char bitmap_header[40] = {};
  bitmap_header[16] = 'Z';
  bitmap_header[17] = 'M';
  bitmap_header[18] = 'B';
  bitmap_header[19] = 'V';
  mk_TrackSetup setup{};
  setup.trackType = MK_TRACK_VIDEO;
  setup.flagEnabled = 1;
  setup.flagDefault = 1;
  setup.defaultDuration = 40000000;
  setup.codecID = "V_MS/VFW/FOURCC";
  setup.codecPrivate = bitmap_header;
  setup.codecPrivateSize = 40;
  setup.video.pixelWidth = setup.video.displayWidth = uint32_t(w);
  setup.video.pixelHeight = setup.video.displayHeight = uint32_t(h);
  setup.video.aspectRatioType = 2;
  mk_Track* track = mk_createTrack(mkw, &setup);
  bool ok = track && mk_writeHeader(mkw, "tarnwick codec test") == 0;
  ZMBV_Codec codec;
  ok = ok && codec.SetEffort(c.effort) && codec.SetupCompress(w, h);
  for (int i = 0; ok && i < frames; ++i) {
    pics->push_back(Frame(c, w, h, i));
    pals->push_back(zt::TestPalette(i / 3));
    const auto f = zt::Compress(codec, pics->back(), c.fmt, i % 17 == 0, pals->back().data(),
                                c.bw_base, c.bw_base);
    if (f.empty()) break;
    if (f[0] & 1)
      stats->key_block_sizes.insert(f[5]);
    else
      ++stats->deltas;
    if (f[0] & 2) ++stats->palette_changes;
    ok = mk_startFrame(mkw, track) == 0 &&
         mk_addFrameData(mkw, track, f.data(), uint32_t(f.size())) == 0 &&
         mk_setFrameFlags(mkw, track, uint64_t(i) * 40000000, f[0] & 1, 0) == 0;
  }
  return mk_close(mkw) == 0 && ok;
}

class ZmbvFfmpeg : public testing::TestWithParam<Case> {};

TEST_P(ZmbvFfmpeg, DecodesEveryFrameExactly) {
  TW_REQUIRE_TOOL("ffmpeg");
  const Case& c = GetParam();
  const int w = 97, h = 61, frames = 40;
  const twtest::ScratchDir scratch("zmbv-ffmpeg");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string mkv = dir + "/" + c.name + ".mkv";
  std::vector<Picture> pics;
  std::vector<std::vector<uint8_t>> pals;
  testing::internal::CaptureStderr();
  Stats stats;
  const bool written = WriteMkv(mkv, c, w, h, frames, &pics, &pals, &stats);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written);
  ASSERT_EQ(int(pics.size()), frames);
  // The sequence must exercise delta frames, block-size changes and, for
  // 8-bit, palette changes in delta frames.
  EXPECT_GE(stats.deltas, frames / 2);
  EXPECT_GE(stats.key_block_sizes.size(), 2u);
  if (c.effort == ZMBV_Codec::kThoroughEffort) {
    // The thorough search's block sizes: half, once or twice the size it starts with.
    const int start = std::max(c.bw_base, 8);
    for (const int size : stats.key_block_sizes)
      EXPECT_TRUE(size == (start + 1) / 2 || size == start || size == 2 * start) << size;
  }
  if (c.fmt == zmbv_fmt_8bpp) {
    EXPECT_GE(stats.palette_changes, 3);
  }

  std::string raw;
  const int st = twtest::Run("ffmpeg -v error -nostdin -i '" + mkv +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt " + c.pix_fmt +
                                 " - 2>'" + dir + "/ffmpeg.err'",
                             &raw);
  std::string err;
  twtest::ReadFile(dir + "/ffmpeg.err", &err);
  ASSERT_EQ(st, 0) << err;
  EXPECT_EQ(err, "") << "ffmpeg complained";
  const size_t frame_bytes = size_t(w) * h * c.out_bytes;
  ASSERT_EQ(raw.size(), frame_bytes * frames) << "ffmpeg gave a different number of frames";

  const int p = ZMBV_Codec::FormatPixelSize(c.fmt);
  for (int i = 0; i < frames; ++i) {
    const uint8_t* got = reinterpret_cast<const uint8_t*>(raw.data()) + frame_bytes * i;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* src = pics[i].px.data() + (size_t(y) * w + x) * p;
        const uint8_t* dst = got + (size_t(y) * w + x) * c.out_bytes;
        uint8_t want[4];
        if (c.fmt == zmbv_fmt_8bpp) {
          // bgra from a palette of r, g, b entries
          want[0] = pals[i][4 * src[0] + 2];
          want[1] = pals[i][4 * src[0] + 1];
          want[2] = pals[i][4 * src[0]];
        } else {
          std::copy(src, src + p, want);
        }
        for (int k = 0; k < c.compare_bytes; ++k)
          ASSERT_EQ(dst[k], want[k])
              << "frame " << i << " pixel " << x << "," << y << " byte " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    // ffmpeg does not implement 24-bit ZMBV ("Not yet implemented in FFmpeg"), so 24-bit
    // frames are checked by the round trips against our own decoder only.
    Formats, ZmbvFfmpeg,
    testing::Values(Case{"pal8", zmbv_fmt_8bpp, "bgra", 4, 3, 8},
                    Case{"rgb555", zmbv_fmt_15bpp, "rgb555le", 2, 2, 8},
                    Case{"rgb565", zmbv_fmt_16bpp, "rgb565le", 2, 2, 8},
                    Case{"bgr0", zmbv_fmt_32bpp, "bgr0", 4, 3, 8},
                    // The plain functions' 16-pixel units: blocks of 16 to 240.
                    Case{"bgr0_units16", zmbv_fmt_32bpp, "bgr0", 4, 3, 16},
                    // The fast and the thorough effort: other searches, other deflate.
                    Case{"pal8_effort0", zmbv_fmt_8bpp, "bgra", 4, 3, 8, 0},
                    Case{"rgb555_effort0", zmbv_fmt_15bpp, "rgb555le", 2, 2, 8, 0},
                    Case{"rgb565_effort0", zmbv_fmt_16bpp, "rgb565le", 2, 2, 8, 0},
                    Case{"bgr0_effort0", zmbv_fmt_32bpp, "bgr0", 4, 3, 8, 0},
                    Case{"pal8_effort2", zmbv_fmt_8bpp, "bgra", 4, 3, 8, 2},
                    Case{"rgb555_effort2", zmbv_fmt_15bpp, "rgb555le", 2, 2, 8, 2},
                    Case{"rgb565_effort2", zmbv_fmt_16bpp, "rgb565le", 2, 2, 8, 2},
                    Case{"bgr0_effort2", zmbv_fmt_32bpp, "bgr0", 4, 3, 8, 2},
                    Case{"bgr0_units16_effort2", zmbv_fmt_32bpp, "bgr0", 4, 3, 16, 2}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
