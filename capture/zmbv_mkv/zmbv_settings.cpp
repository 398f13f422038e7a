// The quantization policy's start values: everything may be stored paletted,
// quantizing to the regular palette with positional dithering. The effort
// setting: command line, then environment.
#include "capture/zmbv_mkv/zmbv_settings.h"

#include <cstdio>
#include <cstdlib>

#include "capture/zmbv_mkv/encoder_settings.h"
#include "codec/zmbv.h"

bool ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
bool ZMBV_NEVER_QUANTIZE = false;
bool ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
bool ZMBV_QUANTIZE_ADVANCED_DITHERING = true;

int ZMBV_EFFORT = -1;
int ZMBV_THREADS = -1;

int RequestedEncoderThreads() {
  if (ZMBV_THREADS >= 0) return ZMBV_THREADS;
  int n = 1;
  if (const char* env = std::getenv("TARNWICK_THREADS"); env && *env) {
    if (!ParseThreadCount(env, &n)) {
      // A host's environment should not stop its recording: the default applies.
      std::fprintf(stderr,
                   "tarnwick: TARNWICK_THREADS=%s is not a thread count (0 to %d); one thread "
                   "is used\n",
                   env, kMaxEncoderThreads);
      n = 1;
    }
  }
  return n;
}

int EncoderThreadCount() { return ResolvedThreadCount(RequestedEncoderThreads()); }

bool EncoderDeflatesInPieces(int requested) { return requested != 1; }

int ZmbvEffort() {
  if (ZMBV_EFFORT >= ZMBV_Codec::kFastEffort && ZMBV_EFFORT <= ZMBV_Codec::kThoroughEffort)
    return ZMBV_EFFORT;
  const char* text = std::getenv("TARNWICK_EFFORT");
  if (!text || !*text) return ZMBV_Codec::kDefaultEffort;
  int effort;
  if (ParseEffort(text, &effort)) return effort;
  std::fprintf(stderr, "tarnwick: TARNWICK_EFFORT=%s is not 0, 1 or 2; effort 1 is used\n", text);
  return ZMBV_Codec::kDefaultEffort;
}

uint32_t ZMBV_KEYINT = 0;

uint32_t ZmbvKeyint() {
  if (ZMBV_KEYINT != 0) return ZMBV_KEYINT;
  const char* text = std::getenv("TARNWICK_KEYINT");
  if (!text || !*text) return 0;
  uint32_t n;
  if (ParseKeyint(text, &n)) return n;
  std::fprintf(stderr,
               "tarnwick: TARNWICK_KEYINT=%s is not a key interval (1 to %u); the fixed one is "
               "used\n",
               text, unsigned(kMaxKeyint));
  return 0;
}

uint32_t ZMBV_ASPECT_W = 0, ZMBV_ASPECT_H = 0;

void ZmbvAspect(uint32_t* w, uint32_t* h) {
  *w = ZMBV_ASPECT_W;
  *h = ZMBV_ASPECT_H;
  if (*w != 0 && *h != 0) return;
  *w = *h = 0;
  const char* text = std::getenv("TARNWICK_ASPECT");
  if (!text || !*text) return;
  if (ParseAspect(text, w, h)) return;
  *w = *h = 0;
  std::fprintf(stderr,
               "tarnwick: TARNWICK_ASPECT=%s is not an aspect ratio W:H; square pixels are "
               "used\n",
               text);
}

int BLANK_UNICOLOUR = -1;

bool BlankUnicolourFrames() {
  if (BLANK_UNICOLOUR >= 0) return BLANK_UNICOLOUR != 0;
  const char* text = std::getenv("TARNWICK_BLANK_UNICOLOUR");
  if (!text || !*text) return false;
  bool on;
  if (ParseSwitch(text, &on)) return on;
  std::fprintf(stderr,
               "tarnwick: TARNWICK_BLANK_UNICOLOUR=%s is not 1 or 0; frames are kept as they "
               "are\n",
               text);
  return false;
}
