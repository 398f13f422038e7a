// A deflate made for speed (ISA-L's igzip at its level 1) that writes the same
// kind of stream as the codec's zlib one: a zlib header after every Reset, and
// every Compress ending on a sync-flush boundary, so that inflate reads frame
// after frame of one continuing stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FastDeflate {
 public:
  // A new stream, or null when this build has no ISA-L (or memory ran out).
  static std::unique_ptr<FastDeflate> Create();
  virtual ~FastDeflate() = default;
  // Starts a new stream: the next Compress begins with a zlib header.
  virtual void Reset() = 0;
  // Compresses n bytes into out (room bytes) and sync-flushes; *produced = bytes written.
  // False when the input or the flush did not fit (the stream must then be Reset).
  virtual bool Compress(const uint8_t* in, size_t n, uint8_t* out, size_t room,
                        size_t* produced) = 0;
};
