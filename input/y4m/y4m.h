// YUV4MPEG2 ("y4m") streams: the stream header, the FRAME headers, and 4:2:2 planes packed for
// the YUY2 route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True when the bytes begin with the y4m signature "YUV4MPEG2 "; needs 10 bytes.
bool LooksLikeY4m(const uint8_t* data, size_t size);

// The stream header's description of the frames.
struct Y4mFormat {
  uint32_t width = 0, height = 0;
  uint64_t rate_num = 0, rate_den = 0;  // frames per second as a fraction; 0/0 when not given
  bool chroma422 = false;               // 4:2:2 planes; otherwise 4:2:0 (I420)
  size_t header_bytes = 0;              // bytes of the stream header, its line end included
};

enum class Y4mStatus { kNeedMore, kDone, kError };

// Parses the stream header at the start of `data` (`at_end`: no more bytes follow). C420,
// C420jpeg, C420mpeg2, C420paldv and no C tag are 4:2:0, C422 is 4:2:2; any other colour space
// (C444, Cmono, high bit depths) is refused by name. kError sets `error` and `error_offset`.
Y4mStatus ParseY4mHeader(const uint8_t* data, size_t size, bool at_end, Y4mFormat* format,
                         std::string* error, uint64_t* error_offset);

// Parses a frame header ("FRAME", optional parameters, a line end) at `data`: its length in
// `*length`. Errors are at offsets from `data`.
Y4mStatus ParseY4mFrameHeader(const uint8_t* data, size_t size, bool at_end, size_t* length,
                              std::string* error, uint64_t* error_offset);

// Bytes of one frame's planes in the stream (odd sizes carry rounded-up chroma).
uint64_t Y4mFrameBytes(const Y4mFormat& format);

// Packs one 4:2:2 frame's planes into YUY2 (Y0 U Y1 V per pixel pair; an odd width's last pair
// repeats its luma) of ((width + 1) / 2) * 4 * height bytes.
void Y4m422ToYuy2(const uint8_t* planes, uint32_t width, uint32_t height, uint8_t* yuy2);
