// A deflate encoder that spends time for size: every match length and distance
// the window offers is weighed by a shortest-path parse under a bit-cost model
// refined over several passes, the input is cut into blocks where its
// statistics change, and each block is written with the smallest of dynamic
// Huffman codes, the fixed codes and stored bytes.
//
// It writes pieces of one continuing stream the way a sync flush of zlib does:
// no block is marked final and every piece ends on an empty stored block, so
// pieces put end to end inflate as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How hard the encoder works.
struct OptimalDeflateOptions {
  // Parses of each block under costs re-estimated from the previous parse (at least 1). Past 4
  // the files shrink by a few tenths of a percent more.
  int iterations = 4;
  // Earlier positions looked at per position when searching matches (at least 1). Sparse XOR
  // data of two-colour pictures keeps gaining up to a few hundred (1.5 % from 24 to 128).
  int chain_depth = 128;
  bool operator==(const OptimalDeflateOptions&) const = default;
};

// Appends to `out` the deflated `in`, ending on a sync flush and never marking a block final.
// With `zlib_header` the piece starts a zlib stream (0x78 0xDA, no dictionary; `dict` is not
// used); otherwise it is raw deflate data that may refer back into the last 32 KiB of `dict`,
// the stream bytes before it. No larger than `in` in stored blocks plus the flush (and header).
// The bytes depend only on the arguments. False only for null pointers with non-zero sizes or an
// input of 2 GiB or more; allocation failure throws.
bool OptimalDeflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
                    bool zlib_header, const OptimalDeflateOptions& options,
                    std::vector<uint8_t>& out);
