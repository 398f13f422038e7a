// Fuzz target of the size-optimising deflate: arbitrary dictionary and input are deflated and
// zlib's inflate must give the input back, within the stored bound.
//
// Input layout:
//   byte 0: bit 0 zlib header (no dictionary), bits 1-2 iterations - 1, bits 3-7 chain depth
//   byte 1-2: dictionary length (little endian, at most what follows)
//   byte 3: repeat count of the rest (1 + byte % 8), so short inputs can make long runs and
//           dictionaries beyond the window
//   then the dictionary and the input.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/optimal_deflate.h"
#include "fuzz/zmbv_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zmbv_fuzz::Check;
  if (size < 4) return 0;
  const bool zlib_header = data[0] & 1;
  OptimalDeflateOptions opt;
  opt.iterations = 1 + ((data[0] >> 1) & 3);
  opt.chain_depth = 1 + (data[0] >> 3);
  const size_t repeat = 1 + data[3] % 8;
  std::vector<uint8_t> body;
  for (size_t r = 0; r < repeat; ++r) body.insert(body.end(), data + 4, data + size);
  const size_t dict_size = std::min<size_t>(size_t(data[1]) | size_t(data[2]) << 8, body.size());
  const uint8_t* dict = body.data();
  const uint8_t* in = body.data() + dict_size;
  const size_t in_size = body.size() - dict_size;

  std::vector<uint8_t> out;
  Check(OptimalDeflate(dict, dict_size, in, in_size, zlib_header, opt, out));
  Check(out.size() <= in_size + 5 * ((in_size + 65534) / 65535) + 5 + (zlib_header ? 2 : 0));

  z_stream z{};
  Check(inflateInit2(&z, zlib_header ? 15 : -15) == Z_OK);
  if (!zlib_header && dict_size > 0) {
    Check(inflateSetDictionary(&z, dict, uInt(dict_size)) == Z_OK);
  }
  std::vector<uint8_t> back(in_size + 1);
  z.next_in = out.data();
  z.avail_in = uInt(out.size());
  z.next_out = back.data();
  z.avail_out = uInt(back.size());
  Check(inflate(&z, Z_SYNC_FLUSH) == Z_OK);
  Check(z.avail_in == 0 && back.size() - z.avail_out == in_size);
  Check(std::equal(in, in + in_size, back.begin()));
  inflateEnd(&z);
  return 0;
}
