// The input pump end to end inside the process, with inputs that fail or are
// stopped part-way and a writer that records what it is handed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tarnwick/capture.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/current_writer.h"
#include "capture/writer/avi.h"
#include "capture/writer/writer_status.h"
#include "frontend/options.h"
#include "frontend/pump.h"
#include "frontend/settings.h"
#include "frontend/stop_signals.h"
#include "support/tools.h"

namespace {

std::vector<std::vector<unsigned char>> g_frames;
size_t g_audio_blocks = 0;
size_t g_signal_at_frame = 0;  // sends the process SIGINT when this frame is handed on (0: never)

// With g_places the writer gives places for frames as the Matroska writer's ring does: a few
// places taken in turn, holding whatever was there before (0xA5 at first, then older frames),
// their bytes left alone once sent.
bool g_places = false;
std::vector<std::vector<unsigned char>> g_place_memory;
size_t g_next_place = 0;
size_t g_reserves = 0, g_places_sent = 0, g_places_dropped = 0;
unsigned char* g_reserved = nullptr;  // the place given out and not sent or given back

class RecordingWriter : public AVI {
 public:
  void AudioPtr(uint32_t, uint32_t, uint32_t, unsigned char* data, uint32_t) override {
    ++g_audio_blocks;
    std::free(data);
  }
  void VideoPtr(uint32_t width, uint32_t height, uint32_t, unsigned char* data) override {
    Take(data, width, height);
    std::free(data);
  }
  unsigned char* ReserveVideo(uint32_t width, uint32_t height, uint32_t bpp) override {
    if (!g_places) return nullptr;
    EXPECT_EQ(g_reserved, nullptr) << "a second place while one is held";
    const size_t n = size_t(width) * height * ((bpp + 7) / 8);
    if (g_place_memory.empty()) g_place_memory.assign(3, std::vector<unsigned char>(n, 0xA5));
    ++g_reserves;
    g_reserved = g_place_memory[g_next_place++ % g_place_memory.size()].data();
    return g_reserved;
  }
  void VideoReserved(uint32_t width, uint32_t height, uint32_t, unsigned char* frame) override {
    EXPECT_EQ(frame, g_reserved);
    g_reserved = nullptr;
    ++g_places_sent;
    Take(frame, width, height);
  }
  void DropReserved(unsigned char* frame) override {
    EXPECT_EQ(frame, g_reserved);
    g_reserved = nullptr;
    ++g_places_dropped;
  }

 private:
  static void Take(const unsigned char* data, uint32_t width, uint32_t height) {
    g_frames.emplace_back(data, data + size_t(width) * height * 2);
    if (g_frames.size() == g_signal_at_frame) kill(getpid(), SIGINT);
  }
};

AVI* MakeRecordingWriter(const std::string&) { return new RecordingWriter(); }

// A stream of `size` bytes (byte i is i * 7) whose reads fail once `fail_at`
// bytes have been read: with `error` set, or, when `stop` is set, as a read
// that a stop signal interrupted.
struct FaultyInput {
  size_t size, fail_at;
  int error;
  int stop;
  size_t pos = 0;
};

ssize_t ReadFaulty(void* cookie, char* buf, size_t n) {
  auto* in = static_cast<FaultyInput*>(cookie);
  if (in->pos >= in->fail_at) {
    if (in->stop) SetStopSignalForTesting(in->stop);
    errno = in->stop ? EINTR : in->error;
    return -1;
  }
  size_t k = std::min({n, in->size - in->pos, in->fail_at - in->pos});
  for (size_t i = 0; i < k; ++i) buf[i] = char((in->pos + i) * 7);
  in->pos += k;
  return ssize_t(k);
}

FILE* OpenFaulty(FaultyInput* in) {
  cookie_io_functions_t io = {ReadFaulty, nullptr, nullptr, nullptr};
  return fopencookie(in, "rb", io);
}

constexpr uint32_t kW = 4, kH = 2;
constexpr size_t kFrame = kW * kH * 2;
constexpr size_t kBlock = 441 * 2;  // 11025 Hz, 16-bit mono, 25 fps

class PumpRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(MakeRecordingWriter);
    ResetSettings();
    ORIGWIDTH = WIDTH = kW;
    ORIGHEIGHT = HEIGHT = kH;
    IN_BPP = OUT_BPP = 16;
    FPSHI = FPSNEWHI = 25;
    FPSLO = FPSNEWLO = 1;
    LoggingEnabled = 2;
    VideoInputFileName = "video.raw";
    AudioInputFileName = "audio.raw";
    g_frames.clear();
    g_audio_blocks = 0;
    g_signal_at_frame = 0;
    g_places = false;
    g_place_memory.clear();
    g_next_place = g_reserves = g_places_sent = g_places_dropped = 0;
    g_reserved = nullptr;
    SetStopSignalForTesting(0);
  }
  void TearDown() override {
    SetStopSignalForTesting(0);
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(nullptr);
    ResetSettings();
  }
};

TEST_F(PumpRun, ReadErrorsAndStopsKeepEveryWholeFrameAndNoPieceOfOne) {
  const struct {
    const char* name;
    FaultyInput video, audio;
    uint32_t rate;
    int status;
    uint64_t complete;
    size_t frames_sent;
    const char* message;  // expected on standard error ("" for nothing)
  } cases[] = {
      {"EIO inside the third frame",
       {kFrame * 5, kFrame * 2 + 3, EIO, 0},
       {},
       0,
       1,
       2,
       2,
       "tarnwick: video.raw: Input/output error\n"},
      {"EISDIR at once",
       {kFrame * 5, 0, EISDIR, 0},
       {},
       0,
       1,
       0,
       0,
       "tarnwick: video.raw: Is a directory\n"},
      {"audio EIO in the second block",
       {kFrame * 5, kFrame * 5, 0, 0},
       {kBlock * 5, kBlock + 10, EIO, 0},
       11025,
       1,
       5,
       5,
       "tarnwick: audio.raw: Input/output error\n"},
      {"stop inside the fourth frame", {kFrame * 9, kFrame * 3 + 5, 0, SIGINT}, {}, 0, 0, 3, 3, ""},
      {"stop between frames", {kFrame * 9, kFrame * 4, 0, SIGTERM}, {}, 0, 0, 4, 4, ""},
      // A piece of a frame at the end is named with the numbers that show a wrong geometry.
      {"half a frame and nothing more",
       {kFrame / 2, kFrame * 9, 0, 0},
       {},
       0,
       0,
       0,
       0,
       "tarnwick: input ended 8 bytes into frame 0; a frame is 16 bytes: check -x, -y and -b\n"},
      {"two frames and a half",
       {kFrame * 5 / 2, kFrame * 9, 0, 0},
       {},
       0,
       0,
       2,
       3,
       "tarnwick: input ended 8 bytes into frame 2; a frame is 16 bytes: check -x, -y and -b\n"},
  };
  // Read into buffers of the pump's own, and into places the writer gives (every frame after
  // the first, which opens the writer): a place holds older bytes, and a place whose frame was
  // cut short goes back unsent.
  for (const bool places : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (places ? ", into the writer's places" : ""));
      SetUp();
      g_places = places;
      RATE = c.rate;
      FaultyInput video = c.video, audio = c.audio;
      PumpInputs in;
      in.video = OpenFaulty(&video);
      in.audio = c.rate ? OpenFaulty(&audio) : std::fopen("/dev/null", "rb");
      ASSERT_TRUE(in.video && in.audio);
      testing::internal::CaptureStderr();
      const PumpResult r = RunInputPump(in);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.complete_frames, c.complete);
      ASSERT_EQ(g_frames.size(), c.frames_sent);
      // Every frame handed on is the input's own bytes, in order; a frame cut
      // short at the end of the input is completed with zeros.
      for (size_t f = 0; f < g_frames.size(); ++f) {
        for (size_t i = 0; i < kFrame; ++i) {
          const size_t at = f * kFrame + i;
          const unsigned char want = at < video.size ? (unsigned char)(at * 7) : 0;
          ASSERT_EQ(g_frames[f][i], want) << "frame " << f << " byte " << i;
        }
      }
      // One audio block goes with each source frame handed on.
      EXPECT_EQ(g_audio_blocks, c.frames_sent);
      if (places) {
        EXPECT_EQ(g_places_sent, c.frames_sent > 0 ? c.frames_sent - 1 : 0);
        EXPECT_EQ(g_reserves, g_places_sent + g_places_dropped);
        EXPECT_EQ(g_reserved, nullptr);
      }
      if (*c.message) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
      } else {
        EXPECT_EQ(err.find(": "), std::string::npos) << err;
      }
    }
}

// Frames made in the writer's places: a frame repeated for a faster target rate (the repeats
// copied from the place sent before them) and a scaled frame (built in the place from the frame
// read) come out as from buffers of the pump's own, a frame cut short by the end included.
TEST_F(PumpRun, RepeatedAndScaledFramesInTheWritersPlacesAreTheFramesThemselves) {
  const struct {
    const char* name;
    uint64_t target_fps;
    uint32_t out_w, out_h;
  } cases[] = {
      {"each frame three times", 75, kW, kH},
      {"scaled to 7 x 3", 25, 7, 3},
      {"scaled to 2 x 1, each frame twice", 50, 2, 1},
  };
  const size_t input = kFrame * 4 + kFrame / 2;
  for (const auto& c : cases) {
    std::vector<std::vector<unsigned char>> want[2];
    size_t placed[2] = {0, 0};
    for (const bool places : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (places ? ", into the writer's places" : ""));
      SetUp();
      g_places = places;
      RATE = 0;
      FPSNEWHI = c.target_fps;
      WIDTH = c.out_w;
      HEIGHT = c.out_h;
      FaultyInput video = {input, input * 2, 0, 0};
      PumpInputs in;
      in.video = OpenFaulty(&video);
      in.audio = std::fopen("/dev/null", "rb");
      ASSERT_TRUE(in.video && in.audio);
      testing::internal::CaptureStderr();
      const PumpResult r = RunInputPump(in);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.complete_frames, 4u);
      EXPECT_NE(err.find("input ended 8 bytes into frame 4"), std::string::npos) << err;
      want[places] = g_frames;
      placed[places] = g_places_sent;
      EXPECT_EQ(g_reserves, g_places_sent + g_places_dropped);
    }
    SCOPED_TRACE(c.name);
    // The frames themselves, against the pump's scaler on the input as read and zero-filled.
    const size_t repeats = c.target_fps / 25;
    ASSERT_EQ(want[0].size(), 5 * repeats);
    const size_t out_frame = size_t(c.out_w) * c.out_h * 2;
    for (size_t f = 0; f < want[0].size(); ++f) {
      unsigned char source[kFrame];
      for (size_t i = 0; i < kFrame; ++i) {
        const size_t at = (f / repeats) * kFrame + i;
        source[i] = at < input ? (unsigned char)(at * 7) : 0;
      }
      std::vector<unsigned char> scaled(out_frame);
      ScaleFrame(source, kW, kH, scaled.data(), c.out_w, c.out_h, 2);
      ASSERT_EQ(want[0][f], scaled) << "frame " << f;
    }
    EXPECT_EQ(want[1], want[0]);
    // Every frame of the later source frames went through a place (some of the first one's
    // too, once its first copy has opened the writer).
    EXPECT_EQ(placed[0], 0u);
    EXPECT_GE(placed[1], want[1].size() - repeats);
  }
}

// A real stop signal, sent while the pump reads inputs of each kind, ends the run before the
// next frame: also where no read ever waits (a regular file, blocks of no samples at an absurd
// rate), where the signal used to stay pending until the end of the input.
TEST_F(PumpRun, StopSignalEndsTheRunWithinAFrameWhateverTheInput) {
  const twtest::ScratchDir scratch("pump-stop");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string video_file = dir + "/video.raw", audio_file = dir + "/audio.raw";
  const std::string audio_fifo = dir + "/audio.fifo", video_fifo = dir + "/video.fifo";
  std::vector<unsigned char> bytes(kFrame * 200, 0x5A);
  ASSERT_TRUE(twtest::WriteFile(video_file, bytes.data(), bytes.size()));
  ASSERT_TRUE(twtest::WriteFile(audio_file, bytes.data(), bytes.size()));
  ASSERT_EQ(mkfifo(audio_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(video_fifo.c_str(), 0600), 0);
  // As for a foreground job: a runner that started us with SIGINT ignored (a script's
  // background job) would otherwise keep the handler out.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  InstallStopHandlers();
  const struct {
    const char* name;
    std::string video, audio;
    uint32_t rate;
    uint64_t fps;
    size_t signal_at;   // the frame whose hand-over sends the signal; 0: a timer sends it
    size_t fed_frames;  // video FIFO: whole frames written (and half of one more)
  } cases[] = {
      {"regular file, no audio", video_file, "/dev/null", 0, 25, 3, 0},
      {"regular files, audio too", video_file, audio_file, 11025, 25, 3, 0},
      {"absurd rate: blocks of no samples", video_file, audio_file, 11025, 100000000, 3, 0},
      {"audio FIFO that stalls", video_file, audio_fifo, 11025, 25, 0, 0},
      {"video FIFO that stalls inside a frame", video_fifo, "/dev/null", 0, 25, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RATE = c.rate;
    FPSHI = FPSNEWHI = c.fps;
    g_signal_at_frame = c.signal_at;
    VideoInputFileName = c.video;
    AudioInputFileName = c.audio;
    AudioInputGiven = c.rate != 0;
    // Read as raw: what is tested is the pump's reading, not the wait for a first byte to
    // tell the format by.
    VideoInputFormat = AudioInputFormat = "raw";
    // The FIFOs are held open for writing, so they never end; the video one gets its frames.
    const int audio_writer = open(audio_fifo.c_str(), O_RDWR);
    const int video_writer = open(video_fifo.c_str(), O_RDWR);
    ASSERT_GE(audio_writer, 0);
    ASSERT_GE(video_writer, 0);
    if (c.fed_frames) {
      const size_t n = kFrame * c.fed_frames + kFrame / 2;
      ASSERT_EQ(write(video_writer, bytes.data(), n), ssize_t(n));
    }
    PumpInputs in;
    ASSERT_FALSE(OpenInputs(&in));
    std::thread timer;
    std::atomic<bool> returned{false};
    if (!c.signal_at) {
      timer = std::thread([&returned] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGINT);
        // A pump that ignores the signal would wait for the FIFO for ever.
        for (int i = 0; i < 100 && !returned; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!returned) {
          std::fprintf(stderr, "the pump did not return 10 s after SIGINT\n");
          std::abort();
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    RunInputPump(in);
    returned = true;
    testing::internal::GetCapturedStderr();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timer.joinable()) timer.join();
    close(audio_writer);
    close(video_writer);
    EXPECT_EQ(StopSignal(), SIGINT);
    EXPECT_LT(took, 5.0);
    if (c.signal_at) {
      // The frame that sent the signal is the last one read.
      EXPECT_EQ(g_frames.size(), c.signal_at);
    } else if (c.fed_frames) {
      EXPECT_EQ(g_frames.size(), c.fed_frames);  // the half frame is not handed on
    } else {
      // The audio of the first frame never comes: nothing is handed on.
      EXPECT_EQ(g_frames.size(), 0u);
    }
  }
}

}  // namespace
