// NormalAVI driving small shell commands that record what they receive:
// queueing before both streams exist, slow readers, and commands that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/normal_avi/normal_avi.h"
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
    MaxBacklogMs = 2000;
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
    alarm(60);
  }
  void TearDown() override {
    alarm(0);
    MaxBacklogMs = 2000;
    Terminate = false;
    PollTimeout = 2000;
    FifoOpenWaitMs = 10000;
    twtest::Run("rm -rf '" + dir_ + "'");
  }

  // A recorder command: copies the audio FIFO (the -audiofile argument, $3) to
  // out.audio through `audio_reader`, and its standard input to out.video
  // through `video_reader`.
  void UseRecorder(const std::string& video_reader = "cat",
                   const std::string& audio_reader = "cat") {
    const std::string script = "fifo=$3\n" + audio_reader + " < \"$fifo\" > \"$1.audio\" &\n" +
                               video_reader +
                               " > \"$1.video\"\n"
                               "wait\n";
    ASSERT_TRUE(twtest::WriteFile(dir_ + "/rec.sh", script.data(), script.size()));
    VIDEO_CMD = "sh " + dir_ + "/rec.sh " + dir_ + "/out KIVVSETTINGS";
  }

  // Compares a recorded file with what was logged, reporting sizes only.
  void ExpectFile(const std::string& name, const std::string& want) {
    const std::string got = Read(name);
    EXPECT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name << " differs from what was logged";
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
  ExpectFile("out.video", video);
  ExpectFile("out.audio", audio);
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
    // Audio first: queued until the first frame; an empty block is released
    // at once.
    avi.AudioPtr(8000, 8, 1, Pattern(0, 0), 0);
    avi.AudioPtr(8000, 8, 1, Pattern(50, 9), 50);
    EXPECT_EQ(avi.audio_queue.size(), 1u);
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
  ExpectFile("out.video", video);
  ExpectFile("out.audio", PatternString(50, 9));
}

// A reader that copies standard input in 8 KiB slices with a pause after
// each; `tag` names its scratch file.
std::string SlowCat(const std::string& tag) {
  const std::string part = "\"$1." + tag + "\"";
  return "{ while :; do dd bs=8192 count=1 2>/dev/null > " + part + "; [ -s " + part +
         " ] || break; cat " + part + "; sleep 0.002; done; }";
}

struct SlowCase {
  const char* name;
  bool slow_video, slow_audio;
  int32_t backlog_ms;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

const SlowCase kSlowCases[] = {
    {"video_strict", true, false, 0},
    {"audio_strict", false, true, 0},
    {"both_strict", true, true, 0},
    {"video_with_backlog", true, false, 2000},
    {"audio_with_backlog", false, true, 2000},
};

class SlowReaderTest : public StreamsTest, public ::testing::WithParamInterface<SlowCase> {};

// A command that reads in small slices with pauses holds the host back:
// without a backlog allowance every call waits until everything is taken;
// with one, a call returns once the rest fits in it. Nothing is lost either
// way, including what is still queued when the writer is closed.
TEST_P(SlowReaderTest, HoldsHostBackWithoutLoss) {
  const SlowCase& c = GetParam();
  UseRecorder(c.slow_video ? SlowCat("vpart") : "cat", c.slow_audio ? SlowCat("apart") : "cat");
  MaxBacklogMs = c.backlog_ms;
  // Frames and blocks larger than a pipe buffer, so that they cannot go in
  // one write: 76800 bytes of video and 80000 of audio per call.
  const uint32_t w = 160, h = 120, len = w * h * 4;
  const uint32_t samples = 20000, block = samples * 4;
  const uint64_t video_bound = uint64_t(len) * 60 * c.backlog_ms / 1000;
  const uint64_t audio_bound = uint64_t(48000) * 4 * c.backlog_ms / 1000;
  std::string video, audio;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 6; ++i) {
      avi.VideoPtr(w, h, kFps, Pattern(len, i));
      video += PatternString(len, i);
      // (The first frame waits for the first audio block to start the command.)
      if (i > 0) {
        EXPECT_LE(avi.video_pending, video_bound) << i;
      }
      avi.AudioPtr(48000, 16, 2, Pattern(block, 50 + i), samples);
      audio += PatternString(block, 50 + i);
      EXPECT_LE(avi.audio_pending, audio_bound) << i;
      // Whatever stays queued sits on one stream only.
      EXPECT_TRUE(avi.video_queue.empty() || avi.audio_queue.empty()) << i;
      EXPECT_GE(PollTimeout, 250);
      EXPECT_LE(PollTimeout, 8000);
    }
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(Terminate);
  ExpectFile("out.video", video);
  ExpectFile("out.audio", audio);
}

INSTANTIATE_TEST_SUITE_P(Readers, SlowReaderTest, ::testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command that must read far ahead in the audio before it takes any video
// (as mencoder does at start): the host keeps logging instead of waiting
// for a video stream the command will not read yet, and everything arrives.
TEST_F(StreamsTest, CommandReadingAudioAheadDoesNotHang) {
  // 64 KiB frames fill the pipe at once; the command wants 20000 bytes of
  // audio (about 75 frames' worth) before it reads the first frame.
  const std::string script =
      "exec 3<\"$3\"\n"
      "dd bs=20000 count=1 iflag=fullblock <&3 > \"$1.audio\" 2>/dev/null\n"
      "cat <&3 >> \"$1.audio\" &\n"
      "cat > \"$1.video\"\n"
      "wait\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/ahead.sh", script.data(), script.size()));
  VIDEO_CMD = "sh " + dir_ + "/ahead.sh " + dir_ + "/out KIVVSETTINGS";
  const uint32_t w = 128, h = 128, len = w * h * 4;
  std::string video, audio;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 120; ++i) {
      avi.VideoPtr(w, h, kFps, Pattern(len, i));
      video += PatternString(len, i);
      avi.AudioPtr(8000, 16, 1, Pattern(266, 7 * i), 133);
      audio += PatternString(266, 7 * i);
    }
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(Terminate);
  ExpectFile("out.video", video);
  ExpectFile("out.audio", audio);
}

// At close, audio is still queued and the command ends with its video
// input without reading it: that is the command's choice, not a write error
// (no message, Terminate stays clear for the writers that follow).
TEST_F(StreamsTest, CommandEndingAtCloseIsNotAnError) {
  const std::string script =
      "exec 3<\"$3\"\n"
      "cat > \"$1.video\"\n";
  ASSERT_TRUE(twtest::WriteFile(dir_ + "/video_only.sh", script.data(), script.size()));
  VIDEO_CMD = "sh " + dir_ + "/video_only.sh " + dir_ + "/out KIVVSETTINGS";
  std::string video, err;
  {
    NormalAVI avi;
    ::testing::internal::CaptureStderr();
    // 40000-byte blocks: the FIFO fills after two, the rest stays queued.
    for (unsigned i = 0; i < 5; ++i) {
      avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, i));
      video += PatternString(kFrameBytes, i);
      avi.AudioPtr(48000, 16, 2, Pattern(40000, i), 10000);
    }
    EXPECT_FALSE(avi.audio_queue.empty());
    EXPECT_TRUE(avi.video_queue.empty());
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Terminate);
  EXPECT_EQ(err.find("write"), std::string::npos) << err;
  ExpectFile("out.video", video);
  EXPECT_FALSE(Exists(AUDIO_FN));
}

struct FailCase {
  const char* name;
  const char* video_cmd;  // %s: the scratch folder
  const char* message;    // expected on standard error
  bool fifo_in_missing_dir;
  int32_t wait_ms;  // FifoOpenWaitMs
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const FailCase kFailCases[] = {
    // An ended command is noticed at once, well before the time limit.
    {"exits_at_once", "true KIVVSETTINGS", "the video command ended without opening it", false,
     10000},
    {"does_not_exist", "/nonexistent/tw-no-such-encoder KIVVSETTINGS",
     "the video command ended without opening it", false, 10000},
    {"never_opens_fifo", "cat > %s/only_video.raw",
     "the video command did not open it for reading, giving up", false, 1500},
    {"fifo_cannot_be_made", "cat KIVVSETTINGS > /dev/null", "No such file or directory", true,
     10000},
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
  FifoOpenWaitMs = c.wait_ms;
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

// The command cannot be started at all (no descriptor left for its pipe):
// "Launch failed", Terminate, queued buffers released, FIFO removed.
TEST_F(StreamsTest, LaunchFailureStopsTheWriter) {
  UseRecorder();
  std::vector<int> fds;
  std::string err;
  {
    NormalAVI avi;
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 1));
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    struct rlimit low = old_limit;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ::testing::internal::CaptureStderr();
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
    avi.AudioPtr(8000, 16, 1, Pattern(200, 2), 100);
    for (int fd : fds) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_TRUE(Terminate);
    EXPECT_EQ(avi.video_pipe, nullptr);
    EXPECT_TRUE(avi.video_queue.empty() && avi.audio_queue.empty());
    avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, 3));
    EXPECT_TRUE(avi.video_queue.empty());
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(err.find("Launch failed: Too many open files"), std::string::npos) << err;
  EXPECT_FALSE(Exists(AUDIO_FN));
}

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
    for (int i = 0; i < 400 && !Terminate; ++i) avi.VideoPtr(kW, kH, kFps, Pattern(kFrameBytes, i));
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
      "exec 3<\"$3\"\n"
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
