// A host of the capture library that changes its frames' pixel layout
// mid-stream (16-bit, then 15-bit, then back, then 32-bit): every layout
// change starts a key frame in the new format, and ffmpeg decodes every
// frame exactly as the host logged it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tools.h"

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(LayoutChange, KeyFrameInTheNewFormatAndEveryFrameExact) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  const unsigned layouts[] = {16, 15, 15, 15, 16, 32, 15, 16};
  const size_t n = sizeof layouts / sizeof layouts[0];
  const twtest::ScratchDir scratch("layout");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string mkv = dir + "/out.mkv", raw = dir + "/logged.raw";
  std::string log;
  ASSERT_EQ(
      twtest::Run("cd " + Quote(dir) + " && PATH=" + Quote(twtest::BuildDir()) + ":\"$PATH\" " +
                  Quote(twtest::BuildDir() + "/tests/hosts/layout_change_host") + " " +
                  Quote("MKV:" + mkv) + " " + Quote(raw) + " 2>" + Quote(dir + "/err.txt")),
      0);
  std::string logged;
  ASSERT_TRUE(twtest::ReadFile(raw, &logged));

  // Key frames: the first, and every frame whose layout differs in storage
  // from the one before (15-bit frames are stored as 15-bit; the few-colour
  // 16- and 32-bit ones both as 8-bit palette indices).
  std::string flags;
  ASSERT_EQ(
      twtest::Run(
          "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + Quote(mkv),
          &flags),
      0);
  const auto lines = twtest::Lines(flags);
  ASSERT_EQ(lines.size(), n);
  for (size_t k = 0; k < n; ++k) {
    const bool changed = k == 0 || (layouts[k] == 15) != (layouts[k - 1] == 15);
    if (changed) {
      EXPECT_EQ(lines[k].substr(0, 1), "K") << "frame " << k;
    }
  }

  // Every frame decoded exactly: the colour fields each pixel was logged
  // with are the top bits of its decoded blue, green and red bytes.
  std::string decoded;
  ASSERT_EQ(twtest::Run("ffmpeg -v error -y -i " + Quote(mkv) +
                        " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt bgr24 " +
                        Quote(dir + "/decoded.bgr")),
            0);
  ASSERT_TRUE(twtest::ReadFile(dir + "/decoded.bgr", &decoded));
  const size_t px = 64 * 48;
  ASSERT_EQ(decoded.size(), n * px * 3);
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned bpp = layouts[k];
    const size_t bytes = bpp == 32 ? 4 : 2;
    ASSERT_LE(at + px * bytes, logged.size());
    size_t wrong = 0;
    for (size_t i = 0; i < px; ++i) {
      const auto* in = reinterpret_cast<const unsigned char*>(logged.data()) + at + i * bytes;
      const auto* out = reinterpret_cast<const unsigned char*>(decoded.data()) + (k * px + i) * 3;
      const unsigned v = in[0] | in[1] << 8;
      bool same;
      if (bpp == 16) {
        same = (v & 31) == out[0] >> 3u && (v >> 5 & 63) == out[1] >> 2u && v >> 11 == out[2] >> 3u;
      } else if (bpp == 15) {
        same = (v & 31) == out[0] >> 3u && (v >> 5 & 31) == out[1] >> 3u &&
               (v >> 10 & 31) == out[2] >> 3u;
      } else {
        same = in[0] == out[0] && in[1] == out[1] && in[2] == out[2];
      }
      if (!same) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "frame " << k << " (" << bpp << "-bit)";
    at += px * bytes;
  }
  EXPECT_EQ(at, logged.size());
}

}  // namespace
