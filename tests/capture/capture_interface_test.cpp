// The capture interface: logging gate, bpp handling, single-colour
// substitution, writer selection and closing, with a recording test writer.
#include <gtest/gtest.h>
#include <tarnwick/capture.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/current_writer.h"
#include "capture/writer/avi.h"
#include "capture/writer/log_level.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/zmbv_settings.h"

namespace {

// One frame as the writer received it. The pixels are copied because the writer frees its buffer
// before the test looks at them, and `bpp` is the `INPUT_BPP` global at that moment, since the
// writer is not passed it under that name.
struct Received {
  uint32_t bpp, width, height;
  std::vector<unsigned char> bytes;
};

// These records are globals because the interface creates and destroys the writers itself. They
// outlive each writer, so frames from several writers in one test line up in a single sequence.
std::vector<Received> g_frames;
std::vector<std::string> g_created;  // the command each writer was created with
int g_destroyed = 0;

// Owns every buffer passed to it and must free it. The tests therefore hand over malloc'd memory
// and free a buffer themselves only where the interface has refused it.
class RecordingWriter : public AVI {
 public:
  ~RecordingWriter() override { ++g_destroyed; }
  void AudioPtr(uint32_t, uint32_t, uint32_t, unsigned char* data, uint32_t) override {
    std::free(data);
  }
  void VideoPtr(uint32_t width, uint32_t height, uint32_t, unsigned char* data) override {
    // Rounds bits up to whole bytes: 15 gives 22 / 8 = 2 bytes a pixel and 24 gives 31 / 8 = 3, so
    // a 2 x 2 frame of 24 bits is 12 bytes. Widening to size_t first keeps the product out of
    // 32-bit arithmetic.
    size_t n = size_t(width) * height * ((INPUT_BPP + 7) / 8);
    g_frames.push_back({INPUT_BPP, width, height, std::vector<unsigned char>(data, data + n)});
    std::free(data);
  }
};

AVI* MakeRecordingWriter(const std::string& cmd) {
  g_created.push_back(cmd);
  return new RecordingWriter();
}

class CaptureInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(MakeRecordingWriter);
    SetLogLevel(LogLevel::kVerbose);  // the notes of each writer are --verbose's
    g_frames.clear();
    g_created.clear();
    g_destroyed = 0;
  }
  void TearDown() override {
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(nullptr);
    ResetLogLevelForTesting();
  }

  // As --blank-unicolour (or its absence) gives it: the writers' settings with `on`.
  static void AskBlank(bool on) {
    EncoderSettings s;
    s.blank_unicolour = on;
    SetInterfaceSettings(s);
  }
  // A malloc'd 16-bit frame filled with `value`, optionally with one pixel changed.
  static unsigned char* Frame16(uint32_t pixels, uint16_t value, int odd_pixel = -1) {
    auto* f = static_cast<uint16_t*>(std::malloc(pixels * 2));
    for (uint32_t i = 0; i < pixels; ++i) f[i] = value;
    if (odd_pixel >= 0) f[odd_pixel] = uint16_t(value ^ 0x1234);
    return reinterpret_cast<unsigned char*>(f);
  }
};

TEST_F(CaptureInterface, LoggingGateBelowTwoCreatesNoWriterAndKeepsBuffer) {
  // Both 0 and 1 count as off; the tests that expect frames to arrive set the gate to 2.
  for (int gate : {0, 1}) {
    LoggingEnabled = gate;
    testing::internal::CaptureStderr();
    unsigned char* f = Frame16(4, 7);
    KivVideoLoggingVideoPtr(f, 2, 2, 419430400, 16);
    // Four mono samples of 16 bits take 8 bytes, which matches the sample count of 4 in the call.
    unsigned char* a = static_cast<unsigned char*>(std::malloc(8));
    KivVideoLoggingAudioPtr(a, 11025, 16, 1, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_created.empty());
    std::free(f);  // still the caller's
    std::free(a);
  }
  // KivVideoOpenNow ignores the gate.
  LoggingEnabled = 0;
  testing::internal::CaptureStderr();
  KivVideoOpenNow();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Starting new AVI (num 0)\n");
  EXPECT_EQ(g_created.size(), 1u);
}

TEST_F(CaptureInterface, BppZeroMeansPreviousCodeStartingWith16) {
  LoggingEnabled = 2;
  EXPECT_STREQ(USE_IMGFMT, "bgr16");
  testing::internal::CaptureStderr();
  // The odd pixel at index 0 makes this a multi-colour frame. The bpp of 0 resolves to 16, and
  // handling the frame also replaces the initial "bgr16" tag.
  KivVideoLoggingVideoPtr(Frame16(4, 1, 0), 2, 2, 419430400, 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_frames.size(), 1u);
  EXPECT_EQ(g_frames[0].bpp, 16u);
  EXPECT_STREQ(USE_IMGFMT, "0x42475210");
}

TEST_F(CaptureInterface, UnknownBppIsReportedEveryTimeAndDropsTheFrame) {
  LoggingEnabled = 2;
  unsigned char* f = Frame16(4, 1);
  testing::internal::CaptureStderr();
  KivVideoLoggingVideoPtr(f, 2, 2, 419430400, 20);
  // The refused 20 was still stored as the previous code, so 0 resolves to 20 and fails again. The
  // same buffer can be passed twice because a refused frame stays with the caller.
  KivVideoLoggingVideoPtr(f, 2, 2, 419430400, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VARIDOZEV_ODODO does not know how to handle input bpp '20'\n"
            "VARIDOZEV_ODODO does not know how to handle input bpp '20'\n");
  EXPECT_TRUE(g_created.empty());
  EXPECT_EQ(USE_IMGFMT, nullptr);
  EXPECT_EQ(INPUT_BPP, 20u);
  std::free(f);
}

TEST_F(CaptureInterface, ImageFormatTags) {
  // For 15, 16, 24 and 32 the last two hex digits of the tag equal the bpp, as in 0x18 = 24. Here
  // 0 has no tag: replacing it by the previous code happens before this lookup.
  const struct {
    uint32_t bpp;
    const char* tag;
  } cases[] = {{8, "rgb8"},        {12, "0x30323449"}, {15, "0x4247520F"}, {16, "0x42475210"},
               {17, "0x32595559"}, {24, "0x42475218"}, {32, "0x42475220"}, {0, nullptr},
               {20, nullptr},      {33, nullptr}};
  for (const auto& c : cases) {
    if (c.tag) {
      EXPECT_STREQ(ImageFormatTag(c.bpp), c.tag) << c.bpp;
    } else {
      EXPECT_EQ(ImageFormatTag(c.bpp), nullptr) << c.bpp;
    }
  }
}

// By default every frame is kept as it came: a title screen or a flash of one colour is not
// lost. Asked for (the option or a host's TARNWICK_BLANK_UNICOLOUR), the opening single-coloured
// 15/16-bit frames are stored black, and closing the writer says how many were.
TEST_F(CaptureInterface, SingleColourFramesAreKeptUnlessBlankingIsAsked) {
  struct Case {
    int option;
    const char* env;
    bool blank;
  };
  for (const Case& c : {Case{-1, nullptr, false}, Case{-1, "1", true}, Case{1, nullptr, true},
                        Case{-1, "0", false}}) {
    SCOPED_TRACE(std::to_string(c.option) + " / " + (c.env ? c.env : "(unset)"));
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(MakeRecordingWriter);
    g_frames.clear();
    if (c.option >= 0) AskBlank(c.option != 0);
    if (c.env)
      setenv("TARNWICK_BLANK_UNICOLOUR", c.env, 1);
    else
      unsetenv("TARNWICK_BLANK_UNICOLOUR");
    LoggingEnabled = 2;
    testing::internal::CaptureStderr();
    KivVideoLoggingVideoPtr(Frame16(9, 0x001F), 3, 3, 419430400, 16);  // a blue title screen
    KivVideoLoggingVideoPtr(Frame16(9, 0xFFFF), 3, 3, 419430400, 15);  // a white flash
    KivVideoLoggingVideoPtr(Frame16(9, 0x1111, 4), 3, 3, 419430400, 16);
    KivVideoFlush();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("TARNWICK_BLANK_UNICOLOUR");
    ASSERT_EQ(g_frames.size(), 3u);
    uint16_t first, second;
    std::memcpy(&first, g_frames[0].bytes.data() + 8, 2);
    std::memcpy(&second, g_frames[1].bytes.data() + 8, 2);
    EXPECT_EQ(first, c.blank ? 0 : 0x001F);
    EXPECT_EQ(second, c.blank ? 0 : 0xFFFF);
    EXPECT_EQ(err.find("2 opening single-coloured frames were stored black") != std::string::npos,
              c.blank)
        << err;
  }
}

TEST_F(CaptureInterface, SingleColourFramesAreBlackUntilTheFirstMultiColourFrame) {
  AskBlank(true);
  LoggingEnabled = 2;
  testing::internal::CaptureStderr();
  // 24-bit single-coloured frames are never substituted and do not end it.
  auto* f24 = static_cast<unsigned char*>(std::malloc(12));
  std::memset(f24, 0x55, 12);
  KivVideoLoggingVideoPtr(f24, 2, 2, 419430400, 24);
  KivVideoLoggingVideoPtr(Frame16(9, 0xF800), 3, 3, 419430400, 16);
  KivVideoLoggingVideoPtr(Frame16(9, 0x07E0), 3, 3, 419430400, 15);
  KivVideoLoggingVideoPtr(Frame16(9, 0x001F, 8), 3, 3, 419430400, 16);
  KivVideoLoggingVideoPtr(Frame16(9, 0x1111), 3, 3, 419430400, 16);
  // An empty frame counts as single-coloured; it passes now that substitution ended.
  KivVideoLoggingVideoPtr(std::malloc(1), 0, 0, 419430400, 16);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_frames.size(), 6u);
  EXPECT_EQ(g_frames[0].bytes, std::vector<unsigned char>(12, 0x55));
  EXPECT_EQ(g_frames[1].bytes, std::vector<unsigned char>(18, 0));
  EXPECT_EQ(g_frames[2].bytes, std::vector<unsigned char>(18, 0));
  uint16_t third[9];
  std::memcpy(third, g_frames[3].bytes.data(), 18);
  EXPECT_EQ(third[0], 0x001F);
  EXPECT_EQ(third[8], 0x001F ^ 0x1234);
  uint16_t fourth[9];
  std::memcpy(fourth, g_frames[4].bytes.data(), 18);
  for (uint16_t v : fourth) EXPECT_EQ(v, 0x1111);
}

TEST_F(CaptureInterface, LongSingleColourFrameWithLateDifferenceIsNotBlackened) {
  // The last pixel differs: the word-at-a-time scan must still see it.
  AskBlank(true);
  LoggingEnabled = 2;
  for (uint32_t n : {1u, 2u, 5u, 8u, 13u}) {
    ResetCaptureStateForTesting();
    SetWriterFactoryForTesting(MakeRecordingWriter);
    LoggingEnabled = 2;
    g_frames.clear();
    testing::internal::CaptureStderr();
    KivVideoLoggingVideoPtr(Frame16(n, 0x4321, int(n) - 1), n, 1, 419430400, 16);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_frames.size(), 1u);
    uint16_t last;
    std::memcpy(&last, g_frames[0].bytes.data() + (n - 1) * 2, 2);
    // With more than one pixel the odd last pixel keeps the frame; a single pixel always passes.
    EXPECT_EQ(last, 0x4321 ^ 0x1234) << n;
  }
}

TEST_F(CaptureInterface, OnePixelFramesPassAndDoNotEndTheSubstitution) {
  // A 1 x 1 clip can never show two colours: were it blackened, every frame would be lost.
  AskBlank(true);
  LoggingEnabled = 2;
  testing::internal::CaptureStderr();
  for (uint16_t v : {0x801F, 0x801F, 0x07E0})
    KivVideoLoggingVideoPtr(Frame16(1, v), 1, 1, 419430400, 16);
  KivVideoLoggingVideoPtr(Frame16(1, 0x7C00), 1, 1, 419430400, 15);
  KivVideoLoggingVideoPtr(Frame16(4, 0x1234), 2, 2, 419430400, 16);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_frames.size(), 5u);
  const uint16_t want[] = {0x801F, 0x801F, 0x07E0, 0x7C00};
  for (size_t i = 0; i < 4; ++i) {
    uint16_t got;
    std::memcpy(&got, g_frames[i].bytes.data(), 2);
    EXPECT_EQ(got, want[i]) << i;
  }
  // The one-pixel frames showed nothing about the picture: a larger single-coloured frame
  // is still blackened.
  EXPECT_EQ(g_frames[4].bytes, std::vector<unsigned char>(8, 0));
}

TEST_F(CaptureInterface, WriterChoiceByExactPrefix) {
  // The match is case-sensitive, must begin at the first character and needs the colon, but no
  // file name has to follow it.
  const struct {
    const char* cmd;
    bool mkv;
  } cases[] = {{"MKV:out.mkv", true},  {"MKV:", true}, {"MKV", false},
               {"mkv:out.mkv", false}, {"", false},    {"mencoder - -o x.avi", false},
               {" MKV:x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsMkvVideoCommand(c.cmd), c.mkv) << c.cmd;
}

TEST_F(CaptureInterface, FlushClosesOnceAndCountsWriters) {
  LoggingEnabled = 2;
  testing::internal::CaptureStderr();
  // With no writer open, a flush prints nothing and leaves the counter alone.
  KivVideoFlush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(videonumber, 0u);

  KivVideoSetVideoCmd("MKV:first.mkv");
  testing::internal::CaptureStderr();
  KivVideoOpenNow();
  KivVideoSetVideoCmd("MKV:second.mkv");  // no effect on the open writer
  // A writer is already open, so this call does nothing. The command is read only when a writer is
  // created, which is why the first one keeps "MKV:first.mkv".
  KivVideoOpenNow();
  KivVideoFlush();
  KivVideoFlush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Starting new AVI (num 0)\nClosing AVI (next will be started)\n");
  EXPECT_EQ(videonumber, 1u);
  EXPECT_EQ(g_destroyed, 1);
  ASSERT_EQ(g_created.size(), 1u);
  EXPECT_EQ(g_created[0], "MKV:first.mkv");

  testing::internal::CaptureStderr();
  // An audio block alone is enough to open a writer, and this one picks up the command set while
  // the first was open.
  KivVideoLoggingAudioPtr(std::malloc(2), 11025, 16, 1, 1);
  KivVideoNextAVI();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Starting new AVI (num 1)\nClosing AVI (next will be started)\n");
  ASSERT_EQ(g_created.size(), 2u);
  EXPECT_EQ(g_created[1], "MKV:second.mkv");
  EXPECT_EQ(videonumber, 2u);
  EXPECT_STREQ(KivVideoGetVideoCmd(), "MKV:second.mkv");
}

TEST(SegmentNames, MarkerOrNumberBeforeTheExtension) {
  // Without the marker, number 0 keeps the name and later numbers go in as "-N" before the
  // extension. With it, every occurrence is replaced, number 0 included, and no suffix is added.
  const struct {
    const char* name;
    uint32_t number;
    const char* file;
  } cases[] = {
      {"seg.mkv", 0, "seg.mkv"},
      {"seg.mkv", 1, "seg-1.mkv"},
      {"seg.mkv", 12, "seg-12.mkv"},
      {"dir.d/seg", 2, "dir.d/seg-2"},        // a dot in a folder is no extension
      {"/tmp/.hidden", 1, "/tmp/.hidden-1"},  // nor is a leading dot
      {"a.b.mkv", 3, "a.b-3.mkv"},
      {"partVIDEONUMBER.mkv", 0, "part0.mkv"},
      {"VIDEONUMBER/xVIDEONUMBER.mkv", 7, "7/x7.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(SegmentFileName(c.name, c.number), c.file) << c.name;
}

TEST_F(CaptureInterface, SizeAndAudioFormatChangesOpenTheNextWriter) {
  LoggingEnabled = 2;
  KivVideoSetVideoCmd("MKV:seg.mkv");
  testing::internal::CaptureStderr();
  KivVideoLoggingVideoPtr(Frame16(4, 1, 0), 2, 2, 419430400, 16);
  // The first audio block only sets the format of the open writer, and the identical second block
  // changes nothing, so neither opens another.
  KivVideoLoggingAudioPtr(std::calloc(8, 1), 11025, 16, 1, 4);
  KivVideoLoggingAudioPtr(std::calloc(8, 1), 11025, 16, 1, 4);
  KivVideoLoggingVideoPtr(Frame16(6, 1, 0), 3, 2, 419430400, 16);  // another size
  KivVideoLoggingAudioPtr(std::calloc(8, 1), 11025, 16, 1, 4);
  KivVideoLoggingAudioPtr(std::calloc(8, 1), 22050, 16, 1, 4);  // another rate
  // Formats that hold no sample are all "no audio", and differ from a real one.
  KivVideoLoggingAudioPtr(std::calloc(1, 1), 0, 16, 1, 0);
  KivVideoLoggingAudioPtr(std::calloc(1, 1), 44100, 16, 0, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  // Writers start at the first frame, the 3 x 2 frame, the 22050 Hz block and the first block
  // without samples. The last block is also "no audio" and stays in the fourth writer, which is
  // still open, hence three destroyed.
  EXPECT_EQ(g_created.size(), 4u) << err;
  EXPECT_EQ(g_destroyed, 3);
  EXPECT_EQ(videonumber, 3u);
  EXPECT_NE(err.find("frame size 3 x 2 after 2 x 2"), std::string::npos) << err;
  EXPECT_NE(err.find("audio format 22050 Hz"), std::string::npos) << err;
}

TEST(CaptureStartup, AudioNameIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Holds only while the process is still in the folder it started in, because the name is
  // compared with the current one.
  EXPECT_EQ(AUDIO_FN, std::string(cwd) + "/s.log");
}

}  // namespace
