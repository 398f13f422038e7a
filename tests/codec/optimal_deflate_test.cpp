// The size-optimising deflate encoder: zlib's inflate gives back every input (raw pieces primed
// with their dictionary, and zlib-header pieces), pieces chained the way the piece deflater
// makes them inflate as one stream, noise stays within the stored bound, and on the data the
// encoder is for (sparse XOR frames, text) it writes no more than zlib's best at level 9.
#include "codec/optimal_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/piece_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Payload like the XOR data of delta frames: mostly zeros, with 8 x 8 blocks of 16-bit pixels
// where a few pixels changed by one of a handful of values, some blocks repeated.
Bytes SparseXor(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  const uint16_t values[] = {0xffff, 0x0821, 0xf800, 0x001f, 0x7bef};
  for (size_t at = 0; at + 128 <= n; at += 128) {
    const int kind = int(rng() % 8);
    if (kind < 3) continue;         // unchanged block
    if (kind == 3 && at >= 1280) {  // a block seen a few blocks ago
      const size_t from = at - 128 * (1 + rng() % 10);
      std::copy(b.begin() + long(from), b.begin() + long(from + 128), b.begin() + long(at));
      continue;
    }
    const int changed = 1 + int(rng() % 24);
    for (int k = 0; k < changed; ++k) {
      const size_t px = at + 2 * (rng() % 64);
      const uint16_t v = values[rng() % 5];
      b[px] = uint8_t(v);
      b[px + 1] = uint8_t(v >> 8);
    }
  }
  return b;
}

// This file's own source: real text.
Bytes Text() {
  Bytes b;
  if (FILE* f = std::fopen(__FILE__, "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(uint8_t(c));
    std::fclose(f);
  }
  return b;
}

// Bytes with Fibonacci-like symbol counts in random order: their plain Huffman code is
// deeper than 15 bits, so the encoder must limit the code lengths.
Bytes SkewedLiterals() {
  std::vector<uint8_t> b;
  uint32_t a = 1, c = 1;
  for (int sym = 0; sym < 26; ++sym) {
    for (uint32_t k = 0; k < a; ++k) b.push_back(uint8_t(sym * 7 + 1));
    const uint32_t next = a + c;
    a = c;
    c = next;
  }
  std::mt19937 rng(5);
  std::shuffle(b.begin(), b.end(), rng);
  return b;
}

// Inflates `stream` as one zlib stream (zlib_header) or as raw deflate primed with `dict`.
// Fails the test when inflate reports an error or leaves input unread.
Bytes Inflate(const Bytes& dict, const Bytes& stream, bool zlib_header, size_t expect) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, zlib_header ? 15 : -15), Z_OK);
  if (!zlib_header && !dict.empty()) {
    EXPECT_EQ(inflateSetDictionary(&z, dict.data(), uInt(dict.size())), Z_OK);
  }
  Bytes out(expect + 64);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(r == Z_OK || (r == Z_BUF_ERROR && stream.empty()))
      << r << " " << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u);
  out.erase(out.begin() + (z.next_out - out.data()), out.end());
  inflateEnd(&z);
  return out;
}

// zlib at level 9 with a sync flush, the smaller of its two strategies.
size_t ZlibBest(const Bytes& dict, const Bytes& in, bool zlib_header) {
  size_t best = SIZE_MAX;
  for (int strategy : {Z_FILTERED, Z_DEFAULT_STRATEGY}) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, zlib_header ? 15 : -15, 9, strategy), Z_OK);
    if (!zlib_header && !dict.empty()) {
      EXPECT_EQ(deflateSetDictionary(&z, dict.data(), uInt(dict.size())), Z_OK);
    }
    Bytes out(deflateBound(&z, uLong(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    best = std::min(best, out.size() - z.avail_out);
    deflateEnd(&z);
  }
  return best;
}

// Size of `n` bytes in stored blocks with the flush (and the header).
size_t StoredSize(size_t n, bool zlib_header) {
  return n + 5 * ((n + 65534) / 65535) + 5 + (zlib_header ? 2 : 0);
}

struct Case {
  std::string name;
  Bytes dict, in;
  bool zlib_header;
  bool at_most_zlib;  // compresses to no more than zlib's best
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const Bytes none;
  const Bytes noise = Noise(40000, 1);
  cases.push_back({"empty", none, {}, true, false});
  cases.push_back({"empty raw with dictionary", noise, {}, false, false});
  cases.push_back({"one byte", none, {42}, true, false});
  cases.push_back({"three bytes", none, {7, 7, 7}, true, false});
  cases.push_back({"three bytes raw", noise, {1, 2, 3}, false, false});
  cases.push_back({"300 KB of zeros", none, Bytes(300000, 0), true, false});
  cases.push_back(
      {"zeros after zeros in the dictionary", Bytes(1000, 0), Bytes(5000, 0), false, false});
  {
    // A 258-byte pattern repeated: matches of the longest length at distance 258.
    const Bytes unit = Noise(258, 2);
    Bytes in;
    for (int i = 0; i < 200; ++i) in.insert(in.end(), unit.begin(), unit.end());
    cases.push_back({"258-byte repeats", none, in, true, false});
  }
  {
    // The input repeats the dictionary's bytes exactly 32768 back, and those 32769 back,
    // which are outside the window and must not be referred to.
    Bytes at_window(noise.end() - 32768, noise.end() - 32768 + 3000);
    cases.push_back({"matches exactly 32768 back", noise, at_window, false, false});
    Bytes past(noise.end() - 32769, noise.end() - 32769 + 3000);
    cases.push_back({"matches 32769 back (out of reach)", noise, past, false, false});
  }
  cases.push_back({"noise", none, Noise(200000, 3), true, false});
  cases.push_back({"noise raw", noise, Noise(70000, 4), false, false});
  cases.push_back({"skewed literals", none, SkewedLiterals(), true, false});
  cases.push_back({"sparse XOR", none, SparseXor(150000, 5), true, true});
  {
    const Bytes x = SparseXor(200000, 6);
    cases.push_back({"sparse XOR raw with dictionary", Bytes(x.begin(), x.begin() + 60000),
                     Bytes(x.begin() + 60000, x.end()), false, true});
  }
  cases.push_back({"text", none, Text(), true, true});
  return cases;
}

TEST(OptimalDeflate, InflatesBackAndStaysSmall) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.name == "text" && c.in.size() < 4000) << "source file not read";
    for (const OptimalDeflateOptions opt : {OptimalDeflateOptions{}, OptimalDeflateOptions{1, 1}}) {
      SCOPED_TRACE("iterations " + std::to_string(opt.iterations) + ", depth " +
                   std::to_string(opt.chain_depth));
      Bytes out = {0xAB};  // appends after what is there
      ASSERT_TRUE(OptimalDeflate(c.dict.data(), c.dict.size(), c.in.data(), c.in.size(),
                                 c.zlib_header, opt, out));
      ASSERT_EQ(out[0], 0xAB);
      out.erase(out.begin());
      if (c.zlib_header) {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], 0xDA);
      }
      // Ends on the sync flush's empty stored block, and no block is final.
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0, 0, 0xff, 0xff}));
      EXPECT_EQ(Inflate(c.dict, out, c.zlib_header, c.in.size()), c.in);
      EXPECT_LE(out.size(), StoredSize(c.in.size(), c.zlib_header));
      EXPECT_LE(out.size(), zmbv_pieces::PiecesBound(c.in.size(), c.in.size() ? c.in.size() : 1));
      if (c.at_most_zlib && opt.iterations > 1) {
        EXPECT_LE(out.size(), ZlibBest(c.dict, c.in, c.zlib_header));
      }
    }
  }
}

TEST(OptimalDeflate, CompressesWhatRepeats) {
  // The stored bound alone would let a broken parser through: runs and repeats must shrink.
  const OptimalDeflateOptions opt;
  Bytes out;
  const Bytes zeros(300000, 0);
  ASSERT_TRUE(OptimalDeflate(nullptr, 0, zeros.data(), zeros.size(), true, opt, out));
  EXPECT_LT(out.size(), 1000u);
  out.clear();
  // Input equal to the dictionary's last 32 KiB: one match of the window's distance after the
  // other.
  const Bytes dict = Noise(32768, 9);
  ASSERT_TRUE(OptimalDeflate(dict.data(), dict.size(), dict.data(), dict.size(), false, opt, out));
  EXPECT_LT(out.size(), 600u);
  EXPECT_EQ(Inflate(dict, out, false, dict.size()), dict);
}

TEST(OptimalDeflate, PiecesInflateAsOneStream) {
  // Frames of sparse XOR data, key frame first, deflated in pieces of 4 KiB one after another
  // as the threaded deflater does: one inflater reads them all in order.
  const Bytes data = SparseXor(120000, 11);
  const size_t frame_sizes[] = {30000, 1, 20000, 0, 45000, 24999};
  const zmbv_pieces::DeflateSettings settings = zmbv_deflate::ChooseEngine(2, 2);
  ASSERT_EQ(settings.engine, zmbv_deflate::Engine::kOptimal);
  Bytes stream;
  size_t at = 0;
  bool key = true;
  for (size_t n : frame_sizes) {
    const size_t hist = std::min<size_t>(at, zmbv_pieces::kWindowBytes);
    ASSERT_TRUE(zmbv_pieces::PieceDeflater::DeflateSerial(
        data.data() + at - hist, hist, data.data() + at, n, key, 4096, stream, settings));
    at += n;
    key = false;
  }
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(Inflate({}, stream, true, data.size()), data);
}

}  // namespace

TEST(OptimalDeflate, EffortTwoPiecesAreNoLargerThanZlib) {
  // Colour bars of 4-byte pixels, every row the same: hundreds of equal strings of a short
  // period before the row above (zlib follows its chains 4096 deep to find that), and sparse
  // XOR data, each as an effort 2 piece: no larger than zlib's best at level 9.
  Bytes bars;
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 1920; ++c) {
      const uint8_t v = uint8_t(0x30 + (c / 64) * 0x19 + c % 7);
      bars.insert(bars.end(), {v, uint8_t(v ^ 0x5a), uint8_t(v / 2), 0});
    }
  const Bytes x = SparseXor(100000, 12);
  for (const Bytes* in : std::vector<const Bytes*>{&bars, &x}) {
    Bytes out;
    const auto engine = zmbv_deflate::MakePieceEngine(zmbv_deflate::ChooseEngine(2, 2));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->Deflate(nullptr, 0, in->data(), in->size(), true, out));
    EXPECT_LE(out.size(), ZlibBest({}, *in, true));
    EXPECT_EQ(Inflate({}, out, true, in->size()), *in);
  }
}
