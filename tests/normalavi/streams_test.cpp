// NormalAVI driving small shell commands that record what they receive:
// queueing before both streams exist, slow readers, and commands that fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/normal_avi.h"
#include "support/tools.h"

namespace {

// Video frames are 16 x 8 pixels of bpp 32: 512 bytes.
constexpr uint32_t kW = 16, kH = 8, kFrameBytes = kW * kH * 4;
constexpr uint32_t kFps = 60u << 24;

unsigned char* Pattern(size_t n, unsigned seed) {
  auto* p = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8));
  return p;
}

std::string PatternString(size_t n, unsigned seed) {
  unsigned char* p = Pattern(n, seed);
  std::string s(reinterpret_cast<char*>(p), n);
  std::free(p);
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void SigpipeMarker(int) {}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = twtest::TempDir("normalavi");
    ASSERT_FALSE(dir_.empty());
    AUDIO_FN = dir_ + "/s.log";
    Terminate = false;
    PollTimeout = 2000;
    FifoOpenWaitMs = 10000;
    videonumber = 0;
    INPUT_BPP = 32;
    USE_IMGFMT = ImageFormatTag(32);
    // A hang in the writer fails the test instead of stalling the run.
    alarm(120);
  }
  void TearDown() override {
    alarm(0);
    Terminate = false;
    PollTimeout = 2000;
    FifoOpenWaitMs = 10000;
    twtest::Run("rm -rf '" + dir_ + "'");
  }

  // A recorder command: copies the audio FIFO (the -audiofile argument) to
  // out.audio and its standard input to out.video, through `video_reader`.
  void UseRecorder(const std::string& video_reader = "cat") {
    const std::string script =
        "fifo=$2\n"
        "cat \"$fifo\" > \"$1.audio\" &\n" +
        video_reader + " > \"$1.video\"\n"
        "wait\n";
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/rec.sh", script.data(), script.size()));
    VIDEO_CMD = "sh " + dir_ + "/rec.sh " + dir_ + "/out KIVVSETTINGS";
  }

  std::string Read(const std::string& name) {
    std::string s;
    EXPECT_TRUE(twtest::ReadFile(dir_ + "/" + name, &s)) << name;
    return s;
  }

  std::string dir_;
};

TEST_F(StreamsTest, FramesBeforeAudioAreQueuedThenWrittenFirst) {
  UseRecorder();
  std::string video, audio;
  {
    NormalAVI avi;
    for (unsigned i = 0; i < 3; ++i) {
      avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, i));
      video += PatternString(kFrameBytes, i);
    }
    // Nothing is started before the first audio block.
    EXPECT_EQ(avi.video_queue.size(), 3u);
    EXPECT_EQ(avi.video_pending, 3 * kFrameBytes);
    EXPECT_EQ(avi.video_pipe, nullptr);
    EXPECT_EQ(avi.audio_fifo, nullptr);
    EXPECT_FALSE(Exists(AUDIO_FN));

    ::testing::internal::CaptureStderr();
    avi.AudioPtr(8000, 16, 2, Pattern(400, 100), 100);
    audio += PatternString(400, 100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Launch: sh "), std::string::npos) << err;
    EXPECT_NE(avi.video_pipe, nullptr);
    EXPECT_NE(avi.audio_fifo, nullptr);
    EXPECT_TRUE(avi.video_queue.empty());
    EXPECT_TRUE(avi.audio_queue.empty());
    EXPECT_EQ(avi.video_pending + avi.audio_pending, 0u);

    for (unsigned i = 3; i < 10; ++i) {
      avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, i));
      video += PatternString(kFrameBytes, i);
      avi.AudioPtr(8000, 16, 2, Pattern(400, 100 + i), 100);
      audio += PatternString(400, 100 + i);
      EXPECT_EQ(avi.video_pending + avi.audio_pending, 0u);
    }
  }
  EXPECT_FALSE(Terminate);
  EXPECT_EQ(Read("out.video"), video);
  EXPECT_EQ(Read("out.audio"), audio);
  EXPECT_FALSE(Exists(AUDIO_FN)) << "FIFO left behind";
}

// The first frame fixes the frame length: later frames of another size are
// cut or padded to it, bpp 15/17 count as 16 bits.
TEST_F(StreamsTest, FrameLengthFollowsFirstFrame) {
  UseRecorder();
  INPUT_BPP = 17;
  USE_IMGFMT = ImageFormatTag(17);
  const uint32_t len = kW * kH * 2;
  std::string video;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    // Audio first, starting with an empty block: queued, it must not stall
    // the queue once the streams are open.
    avi.AudioPtr(8000, 8, 1, Pattern(0, 0), 0);
    avi.AudioPtr(8000, 8, 1, Pattern(50, 9), 50);
    EXPECT_EQ(avi.audio_queue.size(), 2u);
    avi.VideoPtr(kW, kH, kFps, Pattern(len, 1));
    video += PatternString(len, 1);
    // Larger frame: only the first frame's length is taken.
    avi.VideoPtr(kW * 2, kH, kFps, Pattern(len * 2, 2));
    video += PatternString(len * 2, 2).substr(0, len);
    // Smaller frame: its bytes, then zeros up to the frame length.
    avi.VideoPtr(kW / 2, kH, kFps, Pattern(len / 2, 3));
    video += PatternString(len / 2, 3) + std::string(len / 2, '\0');
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":w=16:h=8:size=256 "), std::string::npos) << err;
  }
  EXPECT_EQ(Read("out.video"), video);
  EXPECT_EQ(Read("out.audio"), PatternString(50, 9));
}

// A command that reads in small slices with pauses holds the host back in
// every call until it has taken everything; nothing is lost.
TEST_F(StreamsTest, SlowReaderHoldsHostBackWithoutLoss) {
  UseRecorder(
      "while :; do n=$(dd bs=8192 count=1 2>/dev/null | tee -a \"$1.video\" | wc -c); "
      "[ \"$n\" -eq 0 ] && break; sleep 0.002; done; true");
  // Frames larger than a pipe buffer, so that they cannot go in one write.
  const uint32_t w = 160, h = 120, len = w * h * 4;
  std::string video, audio;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 6; ++i) {
      avi.VideoPtr(w, h, kFps, Pattern(len, i));
      video += PatternString(len, i);
      avi.AudioPtr(44100, 16, 2, Pattern(2940, 50 + i), 735);
      audio += PatternString(2940, 50 + i);
      ASSERT_EQ(avi.video_pending, 0u);
      ASSERT_EQ(avi.audio_pending, 0u);
      ASSERT_TRUE(avi.video_queue.empty() && avi.audio_queue.empty());
      EXPECT_GE(PollTimeout, 250);
      EXPECT_LE(PollTimeout, 8000);
    }
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(Terminate);
  // The reader appended with tee; the redirection of the loop truncated first.
  EXPECT_EQ(Read("out.video").size(), video.size());
  EXPECT_EQ(Read("out.video"), video);
  EXPECT_EQ(Read("out.audio"), audio);
}

struct FailCase {
  const char* name;
  const char* video_cmd;   // %s: the scratch folder
  const char* message;     // expected on standard error
  bool fifo_in_missing_dir;
};

const FailCase kFailCases[] = {
    {"exits_at_once", "true KIVVSETTINGS", "the video command ended without opening it", false},
    {"does_not_exist", "/nonexistent/tw-no-such-encoder KIVVSETTINGS",
     "the video command ended without opening it", false},
    {"never_opens_fifo", "cat > %s/only_video.raw",
     "the video command did not open it for reading, giving up", false},
    {"fifo_cannot_be_made", "cat KIVVSETTINGS > /dev/null", "No such file or directory", true},
};

class FailTest : public StreamsTest, public ::testing::WithParamInterface<FailCase> {};

// Commands that never take the audio: the writer gives up with a message
// within a bounded time, sets Terminate, and later calls only free buffers.
TEST_P(FailTest, GivesUpWithMessage) {
  const FailCase& c = GetParam();
  std::string cmd = c.video_cmd;
  if (size_t at = cmd.find("%s"); at != std::string::npos) cmd.replace(at, 2, dir_);
  VIDEO_CMD = cmd;
  if (c.fifo_in_missing_dir) AUDIO_FN = dir_ + "/missing/s.log";
  FifoOpenWaitMs = 1500;
  const auto start = std::chrono::steady_clock::now();
  std::string err;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 1));
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 2));
    avi.AudioPtr(8000, 16, 1, Pattern(200, 3), 100);
    EXPECT_TRUE(Terminate);
    EXPECT_TRUE(avi.video_queue.empty());
    EXPECT_TRUE(avi.audio_queue.empty());
    EXPECT_EQ(avi.audio_fifo, nullptr);
    for (int i = 0; i < 3; ++i) {
      avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 4));
      avi.AudioPtr(8000, 16, 1, Pattern(200, 5), 100);
      EXPECT_TRUE(avi.video_queue.empty() && avi.audio_queue.empty());
    }
    err = ::testing::internal::GetCapturedStderr();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 8.0);
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_EQ(err.find("write:"), std::string::npos) << err;
  EXPECT_FALSE(Exists(AUDIO_FN));
}

INSTANTIATE_TEST_SUITE_P(Commands, FailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command that takes a little and exits: the next write fails with EPIPE
// (reported, Terminate set) instead of SIGPIPE killing the host, and the
// caller's SIGPIPE handler is back in place afterwards.
TEST_F(StreamsTest, EarlyExitTakesWriteErrorPath) {
  const std::string script =
      "exec 3<\"$2\"\n"
      "head -c 1000 > /dev/null\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/quit.sh", script.data(), script.size()));
  VIDEO_CMD = "sh " + dir_ + "/quit.sh KIVVSETTINGS";

  struct sigaction mine, before, after;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_handler = SigpipeMarker;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &before), 0);
  std::string err;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    avi.AudioPtr(8000, 16, 1, Pattern(200, 1), 100);
    for (int i = 0; i < 400 && !Terminate; ++i)
      avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, i));
    EXPECT_TRUE(Terminate);
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 0));
    avi.AudioPtr(8000, 16, 1, Pattern(200, 1), 100);
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SigpipeMarker);
  EXPECT_NE(err.find("write: Broken pipe"), std::string::npos) << err;
  EXPECT_FALSE(Exists(AUDIO_FN));
}

// The started command does not inherit an ignored SIGPIPE from the writer.
TEST_F(StreamsTest, CommandGetsCallersSigpipeDisposition) {
  const std::string script =
      "exec 3<\"$2\"\n"
      "grep '^SigIgn' /proc/self/status > \"$1\"\n"
      "cat > /dev/null\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/sig.sh", script.data(), script.size()));
  VIDEO_CMD = "sh " + dir_ + "/sig.sh " + dir_ + "/sigign KIVVSETTINGS";
  struct sigaction dfl, before;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &before), 0);
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    avi.AudioPtr(8000, 16, 1, Pattern(200, 1), 100);
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 1));
    ::testing::internal::GetCapturedStderr();
  }
  sigaction(SIGPIPE, &before, nullptr);
  const std::string line = Read("sigign");
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

}  // namespace
