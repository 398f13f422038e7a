// YUV4MPEG2 streams.
#include "input/y4m/y4m.h"

#include <cstring>

namespace {

// Reads a text header line from the front of a byte buffer, either the stream's or a frame's, and
// repacks planar 4:2:2 pixels. Both parsers find their line end through one helper, which decides
// between waiting, failing and going on. Nothing is kept between calls, so after kNeedMore the
// caller passes the same bytes again with more behind them. The parsed format then gives the plane
// sizes.
constexpr char kSignature[] = "YUV4MPEG2 ";
// A header is one short line; one that goes on for longer is not a y4m stream.
constexpr size_t kMaxLine = 64 * 1024;

Y4mStatus Fail(std::string* error, uint64_t* offset, uint64_t at, std::string what) {
  *error = std::move(what);
  *offset = at;
  return Y4mStatus::kError;
}

// A whole decimal number of at most 18 digits; false for anything else.
bool Number(const std::string& text, uint64_t* out) {
  // The digit check refuses signs and spaces that strtoull would accept, and 18 digits always fit
  // in 64 bits, so the conversion cannot overflow.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
    return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Finds the line end within the first kMaxLine bytes.
Y4mStatus FindLine(const uint8_t* data, size_t size, bool at_end, size_t* end, std::string* error,
                   uint64_t* offset, const char* what) {
  const size_t look = size < kMaxLine ? size : kMaxLine;
  const void* nl = look ? std::memchr(data, '\n', look) : nullptr;
  if (nl) {
    *end = size_t(static_cast<const uint8_t*>(nl) - data);
    return Y4mStatus::kDone;
  }
  // Tested before at_end, so endless input without a line end fails after 65536 bytes instead of
  // asking for more forever.
  if (look == kMaxLine) return Fail(error, offset, 0, std::string(what) + " has no line end");
  if (at_end) return Fail(error, offset, size, std::string(what) + " ends early");
  return Y4mStatus::kNeedMore;
}

}  // namespace

bool LooksLikeY4m(const uint8_t* data, size_t size) {
  return size >= 10 && std::memcmp(data, kSignature, 10) == 0;
}

Y4mStatus ParseY4mHeader(const uint8_t* data, size_t size, bool at_end, Y4mFormat* format,
                         std::string* error, uint64_t* error_offset) {
  size_t end = 0;
  const Y4mStatus line = FindLine(data, size, at_end, &end, error, error_offset, "the header");
  if (line != Y4mStatus::kDone) return line;
  // The signature holds no line end, so a match also proves that end is at least 10, where the
  // fields start.
  if (!LooksLikeY4m(data, size)) return Fail(error, error_offset, 0, "not a YUV4MPEG2 stream");
  Y4mFormat f;
  f.header_bytes = end + 1;
  std::string colour = "420jpeg";  // the format's default
  size_t pos = 10;
  while (pos < end) {
    size_t next = pos;
    while (next < end && data[next] != ' ') ++next;
    const std::string field(reinterpret_cast<const char*>(data + pos), next - pos);
    const uint64_t at = pos;
    pos = next + 1;
    // Doubled spaces give empty fields; substr(1) below would throw on one.
    if (field.empty()) continue;
    const std::string value = field.substr(1);
    uint64_t n = 0, d = 0;
    switch (field[0]) {
      case 'W':
      case 'H':
        // The upper bound keeps the narrowing to 32 bits from changing the value.
        if (!Number(value, &n) || n == 0 || n > 0xFFFFFFFFu)
          return Fail(error, error_offset, at, "a bad " + field.substr(0, 1) + " (size) field");
        (field[0] == 'W' ? f.width : f.height) = uint32_t(n);
        break;
      case 'F': {
        const size_t colon = value.find(':');
        if (colon == value.npos || !Number(value.substr(0, colon), &n) ||
            !Number(value.substr(colon + 1), &d) || n == 0 || d == 0)
          return Fail(error, error_offset, at, "a bad F (frame rate) field '" + field + "'");
        f.rate_num = n;
        f.rate_den = d;
        break;
      }
      case 'C': colour = value; break;
      default: break;  // interlacing, aspect, comments and extensions do not change the bytes
    }
  }
  if (f.width == 0 || f.height == 0)
    return Fail(error, error_offset, 10, "the header gives no W and H");
  // The whole tag is compared, so "420p10" is refused rather than read as 8-bit 4:2:0.
  if (colour == "420" || colour == "420jpeg" || colour == "420mpeg2" || colour == "420paldv") {
    f.chroma422 = false;
  } else if (colour == "422") {
    f.chroma422 = true;
  } else {
    return Fail(error, error_offset, 10,
                "colour space C" + colour +
                    " is not taken (C420, C420jpeg, C420mpeg2, C420paldv or C422, 8 bits)");
  }
  *format = f;
  return Y4mStatus::kDone;
}

Y4mStatus ParseY4mFrameHeader(const uint8_t* data, size_t size, bool at_end, size_t* length,
                              std::string* error, uint64_t* error_offset) {
  const size_t have = size < 6 ? size : 6;
  // Compares only the bytes that have arrived, so a wrong start such as "FRX" fails at once
  // instead of waiting for a line end.
  if ((have > 0 && std::memcmp(data, "FRAME", have < 5 ? have : 5) != 0) ||
      (have == 6 && data[5] != ' ' && data[5] != '\n'))
    return Fail(error, error_offset, 0, "no FRAME header where a frame should start");
  size_t end = 0;
  const Y4mStatus line = FindLine(data, size, at_end, &end, error, error_offset, "a FRAME header");
  if (line != Y4mStatus::kDone) return line;
  *length = end + 1;
  return Y4mStatus::kDone;
}

uint64_t Y4mFrameBytes(const Y4mFormat& f) {
  const uint64_t luma = uint64_t(f.width) * f.height;
  const uint64_t cw = (uint64_t(f.width) + 1) / 2;
  // For 5x3, luma is 15 bytes and chroma is 3 wide: 4:2:0 has 2 chroma rows, 27 bytes in all, and
  // 4:2:2 has 3, making 33.
  const uint64_t ch = f.chroma422 ? f.height : (uint64_t(f.height) + 1) / 2;
  return luma + 2 * cw * ch;
}

void Y4m422ToYuy2(const uint8_t* planes, uint32_t width, uint32_t height, uint8_t* yuy2) {
  const size_t cw = (size_t(width) + 1) / 2;
  const uint8_t* y = planes;
  // The planes lie back to back without row padding: at 5x3, U starts at byte 15 and V at 24.
  const uint8_t* u = planes + size_t(width) * height;
  const uint8_t* v = u + cw * height;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* yr = y + size_t(row) * width;
    const uint8_t* ur = u + size_t(row) * cw;
    const uint8_t* vr = v + size_t(row) * cw;
    uint8_t* out = yuy2 + size_t(row) * cw * 4;
    for (size_t i = 0; i < cw; ++i) {
      const size_t x = 2 * i;
      out[4 * i] = yr[x];
      out[4 * i + 1] = ur[i];
      // At width 5 the last pair has x = 4; reading yr[5] would take the next row's first sample
      // or, in the last row, a U byte.
      out[4 * i + 2] = x + 1 < width ? yr[x + 1] : yr[x];
      out[4 * i + 3] = vr[i];
    }
  }
}
