// Arbitrary bytes as a YUV4MPEG2 stream: the stream header gives the same answer whole or in
// pieces, and when it is read, the frames after it are walked as the front end walks them
// (a FRAME line, then the planes; 4:2:2 planes packed as YUY2) without reading past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/y4m/y4m.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Y4mFormat f;
  std::string error;
  uint64_t at = 0;
  const Y4mStatus st = ParseY4mHeader(data, size, true, &f, &error, &at);
  Check(st != Y4mStatus::kNeedMore);
  for (size_t n = 0; n < size; n += 1 + n / 8) {
    Y4mFormat part;
    std::string e;
    uint64_t a = 0;
    const Y4mStatus s = ParseY4mHeader(data, n, false, &part, &e, &a);
    if (s == Y4mStatus::kNeedMore) continue;
    Check(s == st);
    if (s == Y4mStatus::kDone) {
      Check(part.width == f.width && part.height == f.height && part.rate_num == f.rate_num &&
            part.rate_den == f.rate_den && part.chroma422 == f.chroma422 &&
            part.header_bytes == f.header_bytes);
    } else {
      Check(e == error && a == at);
    }
  }
  if (st != Y4mStatus::kDone) {
    Check(!error.empty() && at <= size);
    return 0;
  }
  Check(f.header_bytes <= size && f.width > 0 && f.height > 0);
  const uint64_t frame = Y4mFrameBytes(f);
  if (uint64_t(f.width) * f.height > (1u << 22)) return 0;  // keeps each run short
  std::vector<uint8_t> yuy2(size_t((uint64_t(f.width) + 1) / 2 * 4 * f.height));
  size_t pos = f.header_bytes;
  while (pos < size) {
    size_t length = 0;
    const Y4mStatus s = ParseY4mFrameHeader(data + pos, size - pos, true, &length, &error, &at);
    Check(s != Y4mStatus::kNeedMore);
    if (s == Y4mStatus::kError) {
      Check(at <= size - pos);
      break;
    }
    Check(length > 0 && length <= size - pos);
    pos += length;
    if (size - pos < frame) break;
    if (f.chroma422) Y4m422ToYuy2(data + pos, f.width, f.height, yuy2.data());
    pos += size_t(frame);
  }
  return 0;
}
