// Arbitrary bytes as the start of a WAVE stream: the header parser must read the same format
// (or report the same fault at the same byte) whether the bytes come at once or a piece at a
// time as a pipe gives them, ask for more only while the stream may go on, and never point
// past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input/wav/wav.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WavFormat whole;
  std::string whole_error;
  uint64_t whole_at = 0;
  const WavStatus st = ParseWavHeader(data, size, true, &whole, &whole_error, &whole_at);
  Check(st != WavStatus::kNeedMore);  // at the end nothing more can come
  if (st == WavStatus::kDone) {
    Check(whole.data_offset <= size);
    Check(whole.channels > 0 && whole.rate > 0);
    Check(whole.bits == 8 || whole.bits == 16 || whole.bits == 24 || whole.bits == 32);
  } else {
    Check(!whole_error.empty() && whole_at <= size);
  }
  // Prefixes, as a pipe delivers them: more is asked for, or the answer is already final.
  for (size_t n = 0; n < size; n += 1 + n / 8) {
    WavFormat part;
    std::string error;
    uint64_t at = 0;
    const WavStatus s = ParseWavHeader(data, n, false, &part, &error, &at);
    if (s == WavStatus::kNeedMore) continue;
    Check(s == st);
    if (s == WavStatus::kDone) {
      Check(part.data_offset == whole.data_offset && part.rate == whole.rate &&
            part.channels == whole.channels && part.bits == whole.bits &&
            part.data_size == whole.data_size && part.to_end == whole.to_end);
    } else {
      Check(error == whole_error && at == whole_at);
    }
  }
  return 0;
}
