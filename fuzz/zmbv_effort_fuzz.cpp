// Round-trip fuzz target of the fast and the thorough search and deflate:
// byte 0 picks the effort (even: 0, odd: 2), the rest is the input of
// zmbv_roundtrip.h.
#include "fuzz/zmbv_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int effort = (data[0] & 1) ? ZMBV_Codec::kThoroughEffort : ZMBV_Codec::kFastEffort;
  return zmbv_fuzz::ZmbvRoundTrip(data + 1, size - 1, effort);
}
