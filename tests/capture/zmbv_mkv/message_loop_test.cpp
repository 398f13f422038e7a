// The encoder process's message loop, fed from memory instead of a pipe.
#include "capture/zmbv_mkv/message_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/encoder.h"
#include "capture/zmbv_mkv/encoder_control.h"
#include "mkv/mkv_test_util.h"
#include "support/tools.h"

namespace {

// The four bytes go in with the machine's own byte order, not a fixed one.
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

// Builds a tag byte, four 32-bit fields and then the pixels. The rate is fixed point with 24
// fraction bits, so the default 419430400 is 25 << 24, or 25 fps. A payload_override makes the
// header promise a different length from what follows, as the oversized and truncated cases need.
std::string VideoMessage(uint32_t w, uint32_t h, uint32_t bpp, unsigned char fill,
                         size_t payload_override = SIZE_MAX, uint32_t fps_fixed = 419430400) {
  std::string s = "V";
  Put32(&s, w);
  Put32(&s, h);
  Put32(&s, fps_fixed);
  Put32(&s, bpp);
  // Bits are rounded up to whole bytes: 15 gives 2 and 20 gives 3, so a 2 x 2 frame at 20 bpp
  // carries 12 bytes. Widening w first keeps the product from wrapping at 32 bits.
  size_t n = payload_override != SIZE_MAX ? payload_override : size_t(w) * h * ((bpp + 7) / 8);
  s.append(n, char(fill));
  return s;
}

// The sample count comes before the channel count in the message, and it counts samples per
// channel.
std::string AudioMessage(uint32_t rate, uint32_t bits, uint32_t nsamples, uint32_t chans) {
  std::string s = "A";
  Put32(&s, rate);
  Put32(&s, bits);
  Put32(&s, nsamples);
  Put32(&s, chans);
  // Unlike the video size, this rounds down: 12-bit samples take one byte each, so 100 samples in
  // 2 channels make 200 bytes.
  s.append(size_t(bits / 8) * nsamples * chans, '\x11');
  return s;
}

// What one run leaves behind; err holds what was written to standard error during the run, and
// file the bytes of the finished file.
struct LoopResult {
  bool loop_ok, end_ok;
  uint64_t frames, audio_samples;
  std::string err, file;
};

LoopResult RunStream(const std::string& stream) {
  const twtest::ScratchDir scratch("loop");
  const std::string& dir = scratch.path();
  std::string path = dir + "/out.mkv";
  MkvEncoder w;
  LoopResult r{};
  SetLogLevel(LogLevel::kVerbose);  // the lines checked below are --verbose's
  testing::internal::CaptureStderr();
  bool begun = w.Begin(path.c_str(), path.c_str());
  EXPECT_TRUE(begun);
  if (begun) {
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    r.loop_ok = RunMessageLoop(w, src);
    r.end_ok = w.End();
    r.frames = w.frames_written();
    r.audio_samples = w.audio_samples();
  }
  r.err = testing::internal::GetCapturedStderr();
  twtest::ReadFile(path, &r.file);
  return r;
}

// The four bytes are the ID of the EBML header that opens a Matroska file. The size test comes
// first so that memcmp cannot read past a short string.
bool StartsWithEbml(const std::string& f) {
  return f.size() > 4 && std::memcmp(f.data(), "\x1A\x45\xDF\xA3", 4) == 0;
}

TEST(MessageLoop, VideoAudioQuit) {
  LoopResult r = RunStream(VideoMessage(4, 2, 16, 0x21) + AudioMessage(11025, 16, 441, 2) +
                           VideoMessage(4, 2, 16, 0x42) + "Q");
  EXPECT_TRUE(r.loop_ok);
  EXPECT_TRUE(r.end_ok);
  EXPECT_EQ(r.frames, 2u);
  // Samples are counted per channel: 441 for the stereo block, not 882.
  EXPECT_EQ(r.audio_samples, 441u);
  EXPECT_TRUE(StartsWithEbml(r.file));
  EXPECT_NE(r.err.find("Begins 4 x 2 video, bpp 16, zmbv format 6\n"), std::string::npos);
  EXPECT_NE(r.err.find("Begins 11025 Hz audio\n"), std::string::npos);
  EXPECT_NE(r.err.find("Closing MKV file\n"), std::string::npos);
}

TEST(MessageLoop, EndOfStreamCountsAsQuitAndStillFinishesTheFile) {
  LoopResult r = RunStream(VideoMessage(4, 2, 16, 0x21) + AudioMessage(11025, 16, 441, 1));
  EXPECT_TRUE(r.end_ok);
  EXPECT_EQ(r.frames, 1u);
  // An end of the stream between messages is no error: nothing is said about it.
  EXPECT_EQ(r.err.find("read: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
  EXPECT_TRUE(StartsWithEbml(r.file));
}

TEST(MessageLoop, StrayBytesAreReportedOneByOne) {
  // The zero byte needs the count constructor, because a plain literal would end at it.
  std::string stream = std::string(1, '\0') + "z" + VideoMessage(2, 2, 32, 1) + "Q";
  LoopResult r = RunStream(stream);
  EXPECT_EQ(r.frames, 1u);  // a video-only encoding is still written at the end
  // The needle is a std::string so that its embedded zero byte takes part in the search.
  EXPECT_NE(r.err.find(std::string("Unknown data in pipe: ") + '\0' + " (00)\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Unknown data in pipe: z (7A)\n"), std::string::npos);
}

// Only the oversized header stops the loop, so the good frame after it is not counted. In the last
// two cases the refused payload must be consumed in full, or its bytes would be taken for new
// messages; in the last one the valid frame that follows is the one counted.
TEST(MessageLoop, RefusesBadMessagesWithoutReadingPastThem) {
  const struct {
    const char* name;
    std::string stream;
    uint64_t frames;
    bool loop_ok;
    const char* message;
  } cases[] = {
      // 65536 x 65536 x 4 bytes does not fit in 32 bits: nothing is allocated.
      {"oversized", VideoMessage(65536, 65536, 32, 0, 0) + VideoMessage(2, 2, 32, 1) + "Q", 0,
       false, "refused; stream abandoned"},
      {"truncated payload", VideoMessage(2, 2, 32, 1) + VideoMessage(2, 2, 32, 2, 5), 1, true,
       "tarnwick: the stream ended inside a video message; it is dropped\n"},
      {"size change", VideoMessage(2, 2, 32, 1) + VideoMessage(3, 2, 32, 2) + "Q", 1, true,
       "frame of 3 x 2 refused: the file's frames are 2 x 2"},
      {"unknown bpp", VideoMessage(2, 2, 20, 1) + VideoMessage(2, 2, 32, 2) + "Q", 1, true,
       "video frame with bpp 20 refused"},
  };
  for (const auto& c : cases) {
    LoopResult r = RunStream(c.stream);
    EXPECT_EQ(r.loop_ok, c.loop_ok) << c.name;
    EXPECT_EQ(r.frames, c.frames) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(r.end_ok) << c.name;
  }
}

TEST(MessageLoop, AudioOnlyRunsKeepTheirBlocks) {
  LoopResult r = RunStream(AudioMessage(8000, 16, 80, 1) + AudioMessage(8000, 16, 80, 1) + "Q");
  EXPECT_TRUE(r.end_ok);
  EXPECT_EQ(r.audio_samples, 160u);
}

TEST(MessageLoop, RateZeroBlocksCreateNoAudioTrack) {
  // A run without audio: video is written as it comes, no queueing until the end.
  std::string stream;
  // With zero samples the audio message is just its tag and four fields, 17 bytes.
  for (int i = 0; i < 3; ++i)
    stream += VideoMessage(2, 2, 32, uint8_t(i)) + AudioMessage(0, 16, 0, 1);
  LoopResult r = RunStream(stream + "Q");
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.err.find("Hz audio"), std::string::npos);
}

// The payload of the first element `id` found by descending through `path`.
const mkvtest::Element* Descend(const std::string& f, std::vector<uint32_t> path,
                                std::vector<mkvtest::Element>* scratch) {
  mkvtest::Element top;
  // The second read starts where the EBML header ends and replaces it in top, which then describes
  // the Segment.
  if (!mkvtest::ReadElement(f, 0, &top) || !mkvtest::ReadElement(f, top.end(), &top))
    return nullptr;
  // A size of UINT64_MAX stands for an unknown length, in which case the Segment is taken to run
  // to the end of the file.
  uint64_t begin = top.data(), end = top.size == UINT64_MAX ? f.size() : top.end();
  const mkvtest::Element* e = nullptr;
  for (uint32_t id : path) {
    *scratch = mkvtest::Children(f, begin, end);
    // The pointer refers into *scratch, which the next level overwrites, so begin and end are
    // copied out first. The caller's result likewise lasts only until scratch is used again.
    e = mkvtest::Find(*scratch, id);
    if (!e) return nullptr;
    begin = e->data();
    end = e->end();
  }
  return e;
}

// Expects a 4-byte element. The integer's bits are copied into the float unchanged: 0x42F00000
// becomes 120.0, the length in milliseconds of three frames at 25 fps.
float FloatAt(const std::string& f, const mkvtest::Element& e) {
  uint32_t bits = uint32_t(mkvtest::UIntAt(f, e));
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

TEST(MessageLoop, VideoTrackStatesItsFrameRateAndPictureSize) {
  // Players take the frame rate from the default duration and the picture size from the
  // bitmap header; the file lasts as long as its frames.
  const struct {
    uint32_t w, h, fps_fixed;
    uint64_t frame_ns;  // one frame period, rounded
    // The start of a BITMAPINFOHEADER, little-endian: size 40, width, height, 1 plane, 24 bits,
    // then "ZMBV". For the second case 41 01 is 321 and C7 is 199.
    const char* bitmap;
  } cases[] = {
      {4, 2, 419430400, 40000000,  // 25 fps
       "28 00 00 00 04 00 00 00 02 00 00 00 01 00 18 00 5A 4D 42 56"},
      {321, 199, 60u << 24, 16666667,
       "28 00 00 00 41 01 00 00 C7 00 00 00 01 00 18 00 5A 4D 42 56"},
      {1, 1, 502813163, 33366700,  // 29.97 fps
       "28 00 00 00 01 00 00 00 01 00 00 00 01 00 18 00 5A 4D 42 56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string stream;
    for (int i = 0; i < 3; ++i)
      stream +=
          VideoMessage(c.w, c.h, 32, uint8_t(i), SIZE_MAX, c.fps_fixed) + AudioMessage(0, 16, 0, 1);
    LoopResult r = RunStream(stream + "Q");
    ASSERT_TRUE(r.end_ok);
    std::vector<mkvtest::Element> scratch;
    // These IDs lead through the track entry to its default duration in nanoseconds; 0x63A2 below
    // is the codec's private data and 0x4489 the Segment's duration.
    const mkvtest::Element* dd = Descend(r.file, {MK_ID_TRACKS, 0xAE, 0x23E383}, &scratch);
    ASSERT_NE(dd, nullptr);
    EXPECT_EQ(mkvtest::UIntAt(r.file, *dd), c.frame_ns);
    const mkvtest::Element* priv = Descend(r.file, {MK_ID_TRACKS, 0xAE, 0x63A2}, &scratch);
    ASSERT_NE(priv, nullptr);
    ASSERT_EQ(priv->size, 40u);
    EXPECT_EQ(mkvtest::ToHex(r.file, priv->data(), 20), c.bitmap);
    EXPECT_EQ(mkvtest::ToHex(r.file, priv->data() + 20, 20), mkvtest::ToHex(mkvtest::Bytes(20, 0)));
    const mkvtest::Element* duration = Descend(r.file, {MK_ID_INFO, 0x4489}, &scratch);
    ASSERT_NE(duration, nullptr);
    // Frame 2 starts at two periods and lasts one more (milliseconds, as a 4-byte float).
    EXPECT_NEAR(FloatAt(r.file, *duration), 3 * c.frame_ns / 1e6, 1e-3);
  }
}

TEST(MessageLoop, FlacTrackOrPcmWhenFlacCannotStoreTheFormat) {
  SetAudioCodec(AudioCodec::kFlac);
  const struct {
    std::string stream;
    bool flac, end_ok;
    // A refused block adds nothing: in the last case 100 + 50 samples count and the 100 at 22050
    // Hz do not, and End reports failure.
    uint64_t samples;
    const char* message;  // on standard error, or nullptr
  } cases[] = {
      // Video first, and audio first (its blocks wait for the header, then are coded).
      {VideoMessage(4, 2, 16, 1) + AudioMessage(44100, 16, 735, 2) + VideoMessage(4, 2, 16, 2) +
           "Q",
       true, true, 735, nullptr},
      {AudioMessage(8000, 8, 100, 1) + AudioMessage(8000, 8, 60, 1) + VideoMessage(4, 2, 16, 1) +
           "Q",
       true, true, 160, nullptr},
      // 12-bit samples: FLAC cannot take them, so the track is PCM, as without the choice.
      {VideoMessage(4, 2, 16, 1) + AudioMessage(44100, 12, 100, 2) + "Q", false, true, 100,
       "12-bit; the audio is stored as PCM"},
      // A block in another format than the track's is not coded as if it were.
      {VideoMessage(4, 2, 16, 1) + AudioMessage(44100, 16, 100, 2) +
           AudioMessage(22050, 16, 100, 2) + AudioMessage(44100, 16, 50, 2) + "Q",
       true, false, 150, "audio of 22050 Hz, 16-bit, 2 channels does not fit the FLAC track"},
  };
  for (const auto& c : cases) {
    LoopResult r = RunStream(c.stream);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.end_ok, c.end_ok);
    EXPECT_EQ(r.audio_samples, c.samples);
    EXPECT_EQ(r.file.find("A_FLAC") != std::string::npos, c.flac);
    // "fLaC" is the marker that opens FLAC stream headers, so finding it shows that the headers
    // were stored and not just the codec's name.
    EXPECT_EQ(r.file.find("fLaC") != std::string::npos, c.flac);
    EXPECT_EQ(r.file.find("A_PCM/INT/LIT") != std::string::npos, !c.flac);
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos);
    }
  }
  // The codec choice outlives a single encoder, so it is reset for later tests. The loop uses
  // EXPECT checks, which do not return early and skip this.
  ResetAudioCodecChoice();
}

// While the input pauses, the idle work is done when a worker says a frame is finished, not on
// a clock: it is called once at the pause, not again while nothing wakes it, and again at once
// when the wakeup descriptor is written; then input is read as before.
TEST(FdByteSource, IdleWorkRunsWhenWokenNotOnAClock) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::atomic<int> calls{0};
  FdByteSource source(in[0]);
  source.SetIdle(
      [&] {
        uint64_t n;
        if (read(wake, &n, sizeof n) < 0) {
          // nothing since the last call
        }
        return calls.fetch_add(1) + 1 < 2;  // blocks wait until the second call
      },
      wake);
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 1) << "called again with nothing to wake it";
    const uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calls.load(), 2) << "not called when woken";
    EXPECT_EQ(write(in[1], "x", 1), 1);
  });
  char c = 0;
  EXPECT_EQ(source.ReadSome(&c, 1), 1);
  EXPECT_EQ(c, 'x');
  feeder.join();
  EXPECT_EQ(calls.load(), 2);
  close(in[0]);
  close(in[1]);
  close(wake);
}

// A stop signal to the encoder while it waits with blocks behind its workers is taken at once:
// the read ends the stream. In a child (the stop handlers are the process's): blocks wait
// for ever there, so without the signal let in it would never return.
TEST(FdByteSource, StopWhileBlocksWaitEndsTheStreamAtOnce) {
  int in[2], ready[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    InstallEncoderStopHandlers();
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FdByteSource source(in[0], WaitReadableOrStop);
    source.SetIdle([] { return true; }, wake, WaitReadableOrWake);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    char c;
    const long r = source.ReadSome(&c, 1);
    _exit(r == 0 && EncoderStopSignal() == SIGTERM ? 0 : 1);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its wait
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  pid_t r = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((r = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(r, child) << "the stop was not taken within 10 s";
  // Status 0 only when the read ended on the SIGTERM the handler recorded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(in[0]);
  close(in[1]);
}

}  // namespace
