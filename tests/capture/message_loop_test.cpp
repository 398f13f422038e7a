// The encoder process's message loop, fed from memory instead of a pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/message_loop.h"
#include "capture/zmbv_mkv.h"
#include "support/tools.h"

namespace {

// Appends the value's four bytes in the host's own byte order. The explicit length of 4 keeps zero
// bytes, which a plain C-string append would stop at.
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

// Builds one "V" message: four 32-bit fields, then w * h pixels of whole bytes filled with one
// value. A 4 x 2 frame at 16 bpp carries 4 * 2 * 2 = 16 bytes; bpp 20 rounds up to 3 bytes a
// pixel. Passing payload_override makes the payload disagree with the header, and 0 leaves the
// header alone.
std::string VideoMessage(uint32_t w, uint32_t h, uint32_t bpp, unsigned char fill,
                         size_t payload_override = SIZE_MAX) {
  std::string s = "V";
  Put32(&s, w);
  Put32(&s, h);
  // The frame rate is fixed point with 24 fraction bits: 25 * 16777216 = 419430400.
  Put32(&s, 419430400);
  Put32(&s, bpp);
  size_t n = payload_override != SIZE_MAX ? payload_override : size_t(w) * h * ((bpp + 7) / 8);
  s.append(n, char(fill));
  return s;
}

// nsamples counts per channel, so 441 samples of 16-bit stereo give 2 * 441 * 2 = 1764 payload
// bytes. With nsamples 0 the message is just its header.
std::string AudioMessage(uint32_t rate, uint32_t bits, uint32_t nsamples, uint32_t chans) {
  std::string s = "A";
  Put32(&s, rate);
  Put32(&s, bits);
  Put32(&s, nsamples);
  Put32(&s, chans);
  s.append(size_t(bits / 8) * nsamples * chans, '\x11');
  return s;
}

struct LoopResult {
  bool loop_ok, end_ok;
  uint64_t frames, audio_samples;
  std::string err, file;
};

// Plays a whole stream through begin, loop and end, then collects the counters, the log and the
// finished file. The value-initialized result leaves both flags false and the counters zero if the
// encoding can't begin.
LoopResult RunStream(const std::string& stream) {
  std::string dir = twtest::TempDir("loop");
  std::string path = dir + "/out.mkv";
  ZMBV_MKV w{ZMBV_MKV::EncoderOnly{}};
  LoopResult r{};
  testing::internal::CaptureStderr();
  bool begun = BeginEncoding(w, path.c_str(), path.c_str());
  EXPECT_TRUE(begun);
  if (begun) {
    MemoryByteSource src(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    r.loop_ok = RunMessageLoop(w, src);
    // Runs even when the loop returned false, so tests can check that an abandoned stream still
    // closes properly.
    r.end_ok = EndEncoding(w);
    r.frames = w.frames_written;
    r.audio_samples = w.audio_pos;
  }
  // Stays outside the branch because a capture that was started must also be ended when
  // BeginEncoding fails.
  r.err = testing::internal::GetCapturedStderr();
  twtest::ReadFile(path, &r.file);
  return r;
}

bool StartsWithEbml(const std::string& f) {
  // The size test comes first so that memcmp never reads beyond a short or empty file.
  return f.size() > 4 && std::memcmp(f.data(), "\x1A\x45\xDF\xA3", 4) == 0;
}

TEST(MessageLoop, VideoAudioQuit) {
  LoopResult r = RunStream(VideoMessage(4, 2, 16, 0x21) + AudioMessage(11025, 16, 441, 2) +
                           VideoMessage(4, 2, 16, 0x42) + "Q");
  EXPECT_TRUE(r.loop_ok);
  EXPECT_TRUE(r.end_ok);
  EXPECT_EQ(r.frames, 2u);
  // Stereo audio still counts as 441, not 882: the position advances once per sample across all
  // channels.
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
  // The zero byte needs the count constructor, since a literal starting with it would convert to
  // an empty string.
  std::string stream = std::string(1, '\0') + "z" + VideoMessage(2, 2, 32, 1) + "Q";
  LoopResult r = RunStream(stream);
  EXPECT_EQ(r.frames, 1u);  // a video-only encoding is still written at the end
  EXPECT_NE(r.err.find(std::string("Unknown data in pipe: ") + '\0' + " (00)\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Unknown data in pipe: z (7A)\n"), std::string::npos);
}

TEST(MessageLoop, RefusesBadMessagesWithoutReadingPastThem) {
  // Each row gives a stream, the frames that must reach the file, the loop's return value and a
  // piece of the expected log. Where a good frame follows a refused one, as after bpp 20, counting
  // it proves that the refused payload was skipped by its exact length, here 2 * 2 * 3 = 12 bytes.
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
  // The audio header has rate 0 and no samples, so each pass adds a frame and an empty block.
  for (int i = 0; i < 3; ++i) stream += VideoMessage(2, 2, 32, uint8_t(i)) + AudioMessage(0, 16, 0, 1);
  LoopResult r = RunStream(stream + "Q");
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.err.find("Hz audio"), std::string::npos);
}

}  // namespace
