// Option parsing and the completion of the run settings.
#include "frontend/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/writer/frame_rate.h"
#include "capture/zmbv_mkv/audio_codec.h"
#include "capture/zmbv_mkv/frame_limit.h"
#include "capture/zmbv_mkv/zmbv_settings.h"
#include "frontend/settings.h"

std::string VideoInputFileName = "/dev/stdin";
std::string AudioInputFileName = "/dev/null";
std::string OutputFileName = "/dev/stdout";
uint32_t ORIGWIDTH = 0, ORIGHEIGHT = 0;
uint32_t IN_BPP = 16;
uint32_t WIDTH = 0, HEIGHT = 0;
uint32_t OUT_BPP = 0;
bool SwapRedBlue = true;
uint32_t RATE = 11025;
uint32_t CHANNELS = 1;
uint32_t BITS = 16;
uint64_t FPSHI = 0, FPSLO = 0;
uint64_t FPSNEWHI = 0, FPSNEWLO = 0;
uint32_t fps_fixed = 0;
std::string EncodingRecipe;

namespace {
double source_rate = 0.0;
double target_rate = 0.0;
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
    " --audio-codec <pcm|flac>  Store the audio as PCM (default) or as lossless FLAC\n"
    " --effort, -e <n>     Search and deflate effort (default: 1, or TARNWICK_EFFORT)\n"
    "      -e 0   Fastest: short motion search, fast deflate; larger files.\n"
    "      -e 1   Balanced.\n"
    "      -e 2   Smallest files: exhaustive search on small blocks; slower.\n"
    " --threads <n>        Deflate on n worker threads; 0 = one per core (default: 1,\n"
    "                      or TARNWICK_THREADS when set). Threads change the file's bytes,\n"
    "                      never its decoded frames.";

void ResetSettings() {
  VideoInputFileName = "/dev/stdin";
  AudioInputFileName = "/dev/null";
  OutputFileName = "/dev/stdout";
  ORIGWIDTH = ORIGHEIGHT = 0;
  IN_BPP = 16;
  WIDTH = HEIGHT = 0;
  OUT_BPP = 0;
  source_rate = target_rate = 0.0;
  SwapRedBlue = true;
  RATE = 11025;
  CHANNELS = 1;
  BITS = 16;
  ZMBV_NEVER_QUANTIZE = false;
  ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
  ZMBV_QUANTIZE_ADVANCED_DITHERING = true;
  ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
  ZMBV_EFFORT = -1;
  ZMBV_THREADS = -1;
  FPSHI = FPSLO = FPSNEWHI = FPSNEWLO = 0;
  fps_fixed = 0;
  EncodingRecipe.clear();
  ResetAudioCodecChoice();
}

namespace {

// Integers are read without checks: not a number reads as 0, trailing text is
// ignored, a negative value keeps its unsigned 32-bit form.
uint32_t IntArg(const char* text) { return uint32_t(std::strtol(text, nullptr, 10)); }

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
    case 3:
      ZMBV_QUANTIZE_ADVANCED_DITHERING = false;
      break;
    case 4:
      ZMBV_QUANTIZE_ADVANCED_DITHERING = true;
      break;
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

int ReadArgs(int argc, char** argv) {
  pending_messages.clear();
  optind = 0;  // full re-initialisation of getopt, so the parser can run again
  for (;;) {
    int c = getopt_long(argc, argv, "o:hi:I:x:y:b:X:Y:B:r:c:s:q:e:", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'o': OutputFileName = optarg; break;
      case 'h':
        std::fputs(pending_messages.c_str(), stdout);
        std::printf("%s\n%s\n", kHelpText, kAddedHelpText);
        return 0;
      case 'i': VideoInputFileName = optarg; break;
      case 'I': AudioInputFileName = optarg; break;
      case 'x': ORIGWIDTH = IntArg(optarg); break;
      case 'y': ORIGHEIGHT = IntArg(optarg); break;
      case 'b': IN_BPP = IntArg(optarg); break;
      case 'X': WIDTH = IntArg(optarg); break;
      case 'Y': HEIGHT = IntArg(optarg); break;
      case 'B': OUT_BPP = IntArg(optarg); break;
      case 401: source_rate = std::strtod(optarg, nullptr); break;
      case 402: target_rate = std::strtod(optarg, nullptr); break;
      case 403: SwapRedBlue = false; break;
      case 'r': RATE = IntArg(optarg); break;
      case 'c': CHANNELS = IntArg(optarg); break;
      case 's': BITS = IntArg(optarg); break;
      case 'q': SetQuantLevel(optarg); break;
      case 'e': SetEffort(optarg); break;
      case 404: {
        AudioCodec codec;
        if (!ParseAudioCodec(optarg, &codec)) {
          std::printf("Unknown audio codec '%s': use pcm or flac.\n", optarg);
          return 1;
        }
        SetAudioCodec(codec);
        break;
      }
      case 405:
        if (!ParseThreadCount(optarg, &ZMBV_THREADS)) {
          std::printf("Invalid --threads %s: give a number from 0 (one per core) to %d.\n", optarg,
                      kMaxEncoderThreads);
          return 1;
        }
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
  if (ORIGWIDTH == 0 || ORIGHEIGHT == 0) {
    std::printf("At least please tell me the input video geometry. Use the --help option.\n");
    return 1;
  }
  return -1;
}

int CompleteSettings() {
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

  if (target_rate == 0.0) target_rate = source_rate;

  if (OUT_BPP == 12 || OUT_BPP == 17) {
    std::fprintf(NoteStream(),
                 "In ZMBV version, I420 and YUY2 formats cannot be used. Converting to RGB32.\n");
    OUT_BPP = 32;
  } else if (OUT_BPP == 8) {
    std::fprintf(NoteStream(),
                 "In ZMBV version, BPP 8 does not work quite right. Converting to 32bpp instead.\n");
    OUT_BPP = 32;
  }

  if (source_rate != 0.0) {
    MakeFraction(source_rate, &FPSHI, &FPSLO);
  } else {
    FPSHI = FPSLO = 0;
  }
  if (target_rate != 0.0) {
    MakeFraction(target_rate, &FPSNEWHI, &FPSNEWLO);
  } else {
    FPSNEWHI = FPSNEWLO = 0;
  }
  fps_fixed = FpsFixed(FPSNEWHI, FPSNEWLO);
  EncodingRecipe = "MKV:" + OutputFileName;
  return -1;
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
