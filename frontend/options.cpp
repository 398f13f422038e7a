// Option parsing and the completion of the run settings.
#include "frontend/options.h"

#include <FLAC/format.h>
#include <getopt.h>
#include <tarnwick/tarnwick_api.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <set>
#include <string>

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
std::set<int> given_options;   // the getopt codes seen
std::string pending_messages;  // notes of the parse, printed once the output is known

// Notes of a run that goes on are printed on standard output, except when the
// Matroska stream itself goes there: text in front of it would corrupt the file.
FILE* NoteStream() { return OutputFileName == "/dev/stdout" ? stderr : stdout; }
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

const char kAddedHelpText[] =
    "\n"
    "Added options:\n"
    " --threads <n>        Deflate on n worker threads; 0 = one per core (default: 1,\n"
    "                      or TARNWICK_THREADS when set). Threads change the file's bytes,\n"
    "                      never its decoded frames.\n"
    " --effort, -e <n>     Search and deflate effort (default: 1, or TARNWICK_EFFORT)\n"
    "      -e 0   Fastest: short motion search, fast deflate; larger files.\n"
    "      -e 1   Balanced.\n"
    "      -e 2   Smallest files: exhaustive search on small blocks; slower.\n"
    " --audio-codec <pcm|flac>  Store the audio as PCM (default) or as lossless FLAC\n"
    " --progress           One status line, redrawn in place (default when standard error\n"
    "                      is a terminal)\n"
    " --verbose            A line per frame, palette change and audio block (default when\n"
    "                      standard error is a file or a pipe)\n"
    " --quiet              Only warnings and errors\n"
    " --stats <file.csv>   One row per stored frame (see tarnwick-inspect)\n"
    " --format, -f <raw|nut|y4m>  Read -i as this format (default: by its first bytes)\n"
    " --audio-format <raw|wav>    Read -I as this format (default: by its first bytes)\n"
    " --version            Print the versions of tarnwick, zlib and libFLAC\n"
    " -                    As a file name: standard input (-i, -I) or output (-o)\n"
    "Rates (--fps, --tgtfps) are decimals or fractions: 25, 59.94, 30000/1001.\n"
    "\n"
    "The bpp codes as ffmpeg names them (-pix_fmt):\n"
    "  12 yuv420p   15 rgb555le   16 rgb565le   17 yuyv422   24 bgr24   32 bgr0 or bgra\n"
    "By default frames of more than 256 colours are quantized (lossy); -q 0 and -q 5\n"
    "are lossless.\n"
    "\n"
    "Exit status:\n"
    "  0    the recording is complete (also --help and --version)\n"
    "  1    a usage error or refused value, no frames in the input, an input that fails\n"
    "       while reading, or an output that was not written completely\n"
    "  255  an input file cannot be opened\n"
    "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP, SIGQUIT): the file is finished";

void ResetSettings() {
  ResetRunSettings();
  source_rate = target_rate = RateValue{};
  given_options.clear();
  ZMBV_NEVER_QUANTIZE = false;
  ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
  ZMBV_QUANTIZE_ADVANCED_DITHERING = true;
  ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
  ZMBV_EFFORT = -1;
  ZMBV_THREADS = -1;
  ResetLogLevelForTesting();
  ResetAudioCodecChoice();
}

namespace {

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

// The option word as the user wrote it ("-x", "--width"), for messages about its value: the
// value is either the next word or attached to the option ("-x12", "--width=12").
std::string OptionWord(char** argv) {
  const char* word =
      (optind >= 2 && argv[optind - 1] == optarg) ? argv[optind - 2] : argv[optind - 1];
  std::string w = word;
  if (w.rfind("--", 0) == 0) return w.substr(0, w.find('='));
  return w.substr(0, 2);
}

// A value that is not wholly a number is refused, whatever the option: a typo must not become
// a zero width or a rate of 30000 fps.
bool InvalidValue(char** argv) {
  std::fprintf(stderr, "tarnwick: invalid value '%s' for %s\n", optarg, OptionWord(argv).c_str());
  return false;
}

// Integers: an optional minus sign and decimal digits, nothing else, within 32 bits. A negative
// value keeps its unsigned 32-bit form, so that -1 reaches the checks that name it. With `out`
// null the value is only checked (its option reads it from the text).
bool IntArg(char** argv, uint32_t* out) {
  const char* text = optarg;
  const char* digits = text + (*text == '-');
  if (*digits < '0' || *digits > '9') return InvalidValue(argv);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFll || v < -0x80000000ll)
    return InvalidValue(argv);
  if (out) *out = uint32_t(v);
  return true;
}

// The setting an option of one whole number goes to, or null for the other options.
uint32_t* IntegerSetting(int option) {
  switch (option) {
    case 'x': return &ORIGWIDTH;
    case 'y': return &ORIGHEIGHT;
    case 'b': return &IN_BPP;
    case 'X': return &WIDTH;
    case 'Y': return &HEIGHT;
    case 'B': return &OUT_BPP;
    case 'r': return &RATE;
    case 'c': return &CHANNELS;
    case 's': return &BITS;
    default: return nullptr;
  }
}

// Rates: a decimal number ("25", "59.94", "2.5e1") or a fraction of two whole numbers
// ("30000/1001"). A fraction is kept exact; a decimal becomes one as the continued fractions
// give it. Zero, negative and out-of-range values are numbers and reach the rate checks.
bool RateArg(char** argv, RateValue* out) {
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
    if (!whole(text.substr(0, slash), &num) || !whole(text.substr(slash + 1), &den))
      return InvalidValue(argv);
    *out = RateValue{den ? static_cast<long double>(num) / den : 0.0L, num, den, true, text};
    return true;
  }
  // strtod would also take "nan", "inf" and hexadecimal forms; a rate is written in decimals.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return InvalidValue(argv);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || end == text.c_str()) return InvalidValue(argv);
  *out = RateValue{v, 0, 0, false, text};
  return true;
}

const struct option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"input", required_argument, nullptr, 'i'},
    {"audio", required_argument, nullptr, 'I'},
    {"width", required_argument, nullptr, 'x'},
    {"height", required_argument, nullptr, 'y'},
    {"bpp", required_argument, nullptr, 'b'},
    {"tgtwidth", required_argument, nullptr, 'X'},
    {"tgtheight", required_argument, nullptr, 'Y'},
    {"tgtbpp", required_argument, nullptr, 'B'},
    {"fps", required_argument, nullptr, 401},
    {"tgtfps", required_argument, nullptr, 402},
    {"swapredblue", no_argument, nullptr, 403},
    {"rate", required_argument, nullptr, 'r'},
    {"channels", required_argument, nullptr, 'c'},
    {"bits", required_argument, nullptr, 's'},
    {"quant", required_argument, nullptr, 'q'},
    {"audio-codec", required_argument, nullptr, 404},
    {"effort", required_argument, nullptr, 'e'},
    {"threads", required_argument, nullptr, 405},
    {"progress", no_argument, nullptr, 410},
    {"quiet", no_argument, nullptr, 411},
    {"verbose", no_argument, nullptr, 412},
    {"version", no_argument, nullptr, 413},
    {"stats", required_argument, nullptr, 414},
    {"format", required_argument, nullptr, 'f'},
    {"audio-format", required_argument, nullptr, 430},
    {nullptr, 0, nullptr, 0},
};

void SetQuantLevel(const char* text) {
  switch (std::strtol(text, nullptr, 10)) {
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
      pending_messages += "Illegal parameter: -q";
      pending_messages += text;
      pending_messages += "\n";
      break;
  }
}

void SetEffort(const char* text) {
  const std::string t = text;
  if (t == "0" || t == "1" || t == "2") {
    ZMBV_EFFORT = t[0] - '0';
  } else {
    pending_messages += "Illegal parameter: -e";
    pending_messages += text;
    pending_messages += "\n";
  }
}

}  // namespace

ExitStatus ReadArgs(int argc, char** argv) {
  pending_messages.clear();
  optind = 0;  // full re-initialisation of getopt, so the parser can run again
  for (;;) {
    int c = getopt_long(argc, argv, "o:hi:I:x:y:b:X:Y:B:r:c:s:q:e:f:", long_options, nullptr);
    if (c == -1) break;
    given_options.insert(c);
    if (uint32_t* setting = IntegerSetting(c)) {
      if (!IntArg(argv, setting)) return 1;
      continue;
    }
    switch (c) {
      case 'o': OutputFileName = StreamName(optarg, "/dev/stdout"); break;
      case 'h':
        std::fputs(pending_messages.c_str(), stdout);
        std::printf("%s\n%s\n", kHelpText, kAddedHelpText);
        return 0;
      case 'i': VideoInputFileName = StreamName(optarg, "/dev/stdin"); break;
      case 'I': AudioInputFileName = StreamName(optarg, "/dev/stdin"); break;
      case 401:
        if (!RateArg(argv, &source_rate)) return 1;
        break;
      case 402:
        if (!RateArg(argv, &target_rate)) return 1;
        break;
      case 403: SwapRedBlue = false; break;
      case 'q':
        if (!IntArg(argv, nullptr)) return 1;
        SetQuantLevel(optarg);
        break;
      case 'e':
        if (!IntArg(argv, nullptr)) return 1;
        SetEffort(optarg);
        break;
      case 404: {
        AudioCodec codec;
        if (!ParseAudioCodec(optarg, &codec)) {
          std::printf("Unknown audio codec '%s': use pcm or flac.\n", optarg);
          return 1;
        }
        SetAudioCodec(codec);
        break;
      }
      case 405: {
        if (!IntArg(argv, nullptr)) return 1;
        if (!ParseThreadCount(optarg, &ZMBV_THREADS)) {
          std::printf("Invalid --threads %s: give a number from 0 (one per core) to %d.\n", optarg,
                      kMaxEncoderThreads);
          return 1;
        }
        break;
      }
      case 410: SetLogLevel(LogLevel::kProgress); break;
      case 411: SetLogLevel(LogLevel::kQuiet); break;
      case 412: SetLogLevel(LogLevel::kVerbose); break;
      case 413:
        std::printf("tarnwick %s\nzlib %s\nlibFLAC %s\n", tarnwick_version(), zlibVersion(),
                    FLAC__VERSION_STRING);
        return 0;
      case 414: StatsFileName = optarg; break;
      case 'f':
        if (std::string(optarg) != "raw" && std::string(optarg) != "nut" &&
            std::string(optarg) != "y4m") {
          std::fprintf(stderr, "tarnwick: -f takes raw, nut or y4m, not '%s'\n", optarg);
          return 1;
        }
        VideoInputFormat = optarg;
        break;
      case 430:
        if (std::string(optarg) != "raw" && std::string(optarg) != "wav") {
          std::fprintf(stderr, "tarnwick: --audio-format takes raw or wav, not '%s'\n", optarg);
          return 1;
        }
        AudioInputFormat = optarg;
        break;
      default: break;  // getopt_long has reported an unknown option itself
    }
  }
  if (!pending_messages.empty()) {
    std::fputs(pending_messages.c_str(), NoteStream());
    pending_messages.clear();
  }
  if (optind < argc) {
    std::printf("Invalid parameters. Use the --help option for list of valid parameters.\n");
    return 1;
  }
  return std::nullopt;
}

bool OptionGiven(int code) { return given_options.count(code) != 0; }

bool TakeSourceRateFromInput(uint64_t num, uint64_t den, std::string* given) {
  const uint64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  if (!OptionGiven(401)) {
    source_rate = RateValue{static_cast<long double>(num) / den, num, den, true, ""};
    return true;
  }
  *given = source_rate.text;
  uint64_t n = 0, d = 0;
  RateFraction(source_rate, &n, &d);
  if (n == num && d == den) return true;
  // A decimal agrees when it is the header's rate to the precision the fractions are made to.
  const long double header = static_cast<long double>(num) / den;
  const long double e = (source_rate.value - header) / header;
  return -1e-8L < e && e < 1e-8L;
}

ExitStatus CompleteSettings() {
  // Checked here, after the inputs' headers had their say: a NUT or y4m input gives it.
  if (ORIGWIDTH == 0 || ORIGHEIGHT == 0) {
    std::printf("At least please tell me the input video geometry. Use the --help option.\n");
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
    std::printf("Video geometry too large: %ux%u in, %ux%u out (more than the encoder takes).\n",
                ORIGWIDTH, ORIGHEIGHT, WIDTH, HEIGHT);
    return 1;
  }

  if (target_rate.value == 0) target_rate = source_rate;

  if (OUT_BPP == 12 || OUT_BPP == 17) {
    std::fprintf(NoteStream(),
                 "In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n");
    OUT_BPP = 32;
  } else if (OUT_BPP == 8) {
    std::fprintf(
        NoteStream(),
        "In ZMBV version, BPP 8 does not work quite right. Converting to 32bpp instead.\n");
    OUT_BPP = 32;
  }

  RateFraction(source_rate, &FPSHI, &FPSLO);
  RateFraction(target_rate, &FPSNEWHI, &FPSNEWLO);
  fps_fixed = FpsFixed(FPSNEWHI, FPSNEWLO);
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
