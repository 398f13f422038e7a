// Random geometry and pixels through every pixel conversion, with source and
// destination allocated at exactly the frame's size. Checks that each
// conversion is deterministic and that the 24-bit forms agree with the 32-bit
// forms (bytes 0..2), and the 32-bit reductions with the 24-bit ones.
//
// Input: byte 0 = width (0..255), byte 1 = height (0..63), byte 2 = extra
// pixels past the last full row (0..width - 1 when width > 0), byte 3 bit 0 =
// swapRedBlue; the rest is repeated to fill the source frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixel/rgbtorgb.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
  if (!ok) std::abort();
}

Bytes Fill(const uint8_t* data, size_t size, size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = size ? uint8_t(data[i % size] + salt * (i / size)) : uint8_t(i * 31 + salt);
  return b;
}

// Runs f twice into destinations of exactly `dn` bytes starting with the same
// contents and returns the result after checking both runs agree.
template <class F>
Bytes Twice(size_t dn, F f) {
  Bytes a(dn), b(dn);
  for (size_t i = 0; i < dn; ++i) a[i] = b[i] = uint8_t(i * 7 + 3);
  f(a.data());
  f(b.data());
  Check(a == b);
  return a;
}

Bytes Pack24(const Bytes& d32, uint32_t count) {
  Bytes out(size_t(count) * 3);
  Convert32To24Frame(d32.data(), out.data(), count);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t width = data[0], height = data[1] & 63;
  const uint32_t extra = width ? data[2] % width : 0;
  const bool swap = data[3] & 1;
  const uint32_t n = width * height + extra;
  data += 4;
  size -= 4;

  const Bytes s2 = Fill(data, size, size_t(n) * 2, 1);
  const Bytes s4 = Fill(data, size, size_t(n) * 4, 2);
  Bytes s3(size_t(n) * 3);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&s3[3 * size_t(i)], &s4[4 * size_t(i)], 3);
  const Bytes i420 = Fill(data, size, size_t(I420FrameBytes(n, width)), 3);
  const size_t yuy2_bytes = size_t(YUY2FrameBytes(n, width));
  const Bytes yuy2 = Fill(data, size, yuy2_bytes, 4);

  using Expand = void (*)(const void*, void*, uint32_t, bool);
  const Expand to24[2] = {Convert15To24Frame, Convert16To24Frame};
  const Expand to32[2] = {Convert15To32Frame, Convert16To32Frame};
  for (int k = 0; k < 2; ++k) {
    const Bytes d24 = Twice(size_t(n) * 3, [&](uint8_t* d) { to24[k](s2.data(), d, n, swap); });
    const Bytes d32 = Twice(size_t(n) * 4, [&](uint8_t* d) { to32[k](s2.data(), d, n, swap); });
    Check(d24 == Pack24(d32, n));
  }
  const Bytes packed =
      Twice(size_t(n) * 3, [&](uint8_t* d) { Convert32To24Frame(s4.data(), d, n); });
  Check(packed == s3);
  uint8_t entry[3];
  Unbuild16(entry, uint16_t(n * 2654435761u));

  using Reduce = void (*)(const void*, void*, uint32_t, uint32_t);
  const Reduce r24[2] = {Convert24To16Frame, Convert24To15Frame};
  const Reduce r32[2] = {Convert32To16Frame, Convert32To15Frame};
  for (int k = 0; k < 2; ++k) {
    const Bytes a = Twice(size_t(n) * 2, [&](uint8_t* d) { r24[k](s3.data(), d, n, width); });
    const Bytes b = Twice(size_t(n) * 2, [&](uint8_t* d) { r32[k](s4.data(), d, n, width); });
    Check(a == b);
  }
  Twice(n, [&](uint8_t* d) { Convert24To8Frame(s3.data(), d, n, width, swap); });

  {
    const Bytes d24 = Twice(
        size_t(n) * 3, [&](uint8_t* d) { Convert_I420To24Frame(i420.data(), d, n, width, swap); });
    const Bytes d32 = Twice(
        size_t(n) * 4, [&](uint8_t* d) { Convert_I420To32Frame(i420.data(), d, n, width, swap); });
    Check(d24 == Pack24(d32, n));
  }
  {
    const Bytes d24 = Twice(size_t(n) * 3, [&](uint8_t* d) {
      Convert_YUY2To24Frame(yuy2.data(), d, uint32_t(yuy2_bytes), width, swap);
    });
    const Bytes d32 = Twice(size_t(n) * 4, [&](uint8_t* d) {
      Convert_YUY2To32Frame(yuy2.data(), d, uint32_t(yuy2_bytes), width, swap);
    });
    Check(d24 == Pack24(d32, n));
  }

  const Bytes y24 =
      Twice(yuy2_bytes, [&](uint8_t* d) { Convert24To_YUY2Frame(s3.data(), d, n, width); });
  const Bytes y32 =
      Twice(yuy2_bytes, [&](uint8_t* d) { Convert32To_YUY2Frame(s4.data(), d, n, width); });
  Check(y24 == y32);
  Twice(yuy2_bytes, [&](uint8_t* d) { Convert15To_YUY2Frame(s2.data(), d, n, width); });
  Twice(yuy2_bytes, [&](uint8_t* d) { Convert16To_YUY2Frame(s2.data(), d, n, width); });

  const size_t in420 = size_t(I420FrameBytes(n, width));
  const Bytes p24 =
      Twice(in420, [&](uint8_t* d) { Convert24To_I420Frame(s3.data(), d, n, width); });
  const Bytes p32 =
      Twice(in420, [&](uint8_t* d) { Convert32To_I420Frame(s4.data(), d, n, width); });
  Check(p24 == p32);
  Twice(in420, [&](uint8_t* d) { Convert15To_I420Frame(s2.data(), d, n, width); });
  Twice(in420, [&](uint8_t* d) { Convert16To_I420Frame(s2.data(), d, n, width); });
  return 0;
}
