// Frame blending: weighted sums of source frames in integer accumulators,
// turned into one output frame of 3 or 4 bytes per pixel.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

// N unsigned components; Triplet<unsigned,4> holds the sums of bytes 0, 1, 2
// of the blended pixels (component 3 is padding that keeps each one 16 bytes).
template <typename T, unsigned N>
struct Triplet {
  T c[N];
};

// One source frame waiting to be blended: WIDTH x HEIGHT pixels in the layout
// of IN_BPP. Owns its malloc'd buffer and frees it when destroyed.
class FrameToInterpolate {
 public:
  // Takes over `data` (malloc'd; may be null).
  explicit FrameToInterpolate(unsigned char* data = nullptr) : data_(data) {}
  FrameToInterpolate(FrameToInterpolate&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  FrameToInterpolate& operator=(FrameToInterpolate&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
    }
    return *this;
  }
  FrameToInterpolate(const FrameToInterpolate&) = delete;
  FrameToInterpolate& operator=(const FrameToInterpolate&) = delete;
  ~FrameToInterpolate() { std::free(data_); }

  // The frame's bytes (still owned by this record).
  const unsigned char* data() const { return data_; }

 private:
  unsigned char* data_;
};

// WIDTH x HEIGHT accumulators, row by row; storage is reused across frames.
extern std::vector<Triplet<unsigned, 4>> CurrentFrameBuffer;

// Bytes per pixel of the converted and the blended frames for the current
// IN_BPP/OUT_BPP: 4 when OUT_BPP is 12, 17 or 32 and IN_BPP is 12, 15, 16,
// 17 or 32, else 3.
unsigned BlendBytesPerPixel();

// Makes CurrentFrameBuffer WIDTH x HEIGHT accumulators, all zero.
void ClearFrameBuffer();

// Adds `frame`, converted from IN_BPP to BlendBytesPerPixel() bytes per pixel,
// times `power` to the accumulators (unsigned 32-bit arithmetic). Prints
// "tarnwick: I do not know how to handle input bpp %u" and aborts for a code
// no converter handles.
void InterpolateFrames(const FrameToInterpolate& frame, int32_t power);

// Writes the blended frame into `dst` (WIDTH x HEIGHT x BlendBytesPerPixel()
// bytes): bytes 0..2 as ProduceBlendedFrame, byte 3 left untouched.
void EmitBlendedFrame(unsigned char* dst);

// A new calloc'd frame of WIDTH x HEIGHT x BlendBytesPerPixel() bytes: byte k
// of pixel i is component k of accumulator i shifted right by 22, at most 255;
// byte 3 of 4-byte pixels is 0. The caller owns it (free()).
unsigned char* ProduceBlendedFrame();
