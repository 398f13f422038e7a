// Frame blending and frame-rate conversion by blending: the accumulators and
// converter table of InterpolateFrames, and the window logic of
// BlendSourceFrame with the output frames caught by a test sink.
#include "frontend/blend.h"

#include <gtest/gtest.h>
#include <tarnwick/capture.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "capture/writer/log_level.h"
#include "frontend/interpolate.h"
#include "frontend/settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SentFrame {
  Bytes bytes;
  unsigned width, height, fps, bpp;
};
std::vector<SentFrame> sent;

unsigned BytesPerPixelOf(unsigned bpp) { return bpp == 32 ? 4 : bpp == 24 ? 3 : 2; }

void CatchFrame(void* data, unsigned w, unsigned h, unsigned fps, unsigned bpp) {
  auto* p = static_cast<uint8_t*>(data);
  sent.push_back({Bytes(p, p + size_t(w) * h * BytesPerPixelOf(bpp)), w, h, fps, bpp});
  std::free(data);
}

unsigned char* Malloced(const Bytes& b) {
  auto* p = static_cast<unsigned char*>(std::malloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

// A frame of n pixels of `bpp` bytes each, every pixel `px`.
Bytes Uniform(const Bytes& px, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), px.begin(), px.end());
  return b;
}

// Saves and restores every setting the blending reads.
class BlendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {WIDTH, HEIGHT, IN_BPP,   OUT_BPP,  SwapRedBlue,
              FPSHI, FPSLO,  FPSNEWHI, FPSNEWLO, fps_fixed};
    WIDTH = 8;
    HEIGHT = 2;
    SwapRedBlue = true;
    sent.clear();
    BlendOutputSink = &CatchFrame;
    SetLogLevel(LogLevel::kVerbose);  // the lines of each window are --verbose's
  }
  void TearDown() override {
    SetRates(25, 1, 25, 1);
    BlendBegin();  // releases queued frames
    BlendOutputSink = &KivVideoLoggingVideoPtr;
    ResetLogLevelForTesting();
    WIDTH = saved_.w;
    HEIGHT = saved_.h;
    IN_BPP = saved_.in;
    OUT_BPP = saved_.out;
    SwapRedBlue = saved_.swap;
    FPSHI = saved_.hi;
    FPSLO = saved_.lo;
    FPSNEWHI = saved_.nhi;
    FPSNEWLO = saved_.nlo;
    fps_fixed = saved_.fixed;
    sent.clear();
  }
  static void SetRates(uint64_t hi, uint64_t lo, uint64_t nhi, uint64_t nlo) {
    FPSHI = hi;
    FPSLO = lo;
    FPSNEWHI = nhi;
    FPSNEWLO = nlo;
    fps_fixed = uint32_t((nhi << 24) / nlo);
  }
  size_t N() const { return size_t(WIDTH) * HEIGHT; }

  // Blends the given frames alone (after a clear) with their powers.
  Bytes Blend(const std::vector<std::pair<Bytes, int32_t>>& frames) {
    ClearFrameBuffer();
    for (const auto& [bytes, power] : frames)
      InterpolateFrames(FrameToInterpolate(Malloced(bytes)), power);
    unsigned char* out = ProduceBlendedFrame();
    Bytes b(out, out + N() * BlendBytesPerPixel());
    std::free(out);
    return b;
  }

 private:
  struct {
    uint32_t w, h, in, out;
    bool swap;
    uint64_t hi, lo, nhi, nlo;
    uint32_t fixed;
  } saved_{};
};

// ---- InterpolateFrames and the output -----------------------------------

using InterpolateTest = BlendFixture;

TEST_F(InterpolateTest, WorkLayoutFollowsInputAndOutputCodes) {
  struct Case {
    uint32_t in, out;
    unsigned c;
  };
  const Case cases[] = {{24, 32, 3}, {32, 24, 3}, {12, 32, 4}, {15, 32, 4},
                        {16, 32, 4}, {17, 32, 4}, {32, 32, 4}, {24, 24, 3},
                        {16, 24, 3}, {16, 16, 3}, {15, 15, 3}, {12, 24, 3}};
  for (const Case& k : cases) {
    IN_BPP = k.in;
    OUT_BPP = k.out;
    EXPECT_EQ(BlendBytesPerPixel(), k.c) << k.in << " -> " << k.out;
  }
}

// The fast accumulation against a plain per-byte reference, on random frames
// and powers, some of them adding up to more than 2^22 so that the clamp and
// the 32-bit wrap-around both happen.
TEST_F(InterpolateTest, MatchesPlainReferenceOnRandomInput) {
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {{24, 24}, {32, 32}, {32, 24}, {24, 32}};
  std::mt19937 rng(12345);
  WIDTH = 37;
  HEIGHT = 5;
  for (const Case& k : cases) {
    IN_BPP = k.in;
    OUT_BPP = k.out;
    const unsigned in_b = k.in / 8, c = BlendBytesPerPixel();
    for (int round = 0; round < 20; ++round) {
      std::vector<std::pair<Bytes, int32_t>> frames(1 + rng() % 4);
      for (auto& [bytes, power] : frames) {
        bytes.resize(N() * in_b);
        for (auto& v : bytes) v = uint8_t(rng());
        power = int32_t(rng() % (round < 10 ? 4194305u : 40000000u));
      }
      Bytes expect(N() * c, 0);
      for (size_t i = 0; i < N(); ++i)
        for (unsigned b = 0; b < 3; ++b) {
          uint32_t sum = 0;
          for (const auto& [bytes, power] : frames) sum += uint32_t(power) * bytes[i * in_b + b];
          expect[i * c + b] = uint8_t(std::min<uint32_t>(sum >> 22, 255));
        }
      ASSERT_EQ(Blend(frames), expect) << k.in << " -> " << k.out << " round " << round;
    }
  }
}

TEST_F(InterpolateTest, FullPowerReturnsTheFrameAndHalvesRoundDown) {
  IN_BPP = OUT_BPP = 24;
  const Bytes a = Uniform({10, 20, 30}, N()), b = Uniform({11, 21, 31}, N());
  EXPECT_EQ(Blend({{a, 4194304}}), a);
  EXPECT_EQ(Blend({{a, 2097152}, {b, 2097152}}), a);
  EXPECT_EQ(Blend({{Uniform({0, 255, 7}, N()), 2097152}, {Uniform({255, 255, 8}, N()), 2097152}}),
            Uniform({127, 255, 7}, N()));
  // Rounded powers over 2^22 saturate instead of wrapping to dark values.
  EXPECT_EQ(Blend({{Uniform({255, 128, 0}, N()), 4194304 + 200000}}), Uniform({255, 134, 0}, N()));
  // Nothing added: black.
  EXPECT_EQ(Blend({}), Bytes(N() * 3, 0));
  IN_BPP = OUT_BPP = 32;
  EXPECT_EQ(Blend({}), Bytes(N() * 4, 0));
}

// The 0x001F pixel: red and blue are exchanged by default for 15-bit input
// but not for 16-bit input, in both work layouts.
TEST_F(InterpolateTest, LowFieldPixelWithAndWithoutSwap) {
  struct Case {
    uint32_t in, out;
    bool swap;
    Bytes px;
  };
  const Case cases[] = {
      {16, 24, true, {0xFF, 0, 0}},    {16, 24, false, {0, 0, 0xFF}},
      {15, 24, true, {0, 0, 0xFF}},    {15, 24, false, {0xFF, 0, 0}},
      {16, 32, true, {0xFF, 0, 0, 0}}, {16, 32, false, {0, 0, 0xFF, 0}},
      {15, 32, true, {0, 0, 0xFF, 0}}, {15, 32, false, {0xFF, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    IN_BPP = k.in;
    OUT_BPP = k.out;
    SwapRedBlue = k.swap;
    EXPECT_EQ(Blend({{Uniform({0x1F, 0x00}, N()), 4194304}}), Uniform(k.px, N()))
        << k.in << " -> " << k.out << " swap " << k.swap;
  }
}

// The YUV rows of the converter table: the byte count for YUY2, the pixel
// count and width for I420, and the flag (which only YUY2 consults).
TEST_F(InterpolateTest, YuvInputThroughTheConverterTable) {
  struct Case {
    uint32_t in, out;
    bool swap;
    Bytes frame;
    Bytes px0, px1;
  };
  // YUY2 pair Y0 100, U 118, Y1 235, V 138.
  const Bytes yuy2 = Uniform({100, 118, 235, 138}, 8);
  // I420: luma 100, U plane 118, V plane 138 (the same colour).
  Bytes i420(16, 100);
  i420.insert(i420.end(), 4, 118);
  i420.insert(i420.end(), 4, 138);
  const Case cases[] = {
      {17, 24, false, yuy2, {0x70, 0x5C, 0x4C}, {0xFF, 0xFA, 0xEA}},
      {17, 24, true, yuy2, {0x4C, 0x5C, 0x70}, {0xEA, 0xFA, 0xFF}},
      {17, 32, true, yuy2, {0x4C, 0x5C, 0x70, 0}, {0xEA, 0xFA, 0xFF, 0}},
      {12, 24, true, i420, {0x4C, 0x5B, 0x70}, {0x4C, 0x5B, 0x70}},
      {12, 32, false, i420, {0x4C, 0x5B, 0x70, 0}, {0x4C, 0x5B, 0x70, 0}},
  };
  for (const Case& k : cases) {
    IN_BPP = k.in;
    OUT_BPP = k.out;
    SwapRedBlue = k.swap;
    Bytes pair = k.px0;
    pair.insert(pair.end(), k.px1.begin(), k.px1.end());
    EXPECT_EQ(Blend({{k.frame, 4194304}}), Uniform(pair, N() / 2)) << k.in << " -> " << k.out;
  }
}

TEST_F(InterpolateTest, ThirtyTwoBitInputToTwentyFourDropsTheFourthByte) {
  IN_BPP = 32;
  OUT_BPP = 24;
  EXPECT_EQ(Blend({{Uniform({1, 2, 3, 99}, N()), 4194304}}), Uniform({1, 2, 3}, N()));
}

TEST_F(InterpolateTest, UnknownInputBppAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t bpp : {8u, 20u}) {
    IN_BPP = bpp;
    OUT_BPP = 32;
    const std::string msg =
        "tarnwick: I do not know how to handle input bpp " + std::to_string(bpp);
    EXPECT_DEATH(Blend({{Bytes(N() * 4, 1), 4194304}}), msg);
  }
}

// ---- Windows and weights ----------------------------------------------------

struct Sampling {
  double at, t;
  int power;
};

struct Log {
  std::vector<Sampling> samples;
  std::vector<std::pair<double, unsigned>> nothing;  // window start, queue size
};

Log ParseLog(const std::string& text) {
  Log log;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    Sampling s;
    double nw;
    unsigned size;
    if (std::sscanf(line.c_str(), "%lf: Sampling frame at %lf for power %lf (%d)", &s.at, &s.t, &nw,
                    &s.power) == 4) {
      log.samples.push_back(s);
    } else if (std::sscanf(line.c_str(), "%lf: Sampling nothing? From buffer size=%u", &s.at,
                           &size) == 2) {
      log.nothing.push_back({s.at, size});
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return log;
}

class WindowTest : public BlendFixture {
 protected:
  // Feeds `count` source frames as the input pump does (start times advancing
  // by FPSLO / FPSHI in extended precision), frame k made by `make(k)`, and
  // returns what was printed.
  Log Feed(int count, const std::function<Bytes(int)>& make) {
    ::testing::internal::CaptureStderr();
    BlendBegin();
    double when = 0;
    for (int k = 0; k < count; ++k) {
      BlendSourceFrame(Malloced(make(k)), when);
      when = double(static_cast<long double>(when) + static_cast<long double>(FPSLO) / FPSHI);
    }
    return ParseLog(::testing::internal::GetCapturedStderr());
  }
  // 24-bit frames, every byte of frame k the value Level(k).
  static uint8_t Level(int k) { return uint8_t(10 + 3 * k); }
  Bytes Gray24(int k) const { return Bytes(N() * 3, Level(k)); }
};

TEST_F(WindowTest, FiftyToTwentyFivePowers) {
  IN_BPP = OUT_BPP = 24;
  SetRates(50, 1, 25, 1);
  const Log log = Feed(10, [&](int k) { return Gray24(k); });  // newest at 0.18 s
  ASSERT_EQ(sent.size(), 4u);  // windows ending at 0.04, 0.08, 0.12, 0.16
  ASSERT_EQ(log.samples.size(), 2u + 3 * 3);
  EXPECT_TRUE(log.nothing.empty());
  EXPECT_EQ(log.samples[0].power, 4016785);
  EXPECT_NEAR(log.samples[0].t, 0.0, 1e-9);
  EXPECT_EQ(log.samples[1].power, 177519);
  EXPECT_NEAR(log.samples[1].t, 0.02, 1e-9);
  for (size_t w = 1; w < 4; ++w) {
    const double I = 0.04 * w;
    const int expect[3] = {170310, 3853683, 170310};
    for (int j = 0; j < 3; ++j) {
      const Sampling& s = log.samples[2 + 3 * (w - 1) + j];
      EXPECT_NEAR(s.at, I, 1e-9);
      EXPECT_NEAR(s.t, I + 0.02 * (j - 1), 1e-9);
      EXPECT_EQ(s.power, expect[j]) << "window " << w << " frame " << j;
    }
  }
  // The powers are what was blended: frame k holds Level(k) = 10 + 3k.
  EXPECT_EQ(sent[0].bytes, Bytes(N() * 3, uint8_t((4016785u * 10 + 177519u * 13) >> 22)));
  EXPECT_EQ(sent[1].bytes,
            Bytes(N() * 3, uint8_t((170310u * 13 + 3853683u * 16 + 170310u * 19) >> 22)));
  for (const SentFrame& f : sent) {
    EXPECT_EQ(f.bpp, 24u);
    EXPECT_EQ(f.fps, 419430400u);
    EXPECT_EQ(f.width, WIDTH);
    EXPECT_EQ(f.height, HEIGHT);
  }
}

// Faster targets below twice the source rate give single-frame windows; the
// windows no frame reaches with weight 0.02 (every sixth from 25 to 30) and,
// above twice the rate, the empty windows show the source frame nearest to
// the window start instead of black.
TEST_F(WindowTest, EveryWindowShowsTheNearestSourceFrame) {
  struct Case {
    uint64_t src, dst;
    int frames;
    size_t outputs;
  };
  const Case cases[] = {
      {25, 30, 27, 31},  // newest at 1.04 s: windows ending up to 31/30 s
      {50, 60, 53, 62},  // newest at 1.04 s
      {10, 25, 6, 12},   // newest at 0.5 s
      {25, 60, 12, 26},  // newest at 0.44 s
  };
  IN_BPP = OUT_BPP = 24;
  for (const Case& k : cases) {
    SetRates(k.src, 1, k.dst, 1);
    sent.clear();
    const Log log = Feed(k.frames, [&](int i) { return Gray24(i); });
    ASSERT_EQ(sent.size(), k.outputs) << k.src << " -> " << k.dst;
    for (const Sampling& s : log.samples) EXPECT_EQ(s.power, 4194304) << "at " << s.at;
    for (size_t j = 0; j < sent.size(); ++j) {
      // Distances in units of 1 / (src * dst) seconds: |k * dst - j * src|.
      long best = -1, best_d = 0;
      bool tie = false;
      for (long i = 0; i < k.frames; ++i) {
        const long d = std::labs(i * long(k.dst) - long(j) * long(k.src));
        if (best < 0 || d < best_d) {
          best = i;
          best_d = d;
          tie = false;
        } else if (d == best_d)
          tie = true;
      }
      const uint8_t got = sent[j].bytes[0];
      EXPECT_EQ(sent[j].bytes, Bytes(N() * 3, got)) << "window " << j;
      if (tie)
        EXPECT_TRUE(got == Level(best) || got == Level(best + 1)) << "window " << j;
      else
        EXPECT_EQ(got, Level(best)) << k.src << " -> " << k.dst << " window " << j;
    }
  }
}

TEST_F(WindowTest, TenToTwentyFiveReportsEmptyWindows) {
  IN_BPP = OUT_BPP = 24;
  SetRates(10, 1, 25, 1);
  const Log log = Feed(6, [&](int k) { return Gray24(k); });
  std::vector<double> starts;
  for (const auto& [at, size] : log.nothing) {
    EXPECT_EQ(size, 1u) << "at " << at;
    if (at < 0.4) starts.push_back(at);
  }
  ASSERT_EQ(starts.size(), 4u);
  const double expect[4] = {0.04, 0.16, 0.24, 0.36};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(starts[i], expect[i], 1e-9);
  // Each reported window still sampled one frame (the nearest), so nothing is black.
  for (const SentFrame& f : sent) EXPECT_NE(f.bytes[0], 0);
  EXPECT_EQ(log.samples.size(), sent.size());
}

// A layout change forces blending even at equal rates: every output is one
// source frame at full power, produced when the next source frame arrives.
TEST_F(WindowTest, EqualRatesWithLayoutChangeRunOneFrameBehind) {
  IN_BPP = 12;
  OUT_BPP = 32;
  SetRates(25, 1, 25, 1);
  auto gray_i420 = [&](int k) {
    Bytes b(N(), uint8_t(16 + 20 * k));
    b.insert(b.end(), N() / 2, 128);
    return b;
  };
  Log log = Feed(1, gray_i420);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(log.samples.empty());
  log = Feed(6, gray_i420);
  ASSERT_EQ(sent.size(), 5u);
  ASSERT_EQ(log.samples.size(), 5u);
  for (size_t j = 0; j < sent.size(); ++j) {
    EXPECT_EQ(log.samples[j].power, 4194304);
    EXPECT_NEAR(log.samples[j].t, 0.04 * j, 1e-9);
    const int y = 16 + 20 * int(j);
    const uint8_t v = uint8_t(std::min(255, (8 * (y - 16) * 9539) >> 16));
    EXPECT_EQ(sent[j].bpp, 32u);
    EXPECT_EQ(sent[j].bytes, Uniform({v, v, v, 0}, N())) << "frame " << j;
  }
}

// At the end of the input the windows it still covers are sent: N source
// frames at r fps give round(N * r' / r) output frames, the last ones blended
// from the frames that are left.
TEST_F(WindowTest, EndOfInputSendsTheWindowsItCovers) {
  struct Case {
    uint32_t in, out;
    uint64_t hi, lo, nhi, nlo;
    int frames;
    size_t outputs;
  };
  const Case cases[] = {
      {24, 32, 25, 1, 25, 1, 10, 10},  // layout change at an unchanged rate (was 9)
      {24, 24, 50, 1, 25, 1, 10, 5},   // was 4
      {24, 24, 50, 1, 25, 1, 3, 2},    // 1.5 rounds up
      {24, 24, 50, 1, 25, 1, 1, 1},    // 0.5 rounds up
      {24, 24, 25, 1, 30, 1, 27, 32},  // 32.4
      {24, 24, 10, 1, 25, 1, 6, 15},  {24, 24, 2997, 100, 25, 1, 100, 83},  // 83.42
      {24, 24, 60, 1, 25, 1, 7, 3},                                         // 2.92
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.hi) + "/" + std::to_string(k.lo) + " -> " +
                 std::to_string(k.nhi) + "/" + std::to_string(k.nlo) + ", " +
                 std::to_string(k.frames) + " frames");
    IN_BPP = k.in;
    OUT_BPP = k.out;
    SetRates(k.hi, k.lo, k.nhi, k.nlo);
    sent.clear();
    const Log during = Feed(k.frames, [&](int i) { return Gray24(i); });
    const size_t before_end = sent.size();
    ::testing::internal::CaptureStderr();
    BlendEnd();
    const Log at_end = ParseLog(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(sent.size(), k.outputs);
    EXPECT_EQ(BlendOutputFrames(k.frames, k.hi, k.lo, k.nhi, k.nlo), k.outputs);
    // The windows after the input blend what was left: the last one shows
    // the newest frame or a blend around it, never black.
    for (size_t j = before_end; j < sent.size(); ++j) EXPECT_GE(sent[j].bytes[0], Level(0)) << j;
    EXPECT_FALSE(during.samples.empty() && at_end.samples.empty());
    if (k.hi * k.nlo == k.nhi * k.lo) {
      // Equal rates: every source frame once, the last one included.
      for (size_t j = 0; j < sent.size(); ++j)
        EXPECT_EQ(sent[j].bytes[0], Level(int(j))) << "frame " << j;
    }
    // Nothing more comes out of a second end, and the queue is empty.
    BlendEnd();
    EXPECT_EQ(sent.size(), k.outputs);
  }
}

TEST(BlendOutputFrames, RoundsExactlyAndSurvivesHugeFractions) {
  const struct {
    uint64_t n, hi, lo, nhi, nlo, want;
  } cases[] = {
      {1200, 60, 1, 60, 1, 1200},
      {10, 50, 1, 25, 1, 5},
      {3, 50, 1, 25, 1, 2},
      {1000, 30000, 1001, 2997, 100, 1000},  // 29.97002997 -> 29.97: 999.99997
      {0, 25, 1, 30, 1, 0},
      {7, 0, 1, 25, 1, 0},
      // products past 128 bits fall back to extended precision
      {2000000000, 18000000000000000001ull, 600000000000000000ull, 18000000000000000001ull,
       600000000000000000ull, 2000000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BlendOutputFrames(c.n, c.hi, c.lo, c.nhi, c.nlo), c.want) << c.n << " " << c.hi;
}

// The code passed with a blended frame describes the bytes passed: 15 and 16
// bits are reduced to their layout, everything else goes out as built.
TEST_F(WindowTest, OutputCodeDescribesTheBytesPassed) {
  struct Case {
    uint32_t in, out, sent_bpp;
  };
  const Case cases[] = {{24, 32, 24}, {24, 24, 24}, {32, 24, 24}, {32, 32, 32},
                        {12, 32, 32}, {17, 32, 32}, {16, 16, 16}, {15, 15, 15},
                        {16, 15, 15}, {32, 16, 16}, {24, 16, 16}};
  SetRates(25, 1, 25, 1);
  for (const Case& k : cases) {
    IN_BPP = k.in;
    OUT_BPP = k.out;
    sent.clear();
    const size_t in_bytes = FrameBytes(k.in, WIDTH, HEIGHT);
    Feed(2, [&](int) { return Bytes(in_bytes, 0x40); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bpp, k.sent_bpp) << k.in << " -> " << k.out;
  }
  // A white 24-bit frame reduced to 16 bits carries the ordered dither.
  IN_BPP = 24;
  OUT_BPP = 16;
  WIDTH = 4;
  sent.clear();
  Feed(2, [&](int) { return Bytes(N() * 3, 255); });
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t expect[8] = {0xF7DE, 0xFFFF, 0xF7DE, 0xFFFF, 0xFFFF, 0xF7DE, 0xFFFF, 0xF7DE};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(sent[0].bytes[2 * i] | sent[0].bytes[2 * i + 1] << 8, expect[i]) << "pixel " << i;
}

}  // namespace
