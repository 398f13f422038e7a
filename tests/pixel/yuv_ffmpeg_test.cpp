// The YUV conversions against ffmpeg as a black box: I420 and YUY2 frames
// that ffmpeg makes from a test picture decode to what ffmpeg's own
// conversion gives (nearest-sample chroma, accurate rounding), within the
// rounding of our fixed point, at even and odd sizes; our encoders give the
// luma ffmpeg gives and round-trip through our decoders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pixel/rgbtorgb.h"
#include "support/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class YuvAgainstFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    dir_ = twtest::TempDir("yuv-ffmpeg");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf " + Quote(dir_)); }

  // testsrc2 scaled to w x h (nearest pixel) in `pix_fmt`, raw.
  bool Picture(uint32_t w, uint32_t h, const std::string& pix_fmt, Bytes* out) {
    const std::string file = dir_ + "/pic." + pix_fmt;
    const std::string size = std::to_string(w) + ":" + std::to_string(h);
    if (twtest::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=1 -vf "
                    "format=rgb24,scale=" +
                    size + ":flags=neighbor -frames:v 1 -pix_fmt " + pix_fmt + " -f rawvideo " +
                    Quote(file)) != 0)
      return false;
    return Read(file, out);
  }
  // ffmpeg's conversion of the raw w x h frame `in` from one layout to another.
  bool Convert(const Bytes& in, uint32_t w, uint32_t h, const std::string& from,
               const std::string& to, Bytes* out) {
    const std::string a = dir_ + "/in.raw", b = dir_ + "/out.raw";
    if (!twtest::WriteFile(a, in.data(), in.size())) return false;
    if (twtest::Run("ffmpeg -v error -y -f rawvideo -pix_fmt " + from + " -s " + std::to_string(w) +
                    "x" + std::to_string(h) + " -i " + Quote(a) +
                    " -sws_flags neighbor+accurate_rnd -f rawvideo -pix_fmt " + to + " " +
                    Quote(b)) != 0)
      return false;
    return Read(b, out);
  }
  static bool Read(const std::string& file, Bytes* out) {
    std::string s;
    if (!twtest::ReadFile(file, &s)) return false;
    out->assign(s.begin(), s.end());
    return true;
  }
  std::string dir_;
};

int MaxDiff(const Bytes& a, const Bytes& b, size_t from, size_t n) {
  int worst = 0;
  for (size_t i = from; i < from + n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

struct Size {
  uint32_t w, h;
};
const Size kSizes[] = {{64, 48}, {320, 240}, {322, 18}, {33, 17}, {35, 5},
                       {7, 3},   {1, 1},     {1, 5},    {5, 1}};

// Runs check(size, i420, ffmpeg's name of the layout) for every size and both layouts.
void ForEachCase(const std::function<void(const Size&, bool, const char*)>& check) {
  for (const Size& z : kSizes)
    for (bool i420 : {true, false}) {
      const char* fmt = i420 ? "yuv420p" : "yuyv422";
      SCOPED_TRACE(std::string(fmt) + " " + std::to_string(z.w) + "x" + std::to_string(z.h));
      check(z, i420, fmt);
    }
}

TEST_F(YuvAgainstFfmpeg, DecodersGiveFfmpegsColours) {
  ForEachCase([&](const Size& z, bool i420, const char* fmt) {
    const uint32_t n = z.w * z.h;
    Bytes yuv, want;
    ASSERT_TRUE(Picture(z.w, z.h, fmt, &yuv));
    ASSERT_EQ(yuv.size(), i420 ? I420FrameBytes(n, z.w) : YUY2FrameBytes(n, z.w));
    ASSERT_TRUE(Convert(yuv, z.w, z.h, fmt, "bgr24", &want));
    ASSERT_EQ(want.size(), size_t(n) * 3);
    Bytes got(size_t(n) * 3), got32(size_t(n) * 4);
    if (i420) {
      Convert_I420To24Frame(yuv.data(), got.data(), n, z.w, false);
      Convert_I420To32Frame(yuv.data(), got32.data(), n, z.w, false);
    } else {
      // The program's default flag: blue, green, red.
      Convert_YUY2To24Frame(yuv.data(), got.data(), uint32_t(yuv.size()), z.w, true);
      Convert_YUY2To32Frame(yuv.data(), got32.data(), uint32_t(yuv.size()), z.w, true);
    }
    for (int k = 0; k < 3; ++k) {
      int worst = 0, worst32 = 0;
      for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(int(got[i * 3 + k]) - int(want[i * 3 + k])));
        worst32 = std::max(worst32, std::abs(int(got32[i * 4 + k]) - int(want[i * 3 + k])));
      }
      EXPECT_LE(worst, 3) << "channel " << k;
      EXPECT_LE(worst32, 3) << "channel " << k << ", 32-bit";
    }
  });
}

TEST_F(YuvAgainstFfmpeg, EncodersGiveFfmpegsLumaAndRoundTrip) {
  ForEachCase([&](const Size& z, bool i420, const char* fmt) {
    const uint32_t n = z.w * z.h;
    Bytes bgr, want;
    ASSERT_TRUE(Picture(z.w, z.h, "bgr24", &bgr));
    ASSERT_TRUE(Convert(bgr, z.w, z.h, "bgr24", fmt, &want));
    Bytes yuv(i420 ? I420FrameBytes(n, z.w) : YUY2FrameBytes(n, z.w));
    ASSERT_EQ(yuv.size(), want.size());
    if (i420)
      Convert24To_I420Frame(bgr.data(), yuv.data(), n, z.w);
    else
      Convert24To_YUY2Frame(bgr.data(), yuv.data(), n, z.w);
    int worst_luma = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t at = i420 ? i : size_t(i / z.w) * YUY2ChromaWidth(z.w) * 4 + 2 * (i % z.w);
      worst_luma = std::max(worst_luma, std::abs(int(yuv[at]) - int(want[at])));
    }
    EXPECT_LE(worst_luma, 1);
    // Where chroma is flat, decoding our own encoding gives the picture
    // back: a picture of one colour over the pixels of each chroma sample.
    Bytes flat(bgr);
    for (uint32_t y = 0; y < z.h; ++y)
      for (uint32_t x = 0; x < z.w; ++x) {
        const uint32_t cx = ChromaIndex(x, z.w), cy = ChromaIndex(y, z.h);
        for (int k = 0; k < 3; ++k)
          flat[(size_t(y) * z.w + x) * 3 + k] = uint8_t(40 + 50 * k + ((cx / 4 + cy / 4) % 3) * 60);
      }
    Bytes back(size_t(n) * 3);
    if (i420) {
      Convert24To_I420Frame(flat.data(), yuv.data(), n, z.w);
      Convert_I420To24Frame(yuv.data(), back.data(), n, z.w, false);
    } else {
      Convert24To_YUY2Frame(flat.data(), yuv.data(), n, z.w);
      Convert_YUY2To24Frame(yuv.data(), back.data(), uint32_t(yuv.size()), z.w, true);
    }
    EXPECT_LE(MaxDiff(back, flat, 0, back.size()), 3);
  });
}

}  // namespace
