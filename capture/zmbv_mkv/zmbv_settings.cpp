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
