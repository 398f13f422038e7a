// Round-trip fuzz target at the default effort (input layout in zmbv_roundtrip.h).
#include "fuzz/zmbv_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zmbv_fuzz::ZmbvRoundTrip(data, size, ZMBV_Codec::kDefaultEffort);
}
