// The command line NormalAVI builds for the external encoder.
#include <gtest/gtest.h>

#include <string>

#include "capture/normal_avi/normal_avi.h"
#include "support/tools.h"

namespace {

// One row of the table: the capture settings, the command template and the exact command line it
// must turn into.
struct CommandCase {
  const char* name;
  // fps_fixed has 24 fraction bits: 1006632960 / 16777216 = 60, and 502813164 comes out as 29.97.
  uint32_t width, height, fps_fixed, bpp;
  uint32_t rate, chans, bits;
  const char* video_cmd;
  uint32_t number;
  const char* expected;  // with AUDIO_FN = /tmp/cap/s.log
  // True when the template lacks the settings marker, so a warning must precede the launch line.
  bool warns;
};

// Found by GoogleTest through argument-dependent lookup; failures then show the row's name instead
// of a dump of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Both arguments must be string literals, because the pieces are joined by literal concatenation.
// The audio path is fixed here and has to match the AUDIO_FN set in the test.
#define SETTINGS(v, a)                                                                 \
  "-audiofile '/tmp/cap/s.log' -audio-demuxer rawaudio -demuxer rawvideo -rawvideo " v \
  " -rawaudio " a

// The expected numbers follow from the inputs. For 256 x 224 at 16 bpp, size is 256 * 224 * 2 =
// 114688; at 12 bpp, 640 x 480 gives 460800. samplesize is in bytes, and bitrate is bytes per
// second: 44100 * 2 * 2 = 176400.
const CommandCase kCases[] = {
    {"snes_example", 256, 224, 1006632960u, 16, 44100, 2, 16,
     "mencoder - KIVVSETTINGS -ovc lavc -o OUT_VIDEONUMBER.avi", 0,
     "mencoder - " SETTINGS(
         "fps=60:format=0x42475210:w=256:h=224:size=114688",
         "channels=2:rate=44100:samplesize=2:bitrate=176400") " -ovc lavc -o OUT_0.avi",
     false},
    {"bpp15_counts_16", 320, 240, 419430400u, 15, 48000, 2, 16, "enc KIVVSETTINGS", 0,
     "enc " SETTINGS("fps=25:format=0x4247520F:w=320:h=240:size=153600",
                     "channels=2:rate=48000:samplesize=2:bitrate=192000"),
     false},
    {"bpp17_counts_16", 320, 240, 419430400u, 17, 22050, 1, 8, "enc KIVVSETTINGS", 0,
     "enc " SETTINGS("fps=25:format=0x32595559:w=320:h=240:size=153600",
                     "channels=1:rate=22050:samplesize=1:bitrate=22050"),
     false},
    {"i420_and_fractional_rate", 640, 480, 502813164u, 12, 32000, 2, 16, "enc KIVVSETTINGS", 0,
     "enc " SETTINGS("fps=29.97:format=0x30323449:w=640:h=480:size=460800",
                     "channels=2:rate=32000:samplesize=2:bitrate=128000"),
     false},
    {"no_marker_warns", 256, 224, 1006632960u, 16, 44100, 2, 16, "cat > out_VIDEONUMBER.raw", 3,
     "cat > out_3.raw", true},
    {"two_numbers", 256, 224, 1006632960u, 32, 44100, 2, 16,
     "enc KIVVSETTINGS -o a_VIDEONUMBER.avi -log VIDEONUMBER.txt", 2,
     "enc " SETTINGS("fps=60:format=0x42475220:w=256:h=224:size=229376",
                     "channels=2:rate=44100:samplesize=2:bitrate=176400") " -o a_2.avi -log 2.txt",
     false},
    {"only_first_marker_replaced", 8, 8, 16777216u, 24, 8000, 1, 16, "KIVVSETTINGS KIVVSETTINGS", 0,
     SETTINGS("fps=1:format=0x42475218:w=8:h=8:size=192",
              "channels=1:rate=8000:samplesize=2:bitrate=16000") " KIVVSETTINGS",
     false},
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, BuildsCommandLine) {
  const CommandCase& c = GetParam();
  NormalAVI avi;
  avi.width = c.width;
  avi.height = c.height;
  avi.fps_fixed = c.fps_fixed;
  avi.rate = c.rate;
  avi.chans = c.chans;
  avi.bits = c.bits;
  // From here on the inputs are globals shared by all tests in the program, so every case assigns
  // each of them before building the command.
  INPUT_BPP = c.bpp;
  USE_IMGFMT = ImageFormatTag(c.bpp);
  VIDEO_CMD = c.video_cmd;
  AUDIO_FN = "/tmp/cap/s.log";
  videonumber = c.number;

  ::testing::internal::CaptureStderr();
  const std::string cmd = avi.GetMEncoderCommand();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(cmd, c.expected);
  const std::string warning = "Warning: KIVVSETTINGS not found in videocmd\n";
  const std::string launch = "Launch: " + std::string(c.expected) + "\n";
  // Compares the whole log, which fixes the order, warning before launch line, and rules out extra
  // output.
  EXPECT_EQ(err, (c.warns ? warning : std::string()) + launch);
  // Resets the global so that the last row's number doesn't carry over into later tests. The
  // checks above are non-fatal, so this line is reached even after a mismatch.
  videonumber = 0;
}

// Row names become part of the test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The audio file name reaches the started command as exactly one argument,
// whatever shell characters it holds.
TEST(CommandQuoting, AudioFileIsOneShellArgument) {
  // The paths cover spaces, both kinds of quote, shell expansion and operators, and a path made
  // almost wholly of single quotes.
  const char* names[] = {
      "/tmp/dir with spaces/s.log",
      "/tmp/it's \"quoted\"/s.log",
      "/tmp/$HOME `id` ; rm -rf x &/\\n*.log",
      "/tmp/''/'",
  };
  for (const char* name : names) {
    NormalAVI avi;
    avi.width = avi.height = 2;
    avi.fps_fixed = 1u << 24;
    avi.rate = 8000;
    avi.chans = 1;
    avi.bits = 8;
    INPUT_BPP = 16;
    USE_IMGFMT = ImageFormatTag(16);
    AUDIO_FN = name;
    // printf prints each argument on its own line between markers.
    VIDEO_CMD = "printf '<%s>\\n' KIVVSETTINGS";
    ::testing::internal::CaptureStderr();
    const std::string cmd = avi.GetMEncoderCommand();
    ::testing::internal::GetCapturedStderr();
    std::string out;
    // Runs the built command in a real shell, so the quoting is judged by what the program
    // receives, not by its spelling.
    ASSERT_EQ(twtest::Run(cmd, &out), 0) << cmd;
    // printf repeats its format for each argument, so a path split at a space would show up as
    // several bracketed lines. If the end marker is missing, find returns npos, the whole output
    // is compared and the check fails.
    EXPECT_EQ(out.substr(0, out.find("<-audio-demuxer>")),
              "<-audiofile>\n<" + std::string(name) + ">\n")
        << cmd;
  }
}

}  // namespace
