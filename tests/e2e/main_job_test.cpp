// The main job end to end: raw frames and PCM in, a Matroska file out, read
// back by ffmpeg and mkvtoolnix as black boxes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("mkvinfo");
    dir_ = twtest::TempDir("mainjob");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf '" + dir_ + "'"); }

  // Runs tarnwick with `args`; returns its status and collects standard error.
  int Encode(const std::string& args, std::string* err = nullptr) {
    std::string log = dir_ + "/encode.log";
    int st = twtest::Run(twtest::TarnwickBin() + " " + args + " 2>'" + log + "'");
    if (err && twtest::ReadFile(log, err)) *err = twtest::WithoutSanitizerNotes(*err);
    return st;
  }

  std::string dir_;
};

struct Geometry {
  uint32_t bpp, w, h, frames;
};

TEST_F(MainJob, LosslessRoundTripThroughFfmpeg) {
  const Geometry cases[] = {{15, 321, 199, 6}, {16, 321, 199, 6}, {24, 64, 48, 6},
                            {32, 321, 199, 6}, {16, 1, 1, 4},     {32, 1, 1, 4},
                            {24, 7, 5, 5}};
  // Every effort level (the option and the environment variable of host programs).
  const struct {
    const char* flag;
    const char* env;
  } efforts[] = {{"", nullptr}, {"-e 0", nullptr}, {"--effort 2", nullptr}, {"", "0"}, {"", "2"}};
  for (const auto& e : efforts)
    for (const auto& g : cases) {
      SCOPED_TRACE("bpp " + std::to_string(g.bpp) + " " + std::to_string(g.w) + "x" +
                   std::to_string(g.h) + " " + e.flag + (e.env ? " TARNWICK_EFFORT=" : "") +
                   (e.env ? e.env : ""));
      if (e.env)
        setenv("TARNWICK_EFFORT", e.env, 1);
      else
        unsetenv("TARNWICK_EFFORT");
      auto clip = twtest::MovingClip(g.bpp, g.w, g.h, g.frames);
      std::string in = dir_ + "/in.raw", out = dir_ + "/out.mkv";
      ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
      std::string err;
      ASSERT_EQ(Encode("-x " + std::to_string(g.w) + " -y " + std::to_string(g.h) + " -b " +
                           std::to_string(g.bpp) + " --fps 25 -q 0 -r 0 " + e.flag + " -i '" + in +
                           "' -o '" + out + "'",
                       &err),
                0)
          << err;
      unsetenv("TARNWICK_EFFORT");
      std::string info;
      EXPECT_EQ(twtest::Run("mkvinfo '" + out + "' 2>&1", &info), 0) << info;
      EXPECT_EQ(info.find("Error"), std::string::npos) << info;
      const bool words = g.bpp == 15 || g.bpp == 16;
      std::string decoded;
      ASSERT_TRUE(twtest::DecodeVideo(out,
                                      g.bpp == 15 ? "rgb555le"
                                      : words     ? "rgb565le"
                                                  : "bgr0",
                                      &decoded));
      const size_t in_px = g.bpp == 24 ? 3 : (g.bpp + 7) / 8, out_px = words ? 2 : 4;
      ASSERT_EQ(decoded.size(), size_t(g.w) * g.h * g.frames * out_px);
      const size_t cmp = words ? 2 : 3;  // colour bytes compared per pixel
      size_t mismatches = 0;
      for (size_t p = 0; p < size_t(g.w) * g.h * g.frames; ++p) {
        if (std::memcmp(&decoded[p * out_px], &clip[p * in_px], cmp) != 0) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0u);
    }
}

// Effort changes the search and the deflate, never the route or the palette:
// the quantized and paletted routes give the same pictures at every effort.
TEST_F(MainJob, EffortsDecodeToTheSamePictures) {
  const uint32_t w = 97, h = 61, frames = 8;
  auto clip = twtest::MovingClip(32, w, h, frames);
  const std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  for (const char* quant : {"", "-q 1", "-q 2", "-q 5"}) {
    std::string want;
    for (const char* effort : {"-e 1", "-e 0", "-e 2"}) {
      SCOPED_TRACE(std::string(quant) + " " + effort);
      const std::string out = dir_ + "/out.mkv";
      std::string err;
      ASSERT_EQ(Encode("-x 97 -y 61 -b 32 --fps 25 -r 0 " + std::string(quant) + " " + effort +
                           " -i '" + in + "' -o '" + out + "'",
                       &err),
                0)
          << err;
      std::string decoded;
      ASSERT_TRUE(twtest::DecodeVideo(out, "bgr0", &decoded));
      ASSERT_EQ(decoded.size(), size_t(w) * h * frames * 4);
      if (want.empty())
        want = decoded;
      else
        EXPECT_TRUE(decoded == want) << "pictures differ from effort 1's";
    }
  }
}

// Effort 2 may choose blocks smaller than 8 x 8 for a key interval; on a 32-bit picture that
// changes everywhere, the vector table of such a delta frame outgrows the allowance of the
// frame-size formula, and a frame that might not fit is made a key frame. Every one of them
// was, when the frame was deflated in pieces (a whole picture each, a quarter larger files);
// the delta frames must stay delta frames and decode exactly.
TEST_F(MainJob, SmallEffortTwoBlocksKeepTheirDeltaFrames) {
  const uint32_t w = 192, h = 120, frames = 68;
  const std::string in = dir_ + "/zoom.raw";
  ASSERT_EQ(twtest::Run("ffmpeg -v error -f lavfi -i mandelbrot=s=192x120:r=60 -frames:v 68 "
                        "-f rawvideo -pix_fmt bgr0 -y '" +
                        in + "'"),
            0);
  std::string clip;
  ASSERT_TRUE(twtest::ReadFile(in, &clip));
  ASSERT_EQ(clip.size(), size_t(w) * h * frames * 4);
  {
    const std::string out = dir_ + "/zoom.mkv", stats = dir_ + "/zoom.csv";
    std::string err;
    ASSERT_EQ(Encode("-x 192 -y 120 -b 32 --fps 60 -r 0 -q 0 -e 2 --verbose --threads 2" +
                         std::string(" --stats '") + stats + "' -i '" + in + "' -o '" + out + "'",
                     &err),
              0)
        << err.substr(0, 2000);
    // The zoom makes the block trial take 4 x 4 blocks at the key frame of frame 60.
    ASSERT_NE(err.find("4x4, keyframe"), std::string::npos) << "the clip no longer tests 4 x 4";
    std::string csv;
    ASSERT_TRUE(twtest::ReadFile(stats, &csv));
    const std::vector<std::string> rows = twtest::Lines(csv);
    ASSERT_EQ(rows.size(), size_t(frames) + 1);
    int deltas_after_60 = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      // frame,timestamp_ms,route,key,payload_bytes,compressed_bytes,raw,copied,offset,...
      int frame = 0, key = 0;
      long payload = 0, compressed = 0, raw = 0, copied = 0, offset = 0;
      char route[32] = {};
      ASSERT_EQ(std::sscanf(rows[i].c_str(), "%d,%*[^,],%31[^,],%d,%ld,%ld,%ld,%ld,%ld", &frame,
                            route, &key, &payload, &compressed, &raw, &copied, &offset),
                8)
          << rows[i];
      if (key) continue;
      EXPECT_GT(raw + copied + offset, 0) << "frame " << frame << " went out as a whole picture";
      if (frame > 60) ++deltas_after_60;
    }
    EXPECT_EQ(deltas_after_60, int(frames) - 61);
    std::string decoded;
    ASSERT_TRUE(twtest::DecodeVideo(out, "bgr0", &decoded));
    ASSERT_EQ(decoded.size(), clip.size());
    size_t mismatches = 0;
    for (size_t p = 0; p < size_t(w) * h * frames; ++p)
      if (std::memcmp(&decoded[4 * p], &clip[4 * p], 3) != 0) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
  }
}

// I420 and YUY2 input as ffmpeg writes it, even and odd sizes: every frame
// comes out in the colours ffmpeg itself reads from the same bytes (BT.601,
// within the rounding of the fixed point), and every frame comes out.
TEST_F(MainJob, YuvInputHasTheColoursFfmpegReads) {
  const struct {
    const char* pix_fmt;
    const char* bpp;
    uint32_t w, h;
  } cases[] = {{"yuv420p", "12", 64, 48},
               {"yuv420p", "12", 33, 17},
               {"yuyv422", "17", 64, 48},
               {"yuyv422", "17", 35, 5}};
  const uint32_t frames = 3;
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(std::string(c.pix_fmt) + " " + size);
    const std::string in = dir_ + "/in.yuv", out = dir_ + "/yuv.mkv", want = dir_ + "/want.bgr";
    ASSERT_EQ(twtest::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -vf "
                          "format=rgb24,scale=" +
                          std::to_string(c.w) + ":" + std::to_string(c.h) +
                          ":flags=neighbor -frames:v " + std::to_string(frames) + " -pix_fmt " +
                          c.pix_fmt + " -f rawvideo '" + in + "'"),
              0);
    ASSERT_EQ(
        twtest::Run(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + c.pix_fmt + " -s " +
                    size + " -i '" + in +
                    "' -sws_flags neighbor+accurate_rnd -f rawvideo -pix_fmt bgr24 '" + want + "'"),
        0);
    std::string err;
    ASSERT_EQ(Encode("-x " + std::to_string(c.w) + " -y " + std::to_string(c.h) + " -b " + c.bpp +
                         " --fps 25 -q 0 -r 0 -i '" + in + "' -o '" + out + "'",
                     &err),
              0)
        << err;
    std::string expect, decoded;
    ASSERT_TRUE(twtest::ReadFile(want, &expect));
    ASSERT_TRUE(twtest::DecodeVideo(out, "bgr24", &decoded));
    ASSERT_EQ(decoded.size(), expect.size());
    int worst[3] = {0, 0, 0};
    for (size_t i = 0; i < decoded.size(); ++i) {
      const int d = std::abs(int(uint8_t(decoded[i])) - int(uint8_t(expect[i])));
      worst[i % 3] = std::max(worst[i % 3], d);
    }
    for (int k = 0; k < 3; ++k) EXPECT_LE(worst[k], 3) << "channel " << k << " (blue, green, red)";
  }
}

TEST_F(MainJob, TimestampsComeFromFrameCounts) {
  // Frame n starts at n * den / num seconds, stored in units of `scale` ns
  // (truncated): milliseconds, finer only where frames come faster than that.
  // 256 fps and more do not fit the 32-bit fixed-point rate of the frames.
  const struct {
    const char* fps;
    uint64_t num, den, scale;
  } cases[] = {{"25", 25, 1, 1000000},       {"29.97", 2997, 100, 1000000},
               {"256", 256, 1, 1000000},     {"300", 300, 1, 1000000},
               {"1000", 1000, 1, 1000000},   {"10000", 10000, 1, 100000},
               {"2999.7", 29997, 10, 100000}};
  for (const auto& c : cases) {
    auto clip = twtest::MovingClip(16, 16, 8, 12);
    std::string in = dir_ + "/in.raw", out = dir_ + "/t.mkv";
    ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
    std::string err;
    ASSERT_EQ(Encode(std::string("-x 16 -y 8 --fps ") + c.fps + " -i '" + in + "' -o '" + out + "'",
                     &err),
              0)
        << err;
    auto times = twtest::PacketTimes(out, "v");
    ASSERT_EQ(times.size(), 12u) << c.fps;
    for (uint64_t n = 0; n < times.size(); ++n) {
      const uint64_t ns = n * 1000000000u * c.den / c.num / c.scale * c.scale;
      EXPECT_NEAR(std::stod(times[n]), ns / 1e9, 1e-7) << c.fps << " frame " << n;
    }
  }
}

TEST_F(MainJob, AudioKeepsPaceWithVideoAtEveryRate) {
  // 16-bit stereo at 44100 Hz: after N frames the file holds
  // floor(N * 44100 * den / num) sample frames. Denominators near 10^5 and 10^7
  // overflowed the 32-bit share; the usual rates keep their exact blocks.
  const struct {
    const char* fps;
    uint64_t num, den;
    uint32_t frames;
  } cases[] = {{"24.99999", 2499999, 100000, 50},
               {"0.3333333", 3333332, 9999997, 3},
               {"29.97", 2997, 100, 50},
               {"59.94", 2997, 50, 50},
               {"60.0988", 65087, 1083, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    const uint64_t samples = uint64_t(c.frames) * 44100 * c.den / c.num;
    auto clip = twtest::MovingClip(16, 16, 8, c.frames);
    std::vector<unsigned char> pcm(size_t(samples) * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 29 + (i >> 11));
    std::string in = dir_ + "/in.raw", audio = dir_ + "/in.pcm", out = dir_ + "/a.mkv";
    ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
    ASSERT_TRUE(twtest::WriteFile(audio, pcm.data(), pcm.size()));
    std::string err;
    ASSERT_EQ(Encode(std::string("-x 16 -y 8 --fps ") + c.fps + " -r 44100 -c 2 -i '" + in +
                         "' -I '" + audio + "' -o '" + out + "'",
                     &err),
              0)
        << err;
    std::string back;
    ASSERT_EQ(twtest::Run("ffmpeg -v error -y -i '" + out + "' -map 0:a -f s16le -c:a pcm_s16le '" +
                          dir_ + "/back.pcm'"),
              0);
    ASSERT_TRUE(twtest::ReadFile(dir_ + "/back.pcm", &back));
    EXPECT_TRUE(back == std::string(pcm.begin(), pcm.end()));
    // One block per frame, each starting where its frame does: the audio
    // ends with the video.
    auto atimes = twtest::PacketTimes(out, "a");
    ASSERT_EQ(atimes.size(), c.frames);
    for (uint64_t k = 0; k < atimes.size(); ++k) {
      const double want = double(k * 44100 * c.den / c.num) / 44100;
      EXPECT_NEAR(std::stod(atimes[k]), want, 1.001e-3) << "block " << k;
    }
  }
}

TEST_F(MainJob, StereoPcmComesBackByteForByte) {
  const uint32_t frames = 20;
  auto clip = twtest::MovingClip(16, 32, 24, frames);
  // 441 sample frames of 16-bit stereo per video frame at 11025 Hz and 25 fps.
  std::vector<unsigned char> pcm(size_t(frames) * 441 * 4);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 31 + (i >> 9));
  std::string in = dir_ + "/in.raw", audio = dir_ + "/in.pcm", out = dir_ + "/a.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  ASSERT_TRUE(twtest::WriteFile(audio, pcm.data(), pcm.size()));
  ASSERT_EQ(Encode("-x 32 -y 24 --fps 25 -c 2 -i '" + in + "' -I '" + audio + "' -o '" + out + "'"),
            0);
  std::string back;
  ASSERT_EQ(twtest::Run("ffmpeg -v error -y -i '" + out + "' -map 0:a -f s16le -c:a pcm_s16le '" +
                        dir_ + "/back.pcm'"),
            0);
  ASSERT_TRUE(twtest::ReadFile(dir_ + "/back.pcm", &back));
  EXPECT_EQ(back.size(), pcm.size());
  EXPECT_TRUE(back == std::string(pcm.begin(), pcm.end()));
  auto atimes = twtest::PacketTimes(out, "a");
  ASSERT_EQ(atimes.size(), frames);
  EXPECT_NEAR(std::stod(atimes[1]), 0.04, 1e-6);
}

TEST_F(MainJob, FileIsIndexedAndItsSizesArePatched) {
  auto clip = twtest::MovingClip(32, 40, 30, 75);
  std::string in = dir_ + "/in.raw", out = dir_ + "/c.mkv";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  ASSERT_EQ(Encode("-x 40 -y 30 -b 32 --fps 25 -i '" + in + "' -o '" + out + "'"), 0);
  std::string info;
  ASSERT_EQ(twtest::Run("mkvinfo -a '" + out + "' 2>&1", &info), 0);
  EXPECT_EQ(info.find("Error"), std::string::npos);
  EXPECT_EQ(info.find("size unknown"), std::string::npos) << "Segment size not patched";
  EXPECT_NE(info.find("Duration: 00:00:0"), std::string::npos);
  // Key frames at 0, 60 and 71 are requested; each key frame has a cue point.
  size_t cues = 0;
  for (size_t p = info.find("Cue point"); p != std::string::npos; p = info.find("Cue point", p + 1))
    ++cues;
  EXPECT_GE(cues, 3u);
  std::string dur;
  twtest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'", &dur);
  // The last frame starts at 74 periods and lasts one more: 75 frames of 40 ms.
  EXPECT_NEAR(std::stod(dur), 3.0, 1e-5);
}

TEST_F(MainJob, StandardOutputIsAValidStream) {
  TW_REQUIRE_TOOL("ffprobe");
  auto clip = twtest::MovingClip(16, 24, 16, 10);
  std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  std::string out;
  // Into a pipe (cannot seek back) and into a redirected file.
  int st = twtest::Run(twtest::TarnwickBin() + " -x 24 -y 16 --fps 25 -r 0 -i '" + in +
                           "' 2>/dev/null | ffprobe -v error -count_frames -select_streams v "
                           "-show_entries stream=nb_read_frames -of csv=p=0 -",
                       &out);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "10\n");
  ASSERT_EQ(twtest::Run(twtest::TarnwickBin() + " -x 24 -y 16 --fps 25 -r 0 -i '" + in + "' >'" +
                        dir_ + "/redirected.mkv' 2>/dev/null"),
            0);
  std::string info;
  EXPECT_EQ(twtest::Run("mkvinfo '" + dir_ + "/redirected.mkv' 2>&1", &info), 0) << info;
}

TEST_F(MainJob, OutputFailuresAreReported) {
  auto clip = twtest::MovingClip(16, 16, 16, 30);
  std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  const char* outputs[] = {"/dev/full", "/nonexistent-dir/out.mkv"};
  for (const char* o : outputs) {
    std::string err;
    int st = Encode("-x 16 -y 16 --fps 25 -i '" + in + "' -o " + o, &err);
    EXPECT_NE(st, 0) << o;
    EXPECT_NE(err.find(o), std::string::npos) << o << ": " << err;
  }
}

TEST_F(MainJob, MissingSlackwellFailsLoudly) {
  std::string lone = dir_ + "/lone";
  ASSERT_EQ(
      twtest::Run("mkdir -p '" + lone + "' && cp '" + twtest::TarnwickBin() + "' '" + lone + "/'"),
      0);
  auto clip = twtest::MovingClip(16, 8, 8, 3);
  std::string in = dir_ + "/in.raw";
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  std::string err;
  int st =
      twtest::Run("cd '" + lone + "' && PATH=/usr/bin:/bin ./tarnwick -x 8 -y 8 --fps 25 -i '" +
                      in + "' -o '" + dir_ + "/x.mkv' 2>&1",
                  &err);
  EXPECT_NE(st, 0);
  EXPECT_NE(err.find("cannot start slackwell"), std::string::npos) << err;
}

// Frames after the first are read straight into the ring the producer shares with the encoder
// process: from a file, a pipe and a FIFO, repeated for a faster target rate and scaled, every
// frame arrives whole and in order, and a last frame that the input cuts short arrives as its
// bytes and zeros, with the warning that names it. (What an earlier frame left in a place is
// shown by the pump's own test, whose places hold old bytes on purpose.)
TEST_F(MainJob, FramesReadIntoTheRingArriveWhole) {
  constexpr uint32_t kW = 64, kH = 48, kFrames = 40;
  constexpr size_t kFrame = size_t(kW) * kH * 2;
  const std::vector<unsigned char> clip = twtest::MovingClip(16, kW, kH, kFrames);
  // The input: kFrames frames and the first third of one more.
  const std::string in = dir_ + "/in.raw", fifo = dir_ + "/in.fifo", out = dir_ + "/out.mkv";
  std::vector<unsigned char> input = clip;
  input.insert(input.end(), clip.begin() + kFrame, clip.begin() + kFrame + kFrame / 3);
  ASSERT_TRUE(twtest::WriteFile(in, input.data(), input.size()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string base =
      "-x " + std::to_string(kW) + " -y " + std::to_string(kH) + " -b 16 --fps 25 -q 0 -r 0";
  const struct {
    const char* name;
    std::string command;  // the run's tarnwick command line
    uint32_t repeats, scale;
  } cases[] = {
      {"file", twtest::TarnwickBin() + " " + base + " -i '" + in + "'", 1, 1},
      {"pipe", "cat '" + in + "' | " + twtest::TarnwickBin() + " " + base + " -i /dev/stdin", 1, 1},
      {"FIFO",
       "{ cat '" + in + "' > '" + fifo + "' & } ; " + twtest::TarnwickBin() + " " + base + " -i '" +
           fifo + "'",
       1, 1},
      {"file, --tgtfps 75", twtest::TarnwickBin() + " " + base + " --tgtfps 75 -i '" + in + "'", 3,
       1},
      {"pipe, scaled twice over",
       "cat '" + in + "' | " + twtest::TarnwickBin() + " " + base + " -X " +
           std::to_string(2 * kW) + " -Y " + std::to_string(2 * kH) + " -i /dev/stdin",
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    ASSERT_EQ(twtest::Run("{ " + c.command + " -o '" + out + "' ; } 2>&1", &log), 0) << log;
    EXPECT_NE(
        log.find("tarnwick: input ended " + std::to_string(kFrame / 3) + " bytes into frame " +
                 std::to_string(kFrames) + "; a frame is " + std::to_string(kFrame) + " bytes"),
        std::string::npos)
        << log;
    std::string decoded;
    ASSERT_TRUE(twtest::DecodeVideo(out, "rgb565le", &decoded));
    const uint32_t w = kW * c.scale, h = kH * c.scale;
    const size_t frame_out = size_t(w) * h * 2;
    ASSERT_EQ(decoded.size(), frame_out * (kFrames + 1) * c.repeats);
    for (size_t f = 0; f < size_t(kFrames + 1) * c.repeats; ++f) {
      const size_t source = f / c.repeats;
      size_t wrong = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // Scaled by pixel doubling; the cut frame's missing bytes are zeros.
          const size_t at = source * kFrame + (size_t(y / c.scale) * kW + x / c.scale) * 2;
          const unsigned char want[2] = {at < input.size() ? input[at] : (unsigned char)0,
                                         at + 1 < input.size() ? input[at + 1] : (unsigned char)0};
          if (std::memcmp(&decoded[f * frame_out + (size_t(y) * w + x) * 2], want, 2) != 0) ++wrong;
        }
      ASSERT_EQ(wrong, 0u) << "frame " << f << " of " << (kFrames + 1) * c.repeats;
    }
    unlink(out.c_str());
  }
}

// Raw frames of a regular file that go on unchanged are not read by the front end: the encoder
// process takes them from the file's pages. Its files are those of the same input read through
// a pipe (every frame copied), packet for packet: for each layout, repeated for a faster rate,
// cut by --frames, and with a last frame the input cuts short. The frames are large enough that
// most of them lie beyond what the format detection reads ahead, so that they stay in the file.
TEST_F(MainJob, FramesTakenFromTheInputFileMatchFramesReadThroughAPipe) {
  constexpr uint32_t kW = 320, kH = 240, kFrames = 30;
  const std::string in = dir_ + "/in.raw", from_file = dir_ + "/file.mkv",
                    from_pipe = dir_ + "/pipe.mkv";
  const struct {
    uint32_t bpp;
    const char* args;
  } cases[] = {{16, ""},
               {24, ""},
               {32, ""},
               {32, "--tgtfps 75"},
               {24, "--frames 20"},
               {16, "--tgtfps 50 --frames 41"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + " " + c.args);
    const size_t frame = size_t(kW) * kH * ((c.bpp + 7) / 8);
    std::vector<unsigned char> input = twtest::MovingClip(c.bpp, kW, kH, kFrames);
    input.resize(input.size() + frame / 3, 0x5a);  // a last frame the input cuts short
    ASSERT_TRUE(twtest::WriteFile(in, input.data(), input.size()));
    const std::string args = "-x " + std::to_string(kW) + " -y " + std::to_string(kH) + " -b " +
                             std::to_string(c.bpp) + " --fps 25 -q 0 -r 0 " + c.args;
    std::string log;
    ASSERT_EQ(twtest::Run("{ " + twtest::TarnwickBin() + " " + args + " -i '" + in + "' -o '" +
                              from_file + "' ; } 2>&1",
                          &log),
              0)
        << log;
    ASSERT_EQ(twtest::Run("{ cat '" + in + "' | " + twtest::TarnwickBin() + " " + args +
                              " -i /dev/stdin -o '" + from_pipe + "' ; } 2>&1",
                          &log),
              0)
        << log;
    std::string md5_file, md5_pipe;
    ASSERT_EQ(
        twtest::Run("ffmpeg -v error -i '" + from_file + "' -c copy -f framemd5 -", &md5_file), 0);
    ASSERT_EQ(
        twtest::Run("ffmpeg -v error -i '" + from_pipe + "' -c copy -f framemd5 -", &md5_pipe), 0);
    EXPECT_GT(std::count(md5_file.begin(), md5_file.end(), '\n'), 20);
    EXPECT_EQ(md5_file, md5_pipe);
  }
}

// An input file cut while its frames are taken from it ends the recording where the input now
// ends, as reading it would have: the file is finished and decodes, the frame the cut went
// through keeps what is left of it and zeros, nothing after it is stored. The test's hook
// (TARNWICK_TEST_CUT_INPUT) cuts the input at a byte once the encoder process has mapped the
// frame holding it (a page of that frame vanishes while it is read), or just before it looks
// at that frame, so the outcome does not depend on how far ahead the producer is.
TEST_F(MainJob, AnInputFileCutWhileItsFramesAreEncodedEndsTheRecordingFinished) {
  constexpr uint32_t kW = 320, kH = 240, kFrames = 24;
  constexpr size_t kFrame = size_t(kW) * kH * 4;
  const std::vector<unsigned char> clip = twtest::MovingClip(32, kW, kH, kFrames);
  const std::string in = dir_ + "/in.raw", out = dir_ + "/out.mkv";
  const struct {
    const char* name;
    uint64_t cut;      // the input keeps its first `cut` bytes
    const char* when;  // "" : while the frame is mapped; ":before": before it is looked at
    size_t frames;     // frames stored
    const char* said;  // in the message
  } cases[] = {
      {"inside frame 12, while it is read", 12 * kFrame + kFrame / 2, "", 13,
       "bytes into its frame at byte"},
      {"inside frame 12, before it is read", 12 * kFrame + kFrame / 2, ":before", 13,
       "bytes into its frame at byte"},
      {"at the start of frame 12", 12 * kFrame, ":before", 12, "before its frame at byte"},
  };
  // Writes the input afresh and encodes it with the hook set to `cut`@`file` (`file` empty: the
  // input's own inode and device); returns the status, the messages in *log.
  auto encode_with_hook = [&](const std::string& cut, std::string file, std::string* log) {
    if (!twtest::WriteFile(in, clip.data(), clip.size())) return -1;
    struct stat made;
    if (stat(in.c_str(), &made) != 0) return -1;
    if (file.empty()) file = std::to_string(made.st_ino) + ":" + std::to_string(made.st_dev);
    return twtest::Run("{ TARNWICK_TEST_CUT_INPUT=" + cut + "@" + file + " " +
                           twtest::TarnwickBin() + " -x " + std::to_string(kW) + " -y " +
                           std::to_string(kH) + " -b 32 --fps 25 -q 0 -r 0 -i '" + in + "' -o '" +
                           out + "' ; } 2>&1",
                       log);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    ASSERT_EQ(encode_with_hook(std::to_string(c.cut) + c.when, "", &log), 0) << log;
    EXPECT_NE(log.find("the input was cut while it was encoded"), std::string::npos) << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.cut) << "the hook did not cut the input";
    std::string info;
    EXPECT_EQ(twtest::Run("mkvinfo '" + out + "' 2>&1", &info), 0) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    std::string decoded;
    ASSERT_TRUE(twtest::DecodeVideo(out, "bgr0", &decoded));
    ASSERT_EQ(decoded.size(), c.frames * kFrame);
    for (size_t i = 0; i < decoded.size(); i += 4) {
      // What the cut input still holds, then zeros (the fourth byte of a pixel is not stored).
      const unsigned char want[3] = {i < c.cut ? clip[i] : (unsigned char)0,
                                     i + 1 < c.cut ? clip[i + 1] : (unsigned char)0,
                                     i + 2 < c.cut ? clip[i + 2] : (unsigned char)0};
      ASSERT_EQ(std::memcmp(&decoded[i], want, 3), 0) << "byte " << i << " of frame " << i / kFrame;
    }
    unlink(out.c_str());
  }
  // The hook names the file it may cut by its inode and device: set for another file (another
  // inode, or this inode on another device), it cuts nothing. The file is written anew with the
  // same path, so its inode and device are those of the stat here.
  ASSERT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
  struct stat made;
  ASSERT_EQ(stat(in.c_str(), &made), 0);
  const std::string others[] = {
      std::to_string(made.st_ino + 1) + ":" + std::to_string(made.st_dev),
      std::to_string(made.st_ino) + ":" + std::to_string(made.st_dev + 1)};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    std::string log;
    ASSERT_EQ(encode_with_hook(std::to_string(kFrame * 12), other, &log), 0) << log;
    EXPECT_EQ(log.find("the input was cut"), std::string::npos) << log;
    struct stat now;
    ASSERT_EQ(stat(in.c_str(), &now), 0);
    EXPECT_EQ(uint64_t(now.st_size), clip.size());
  }
}

// A SIGBUS sent to the encoder process of a file input (kill, not a fault of a mapped frame)
// ends it as it always did, though the encoder catches the faults of its input's pages: the
// run fails and says the encoder is gone, instead of finishing as if nothing had come.
TEST_F(MainJob, ASentBusErrorStillEndsTheEncoderOfAFileInput) {
  constexpr uint32_t kW = 320, kH = 240, kFrames = 150;
  const std::vector<unsigned char> clip = twtest::MovingClip(32, kW, kH, kFrames);
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/in.raw", clip.data(), clip.size()));
  // Sent once the encoder has stored its first frames (so its input's pages are mapped, and
  // the handler in place), while effort 2 keeps it busy for a while yet.
  std::string log;
  ASSERT_EQ(twtest::Run("cd '" + dir_ + "' && { " + twtest::TarnwickBin() +
                            " -x 320 -y 240 -b 32 --fps 25 -q 0 -r 0 -e 2 --threads 1 -i in.raw "
                            "-o out.mkv 2>err.txt & p=$!; e=; for i in $(seq 1 1000); do "
                            "e=$(pgrep -P $p -x tarnwick-encode); "
                            "s=$(cat out.mkv.*.part 2>/dev/null | wc -c); "
                            "[ -n \"$e\" ] && [ \"$s\" -gt 20000 ] && break; sleep 0.01; done; "
                            "kill -BUS $e; wait $p; echo \"status $?\"; cat err.txt; } 2>&1",
                        &log),
            0);
  EXPECT_EQ(log.find("status 0"), std::string::npos) << log;
  EXPECT_NE(log.find("tarnwick: the encoder process "), std::string::npos) << log;
  EXPECT_NE(log.find("was not written completely"), std::string::npos) << log;
}

// Starts tarnwick reading video from a FIFO; returns its pid and the read end
// of a pipe on its standard error (which reaches EOF when every process of
// the run, encoder included, has ended).
pid_t StartOnFifo(const std::string& fifo, const std::string& out, int* err_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    std::string bin = twtest::TarnwickBin();
    execl(bin.c_str(), "tarnwick", "-x", "32", "-y", "24", "--fps", "25", "-r", "0", "-q", "0",
          "-i", fifo.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  *err_fd = p[0];
  return pid;
}

// Reads fd to EOF within `seconds`; false on timeout.
bool DrainWithin(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, int(left)) <= 0) continue;
    if (read(fd, buf, sizeof buf) <= 0) return true;
  }
}

TEST_F(MainJob, KilledProducerStillLeavesAFinishedFile) {
  for (uint32_t sent : {0u, 1u, 7u}) {
    SCOPED_TRACE("frames sent " + std::to_string(sent));
    std::string fifo = dir_ + "/video.fifo", out = dir_ + "/killed.mkv";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int err_fd = -1;
    pid_t pid = StartOnFifo(fifo, out, &err_fd);
    ASSERT_GT(pid, 0);
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    auto clip = twtest::MovingClip(16, 32, 24, sent);
    ASSERT_EQ(write(w, clip.data(), clip.size()), ssize_t(clip.size()));
    // Half a frame more: a frame the producer never finished reading.
    std::vector<unsigned char> half(32 * 24);
    ASSERT_EQ(write(w, half.data(), half.size()), ssize_t(half.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status;
    waitpid(pid, &status, 0);
    close(w);
    ASSERT_TRUE(DrainWithin(err_fd, 30)) << "encoder process did not finish";
    close(err_fd);
    std::string count;
    if (sent == 0) continue;  // nothing was sent: there is no track to write
    std::string info;
    EXPECT_EQ(twtest::Run("mkvinfo '" + out + "' 2>&1", &info), 0) << info;
    twtest::Run(
        "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
            out + "' 2>/dev/null",
        &count);
    EXPECT_EQ(count, std::to_string(sent) + "\n");
    std::string decoded;
    ASSERT_TRUE(twtest::DecodeVideo(out, "rgb565le", &decoded));
    EXPECT_TRUE(decoded == std::string(clip.begin(), clip.end()));
  }
}

}  // namespace
