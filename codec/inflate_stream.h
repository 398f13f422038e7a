// zlib's inflate of one ZMBV stream, frame after frame (the decoder's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class InflateStream {
 public:
  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // Opens the stream (closing one that is open); false when zlib fails.
  bool Open();
  // Closes the stream if one is open.
  void Close();
  // Whether a stream is open.
  bool IsOpen() const { return open_; }
  // Starts a new stream (a key frame's), which begins with a zlib header.
  void Reset();
  // Inflates n bytes of the stream into out (room bytes), as far as they go; *produced = bytes
  // written. False when the data is corrupt. A frame ends on a sync flush, so running out of
  // input there is no error.
  bool Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced);

 private:
  struct Zlib;
  std::unique_ptr<Zlib> z_;
  bool open_ = false;
};
