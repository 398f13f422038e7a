// Frame blending: each source frame is converted to 3- or 4-byte pixels and
// added, times its integer power, to 32-bit accumulators; the output frame is
// the accumulators shifted right by 22 bits (the powers add up to about 2^22).
#include "frontend/interpolate.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/settings.h"
#include "pixel/rgbtorgb.h"

std::vector<Triplet<unsigned, 4>> CurrentFrameBuffer;

namespace {

// The converted frame of the call in progress. Kept across calls so that
// blending allocates nothing per frame once the first frame has been seen.
std::vector<unsigned char> convert_buffer;

size_t PixelCount() { return size_t(WIDTH) * HEIGHT; }

template <unsigned C>
void Accumulate(const unsigned char* src, size_t n, uint32_t power) {
  Triplet<unsigned, 4>* acc = CurrentFrameBuffer.data();
  for (size_t i = 0; i < n; ++i, src += C) {
    acc[i].c[0] += power * src[0];
    acc[i].c[1] += power * src[1];
    acc[i].c[2] += power * src[2];
  }
}

inline unsigned char Clamped(unsigned sum) {
  const unsigned v = sum >> 22;
  return v > 255 ? 255 : static_cast<unsigned char>(v);
}

// Writes bytes 0..2 of each pixel; byte 3 of 4-byte pixels is left as it is.
template <unsigned C>
void Emit(unsigned char* dst, size_t n) {
  const Triplet<unsigned, 4>* acc = CurrentFrameBuffer.data();
  for (size_t i = 0; i < n; ++i, dst += C) {
    dst[0] = Clamped(acc[i].c[0]);
    dst[1] = Clamped(acc[i].c[1]);
    dst[2] = Clamped(acc[i].c[2]);
  }
}

[[noreturn]] void UnknownInputBpp() {
  std::fprintf(stderr, "tarnwick: I do not know how to handle input bpp %u\n", IN_BPP);
  std::abort();
}

}  // namespace

unsigned BlendBytesPerPixel() {
  const bool out4 = OUT_BPP == 12 || OUT_BPP == 17 || OUT_BPP == 32;
  const bool in4 = IN_BPP == 12 || IN_BPP == 15 || IN_BPP == 16 || IN_BPP == 17 || IN_BPP == 32;
  return out4 && in4 ? 4 : 3;
}

void ClearFrameBuffer() {
  // assign() keeps the capacity, so the storage is reused frame after frame.
  CurrentFrameBuffer.assign(PixelCount(), Triplet<unsigned, 4>{});
}

void InterpolateFrames(const FrameToInterpolate& frame, int32_t power) {
  switch (IN_BPP) {
    case 12:
    case 15:
    case 16:
    case 17:
    case 24:
    case 32: break;
    default: UnknownInputBpp();
  }
  const size_t n = PixelCount();
  const unsigned c = BlendBytesPerPixel();
  if (CurrentFrameBuffer.size() < n) CurrentFrameBuffer.resize(n, Triplet<unsigned, 4>{});
  const uint32_t p = static_cast<uint32_t>(power);
  const unsigned char* src = frame.data();
  const uint32_t count = static_cast<uint32_t>(n);

  // Frames already in the work layout are added straight from the source;
  // that gives the same sums as copying them first.
  if (IN_BPP == 24 && c == 3) return Accumulate<3>(src, n, p);
  if (IN_BPP == 32 && c == 4) return Accumulate<4>(src, n, p);

  convert_buffer.assign(n * c, 0);
  unsigned char* tmp = convert_buffer.data();
  const bool swap = SwapRedBlue;
  const uint32_t yuy2_bytes = uint32_t(YUY2FrameBytes(count, WIDTH));
  if (c == 4) {
    switch (IN_BPP) {
      case 12: Convert_I420To32Frame(src, tmp, count, WIDTH, swap); break;
      case 15: Convert15To32Frame(src, tmp, count, swap); break;
      // The 16-bit converters get the inverse flag: by default red and blue
      // are exchanged for 15-bit input but not for 16-bit input.
      case 16: Convert16To32Frame(src, tmp, count, !swap); break;
      case 17: Convert_YUY2To32Frame(src, tmp, yuy2_bytes, WIDTH, swap); break;
      default: UnknownInputBpp();  // 24 and 32 never reach here with c == 4
    }
    Accumulate<4>(tmp, n, p);
  } else {
    switch (IN_BPP) {
      case 12: Convert_I420To24Frame(src, tmp, count, WIDTH, swap); break;
      case 15: Convert15To24Frame(src, tmp, count, swap); break;
      case 16: Convert16To24Frame(src, tmp, count, !swap); break;
      case 17: Convert_YUY2To24Frame(src, tmp, yuy2_bytes, WIDTH, swap); break;
      case 32: Convert32To24Frame(src, tmp, count); break;
      default: UnknownInputBpp();
    }
    Accumulate<3>(tmp, n, p);
  }
}

void EmitBlendedFrame(unsigned char* dst) {
  const size_t n = PixelCount();
  // Accumulators never cleared for this size count as zero.
  if (CurrentFrameBuffer.size() < n) return;
  if (BlendBytesPerPixel() == 4)
    Emit<4>(dst, n);
  else
    Emit<3>(dst, n);
}

unsigned char* ProduceBlendedFrame() {
  const size_t bytes = PixelCount() * BlendBytesPerPixel();
  // calloc leaves byte 3 of 4-byte pixels at 0; at least one byte so that an
  // empty frame is still a buffer the receiver can free.
  auto* out = static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1));
  if (!out) throw std::bad_alloc();
  EmitBlendedFrame(out);
  return out;
}
