// Option parsing and the completion of the run settings.
#include "frontend/options.h"

#include <FLAC/format.h>
#include <getopt.h>
#include <tarnwick/tarnwick_api.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "capture/audio/audio_codec.h"
#include "capture/writer/frame_rate.h"
#include "capture/writer/log_level.h"
#include "capture/zmbv_mkv/encoder_settings.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/zmbv_settings.h"
#include "frontend/settings.h"

namespace {
// A rate as given: its value, and for a fraction its exact terms.
struct RateValue {
  long double value = 0;
  uint64_t num = 0, den = 0;
  bool exact = false;
  std::string text;  // as given
};
RateValue source_rate, target_rate;
double max_seconds = 0;                    // -t: the output time the run ends after (0: no end)
std::map<std::string, std::string> given;  // long name -> the word the option was given by
// The encoder's settings the options chose; the rest comes from the environment.
ChosenSettings chosen;
std::string option_word;  // the option being parsed as the user wrote it ("-x", "--width")
}  // namespace

const char kHelpText[] =
    "Options:\n"
    " --help, -h           This help\n"
    " --output, -o <file>  *Output into given file\n"
    " --input, -i <file>   Input raw video from given file (default: /dev/stdin)\n"
    " --audio, -I <file>   Input raw audio from given file (default: /dev/null)\n"
    " --width, -x <n>     *Video width is n pixels\n"
    " --height, -y <n>    *Video height is n pixels\n"
    " --bpp, -b <n>       *Video bpp is n. List of supported bpp are below. (default: 16)\n"
    "                          12 = I420\n"
    "                          17 = YUY2\n"
    "                          15 = bgr15\n"
    "                          16 = bgr16\n"
    "                          24 = bgr24\n"
    "                          32 = bgra / bgr32\n"
    " --swapredblue        Swap red & blue in some BPP conversions.\n"
    " --tgtwidth, -X <n>   Video is to be scaled into n pixels width (default: source width)\n"
    " --tgtheight, -Y <n>  Video is to be scaled into n pixels height (default: source height)\n"
    " --tgtbpp, -B <n>     Video is to be converted into bpp n (default: source bpp)\n"
    " --fps <n>           *Specify source video framerate (default: 1)\n"
    " --tgtfps <n>         Specify target video framerate (default: source framerate)\n"
    " --rate, -r <n>       Audio on a channel is n samples per second (default: 11025)\n"
    " --channels, -c <n>   Audio has n channels (default: 1)\n"
    " --bits, -s <n>       Audio samples are n bits wide (default: 16)\n"
    " --quant, -q <n>      Quantization control\n"
    "      -q 0   Never quantize. Always use RGB formats for ZMBV.\n"
    "      -q 1   Always quantize, and use a 5*7*7 regular RGB palette.\n"
    "      -q 2   Always quantize, and use a hardcoded RGB palette that contains\n"
    "             colors compatible with both xterm-256color and VGA, as well as\n"
    "             some tones of purple.\n"
    "      -q 3   When quantizing, use fast regular dithering\n"
    "             (works only with the 5*7*7 regular RGB palette)\n"
    "      -q 4   When quantizing, use positional dithering with gamma correction\n"
    "             (works with all palettes)\n"
    "      -q 5   Never quantize; use RGB. However, if the input video\n"
    "             contains 256 colors or less, paletted format is saved.";

ChosenSettings CommandLineChoices() { return chosen; }

void ResetSettings() {
  ResetRunSettings();
  source_rate = target_rate = RateValue{};
  max_seconds = 0;
  given.clear();
  ZMBV_NEVER_QUANTIZE = false;
  ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
  ZMBV_QUANTIZE_ADVANCED_DITHERING = true;
  ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
  chosen = ChosenSettings();
  ResetLogLevelForTesting();
  ResetAudioCodecChoice();
}

void UsageError(const std::string& what) {
  std::fprintf(stderr, "tarnwick: %s. Try 'tarnwick --help'.\n", what.c_str());
}

namespace {

// The highest audio rate taken: the track stores its rate as a 32-bit float, which holds every
// whole number up to 2^24 exactly (ffmpeg reads such tracks; above, the rate stored is not the one
// given).
constexpr uint32_t kMaxAudioRate = 16777216;
// The most audio channels taken: the layouts every player maps.
constexpr uint32_t kMaxAudioChannels = 8;

// "-" names standard input or output, as in most tools.
std::string StreamName(const char* text, const char* standard) {
  return std::string(text) == "-" ? standard : text;
}

// The fraction of a rate: a fraction as given, in lowest terms; a decimal by continued
// fractions; 0/0 for zero, which the input pump reports.
void RateFraction(const RateValue& rate, uint64_t* num, uint64_t* den) {
  *num = *den = 0;
  if (rate.exact) {
    if (rate.num == 0 || rate.den == 0) return;
    const uint64_t g = std::gcd(rate.num, rate.den);
    *num = rate.num / g;
    *den = rate.den / g;
  } else if (rate.value != 0) {
    MakeFraction(rate.value, num, den);
  }
}

// Integers: an optional minus sign and decimal digits, nothing else, within 32 bits: a typo
// must not become a zero width. A negative value keeps its unsigned 32-bit form, so that -1
// reaches the checks that name it.
bool ReadInt(const char* text, uint32_t* out) {
  const char* digits = text + (*text == '-');
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFll || v < -0x80000000ll) return false;
  *out = uint32_t(v);
  return true;
}

OptionResult IntValue(const char* text, uint32_t* out) {
  return ReadInt(text, out) ? OptionResult::kOk : OptionResult::kBadValue;
}

// A size in pixels: no sign (a negative width is a typing error, not 4 billion pixels).
OptionResult SizeValue(const char* text, uint32_t* out) {
  return *text == '-' ? OptionResult::kBadValue : IntValue(text, out);
}

// A whole number that must be one of `allowed`.
OptionResult OneOf(const char* text, std::initializer_list<uint32_t> allowed, uint32_t* out) {
  uint32_t v;
  if (!ReadInt(text, &v) || std::find(allowed.begin(), allowed.end(), v) == allowed.end())
    return OptionResult::kBadValue;
  *out = v;
  return OptionResult::kOk;
}

// A word that must be one of `allowed`.
OptionResult OneOfWords(const char* text, std::initializer_list<const char*> allowed,
                        std::string* out) {
  for (const char* word : allowed) {
    if (std::strcmp(text, word) == 0) {
      *out = word;
      return OptionResult::kOk;
    }
  }
  return OptionResult::kBadValue;
}

// A bpp code, by number or by ffmpeg's name for the layout (-pix_fmt).
OptionResult BppValue(const char* text, std::initializer_list<uint32_t> allowed, uint32_t* out) {
  static const struct {
    const char* name;
    uint32_t bpp;
  } names[] = {{"yuv420p", 12}, {"rgb555le", 15}, {"rgb565le", 16}, {"yuyv422", 17},
               {"bgr24", 24},   {"bgr0", 32},     {"bgra", 32}};
  for (const auto& n : names) {
    if (std::strcmp(text, n.name) == 0) {
      if (std::find(allowed.begin(), allowed.end(), n.bpp) == allowed.end()) break;
      *out = n.bpp;
      return OptionResult::kOk;
    }
  }
  return OneOf(text, allowed, out);
}

// Rates: a decimal number ("25", "59.94", "2.5e1") or a fraction of two whole numbers
// ("30000/1001"), above zero. A fraction is kept exact; a decimal becomes one as the
// continued fractions give it.
OptionResult RateValueOf(const char* optarg, RateValue* out) {
  const std::string text = optarg;
  const size_t slash = text.find('/');
  auto whole = [](const std::string& t, uint64_t* v) {
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *v = std::strtoull(t.c_str(), nullptr, 10);
    return true;
  };
  if (slash != std::string::npos) {
    uint64_t num, den;
    if (!whole(text.substr(0, slash), &num) || !whole(text.substr(slash + 1), &den) || num == 0 ||
        den == 0)
      return OptionResult::kBadValue;
    *out = RateValue{static_cast<long double>(num) / den, num, den, true, text};
    return OptionResult::kOk;
  }
  // strtod would also take "nan", "inf" and hexadecimal forms; a rate is written in decimals.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return OptionResult::kBadValue;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || end == text.c_str() || !(v > 0) || std::isinf(v))
    return OptionResult::kBadValue;
  *out = RateValue{v, 0, 0, false, text};
  return OptionResult::kOk;
}

OptionResult SetQuantLevel(const char* text) {
  uint32_t level;
  if (!ReadInt(text, &level)) return OptionResult::kBadValue;
  switch (level) {
    case 0:
      ZMBV_NEVER_QUANTIZE = true;
      ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = false;
      break;
    case 1:
      ZMBV_NEVER_QUANTIZE = false;
      ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
      ZMBV_QUANTIZE_ADVANCED_DITHERING = false;
      break;
    case 2:
      ZMBV_NEVER_QUANTIZE = false;
      ZMBV_QUANTIZE_CUSTOM_PALETTE = true;
      break;
    case 3: ZMBV_QUANTIZE_ADVANCED_DITHERING = false; break;
    case 4: ZMBV_QUANTIZE_ADVANCED_DITHERING = true; break;
    case 5:
      ZMBV_NEVER_QUANTIZE = true;
      ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
      break;
    default:
      UsageError(std::string("Illegal parameter: -q") + text + " (" + option_word +
                 " takes 0 to 5)");
      return OptionResult::kRefused;
  }
  return OptionResult::kOk;
}

OptionResult PrintHelp(const char*) {
  std::printf("%s\n%s", kHelpText, MoreHelpText().c_str());
  return OptionResult::kDone;
}

OptionResult PrintVersion(const char*) {
  std::printf("tarnwick %s\nzlib %s\nlibFLAC %s\n", tarnwick_version(), zlibVersion(),
              FLAC__VERSION_STRING);
  return OptionResult::kDone;
}

OptionResult Level(LogLevel level) {
  SetLogLevel(level);
  return OptionResult::kOk;
}

const OptionRow kOptions[] = {
    // The original list, in its order (its help is kHelpText).
    {"help", 'h', nullptr, "", "", nullptr, PrintHelp},
    {"output", 'o', "<file>", "a file name, or - for standard output", "<file>", nullptr,
     [](const char* v) {
       OutputFileName = StreamName(v, "/dev/stdout");
       return OptionResult::kOk;
     }},
    {"input", 'i', "<file>", "a file name, or - for standard input", "<file>", nullptr,
     [](const char* v) {
       VideoInputFileName = StreamName(v, "/dev/stdin");
       return OptionResult::kOk;
     }},
    {"audio", 'I', "<file>", "a file name, or - for standard input", "<file>", nullptr,
     [](const char* v) {
       AudioInputFileName = StreamName(v, "/dev/stdin");
       AudioInputGiven = true;
       return OptionResult::kOk;
     }},
    {"width", 'x', "<n>", "the input width in pixels", "", nullptr,
     [](const char* v) { return SizeValue(v, &ORIGWIDTH); }},
    {"height", 'y', "<n>", "the input height in pixels", "", nullptr,
     [](const char* v) { return SizeValue(v, &ORIGHEIGHT); }},
    {"bpp", 'b', "<n>",
     "12, 15, 16, 17, 24 or 32, or yuv420p, rgb555le, rgb565le, yuyv422, bgr24, bgr0 or bgra",
     "12 15 16 17 24 32 yuv420p rgb555le rgb565le yuyv422 bgr24 bgr0 bgra", nullptr,
     [](const char* v) {
       return BppValue(v, {12, 15, 16, 17, 24, 32}, &IN_BPP);
     }},
    {"tgtwidth", 'X', "<n>", "the output width in pixels", "", nullptr,
     [](const char* v) { return SizeValue(v, &WIDTH); }},
    {"tgtheight", 'Y', "<n>", "the output height in pixels", "", nullptr,
     [](const char* v) { return SizeValue(v, &HEIGHT); }},
    {"tgtbpp", 'B', "<n>",
     "15, 16, 24 or 32 (8, 12 and 17 become 32), or rgb555le, rgb565le, bgr24, bgr0 or bgra",
     "15 16 24 32 rgb555le rgb565le bgr24 bgr0 bgra", nullptr,
     [](const char* v) {
       return BppValue(v, {8, 12, 15, 16, 17, 24, 32}, &OUT_BPP);
     }},
    {"fps", 0, "<n>", "a frame rate above 0, such as 25, 59.94 or 30000/1001",
     "24 25 30 50 60 70 24000/1001 30000/1001 60000/1001", nullptr,
     [](const char* v) { return RateValueOf(v, &source_rate); }},
    {"tgtfps", 0, "<n>", "a frame rate above 0, such as 25, 59.94 or 30000/1001",
     "24 25 30 50 60 70 24000/1001 30000/1001 60000/1001", nullptr,
     [](const char* v) { return RateValueOf(v, &target_rate); }},
    {"swapredblue", 0, nullptr, "", "", nullptr,
     [](const char*) {
       SwapRedBlue = false;
       return OptionResult::kOk;
     }},
    {"rate", 'r', "<n>", "sample frames per second, 1 to 16777216 (0: no audio)",
     "8000 11025 22050 32000 44100 48000 96000", nullptr,
     [](const char* v) {
       uint32_t rate;
       if (!ReadInt(v, &rate) || rate > kMaxAudioRate) return OptionResult::kBadValue;
       RATE = rate;
       return OptionResult::kOk;
     }},
    {"channels", 'c', "<n>", "1 to 8 channels", "1 2 4 6 8", nullptr,
     [](const char* v) { return IntValue(v, &CHANNELS); }},
    {"bits", 's', "<n>", "8, 16, 24 or 32 bits", "8 16 24 32", nullptr,
     [](const char* v) {
       return OneOf(v, {8, 16, 24, 32}, &BITS);
     }},
    {"quant", 'q', "<n>", "0 to 5", "0 1 2 3 4 5", nullptr, SetQuantLevel},

    // Options beyond the original list.
    {"audio-codec", 0, "<pcm|flac>", "pcm or flac", "pcm flac",
     "Store the audio as PCM (default) or as lossless FLAC",
     [](const char* v) {
       AudioCodec codec;
       if (!ParseAudioCodec(v, &codec)) return OptionResult::kBadValue;
       SetAudioCodec(codec);
       return OptionResult::kOk;
     }},
    {"effort", 'e', "<n>", "0, 1, 2 or auto", "0 1 2 auto",
     "Search and deflate effort (default: 1, or TARNWICK_EFFORT)\n"
     "-e 0   Fastest: short motion search, fast deflate; larger files.\n"
     "-e 1   Balanced.\n"
     "-e 2   Smallest files: exhaustive search on small blocks; slower.\n"
     "-e auto  For live sources: at each key frame, one effort down while\n"
     "         frames wait for the encoder, one up while none do, so the\n"
     "         recording keeps up (its bytes then depend on timing).",
     [](const char* v) {
       if (std::strcmp(v, "auto") == 0) {
         chosen.effort = kAutoEffort;
         return OptionResult::kOk;
       }
       uint32_t effort;
       if (OneOf(v, {0, 1, 2}, &effort) != OptionResult::kOk) return OptionResult::kBadValue;
       chosen.effort = int(effort);
       return OptionResult::kOk;
     }},
    {"threads", 0, "<n>", "0 (one per core) to 256", "0 1 2 4 8",
     "Deflate on n worker threads (default: 0, one per core, or\n"
     "TARNWICK_THREADS). Any n but 1 deflates each frame in pieces,\n"
     "so the bytes do not depend on n or on the machine; 1 deflates\n"
     "each frame as one stream. Both decode to the same frames.",
     [](const char* v) {
       return ParseThreadCount(v, &chosen.threads) ? OptionResult::kOk : OptionResult::kBadValue;
     }},
    {"keyint", 0, "<n>", "1 to 1000000 frames", "25 50 250 300",
     "At most n frames from one key frame to the next (seeking and\n"
     "cutting land on key frames; default: 0, 60, 71 and every 300th,\n"
     "or TARNWICK_KEYINT)",
     [](const char* v) {
       return ParseKeyint(v, &chosen.keyint) ? OptionResult::kOk : OptionResult::kBadValue;
     }},
    {"aspect", 0, "<w:h>", "a ratio of whole numbers 1 to 65535, such as 4:3 or 16:10",
     "4:3 16:9 16:10 5:4 8:7",
     "Show the pictures at this display aspect ratio; the stored\n"
     "pixels do not change (default: square pixels, or\n"
     "TARNWICK_ASPECT)",
     [](const char* v) {
       return ParseAspect(v, &chosen.aspect_w, &chosen.aspect_h) ? OptionResult::kOk
                                                                 : OptionResult::kBadValue;
     }},
    {"blank-unicolour", 0, nullptr, "", "",
     "Store 15/16-bit frames of one colour before the first frame of\n"
     "two colours as black (default: kept as they are, or\n"
     "TARNWICK_BLANK_UNICOLOUR)",
     [](const char*) {
       chosen.blank_unicolour = 1;
       return OptionResult::kOk;
     }},
    {"frames", 0, "<n>", "a number of output frames, 1 or more", "",
     "End the recording after n output frames",
     [](const char* v) {
       uint32_t n;
       if (!ReadInt(v, &n) || n == 0 || n > 0x7FFFFFFFu) return OptionResult::kBadValue;
       MaxOutputFrames = n;
       return OptionResult::kOk;
     }},
    {"time", 't', "<seconds>", "a number of seconds above 0, such as 90 or 2.5", "",
     "End the recording after this much output time",
     [](const char* v) {
       char* end = nullptr;
       const double t = std::strtod(v, &end);
       if (!*v || *end || !(t > 0) || !(t < 1e12) ||
           std::string(v).find_first_not_of("0123456789.eE+-") != std::string::npos)
         return OptionResult::kBadValue;
       max_seconds = t;
       return OptionResult::kOk;
     }},
    {"no-overwrite", 'n', nullptr, "", "", "Refuse to replace an existing output or --stats file",
     [](const char*) {
       NoOverwrite = true;
       return OptionResult::kOk;
     }},
    {"progress", 0, nullptr, "", "",
     "The status line and the summary (the default): redrawn in place\n"
     "on a terminal, once a second into a file or a pipe",
     [](const char*) { return Level(LogLevel::kProgress); }},
    {"verbose", 0, nullptr, "", "", "Also a line per frame, palette change and audio block",
     [](const char*) { return Level(LogLevel::kVerbose); }},
    {"quiet", 0, nullptr, "", "", "Only warnings and errors",
     [](const char*) { return Level(LogLevel::kQuiet); }},
    {"stats", 0, "<file.csv>", "a file name for the CSV", "<csv>",
     "One row per stored frame (see tarnwick-inspect)",
     [](const char* v) {
       StatsFileName = v;
       return OptionResult::kOk;
     }},
    {"format", 'f', "<raw|nut|y4m>", "raw, nut or y4m", "raw nut y4m",
     "Read -i as this format (default: by its first bytes)",
     [](const char* v) {
       return OneOfWords(v, {"raw", "nut", "y4m"}, &VideoInputFormat);
     }},
    {"audio-format", 0, "<raw|wav>", "raw or wav", "raw wav",
     "Read -I as this format (default: by its first bytes)",
     [](const char* v) {
       return OneOfWords(v, {"raw", "wav"}, &AudioInputFormat);
     }},
    {"version", 0, nullptr, "", "", "Print the versions of tarnwick, zlib and libFLAC",
     PrintVersion},
    // A command of its own, run before the options are parsed (frontend/repair_command.cpp);
    // here for the help, the completion and the manual page.
    {"repair", 0, "<file>", "the file to finish", "<file>",
     "Finish a recording its encoder never closed (a .part, or a file\n"
     "of unknown size): tarnwick --repair FILE [-o OUT]",
     [](const char*) {
       UsageError("--repair takes only FILE and -o OUT");
       return OptionResult::kRefused;
     }},
};

// The notes after the option rows of the help.
constexpr char kHelpNotes[] =
    " -                    As a file name: standard input (-i, -I) or output (-o)\n"
    "\n"
    "Of the options marked * above, -x, -y and --fps are required for raw input\n"
    "(--fps has no default; a NUT or y4m input gives all three); -o is not: without\n"
    "it the file goes to standard output, which must then not be a terminal.\n"
    "-b and -B also take ffmpeg's names (-pix_fmt):\n"
    "  12 yuv420p   15 rgb555le   16 rgb565le   17 yuyv422   24 bgr24   32 bgr0 or bgra\n"
    "Rates (--fps, --tgtfps) are decimals or fractions: 25, 59.94, 30000/1001.\n"
    "Without -I the file has no audio track; -r, -c and -s describe the -I input.\n"
    "By default frames of more than 256 colours are quantized (lossy); -q 0 and -q 5\n"
    "are lossless.\n"
    "\n"
    "Exit status:\n"
    "  0    the recording is complete (also --help and --version)\n"
    "  1    a usage error or refused value, no frames in the input, an input that fails\n"
    "       while reading, or an output that was not written completely\n"
    "  255  an input file cannot be opened\n"
    "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP, SIGQUIT): the file is finished\n";

int OptionCode(size_t index) {
  return kOptions[index].letter ? kOptions[index].letter : 256 + int(index);
}

const OptionRow* RowOfCode(int code, size_t* index) {
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    if (OptionCode(i) == code) {
      *index = i;
      return &kOptions[i];
    }
  }
  return nullptr;
}

// The option word as the user wrote it ("-x", "--width"): the value is either the next word
// or attached to the option ("-x12", "--width=12").
std::string OptionWord(char** argv, const OptionRow& row) {
  const char* word =
      (optarg && optind >= 2 && argv[optind - 1] == optarg) ? argv[optind - 2] : argv[optind - 1];
  std::string w = word;
  if (w.rfind("--", 0) == 0) return w.substr(0, w.find('='));
  return row.letter ? std::string("-") + row.letter : w.substr(0, 2);
}

// Edits (insertions, deletions, changes, swaps of neighbours) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The usage error of a word getopt_long did not take: an unknown or ambiguous long option, a
// value given to one that takes none, or an unknown short option.
void ReportUnknown(const char* word) {
  const std::string w = word;
  if (w.rfind("--", 0) != 0) {
    UsageError(std::string("unknown option '-") + char(optopt) + "'");
    return;
  }
  const std::string name = w.substr(2, w.find('=') - 2);
  std::vector<std::string> prefixed;
  for (const OptionRow& row : kOptions) {
    if (name == row.name && w.find('=') != std::string::npos && !row.value) {
      UsageError("--" + name + " takes no value");
      return;
    }
    if (std::string(row.name).rfind(name, 0) == 0) prefixed.push_back(std::string("--") + row.name);
  }
  if (prefixed.size() > 1) {
    std::string all;
    for (const std::string& p : prefixed) all += (all.empty() ? "" : ", ") + p;
    UsageError("option '--" + name + "' is ambiguous: it may be " + all);
    return;
  }
  std::string best;
  size_t best_distance = 3;  // two edits at most make a likely typing error
  for (const OptionRow& row : kOptions) {
    const size_t d = EditDistance(name, row.name);
    if (d < best_distance) {
      best_distance = d;
      best = row.name;
    }
  }
  UsageError("unknown option '" + w.substr(0, w.find('=')) + "'" +
             (best.empty() ? "" : " (did you mean --" + best + "?)"));
}

// The head of an option row in the help: " --name, -l <value>".
std::string HelpHead(const OptionRow& row) {
  std::string head = std::string(" --") + row.name;
  if (row.letter) head += std::string(", -") + row.letter;
  if (row.value) head += std::string(" ") + row.value;
  return head;
}

}  // namespace

std::span<const OptionRow> OptionTable() { return kOptions; }

std::string MoreHelpText() {
  std::string text = "\nFurther options:\n";
  constexpr size_t kColumn = 22;  // where the help of an option starts, as in the list above
  for (const OptionRow& row : kOptions) {
    if (!row.help) continue;
    std::string head = HelpHead(row);
    head += head.size() < kColumn - 1 ? std::string(kColumn - head.size(), ' ') : "  ";
    text += head;
    const std::string help = row.help;
    size_t at = 0;
    for (bool first = true; at <= help.size(); first = false) {
      const size_t end = std::min(help.find('\n', at), help.size());
      const std::string line = help.substr(at, end - at);
      // Lines of a list of values ("-e 0 ...", and their own indented continuations) stand
      // under the option list's values; the rest of the help under the help column.
      if (!first) text += std::string(line[0] == '-' || line[0] == ' ' ? 6 : kColumn, ' ');
      text += line + "\n";
      at = end + 1;
    }
  }
  return text + kHelpNotes;
}

namespace {
bool Conflicting();
}  // namespace

ExitStatus AnswerHelpOrVersion(int argc, char** argv) {
  for (const char* only : {"--help", "--version"}) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      if (std::strcmp(argv[i], only) == 0 || (only[2] == 'h' && std::strcmp(argv[i], "-h") == 0))
        return only[2] == 'h' ? PrintHelp(nullptr), 0 : (PrintVersion(nullptr), 0);
    }
  }
  return std::nullopt;
}

ExitStatus ReadArgs(int argc, char** argv) {
  given.clear();
  if (const ExitStatus end = AnswerHelpOrVersion(argc, argv)) return end;
  std::string short_options = ":";
  std::vector<struct option> long_options;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionRow& row = kOptions[i];
    if (row.letter) {
      short_options += row.letter;
      if (row.value) short_options += ':';
    }
    long_options.push_back(
        {row.name, row.value ? required_argument : no_argument, nullptr, OptionCode(i)});
  }
  long_options.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // full re-initialisation of getopt, so the parser can run again
  opterr = 0;  // its messages are ours, below
  for (;;) {
    const int c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
    if (c == -1) break;
    size_t index = 0;
    const OptionRow* row = RowOfCode(c == ':' ? optopt : c, &index);
    if (c == '?' || !row) {
      ReportUnknown(argv[optind - 1]);
      return 1;
    }
    option_word = OptionWord(argv, *row);
    if (c == ':') {
      UsageError(option_word + " needs a value: " + row->takes);
      return 1;
    }
    given[row->name] = option_word;
    switch (row->apply(row->value ? optarg : nullptr)) {
      case OptionResult::kOk: break;
      case OptionResult::kBadValue:
        UsageError("invalid value '" + std::string(optarg) + "' for " + option_word +
                   ": it takes " + row->takes);
        return 1;
      case OptionResult::kRefused: return 1;
      case OptionResult::kDone: return 0;
    }
  }
  if (optind < argc) {
    UsageError(
        std::string("Invalid parameters. Use the --help option for list of valid parameters. ('") +
        argv[optind] + "' is not an option; file names follow -i, -I or -o)");
    return 1;
  }
  // Options that cannot hold together are refused before any input is waited for.
  if (Conflicting()) return 1;
  return std::nullopt;
}

bool OptionGiven(const char* long_name) { return given.count(long_name) != 0; }

bool TakeSourceRateFromInput(uint64_t num, uint64_t den, std::string* given_text) {
  const uint64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  if (!OptionGiven("fps")) {
    source_rate = RateValue{static_cast<long double>(num) / den, num, den, true, ""};
    return true;
  }
  *given_text = source_rate.text;
  uint64_t n = 0, d = 0;
  RateFraction(source_rate, &n, &d);
  if (n == num && d == den) return true;
  // A decimal agrees when it is the header's rate to the precision the fractions are made to.
  const long double header = static_cast<long double>(num) / den;
  const long double e = (source_rate.value - header) / header;
  return -1e-8L < e && e < 1e-8L;
}

namespace {

// The options given together that cannot both hold; prints the usage error.
bool Conflicting() {
  const struct {
    const char *a, *b, *why;
  } pairs[] = {
      {"quiet", "verbose", "choose one message level"},
      {"quiet", "progress", "choose one message level"},
      {"verbose", "progress", "choose one message level"},
      {"frames", "time", "give the length one way"},
  };
  for (const auto& p : pairs) {
    if (given.count(p.a) && given.count(p.b)) {
      UsageError(given[p.a] + " and " + given[p.b] + " conflict: " + p.why);
      return true;
    }
  }
  if (VideoInputFileName == "/dev/stdin" && AudioInputFileName == "/dev/stdin" && AudioInputGiven) {
    UsageError("-i and -I both read standard input: give one of them a file");
    return true;
  }
  if (AudioInputGiven && RATE == 0) {
    UsageError("-I names an audio input but -r 0 reads no audio: give its rate with -r");
    return true;
  }
  return false;
}

}  // namespace

ExitStatus CompleteSettings() {
  // Checked here, after the inputs' headers had their say: a NUT or y4m input gives it.
  if (ORIGWIDTH == 0 || ORIGHEIGHT == 0) {
    UsageError(
        "At least please tell me the input video geometry. Use the --help option. (-x and -y "
        "take the input's width and height in pixels)");
    return 1;
  }
  // Notes of a run that goes on: informational, so not under --quiet.
  const bool notes = !given.count("quiet");
  // Without -I there is no audio to read: no track of silence nobody asked for. The audio
  // options then describe nothing; a run that gave them is told so.
  if (!AudioInputGiven && !AudioInVideoInput) {
    std::string ignored;
    for (const char* o : {"rate", "channels", "bits"})
      if (given.count(o)) ignored += (ignored.empty() ? "" : ", ") + given[o];
    if (!ignored.empty() && notes && RATE != 0)  // -r 0 asks for no audio itself
      std::fprintf(stderr, "tarnwick: no -I given, so the file has no audio track (%s ignored)\n",
                   ignored.c_str());
    RATE = 0;
  } else if (RATE != 0 && (CHANNELS < 1 || CHANNELS > kMaxAudioChannels)) {
    UsageError("invalid value '" + std::to_string(int32_t(CHANNELS)) + "' for -c: it takes 1 to " +
               std::to_string(kMaxAudioChannels) + " channels");
    return 1;
  }

  if (WIDTH == 0) WIDTH = ORIGWIDTH;
  if (HEIGHT == 0) HEIGHT = ORIGHEIGHT;
  if (OUT_BPP == 0) OUT_BPP = IN_BPP;

  // Frame sizes are computed in unsigned 32-bit arithmetic later on; a frame
  // of four bytes per pixel must fit in 31 bits. The frames made must also be
  // ones the encoder takes: its own test decides, so the two cannot disagree.
  const uint64_t in_bytes = uint64_t(ORIGWIDTH) * ORIGHEIGHT * 4;
  if (in_bytes > 0x7FFFFFFFu || !FrameSizeSupported(WIDTH, HEIGHT)) {
    UsageError("Video geometry too large: " + std::to_string(ORIGWIDTH) + "x" +
               std::to_string(ORIGHEIGHT) + " in, " + std::to_string(WIDTH) + "x" +
               std::to_string(HEIGHT) + " out (more than the encoder takes)");
    return 1;
  }

  if (target_rate.value == 0) target_rate = source_rate;

  if (OUT_BPP == 12 || OUT_BPP == 17) {
    if (notes)
      std::fprintf(stderr,
                   "tarnwick: In ZMBV version, I420 and YUY2 formats cannot be used. Converting "
                   "to RGB32.\n");
    OUT_BPP = 32;
  } else if (OUT_BPP == 8) {
    if (notes)
      std::fprintf(stderr,
                   "tarnwick: In ZMBV version, BPP 8 does not work quite right. Converting to "
                   "32bpp instead.\n");
    OUT_BPP = 32;
  }

  RateFraction(source_rate, &FPSHI, &FPSLO);
  RateFraction(target_rate, &FPSNEWHI, &FPSNEWLO);
  fps_fixed = FpsFixed(FPSNEWHI, FPSNEWLO);
  // -t becomes the frames that cover that much time at the target rate (a frame begun
  // within it counts).
  if (max_seconds > 0 && FPSNEWLO != 0) {
    const long double frames =
        std::ceil(static_cast<long double>(max_seconds) * FPSNEWHI / FPSNEWLO - 1e-9L);
    MaxOutputFrames = frames < 1 ? 1 : frames > 2147483647.0L ? 2147483647u : uint64_t(frames);
  }
  // One deflate worker per core unless the option or TARNWICK_THREADS says otherwise; the
  // pieces make the bytes the same on every machine.
  if (chosen.threads < 0 && !(std::getenv("TARNWICK_THREADS") && *std::getenv("TARNWICK_THREADS")))
    chosen.threads = 0;
  EncodingRecipe = "MKV:" + OutputFileName;
  return std::nullopt;
}

void MakeFraction(long double x, uint64_t* num_out, uint64_t* den_out) {
  *num_out = *den_out = 0;
  // Zero, negative and non-finite rates have no fraction; they read as 0/0,
  // which the input pump reports as a zero rate. So do rates below 1e-18,
  // whose denominator would not fit in 64 bits (the expansion would return
  // a meaningless fraction).
  if (!(x > 0) || x > 1e18L || x < 1e-18L) return;
  int64_t a[24];
  for (int i = 1; i <= 24; ++i) {
    long double c = x;
    for (int j = 0; j < i; ++j) {
      // A term too large for 64 bits (c near an integer) ends the expansion usefully
      // only as the largest value; clamping keeps the conversion defined.
      if (c >= 9.2e18L) c = 9.2e18L;
      if (c <= -9.2e18L) c = -9.2e18L;
      a[j] = int64_t(c);
      long double rest = c - a[j];
      c = rest != 0 ? 1 / rest : 9.2e18L;
    }
    uint64_t num = uint64_t(a[i - 1]), den = 1;
    for (int k = i - 2; k >= 0; --k) {
      uint64_t next_num = num * uint64_t(a[k]) + den;
      den = num;
      num = next_num;
    }
    *num_out = num;
    *den_out = den;
    if (den != 0) {
      long double e = (x - static_cast<long double>(num) / den) / x;
      if (-1e-8L < e && e < 1e-8L) return;
    }
  }
}

uint32_t FpsFixed(uint64_t hi, uint64_t lo) { return FixedPointRate(hi, lo); }
