// The producer's half of the Matroska writer when a payload cannot be sent
// whole: the message header must not go out alone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/current_writer.h"
#include "capture/writer/avi.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"
#include "support/clips.h"
#include "support/tools.h"

namespace {

constexpr uint32_t kW = 64, kH = 48, kFps = 25u << 24;

unsigned char* Frame(int t) {
  auto* f = static_cast<unsigned char*>(std::malloc(kW * kH * 2));
  for (uint32_t i = 0; i < kW * kH; ++i) {
    const uint16_t v = uint16_t(((i % kW) / 8 + (i / kW) / 8 + t) % 16 * 0x0841);
    std::memcpy(f + 2 * i, &v, 2);
  }
  return f;
}

// A frame whose payload write fails part of the way (its last page cannot be
// read): the writer ends the stream there, so the encoder closes the file with
// the frames before it, instead of taking the next messages for payload.
TEST(MkvProducerStream, PayloadThatCannotBeSentEndsTheStreamCleanly) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir scratch("mkv-cut");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  ResetCaptureStateForTesting();
  setenv("TARNWICK_SLACKWELL", (twtest::BuildDir() + "/slackwell").c_str(), 1);
  MKV_OUTPUT_PATH = dir + "/cut.mkv";
  INPUT_BPP = 16;
  testing::internal::CaptureStderr();
  {
    ZMBV_MKV writer;
    ASSERT_EQ(WriterFailureStatus(), 0);
    for (int t = 0; t < 3; ++t) {
      writer.VideoPtr(kW, kH, kFps, Frame(t));
      writer.AudioPtr(11025, 16, 1, static_cast<unsigned char*>(std::calloc(441, 2)), 441);
    }
    // A large block (the allocator maps it by itself) whose last page is made
    // unreadable while it is sent, and readable again before anything else uses it.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const uint32_t w = 512, h = 512;  // 512 KiB at 16 bits
    auto* big = static_cast<unsigned char*>(std::malloc(size_t(w) * h * 2 + page));
    ASSERT_NE(big, nullptr);
    std::memset(big, 7, size_t(w) * h * 2);
    unsigned char* last = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(big) + size_t(w) * h * 2 - 1) / page * page);
    ASSERT_EQ(mprotect(last, page, PROT_NONE), 0);
    // VideoPtr frees the block; the allocator only touches its start, and the
    // protection is lifted again at once (a no-op where free unmapped it).
    writer.VideoPtr(w, h, kFps, big);
    mprotect(last, page, PROT_READ | PROT_WRITE);
    EXPECT_NE(WriterFailureStatus(), 0);
    // Whatever comes after is dropped, and freed.
    writer.VideoPtr(kW, kH, kFps, Frame(3));
    writer.AudioPtr(11025, 16, 1, static_cast<unsigned char*>(std::calloc(441, 2)), 441);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("a message could not be sent whole"), std::string::npos) << err;
  EXPECT_EQ(err.find("Unknown data in pipe"), std::string::npos) << err;
  std::string out;
  EXPECT_EQ(twtest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=nb_read_frames,width,height -of csv=p=0 '" +
                            MKV_OUTPUT_PATH + "'",
                        &out),
            0);
  EXPECT_EQ(out, "64,48,3\n") << "the file holds exactly the frames sent whole";
  unsetenv("TARNWICK_SLACKWELL");
  ResetCaptureStateForTesting();
}

// Frames written straight into places of the ring: each place sent carries the frame written
// there, in order among frames sent the plain way; a place given back, or sent under another
// pointer or layout than it was given for, never reaches the file.
TEST(MkvProducerStream, ReservedPlacesCarryTheFramesWrittenIntoThem) {
  TW_REQUIRE_TOOL("ffmpeg");
  const twtest::ScratchDir scratch("mkv-places");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  ResetCaptureStateForTesting();
  setenv("TARNWICK_SLACKWELL", (twtest::BuildDir() + "/slackwell").c_str(), 1);
  setenv("TARNWICK_QUANT", "0", 1);  // every frame stored as it came, to compare exactly
  MKV_OUTPUT_PATH = dir + "/places.mkv";
  INPUT_BPP = 16;
  const size_t n = size_t(kW) * kH * 2;
  std::string want;
  auto keep = [&](int t) {
    unsigned char* f = Frame(t);
    want.append(reinterpret_cast<const char*>(f), n);
    std::free(f);
  };
  testing::internal::CaptureStderr();
  {
    ZMBV_MKV writer;
    ASSERT_EQ(WriterFailureStatus(), 0);
    // How each frame t goes: 'p' plain, 'r' through a place, 'd' a place given back, 'o' a
    // place sent under another pointer, 'b' a place sent as another layout.
    const char plan[] = "prrdrpobrr";
    for (int t = 0; plan[t]; ++t) {
      SCOPED_TRACE(std::string("frame ") + std::to_string(t) + " " + plan[t]);
      if (plan[t] == 'p') {
        writer.VideoPtr(kW, kH, kFps, Frame(t));
        keep(t);
        continue;
      }
      unsigned char* place = writer.ReserveVideo(kW, kH, 16);
      ASSERT_NE(place, nullptr);
      unsigned char* f = Frame(t);
      std::memcpy(place, f, n);
      std::free(f);
      if (plan[t] == 'd') {
        writer.DropReserved(place);
      } else if (plan[t] == 'o') {
        writer.VideoReserved(kW, kH, kFps, place + 2);
      } else if (plan[t] == 'b') {
        INPUT_BPP = 15;
        writer.VideoReserved(kW, kH, kFps, place);
        INPUT_BPP = 16;
      } else {
        writer.VideoReserved(kW, kH, kFps, place);
        keep(t);
      }
    }
    // A place too large for the ring is not given.
    EXPECT_EQ(writer.ReserveVideo(16384, 16384, 32), nullptr);
    EXPECT_TRUE(writer.Finish());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(WriterFailureStatus(), 0) << err;
  std::string decoded;
  ASSERT_TRUE(twtest::DecodeVideo(MKV_OUTPUT_PATH, "rgb565le", &decoded)) << err;
  EXPECT_EQ(decoded.size(), want.size());
  for (size_t f = 0; f * n < std::min(decoded.size(), want.size()); ++f)
    EXPECT_TRUE(decoded.compare(f * n, n, want, f * n, n) == 0)
        << "stored frame " << f << " is not the frame sent there";
  unsetenv("TARNWICK_QUANT");
  unsetenv("TARNWICK_SLACKWELL");
  ResetCaptureStateForTesting();
}

// A library host records over the file of an earlier run: that file stays whole while the new
// recording is written beside it, and the new one takes its name only when it is complete.
TEST(MkvProducerStream, EarlierFileStaysWholeUntilTheRecordingIsComplete) {
  TW_REQUIRE_TOOL("ffprobe");
  const twtest::ScratchDir scratch("mkv-replace");
  const std::string& dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  ResetCaptureStateForTesting();
  setenv("TARNWICK_SLACKWELL", (twtest::BuildDir() + "/slackwell").c_str(), 1);
  MKV_OUTPUT_PATH = dir + "/take.mkv";
  INPUT_BPP = 16;
  const std::string earlier = "the recording of an earlier run\n";
  ASSERT_TRUE(twtest::WriteFile(MKV_OUTPUT_PATH, earlier.data(), earlier.size()));
  testing::internal::CaptureStderr();
  std::string during;
  {
    ZMBV_MKV writer;
    ASSERT_EQ(WriterFailureStatus(), 0);
    for (int t = 0; t < 5; ++t) {
      writer.VideoPtr(kW, kH, kFps, Frame(t));
      writer.AudioPtr(11025, 16, 1, static_cast<unsigned char*>(std::calloc(441, 2)), 441);
    }
    // The encoder has had the frames for a while (and writes each block as it comes).
    usleep(500 * 1000);
    twtest::ReadFile(MKV_OUTPUT_PATH, &during);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(during, earlier) << "the earlier file was touched before the recording was complete";
  std::string out;
  EXPECT_EQ(twtest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=nb_read_frames -of csv=p=0 '" +
                            MKV_OUTPUT_PATH + "'",
                        &out),
            0)
      << err;
  EXPECT_EQ(out, "5\n") << "the finished recording took the name";
  std::string left;
  twtest::Run("ls '" + dir + "'", &left);
  EXPECT_EQ(left, "take.mkv\n") << "a temporary file was left";
  unsetenv("TARNWICK_SLACKWELL");
  ResetCaptureStateForTesting();
}

}  // namespace
