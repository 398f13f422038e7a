// The KivVideo interface as a host uses it (public header, libtarnwick.so), on what it did wrong
// before it was built on the recorder's writer: a video-only host got a run of key frames, late
// audio split the recording one frame late, and no host could ask for lossless storage. Each
// case runs in a child process of its own, so that it starts from the interface's first state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tarnwick/capture.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/tools.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs `host` in a child process (quiet: TARNWICK_LOG=quiet, the build tree's slackwell) and
// returns its exit status.
int RunHost(const std::function<int()>& host) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TARNWICK_LOG", "quiet", 1);
    setenv("TARNWICK_SLACKWELL", (twtest::BuildDir() + "/slackwell").c_str(), 1);
    _exit(host());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A copy in malloc'd memory, which the interface takes over.
unsigned char* Give(const Bytes& b) {
  auto* p = static_cast<unsigned char*>(std::malloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

std::string Decode(const std::string& path, const std::string& pix_fmt) {
  std::string out;
  twtest::Run("ffmpeg -v error -i '" + path + "' -map 0:v:0 -f rawvideo -pix_fmt " + pix_fmt +
                  " - 2>/dev/null",
              &out);
  return out;
}

// Key flags of the video packets, one character each ('K' or '_').
std::string KeyFlags(const std::string& path) {
  std::string out;
  twtest::Run(
      "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'",
      &out);
  std::string flags;
  for (const std::string& line : twtest::Lines(out)) flags += line.empty() ? '?' : line[0];
  return flags;
}

constexpr unsigned kFps60 = 60u << 24;

// A host that never logs audio: its frames are stored as those of a host sending silence with
// each frame (the key frames of the schedule and the codec's own), not 120 key frames while the
// writer waits to learn whether audio comes.
TEST(KivVideoHost, VideoOnlyHasNoRunOfKeyFrames) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir dir("kivvideo");
  std::string flags[2];
  for (int with_audio = 0; with_audio < 2; ++with_audio) {
    const std::string path = dir.Path(with_audio ? "silence.mkv" : "still.mkv");
    ASSERT_EQ(RunHost([&] {
                LoggingEnabled = 2;
                KivVideoSetVideoCmd(("MKV:" + path).c_str());
                const Bytes silence(800 * 4, 0);
                Bytes frame = twtest::MovingFrame(16, 320, 200, 0);
                for (unsigned f = 0; f < 300; ++f) {
                  frame[(f % 320) * 2] = uint8_t(f);  // near-static: one pixel changes
                  KivVideoLoggingVideoPtr(Give(frame), 320, 200, kFps60, 16);
                  if (with_audio) KivVideoLoggingAudioPtr(Give(silence), 48000, 16, 2, 800);
                }
                KivVideoFlush();
                return KivVideoStatus();
              }),
              0);
    flags[with_audio] = KeyFlags(path);
    ASSERT_EQ(flags[with_audio].size(), 300u);
  }
  EXPECT_EQ(flags[0], flags[1]);
  // The schedule's three (0, 60, 71) and the few the codec begins as its blocks grow.
  EXPECT_LT(std::count(flags[0].begin(), flags[0].end(), 'K'), 10) << flags[0];
}

// Audio that starts after 150 frames of video alone: the first file ends before the frame the
// audio came after, and the next file begins with that frame and its audio.
TEST(KivVideoHost, LateAudioStartsTheNextFileWithItsFrame) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("kivvideo");
  const std::string path = dir.Path("late.mkv");
  const unsigned w = 64, h = 48;
  auto frame = [&](unsigned f) { return twtest::MovingFrame(24, w, h, f); };
  ASSERT_EQ(RunHost([&] {
              setenv("TARNWICK_QUANT", "0", 1);  // frames compared exactly
              LoggingEnabled = 2;
              KivVideoSetVideoCmd(("MKV:" + path).c_str());
              const Bytes audio(800 * 4, 0x11);
              for (unsigned f = 0; f < 180; ++f) {
                KivVideoLoggingVideoPtr(Give(frame(f)), w, h, kFps60, 24);
                if (f >= 150) KivVideoLoggingAudioPtr(Give(audio), 48000, 16, 2, 800);
              }
              KivVideoFlush();
              return KivVideoStatus();
            }),
            0);
  const size_t fb = size_t(w) * h * 3;
  const std::string first = Decode(path, "bgr24"), second = Decode(dir.Path("late-1.mkv"), "bgr24");
  ASSERT_EQ(first.size(), 150 * fb);
  ASSERT_EQ(second.size(), 30 * fb);
  const Bytes f149 = frame(149), f150 = frame(150);
  EXPECT_TRUE(first.compare(149 * fb, fb, std::string(f149.begin(), f149.end())) == 0);
  EXPECT_TRUE(second.compare(0, fb, std::string(f150.begin(), f150.end())) == 0)
      << "the next file begins with the frame the audio came after";
  std::string audio;
  twtest::Run("ffmpeg -v error -i '" + dir.Path("late-1.mkv") + "' -f s16le - 2>/dev/null", &audio);
  EXPECT_EQ(audio.size(), 30u * 800 * 4);
}

// TARNWICK_QUANT=0 stores frames of more than 256 colours exactly; the default quantizes them.
TEST(KivVideoHost, QuantLevelFromTheEnvironment) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir dir("kivvideo");
  const unsigned w = 80, h = 60;
  for (const char* level : {"0", ""}) {
    SCOPED_TRACE(std::string("TARNWICK_QUANT=") + level);
    const std::string path = dir.Path(std::string("q") + level + ".mkv");
    std::string want;
    for (unsigned f = 0; f < 5; ++f) {
      const Bytes b = twtest::MovingFrame(24, w, h, f * 3);
      want.append(b.begin(), b.end());
    }
    ASSERT_EQ(RunHost([&] {
                if (*level) setenv("TARNWICK_QUANT", level, 1);
                LoggingEnabled = 2;
                KivVideoSetVideoCmd(("MKV:" + path).c_str());
                const Bytes silence(800 * 4, 0);
                for (unsigned f = 0; f < 5; ++f) {
                  KivVideoLoggingVideoPtr(Give(twtest::MovingFrame(24, w, h, f * 3)), w, h, kFps60,
                                          24);
                  KivVideoLoggingAudioPtr(Give(silence), 48000, 16, 2, 800);
                }
                KivVideoFlush();
                return KivVideoStatus();
              }),
              0);
    const std::string got = Decode(path, "bgr24");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got == want, *level != 0);
  }
}

}  // namespace
