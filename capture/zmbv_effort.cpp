// The effort setting of the ZMBV encoding: command line, then environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/zmbv_settings.h"
#include "codec/zmbv.h"

int ZMBV_EFFORT = -1;

int ZmbvEffort() {
  if (ZMBV_EFFORT >= ZMBV_Codec::kFastEffort && ZMBV_EFFORT <= ZMBV_Codec::kThoroughEffort)
    return ZMBV_EFFORT;
  const char* text = std::getenv("TARNWICK_EFFORT");
  if (!text || !*text) return ZMBV_Codec::kDefaultEffort;
  // One digit and nothing else: "1x" or " 2" are more likely typing errors than intent.
  if (std::strlen(text) == 1 && text[0] >= '0' + ZMBV_Codec::kFastEffort &&
      text[0] <= '0' + ZMBV_Codec::kThoroughEffort)
    return text[0] - '0';
  std::fprintf(stderr, "tarnwick: TARNWICK_EFFORT=%s is not 0, 1 or 2; effort 1 is used\n", text);
  return ZMBV_Codec::kDefaultEffort;
}
