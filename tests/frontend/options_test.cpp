// Option parsing, the completed settings and the rate arithmetic.
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/zmbv_mkv/zmbv_settings.h"
#include "frontend/settings.h"

namespace {

// Each Parse call overwrites both strings, so a test has to check them before it parses another
// command line.
std::string last_stdout;  // what the latest Parse printed on standard output
std::string last_stderr;  // and on standard error

// Parses and completes a command line; returns the first exit status or -1 to go on.
int Parse(std::vector<std::string> args) {
  // The settings are globals that outlive a test. Without this reset, a width or rate from an
  // earlier command line would still be set when a later one leaves it out, and the checks on
  // defaults would depend on test order.
  ResetSettings();
  args.insert(args.begin(), "tarnwick");
  std::vector<char*> argv;
  // The pointers lead into the strings held by args, so args must not grow or be reordered from
  // here on. That is why the program name is inserted before this loop.
  for (auto& a : args) argv.push_back(a.data());
  // The vector ends in a null pointer, as main's argv does, while the count passed below is that
  // of args and leaves the null out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ExitStatus end = ReadArgs(int(args.size()), argv.data());
  // An empty status means go on, so the settings are completed only when reading the arguments did
  // not already end the run, as --help or a refused value does.
  if (!end) end = CompleteSettings();
  const int status = end.value_or(-1);
  // Both captures are ended on every path, after a refusal too, because GoogleTest allows one
  // capture per stream at a time and the next Parse starts new ones.
  last_stderr = testing::internal::GetCapturedStderr();
  last_stdout = testing::internal::GetCapturedStdout();
  return status;
}

TEST(MakeFraction, Examples) {
  // Decimals come out in lowest terms: 59.94 is 5994/100, halved to 2997/50. A value close to a
  // simpler fraction gets that one: 29.97002997 becomes 30000/1001, and 60.0988 becomes 65087/1083
  // (about 60.0988) instead of the exact 150247/2500. Zero and negative rates give 0/0.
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
    // Starting from 7 shows that MakeFraction writes both outputs even for 0 and -5; outputs left
    // untouched would fail the comparison with 0.
    uint64_t num = 7, den = 7;
    MakeFraction(c.x, &num, &den);
    EXPECT_EQ(num, c.num) << double(c.x);
    EXPECT_EQ(den, c.den) << double(c.x);
  }
}

TEST(FpsFixed, Examples) {
  // The result is the rate times 2^24, cut down to a whole number: 25 * 16777216 = 419430400, and
  // 2997/100 gives 502813163.52, stored as 502813163. A zero denominator yields 0 instead of a
  // division by zero.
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
  EXPECT_EQ(RATE, 0u);  // no -I: no audio track
  EXPECT_EQ(CHANNELS, 1u);
  EXPECT_EQ(BITS, 16u);
  EXPECT_EQ(FPSHI, 25u);
  EXPECT_EQ(FPSLO, 1u);
  EXPECT_EQ(FPSNEWHI, 25u);
  EXPECT_EQ(FPSNEWLO, 1u);
  EXPECT_EQ(fps_fixed, 419430400u);
  // The recipe is the output name with the prefix MKV: in front.
  EXPECT_EQ(EncodingRecipe, "MKV:out.mkv");
  EXPECT_TRUE(SwapRedBlue);
  EXPECT_EQ(VideoInputFileName, "/dev/stdin");
  EXPECT_EQ(AudioInputFileName, "/dev/null");
  // The audio defaults describe an -I input.
  ASSERT_EQ(Parse({"-x", "320", "-y", "200", "--fps", "25", "-I", "a.raw"}), -1);
  // The same command line with -I added turns the rate from 0 to 11025, while channels and bits
  // keep the values they had without audio.
  EXPECT_EQ(RATE, 11025u);
  EXPECT_EQ(CHANNELS, 1u);
  EXPECT_EQ(BITS, 16u);
}

TEST(Options, LongAndShortFormsSetTheSameSettings) {
  ASSERT_EQ(Parse({"--width=7", "--height", "5",        "--bpp",    "24",    "--tgtwidth",
                   "14",        "-Y",       "10",       "--tgtbpp", "32",    "--rate",
                   "44100",     "-c",       "2",        "--bits",   "8",     "-i",
                   "in.raw",    "--audio",  "a.raw",    "--output", "o.mkv", "--swapredblue",
                   "--fps",     "25",       "--tgtfps", "50"}),
            -1);
  EXPECT_EQ(ORIGWIDTH, 7u);
  EXPECT_EQ(ORIGHEIGHT, 5u);
  EXPECT_EQ(IN_BPP, 24u);
  // The target size is held apart from the source size: 14 x 10 here against 7 x 5. When no target
  // is given it follows the source, as the 320 x 200 case above shows.
  EXPECT_EQ(WIDTH, 14u);
  EXPECT_EQ(HEIGHT, 10u);
  EXPECT_EQ(OUT_BPP, 32u);
  EXPECT_EQ(RATE, 44100u);
  EXPECT_EQ(CHANNELS, 2u);
  EXPECT_EQ(BITS, 8u);
  EXPECT_EQ(VideoInputFileName, "in.raw");
  EXPECT_EQ(AudioInputFileName, "a.raw");
  EXPECT_EQ(OutputFileName, "o.mkv");
  // The flag starts out true, so giving --swapredblue clears it.
  EXPECT_FALSE(SwapRedBlue);
  EXPECT_EQ(FPSNEWHI, 50u);
  // The fixed-point rate comes from the target rate, not the source's: 50 * 2^24 = 838860800,
  // where 25 would give 419430400.
  EXPECT_EQ(fps_fixed, 838860800u);
}

// A value that is not wholly a number is refused with one line naming it, the option as
// written and what the option takes, then where the help is.
TEST(Options, ValuesMustBeWhollyNumbers) {
  const struct {
    std::vector<std::string> args;
    const char* message;  // on standard error
  } refused[] = {
      {{"-x", "12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for -x: it takes "},
      {{"--width=12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for --width: it takes "},
      {{"-x12abc", "-y", "3"}, "tarnwick: invalid value '12abc' for -x: it takes "},
      {{"-x", "4", "-y", " 3"}, "tarnwick: invalid value ' 3' for -y: it takes "},
      {{"-x", "4", "-y", ""}, "tarnwick: invalid value '' for -y: it takes "},
      {{"-x", "4", "-y", "4", "-c", "zz"}, "tarnwick: invalid value 'zz' for -c: it takes "},
      {{"-x", "4", "-y", "4", "-r", "99999999999"},
       "tarnwick: invalid value '99999999999' for -r: it takes "},
      {{"-x", "4", "-y", "4", "-q", "best"}, "tarnwick: invalid value 'best' for -q: it takes "},
      {{"-x", "4", "-y", "4", "-e", "1x"}, "tarnwick: invalid value '1x' for -e: it takes "},
      {{"-x", "4", "-y", "4", "--effort", ""},
       "tarnwick: invalid value '' for --effort: it takes "},
      {{"-x", "4", "-y", "4", "-b", "0x10"}, "tarnwick: invalid value '0x10' for -b: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "x"}, "tarnwick: invalid value 'x' for --fps: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "nan"},
       "tarnwick: invalid value 'nan' for --fps: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "inf"},
       "tarnwick: invalid value 'inf' for --fps: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "25fps"},
       "tarnwick: invalid value '25fps' for --fps: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "25", "--tgtfps", "1/2/3"},
       "tarnwick: invalid value '1/2/3' for --tgtfps: it takes "},
      {{"-x", "4", "-y", "4", "--fps", "30000/1001.5"},
       "tarnwick: invalid value '30000/1001.5' for --fps: it takes "},
  };
  for (const auto& c : refused) {
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(Parse(c.args), 1) << label;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The description of what the option takes, which follows the prefix, is left open.
    EXPECT_EQ(last_stderr.rfind(c.message, 0), 0u) << label << ": " << last_stderr;
    EXPECT_NE(last_stderr.find(". Try 'tarnwick --help'.\n"), std::string::npos) << last_stderr;
    EXPECT_EQ(std::count(last_stderr.begin(), last_stderr.end(), '\n'), 1) << last_stderr;
    EXPECT_EQ(last_stdout, "") << label;
  }
  // The plain number 12 is accepted where 12abc was refused, and the refusals before it leave
  // nothing behind that stops a good command line.
  ASSERT_EQ(Parse({"-x", "12", "-y", "3", "--fps", "25"}), -1);
  EXPECT_EQ(ORIGWIDTH, 12u);
}

// Rates as decimals or exact fractions; "-" names the standard streams.
TEST(Options, RatesAndStandardStreams) {
  // Fractions are reduced as decimals are, so 50/2 is stored as 25/1, while 30000/1001 has no
  // common factor and stays exact.
  const struct {
    const char* fps;
    uint64_t num, den;
  } rates[] = {{"30000/1001", 30000, 1001},
               {"60000/1001", 60000, 1001},
               {"59.94", 2997, 50},
               {"2.5e1", 25, 1},
               {"50/2", 25, 1},
               {"24000/1001", 24000, 1001}};
  for (const auto& r : rates) {
    ASSERT_EQ(Parse({"-x", "4", "-y", "4", "--fps", r.fps}), -1) << r.fps;
    EXPECT_EQ(FPSHI, r.num) << r.fps;
    EXPECT_EQ(FPSLO, r.den) << r.fps;
    EXPECT_EQ(FPSNEWHI, r.num) << r.fps;  // the target rate defaults to the source's
    EXPECT_EQ(FPSNEWLO, r.den) << r.fps;
  }
  ASSERT_EQ(
      Parse({"-x", "4", "-y", "4", "--fps", "25", "--tgtfps", "60000/1001", "-i", "-", "-o", "-"}),
      -1);
  EXPECT_EQ(FPSNEWHI, 60000u);
  EXPECT_EQ(FPSNEWLO, 1001u);
  EXPECT_EQ(VideoInputFileName, "/dev/stdin");
  EXPECT_EQ(OutputFileName, "/dev/stdout");
  // Video is read from a named file here, which leaves standard input to the audio.
  ASSERT_EQ(Parse({"-x", "4", "-y", "4", "--fps", "25", "-i", "in.raw", "-I", "-"}), -1);
  EXPECT_EQ(AudioInputFileName, "/dev/stdin");
}

TEST(Options, ZmbvOverridesOnTargetBpp) {
  // Without -B the target depth follows -b, so 24 stays 24, but 12 and 17 end at 32. --quiet drops
  // the note and keeps the conversion: 12 still becomes 32. Format names stand for depths, yuyv422
  // giving the same 17 as the number.
  const struct {
    std::vector<std::string> extra;
    uint32_t in_bpp, out_bpp;
    const char* message;
  } cases[] = {
      {{"-b", "17"},
       17,
       32,
       "tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n"},
      {{"-b", "12"},
       12,
       32,
       "tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n"},
      {{"-B", "8"},
       16,
       32,
       "tarnwick: In ZMBV version, BPP 8 does not work quite right. Converting to 32bpp "
       "instead.\n"},
      {{"-b", "yuyv422"},
       17,
       32,
       "tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n"},
      {{"-b", "bgra", "-B", "rgb565le"}, 32, 16, ""},
      {{"-b", "bgr24", "--quiet"}, 24, 24, ""},
      {{"-b", "12", "--quiet"}, 12, 32, ""},
      {{"-B", "24"}, 16, 24, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Parse(args), -1);
    EXPECT_EQ(IN_BPP, c.in_bpp);
    EXPECT_EQ(OUT_BPP, c.out_bpp);
    // The whole text is compared, so a second note or a stray line would fail the case too.
    EXPECT_EQ(last_stderr, c.message);
    EXPECT_EQ(last_stdout, "");
  }
}

TEST(Options, QuantLevelsAccumulate) {
  // NEVER, CUSTOM, ADVANCED, ALLOWED after the levels, in order.
  const struct {
    std::vector<std::string> levels;
    bool never, custom, advanced, allowed;
    const char* message;
  } cases[] = {
      {{}, false, false, true, true, ""},          {{"0"}, true, false, true, false, ""},
      {{"1"}, false, false, false, true, ""},      {{"2"}, false, true, true, true, ""},
      {{"3"}, false, false, false, true, ""},      {{"4"}, false, false, true, true, ""},
      {{"5"}, true, false, true, true, ""},        {{"1", "4"}, false, false, true, true, ""},
      {{"0", "3"}, true, false, false, false, ""}, {{"2", "1"}, false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    for (const auto& l : c.levels) {
      args.push_back("-q");
      args.push_back(l);
    }
    std::string label = ::testing::PrintToString(c.levels);
    ASSERT_EQ(Parse(args), -1) << label;
    EXPECT_EQ(ZMBV_NEVER_QUANTIZE, c.never) << label;
    EXPECT_EQ(ZMBV_QUANTIZE_CUSTOM_PALETTE, c.custom) << label;
    EXPECT_EQ(ZMBV_QUANTIZE_ADVANCED_DITHERING, c.advanced) << label;
    EXPECT_EQ(ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES, c.allowed) << label;
    EXPECT_EQ(last_stdout, c.message) << label;
  }
  // A level outside 0 to 5 stops the run, keeping the original message.
  for (const char* level : {"7", "-1", "6"}) {
    EXPECT_EQ(Parse({"-x", "4", "-y", "4", "-q", "0", "-q", level}), 1) << level;
    EXPECT_EQ(last_stderr, std::string("tarnwick: Illegal parameter: -q") + level +
                               " (-q takes 0 to 5). Try 'tarnwick --help'.\n");
    EXPECT_EQ(last_stdout, "");
  }
}

// -e/--effort sets the effort; anything but 0, 1, 2 or auto is reported and leaves it
// unset, and an unset effort is TARNWICK_EFFORT's (1 without it, or when it is
// not one of the three levels or auto). Auto starts at 1.
TEST(Options, EffortFromOptionThenEnvironment) {
  // The last option wins in both directions: auto followed by 2 is a fixed 2, and 0 followed by
  // auto is automatic starting from 1. The variable must match exactly, so "Auto", "auto " and "
  // 2" all fall back to 1.
  const struct {
    std::vector<std::string> args;
    const char* env;  // TARNWICK_EFFORT, or null for none
    int effort;
    const char* message;
    bool effort_auto = false;
  } cases[] = {
      {{}, nullptr, 1, ""},
      {{"-e", "auto"}, nullptr, 1, "", true},
      {{"--effort", "auto", "-e", "2"}, nullptr, 2, ""},
      {{"-e", "0", "--effort", "auto"}, nullptr, 1, "", true},
      {{}, "auto", 1, "", true},
      {{"-e", "0"}, "auto", 0, ""},
      {{}, "Auto", 1, ""},
      {{}, "auto ", 1, ""},
      {{"-e", "0"}, nullptr, 0, ""},
      {{"--effort", "2"}, nullptr, 2, ""},
      {{"-e", "2", "-e", "0"}, nullptr, 0, ""},
      {{}, "2", 2, ""},
      {{}, "0", 0, ""},
      {{"-e", "1"}, "2", 1, ""},
      {{}, "7", 1, ""},
      {{}, " 2", 1, ""},
      {{}, "", 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-x", "4", "-y", "4", "-o", "f.mkv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The environment belongs to the whole process, so every case sets or removes the variable;
    // otherwise it would inherit the one before.
    if (c.env)
      setenv("TARNWICK_EFFORT", c.env, 1);
    else
      unsetenv("TARNWICK_EFFORT");
    const std::string label = ::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "-");
    ASSERT_EQ(Parse(args), -1) << label;
    EXPECT_EQ(last_stdout, c.message) << label;
    // Parse has already ended its own captures, and the environment is read only after it, so a
    // warning about the variable needs a new capture.
    testing::internal::CaptureStderr();
    const EncoderSettings settings = SettingsFromEnvironment(CommandLineChoices());
    EXPECT_EQ(settings.effort, c.effort) << label;
    EXPECT_EQ(settings.effort_auto, c.effort_auto) << label;
    const std::string err = testing::internal::GetCapturedStderr();
    // A warning is due when the variable is non-empty, was not understood and was actually
    // consulted. For "7" the effort falls back to 1 although the text is not "1", so one is
    // expected. With -e 1 and "2" the effort is also 1, but the command line chose it, so none is.
    const bool bad_env = c.env && *c.env && c.effort == 1 && std::string(c.env) != "1" &&
                         !c.effort_auto && CommandLineChoices().effort < 0;
    EXPECT_EQ(err.find("TARNWICK_EFFORT") != std::string::npos, bad_env) << label << ": " << err;
  }
  // Removes the last case's value so that tests run later in this process do not see it.
  unsetenv("TARNWICK_EFFORT");
}

TEST(Options, UsageErrors) {
  // A null message stands for the geometry-too-large text. 65536 x 8192 at 4 bytes is exactly 2^31
  // bytes, one more than an int holds. 65536 x 65536 is 2^32 pixels, a product that would wrap to
  // 0 in 32 bits and look small.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"-x", "4", "-y", "4", "stray"},
       1,
       "tarnwick: Invalid parameters. Use the --help option for list of valid parameters. "},
      {{"-x", "4"},
       1,
       "tarnwick: At least please tell me the input video geometry. Use the --help option."},
      {{"-y", "4", "-x", "0"},
       1,
       "tarnwick: At least please tell me the input video geometry. Use the --help option."},
      {{"-x", "65536", "-y", "8192"}, 1, nullptr},  // 2 GiB at 4 bytes per pixel
      {{"-x", "4", "-y", "4", "-X", "65536", "-Y", "65536"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(last_stdout, "");
    EXPECT_EQ(last_stderr.rfind(c.message ? c.message : "tarnwick: Video geometry too large", 0),
              0u)
        << last_stderr;
  }
  // The encoder's limit holds for the frames made: its buffers, with their
  // margins, must fit an int, which 23170 x 23170 at 4 bytes per pixel
  // (below 2 GiB itself) does not. The largest width at 16384 rows passes.
  EXPECT_EQ(Parse({"-x", "23170", "-y", "23170", "-b", "32"}), 1);
  // At 4 bytes per pixel this frame is 2000945152 bytes, still some 146 million below the int
  // limit. One more column is refused, so the margins decide the boundary, not the frame's bytes
  // alone.
  EXPECT_EQ(Parse({"-x", "30532", "-y", "16384"}), -1);
  EXPECT_EQ(Parse({"-x", "30533", "-y", "16384"}), 1);
  // The source is only 4 x 4, so this is refused only if the target size is checked as well.
  EXPECT_EQ(Parse({"-x", "4", "-y", "4", "-X", "30533", "-Y", "16384"}), 1);
}

TEST(Options, HelpStopsParsing) {
  // Nothing after --help is looked at: -y 9 leaves the height at its reset value of 0, and the
  // stray word, an error in other command lines, does not change the status of 0.
  EXPECT_EQ(Parse({"-x", "5", "--help", "-y", "9", "stray"}), 0);
  EXPECT_EQ(last_stdout, std::string(kHelpText) + "\n" + MoreHelpText());
  EXPECT_EQ(ORIGHEIGHT, 0u);
}

TEST(Options, NotesGoToStandardErrorWhenTheFileGoesToStandardOutput) {
  // A 12-bit input triggers the conversion note, so there is a message that could end up in the
  // wrong stream.
  ASSERT_EQ(Parse({"-x", "4", "-y", "4", "-b", "12"}), -1);
  EXPECT_EQ(last_stdout, "");  // nothing in front of the Matroska stream
  EXPECT_EQ(OUT_BPP, 32u);
}

}  // namespace
