// Arbitrary bytes as a NUT stream: the reader must find the same frames (stream, timestamp,
// key flag, bytes) and end the same way (the same fault at the same byte) whether it is given
// the whole stream or pieces of it as a pipe delivers them, keeping what it did not consume;
// every frame it returns lies inside the bytes it was given.
//
// Input: byte 0 sets the piece size of the second run (1 to 256 bytes); the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/nut/nut.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  uint64_t stream;
  int64_t pts;
  bool key;
  std::string bytes;
  bool operator==(const Seen& o) const {
    return stream == o.stream && pts == o.pts && key == o.key && bytes == o.bytes;
  }
};

// Reads `data` in pieces of `piece` bytes (0: at once); returns the final status.
NutStatus ReadAll(const uint8_t* data, size_t size, size_t piece, std::vector<Seen>* frames,
                  std::string* error, uint64_t* error_at) {
  NutReader r;
  std::vector<uint8_t> buf;
  size_t fed = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const bool at_end = fed == size;
    size_t used = 0;
    NutFrame f;
    const NutStatus s = r.Next(buf.data(), buf.size(), at_end, &used, &f);
    Check(used <= buf.size());
    if (s == NutStatus::kFrame) {
      Check(f.data >= buf.data() && f.data + f.size <= buf.data() + buf.size());
      std::string bytes(reinterpret_cast<const char*>(f.prefix), f.prefix_size);
      bytes.append(reinterpret_cast<const char*>(f.data), f.size);
      Check(f.stream < r.streams().size());
      frames->push_back({f.stream, f.pts, f.key, bytes});
    }
    buf.erase(buf.begin(), buf.begin() + ptrdiff_t(used));
    if (s == NutStatus::kEnd || s == NutStatus::kError) {
      *error = r.error();
      *error_at = r.error_offset();
      if (s == NutStatus::kError) Check(!error->empty() && *error_at <= size);
      return s;
    }
    if (s == NutStatus::kNeedMore) {
      Check(!at_end);
      const size_t n = piece == 0 ? size - fed : std::min(piece, size - fed);
      buf.insert(buf.end(), data + fed, data + fed + n);
      fed += n;
    }
  }
  std::abort();  // neither an end nor progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0]) + 1;
  ++data;
  --size;
  std::vector<Seen> a, b;
  std::string ea, eb;
  uint64_t oa = 0, ob = 0;
  const NutStatus sa = ReadAll(data, size, 0, &a, &ea, &oa);
  const NutStatus sb = ReadAll(data, size, piece, &b, &eb, &ob);
  Check(sa == sb && a == b && ea == eb && oa == ob);
  return 0;
}
