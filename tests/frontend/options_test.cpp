// Option parsing, the completed settings and the rate arithmetic.
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture/zmbv_mkv/zmbv_settings.h"
#include "frontend/settings.h"

namespace {

// Each Parse overwrites both strings, so a test has to check them before it parses again.
std::string last_stdout;  // what the latest Parse printed on standard output
std::string last_stderr;  // and on standard error

// Parses and completes a command line; returns the first exit status or -1 to go on.
int Parse(std::vector<std::string> args) {
  // The settings are globals. Without the reset, values from an earlier case, such as quantizer
  // levels that build on each other, would leak into this one.
  ResetSettings();
  args.insert(args.begin(), "tarnwick");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, the function's own copy. Nothing may be added to
  // args from here on, or a reallocation could leave them dangling.
  for (auto& a : args) argv.push_back(a.data());
  // As in main, argv ends with a null pointer that the count passed to ReadArgs leaves out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ExitStatus end = ReadArgs(int(args.size()), argv.data());
  // Completion runs only when reading the arguments gave no status, so after --help or a refused
  // value the settings stay as far as they were read.
  if (!end) end = CompleteSettings();
  // Status 0 is a real ending, the one --help gives, so "go on" needs a value of its own.
  const int status = end.value_or(-1);
  last_stderr = testing::internal::GetCapturedStderr();
  last_stdout = testing::internal::GetCapturedStdout();
  return status;
}

// Results are in lowest terms, so 59.94 gives 2997/50 and not 5994/100. The input may be a rounded
// decimal: 29.97002997 still finds 30000/1001. Zero and negative rates give 0/0.
TEST(MakeFraction, Examples) {
  const struct {
    long double x;
    uint64_t num, den;
  } cases[] = {{25, 25, 1},
               {12.5, 25, 2},
               {29.97, 2997, 100},
               {59.94, 2997, 50},
               {29.97002997L, 30000, 1001},
               {60.0988L, 65087, 1083},
               {0, 0, 0},
               {-5, 0, 0}};
  for (const auto& c : cases) {
    // Both start at 7 so that the 0/0 rows prove the function writes its outputs and does not
    // merely leave them alone.
    uint64_t num = 7, den = 7;
    MakeFraction(c.x, &num, &den);
    EXPECT_EQ(num, c.num) << double(c.x);
    EXPECT_EQ(den, c.den) << double(c.x);
  }
}

TEST(FpsFixed, Examples) {
  // The result is the rate times 2^24, rounded down: 25 * 16777216 = 419430400, and 29.97 *
  // 16777216 = 502813163.52 becomes 502813163. A zero denominator gives 0 instead of a division.
  EXPECT_EQ(FpsFixed(25, 1), 419430400u);
  EXPECT_EQ(FpsFixed(50, 1), 838860800u);
  EXPECT_EQ(FpsFixed(2997, 100), 502813163u);
  EXPECT_EQ(FpsFixed(30000, 1001), 502813666u);
  EXPECT_EQ(FpsFixed(1, 0), 0u);
}

TEST(Options, MinimalCommandLineGivesTheDefaults) {
  ASSERT_EQ(Parse({"-x", "320", "-y", "200", "--fps", "25", "-o", "out.mkv"}), -1);
  EXPECT_EQ(IN_BPP, 16u);
  EXPECT_EQ(OUT_BPP, 16u);
  EXPECT_EQ(WIDTH, 320u);
  EXPECT_EQ(HEIGHT, 200u);
  EXPECT_EQ(RATE, 11025u);
  EXPECT_EQ(CHANNELS, 1u);
  EXPECT_EQ(BITS, 16u);
  EXPECT_EQ(FPSHI, 25u);
  EXPECT_EQ(FPSLO, 1u);
  // With no --tgtfps the target rate is copied from the source rate, and fps_fixed comes out as
  // FpsFixed(25, 1).
  EXPECT_EQ(FPSNEWHI, 25u);
  EXPECT_EQ(FPSNEWLO, 1u);
  EXPECT_EQ(fps_fixed, 419430400u);
  EXPECT_EQ(EncodingRecipe, "MKV:out.mkv");
  EXPECT_TRUE(SwapRedBlue);
  EXPECT_EQ(VideoInputFileName, "/dev/stdin");
  EXPECT_EQ(AudioInputFileName, "/dev/null");
}

TEST(Options, LongAndShortFormsSetTheSameSettings) {
  ASSERT_EQ(Parse({"--width=7", "--height", "5",        "--bpp",    "24",    "--tgtwidth",
                   "14",        "-Y",       "10",       "--tgtbpp", "32",    "--rate",
                   "44100",     "-c",       "2",        "--bits",   "8",     "-i",
                   "in.raw",    "--audio",  "a.raw",    "--output", "o.mkv", "--swapredblue",
                   "--fps",     "25",       "--tgtfps", "50"}),
            -1);
  // ORIGWIDTH and ORIGHEIGHT hold the input geometry, WIDTH and HEIGHT the output's. They differ
  // here because a target size is given; without one the output takes the input's size.
  EXPECT_EQ(ORIGWIDTH, 7u);
  EXPECT_EQ(ORIGHEIGHT, 5u);
  EXPECT_EQ(IN_BPP, 24u);
  EXPECT_EQ(WIDTH, 14u);
  EXPECT_EQ(HEIGHT, 10u);
  EXPECT_EQ(OUT_BPP, 32u);
  EXPECT_EQ(RATE, 44100u);
  EXPECT_EQ(CHANNELS, 2u);
  EXPECT_EQ(BITS, 8u);
  EXPECT_EQ(VideoInputFileName, "in.raw");
  EXPECT_EQ(AudioInputFileName, "a.raw");
  EXPECT_EQ(OutputFileName, "o.mkv");
  // The setting is true by default, so giving the switch turns it off.
  EXPECT_FALSE(SwapRedBlue);
  EXPECT_EQ(FPSNEWHI, 50u);
  // This follows the target rate: 50/1 gives 838860800, where the source's 25/1 would give
  // 419430400.
  EXPECT_EQ(fps_fixed, 838860800u);
}

// A value that is not wholly a number is refused with one line naming it and the option as
// written; a number keeps its meaning (a negative one its unsigned 32-bit form).
TEST(Options, ValuesMustBeWhollyNumbers) {
  // The rows include forms that the C conversion functions would accept: a leading blank, "nan",
  // "inf" and the hexadecimal "0x10". 99999999999 is all digits but exceeds the unsigned 32-bit
  // maximum of 4294967295. The option is named as typed, without the "=" or the attached value.
  const struct {
    std::vector<std::string> args;
    const char* message;  // on standard error
  } refused[] = {
      {{"-x", "12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for -x\n"},
      {{"--width=12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for --width\n"},
      {{"-x12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for -x\n"},
      {{"-x", "4", "-y", " 3"}, "tarnwick: invalid value ' 3' for -y\n"},
      {{"-x", "4", "-y", ""}, "tarnwick: invalid value '' for -y\n"},
      {{"-x", "4", "-y", "4", "-c", "zz"}, "tarnwick: invalid value 'zz' for -c\n"},
      {{"-x", "4", "-y", "4", "-r", "99999999999"},
       "tarnwick: invalid value '99999999999' for -r\n"},
      {{"-x", "4", "-y", "4", "-q", "best"}, "tarnwick: invalid value 'best' for -q\n"},
      {{"-x", "4", "-y", "4", "-e", "1x"}, "tarnwick: invalid value '1x' for -e\n"},
      {{"-x", "4", "-y", "4", "--effort", ""}, "tarnwick: invalid value '' for --effort\n"},
      {{"-x", "4", "-y", "4", "-b", "0x10"}, "tarnwick: invalid value '0x10' for -b\n"},
      {{"-x", "4", "-y", "4", "--fps", "x"}, "tarnwick: invalid value 'x' for --fps\n"},
      {{"-x", "4", "-y", "4", "--fps", "nan"}, "tarnwick: invalid value 'nan' for --fps\n"},
      {{"-x", "4", "-y", "4", "--fps", "inf"}, "tarnwick: invalid value 'inf' for --fps\n"},
      {{"-x", "4", "-y", "4", "--fps", "25fps"}, "tarnwick: invalid value '25fps' for --fps\n"},
      {{"-x", "4", "-y", "4", "--fps", "25", "--tgtfps", "1/2/3"},
       "tarnwick: invalid value '1/2/3' for --tgtfps\n"},
      {{"-x", "4", "-y", "4", "--fps", "30000/1001.5"},
       "tarnwick: invalid value '30000/1001.5' for --fps\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Parse(c.args), 1) << ::testing::PrintToString(c.args);
    // The whole of standard error is compared, so a second message after the refusal would fail
    // the test.
    EXPECT_EQ(last_stderr, c.message) << ::testing::PrintToString(c.args);
  }
  ASSERT_EQ(Parse({"-x", "12", "-y", "3", "-r", "-1", "--fps", "25"}), -1);
  EXPECT_EQ(ORIGWIDTH, 12u);
  EXPECT_EQ(RATE, 4294967295u);
}

// Rates as decimals or exact fractions; "-" names the standard streams.
TEST(Options, RatesAndStandardStreams) {
  const struct {
    const char* fps;
    uint64_t num, den;
  } rates[] = {{"30000/1001", 30000, 1001},
               {"60000/1001", 60000, 1001},
               {"59.94", 2997, 50},
               {"2.5e1", 25, 1},
               {"50/2", 25, 1},
               {"24000/1001", 24000, 1001},
               {"0/5", 0, 0},
               {"5/0", 0, 0}};
  for (const auto& r : rates) {
    // A rate with a zero in either part is not a parse error: "0/5" and "5/0" both become 0/0 and
    // the return value is still -1. "50/2" shows that an exact fraction is reduced as well, to
    // 25/1.
    ASSERT_EQ(Parse({"-x", "4", "-y", "4", "--fps", r.fps}), -1) << r.fps;
    EXPECT_EQ(FPSHI, r.num) << r.fps;
    EXPECT_EQ(FPSLO, r.den) << r.fps;
    EXPECT_EQ(FPSNEWHI, r.num) << r.fps;  // the target rate defaults to the source's
    EXPECT_EQ(FPSNEWLO, r.den) << r.fps;
  }
  ASSERT_EQ(Parse({"-x", "4", "-y", "4", "--fps", "25", "--tgtfps", "60000/1001", "-i", "-", "-I",
                   "-", "-o", "-"}),
            -1);
  EXPECT_EQ(FPSNEWHI, 60000u);
  EXPECT_EQ(FPSNEWLO, 1001u);
  EXPECT_EQ(VideoInputFileName, "/dev/stdin");
  EXPECT_EQ(AudioInputFileName, "/dev/stdin");
  EXPECT_EQ(OutputFileName, "/dev/stdout");
}

TEST(Options, ZmbvOverridesOnTargetBpp) {
  const struct {
    std::vector<std::string> extra;
    uint32_t in_bpp, out_bpp;
    const char* message;
  } cases[] = {
      {{"-b", "17"},
       17,
       32,
       "In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n"},
      {{"-b", "12"},
       12,
       32,
       "In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n"},
      {{"-B", "8"},
       16,
       32,
       "In ZMBV version, BPP 8 does not work quite right. Converting to 32bpp instead.\n"},
      {{"-B", "24"}, 16, 24, ""},
  };
  for (const auto& c : cases) {
    // The output name is needed for the check on last_stdout: without it the stream goes to
    // standard output and the notes move to standard error.
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Parse(args), -1);
    // The input depth stays as given and only the target is raised: -b 12 ends as 12 in and 32
    // out.
    EXPECT_EQ(IN_BPP, c.in_bpp);
    EXPECT_EQ(OUT_BPP, c.out_bpp);
    EXPECT_EQ(last_stdout, c.message);
  }
}

// Levels act in turn on the same four flags, which start as false, false, true, true. For 0 then
// 3, level 0 sets NEVER and clears ALLOWED, then 3 clears ADVANCED and leaves those two, giving
// true, false, false, false. For 2 then 1, level 1 clears the CUSTOM that 2 had set.
TEST(Options, QuantLevelsAccumulate) {
  // NEVER, CUSTOM, ADVANCED, ALLOWED after the levels, in order.
  const struct {
    std::vector<std::string> levels;
    bool never, custom, advanced, allowed;
    const char* message;
  } cases[] = {
      {{}, false, false, true, true, ""},
      {{"0"}, true, false, true, false, ""},
      {{"1"}, false, false, false, true, ""},
      {{"2"}, false, true, true, true, ""},
      {{"3"}, false, false, false, true, ""},
      {{"4"}, false, false, true, true, ""},
      {{"5"}, true, false, true, true, ""},
      {{"1", "4"}, false, false, true, true, ""},
      {{"0", "3"}, true, false, false, false, ""},
      {{"2", "1"}, false, false, false, true, ""},
      {{"7"}, false, false, true, true, "Illegal parameter: -q7\n"},
      {{"-1"}, false, false, true, true, "Illegal parameter: -q-1\n"},
      {{"0", "7"}, true, false, true, false, "Illegal parameter: -q7\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    for (const auto& l : c.levels) {
      args.push_back("-q");
      args.push_back(l);
    }
    // An illegal level is reported but does not end the run, and the flags keep what earlier
    // levels made of them: 0 then 7 ends like 0 alone.
    ASSERT_EQ(Parse(args), -1);
    std::string label = ::testing::PrintToString(c.levels);
    EXPECT_EQ(ZMBV_NEVER_QUANTIZE, c.never) << label;
    EXPECT_EQ(ZMBV_QUANTIZE_CUSTOM_PALETTE, c.custom) << label;
    EXPECT_EQ(ZMBV_QUANTIZE_ADVANCED_DITHERING, c.advanced) << label;
    EXPECT_EQ(ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES, c.allowed) << label;
    EXPECT_EQ(last_stdout, c.message) << label;
  }
}

// -e/--effort sets the effort; anything but 0, 1, 2 is reported and leaves it
// unset, and an unset effort is TARNWICK_EFFORT's (1 without it, or when it is
// not one of the three levels).
TEST(Options, EffortFromOptionThenEnvironment) {
  const struct {
    std::vector<std::string> args;
    const char* env;  // TARNWICK_EFFORT, or null for none
    int effort;
    const char* message;
  } cases[] = {
      {{}, nullptr, 1, ""},
      {{"-e", "0"}, nullptr, 0, ""},
      {{"--effort", "2"}, nullptr, 2, ""},
      {{"-e", "2", "-e", "0"}, nullptr, 0, ""},
      {{}, "2", 2, ""},
      {{}, "0", 0, ""},
      {{"-e", "1"}, "2", 1, ""},
      {{"-e", "3"}, nullptr, 1, "Illegal parameter: -e3\n"},
      {{}, "7", 1, ""},
      {{}, " 2", 1, ""},
      {{}, "", 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The variable is set or removed for every row before parsing, so that neither the previous
    // row nor the caller's environment decides the result.
    if (c.env)
      setenv("TARNWICK_EFFORT", c.env, 1);
    else
      unsetenv("TARNWICK_EFFORT");
    const std::string label = ::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "-");
    ASSERT_EQ(Parse(args), -1) << label;
    EXPECT_EQ(last_stdout, c.message) << label;
    // This second capture is separate from the one in Parse because a note about a bad variable is
    // expected from ZmbvEffort, not from parsing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZmbvEffort(), c.effort) << label;
    const std::string err = testing::internal::GetCapturedStderr();
    // A note is due only when the variable was consulted and rejected. ZMBV_EFFORT below 0 means
    // that no option set the effort. So "7" and " 2" call for a note and an empty value does not;
    // "-e 1" with "2" in the environment does not either, since the option decides.
    const bool bad_env =
        c.env && *c.env && c.effort == 1 && std::string(c.env) != "1" && ZMBV_EFFORT < 0;
    EXPECT_EQ(err.find("TARNWICK_EFFORT") != std::string::npos, bad_env) << label << ": " << err;
  }
  // Later tests in the same process must not inherit the last row's value.
  unsetenv("TARNWICK_EFFORT");
}

TEST(Options, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    // Null stands for the geometry refusal, where only the start of the message is looked for. In
    // the 65536 x 65536 row the pixel count is 2^32, which would wrap to 0 in 32-bit arithmetic
    // and slip under the limit.
    const char* message;
  } cases[] = {
      {{"-x", "4", "-y", "4", "stray"},
       1,
       "Invalid parameters. Use the --help option for list of valid parameters.\n"},
      {{"-x", "4"},
       1,
       "At least please tell me the input video geometry. Use the --help option.\n"},
      {{"-y", "4", "-x", "0"},
       1,
       "At least please tell me the input video geometry. Use the --help option.\n"},
      {{"-x", "65536", "-y", "8192"}, 1, nullptr},  // 2 GiB at 4 bytes per pixel
      {{"-x", "4", "-y", "4", "-X", "65536", "-Y", "65536"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args), c.status) << ::testing::PrintToString(c.args);
    if (c.message)
      EXPECT_EQ(last_stdout, c.message);
    else
      EXPECT_NE(last_stdout.find("Video geometry too large"), std::string::npos);
  }
  // The encoder's limit holds for the frames made: its buffers, with their
  // margins, must fit an int, which 23170 x 23170 at 4 bytes per pixel
  // (below 2 GiB itself) does not. The largest width at 16384 rows passes.
  EXPECT_EQ(Parse({"-x", "23170", "-y", "23170", "-b", "32"}), 1);
  // At 4 bytes per pixel this is 2000945152 bytes, under the int maximum of 2147483647 with room
  // left for the margins. No -b is given, so the limit applies at the default 16 bpp too.
  EXPECT_EQ(Parse({"-x", "30532", "-y", "16384"}), -1);
  EXPECT_EQ(Parse({"-x", "30533", "-y", "16384"}), 1);
  // The input is tiny here, so the refusal can only come from the target geometry.
  EXPECT_EQ(Parse({"-x", "4", "-y", "4", "-X", "30533", "-Y", "16384"}), 1);
}

TEST(Options, HelpStopsParsing) {
  // "stray" would end in status 1 if it were read, and the height would become 9. Status 0 and a
  // height of 0 show that nothing after --help is looked at.
  EXPECT_EQ(Parse({"-x", "5", "--help", "-y", "9", "stray"}), 0);
  EXPECT_EQ(last_stdout, std::string(kHelpText) + "\n" + kAddedHelpText + "\n");
  EXPECT_EQ(ORIGHEIGHT, 0u);
}

TEST(Options, NotesGoToStandardErrorWhenTheFileGoesToStandardOutput) {
  // No -o is given, so the file goes to standard output. Both -b 12 and -q 9 cause a note.
  ASSERT_EQ(Parse({"-x", "4", "-y", "4", "-b", "12", "-q", "9"}), -1);
  EXPECT_EQ(last_stdout, "");  // nothing in front of the Matroska stream
  // The conversion to 32 bpp takes place even though its note is not on standard output.
  EXPECT_EQ(OUT_BPP, 32u);
}

}  // namespace
