// End to end through the encoder program and ffmpeg: raw I420 and YUY2 input
// made by ffmpeg from a test source is blended into 32-bit ZMBV, and the
// decoded pictures are compared exactly with the YUV formulas applied to the
// input, and with the blend weights at 60 -> 30 and 50 -> 60 fps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned W = 64, H = 48;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline int Sat(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// floor(a * b / 2^s) for the signed products of the formulas.
inline int FloorMulShift(int a, int b, int s) { return (a * b) >> s; }

// Planar 4:2:0 (luma, U, V) to bytes blue, green, red by the BT.601 formulas
// in the converters' fixed point; every product floored on its own.
Bytes I420ToRgb(const uint8_t* f) {
  Bytes out(W * H * 3);
  const uint8_t* up = f + W * H;
  const uint8_t* vp = up + W * H / 4;
  const int umul[3] = {16525, -3209, 0}, vmul[3] = {0, -6660, 13075};
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const size_t c = (y / 2) * (W / 2) + x / 2;
      const int yy = FloorMulShift(8 * (f[y * W + x] - 16), 9539, 16);
      const int a = 8 * (up[c] - 128), b = 8 * (vp[c] - 128);
      for (int k = 0; k < 3; ++k)
        out[(y * W + x) * 3 + k] =
            uint8_t(Sat(yy + FloorMulShift(a, umul[k], 16) + FloorMulShift(b, vmul[k], 16)));
    }
  return out;
}

// Packed 4:2:2 (Y0, U, Y1, V) to bytes blue, green, red, as the program
// converts it by default.
Bytes Yuy2ToRgb(const uint8_t* f) {
  Bytes out(W * H * 3);
  for (size_t pair = 0; pair < W * H / 2; ++pair) {
    const uint8_t* s = f + pair * 4;
    const int u = s[1] - 128, v = s[3] - 128;
    const int red = FloorMulShift(v, 13075, 13);
    const int green = (u * -3209 + v * -6660) >> 13;
    const int blue = FloorMulShift(u, 16525, 13);
    for (int i = 0; i < 2; ++i) {
      const int yy = FloorMulShift(s[i * 2] - 16, 9539, 13);
      uint8_t* d = &out[(pair * 2 + i) * 3];
      d[0] = uint8_t(Sat(yy + blue));
      d[1] = uint8_t(Sat(yy + green));
      d[2] = uint8_t(Sat(yy + red));
    }
  }
  return out;
}

struct EncodeRun {
  std::vector<Bytes> source;   // source frames converted by the formulas
  std::vector<Bytes> decoded;  // decoded output frames, bytes 0, 1, 2
  std::vector<double> pts;     // output timestamps, seconds
};

// Makes `frames` frames of moving test pattern at `rate` in `pix_fmt`, runs
// tarnwick with `args` on them, and decodes the result.
::testing::AssertionResult Encode(const std::string& pix_fmt, unsigned bpp, int rate, int frames,
                                  const std::string& args, EncodeRun* run) {
  const twtest::ScratchDir scratch("blend-e2e");
  const std::string& dir = scratch.path();
  const std::string in = dir + "/in.raw", mkv = dir + "/out.mkv", dec = dir + "/out.bgr";
  std::ostringstream make;
  make << "ffmpeg -v error -y -f lavfi -i testsrc2=size=" << W << "x" << H << ":rate=" << rate
       << " -frames:v " << frames << " -pix_fmt " << pix_fmt << " -f rawvideo " << Quote(in);
  if (twtest::Run(make.str()) != 0)
    return ::testing::AssertionFailure() << "ffmpeg could not make the input";
  std::string raw;
  const size_t frame_bytes = bpp == 12 ? W * H * 3 / 2 : W * H * 2;
  if (!twtest::ReadFile(in, &raw) || raw.size() != frame_bytes * frames)
    return ::testing::AssertionFailure() << "input has " << raw.size() << " bytes";
  for (int i = 0; i < frames; ++i) {
    const auto* f = reinterpret_cast<const uint8_t*>(raw.data()) + i * frame_bytes;
    run->source.push_back(bpp == 12 ? I420ToRgb(f) : Yuy2ToRgb(f));
  }

  std::ostringstream enc;
  enc << Quote(twtest::BuildDir() + "/tarnwick") << " -x " << W << " -y " << H << " -b " << bpp
      << " -q 0 " << args << " -i " << Quote(in) << " -o " << Quote(mkv) << " 2>"
      << Quote(dir + "/err.txt");
  if (int st = twtest::Run(enc.str()); st != 0)
    return ::testing::AssertionFailure() << "tarnwick exited " << st;

  std::string out;
  if (twtest::Run(
          "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
              Quote(mkv),
          &out) != 0 ||
      out.find("zmbv") == std::string::npos)
    return ::testing::AssertionFailure() << "no ZMBV stream: " << out;
  if (twtest::Run(
          "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
              Quote(mkv),
          &out) != 0)
    return ::testing::AssertionFailure() << "ffprobe failed";
  std::istringstream lines(out);
  for (double t; lines >> t;) run->pts.push_back(t);
  // Every stored frame, whatever the track's default duration says.
  const std::string decode =
      "ffmpeg -v error -y -i " + Quote(mkv) +
      " -map 0:v:0 -fps_mode passthrough -time_base 1/1000 -f rawvideo -pix_fmt bgr24 ";
  if (twtest::Run(decode + Quote(dec)) != 0 || !twtest::ReadFile(dec, &raw))
    return ::testing::AssertionFailure() << "ffmpeg could not decode";
  const size_t out_bytes = W * H * 3;
  if (raw.size() % out_bytes) return ::testing::AssertionFailure() << "decoded size " << raw.size();
  for (size_t off = 0; off < raw.size(); off += out_bytes)
    run->decoded.emplace_back(raw.begin() + off, raw.begin() + off + out_bytes);
  return ::testing::AssertionSuccess();
}

bool Black(const Bytes& f) {
  for (uint8_t v : f)
    if (v) return false;
  return true;
}

// Σ power × frame, shifted right by 22 and clamped, as the blending does.
Bytes Blend(const std::vector<std::pair<const Bytes*, uint32_t>>& parts) {
  Bytes out(W * H * 3);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t sum = 0;
    for (const auto& [f, p] : parts) sum += p * (*f)[i];
    out[i] = uint8_t(std::min<uint32_t>(sum >> 22, 255));
  }
  return out;
}

// The layout change forces blending at equal rates: each output is one source
// frame, every one of them, the last included.
TEST(BlendE2E, YuvInputDecodesToTheConversionFormulas) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  struct Case {
    const char* pix_fmt;
    unsigned bpp;
  };
  for (const Case k : {Case{"yuv420p", 12}, Case{"yuyv422", 17}}) {
    SCOPED_TRACE(k.pix_fmt);
    EncodeRun run;
    ASSERT_TRUE(Encode(k.pix_fmt, k.bpp, 25, 8, "--fps 25", &run));
    ASSERT_EQ(run.decoded.size(), 8u);
    ASSERT_EQ(run.pts.size(), 8u);
    for (size_t j = 0; j < run.decoded.size(); ++j) {
      EXPECT_NEAR(run.pts[j], 0.04 * j, 1e-3) << "frame " << j;
      EXPECT_TRUE(run.decoded[j] == run.source[j]) << "frame " << j << " differs from the formulas";
    }
  }
}

// 60 -> 30: the first output blends the frames at 0 and 1/60 s, every later
// one the three frames around its start, with the weights' powers; 62 input
// frames last 31 output frames.
TEST(BlendE2E, SixtyToThirtyBlendsThreeFrames) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  EncodeRun run;
  ASSERT_TRUE(Encode("yuv420p", 12, 60, 62, "--fps 60 --tgtfps 30", &run));  // newest at 61/60 s
  ASSERT_EQ(run.decoded.size(), 31u);
  ASSERT_EQ(run.pts.size(), 31u);
  for (size_t j = 0; j < run.decoded.size(); ++j) {
    EXPECT_NEAR(run.pts[j], j / 30.0, 1e-3) << "frame " << j;
    EXPECT_FALSE(Black(run.decoded[j])) << "frame " << j;
    const Bytes expect = j == 0 ? Blend({{&run.source[0], 4016785u}, {&run.source[1], 177519u}})
                                : Blend({{&run.source[2 * j - 1], 170310u},
                                         {&run.source[2 * j], 3853683u},
                                         {&run.source[2 * j + 1], 170310u}});
    EXPECT_TRUE(run.decoded[j] == expect) << "frame " << j;
  }
}

// 50 -> 60: every output is the source frame nearest to its start, including
// the windows no frame reaches with weight 0.02, which would otherwise be
// black; 52 input frames (1.04 s) last round(62.4) output frames.
TEST(BlendE2E, FiftyToSixtyShowsTheNearestFrames) {
  TW_REQUIRE_TOOL("ffmpeg");
  TW_REQUIRE_TOOL("ffprobe");
  EncodeRun run;
  ASSERT_TRUE(Encode("yuv420p", 12, 50, 52, "--fps 50 --tgtfps 60", &run));  // newest at 1.02 s
  ASSERT_EQ(run.decoded.size(), 62u);
  ASSERT_EQ(run.pts.size(), 62u);
  for (size_t j = 0; j < run.decoded.size(); ++j) {
    EXPECT_NEAR(run.pts[j], j / 60.0, 1e-3) << "frame " << j;
    EXPECT_FALSE(Black(run.decoded[j])) << "frame " << j;
    // |k / 50 - j / 60| in units of 1/300 s is |6k - 5j|.
    const long lower = long(5 * j) / 6;
    const long dl = long(5 * j) - 6 * lower, du = 6 * (lower + 1) - long(5 * j);
    const bool ok = (dl <= du && run.decoded[j] == run.source[lower]) ||
                    (du <= dl && run.decoded[j] == run.source[lower + 1]);
    EXPECT_TRUE(ok) << "frame " << j << " is not the nearest source frame";
  }
}

}  // namespace
