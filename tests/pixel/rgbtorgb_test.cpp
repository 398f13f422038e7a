// RGB depth conversions: the documented examples, and every 15/16-bit value
// and every byte value at every dither position against the plain reference.
#include "pixel/rgbtorgb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pixel/reference.h"

namespace {

using ref::Bytes;

// Stores each value low byte first, the order ref::Word reads back, so 0x7C00 becomes the bytes 00
// 7C. The casts drop anything above bit 15.
Bytes Words(const std::vector<unsigned>& w) {
  Bytes b;
  for (unsigned x : w) {
    b.push_back(uint8_t(x));
    b.push_back(uint8_t(x >> 8));
  }
  return b;
}

// The generator is seeded by the caller and std::mt19937 has a fixed sequence, so a failing frame
// comes out the same on every run. Each byte is the low eight bits of one draw.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

using ExpandFn = void (*)(const void*, void*, uint32_t, bool);
// Pairs a conversion with the parameters ref::Expand needs to mimic it. `out` is the bytes per
// output pixel and also sizes the destination buffers, so a wrong value here would make them too
// small or too large.
struct ExpandCase {
  const char* name;
  ExpandFn fn;
  bool is16;
  int out;
};
const ExpandCase kExpanders[] = {
    {"15To24", Convert15To24Frame, false, 3},
    {"16To24", Convert16To24Frame, true, 3},
    {"15To32", Convert15To32Frame, false, 4},
    {"16To32", Convert16To32Frame, true, 4},
};

// Eight pixels make one full group, so every field is widened by bit repetition. For 0x5555 the
// fields are 21, 10 and 21: 21 * 8 + 21 / 4 = 173 = 0xAD and 10 * 8 + 10 / 4 = 82 = 0x52.
TEST(Expand, FifteenBitExamples) {
  const Bytes src = Words({0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x0421, 0x4210, 0x2108, 0x5555});
  const Bytes clear = {0xFF, 0, 0, 0,    0xFF, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                       8,    8, 8, 0x84, 0x84, 0x84, 0x42, 0x42, 0x42, 0xAD, 0x52, 0xAD};
  Bytes set = clear;
  // Only pixels 0 and 2 have differing outer bytes; in the other six the first and third are
  // equal, so these two exchanges give the whole swapped frame.
  std::swap(set[0], set[2]);
  std::swap(set[6], set[8]);
  for (bool swap : {false, true}) {
    const Bytes& want = swap ? set : clear;
    Bytes d24(24, 0x77);
    Convert15To24Frame(src.data(), d24.data(), 8, swap);
    EXPECT_EQ(d24, want) << "swap " << swap;
    Bytes d32(32, 0x77), want32;
    // Within a full group byte 3 is written as 0, which the 0x77 fill makes visible.
    for (int i = 0; i < 8; ++i)
      want32.insert(want32.end(), {want[3 * i], want[3 * i + 1], want[3 * i + 2], 0});
    Convert15To32Frame(src.data(), d32.data(), 8, swap);
    EXPECT_EQ(d32, want32) << "swap " << swap;
  }
}

// The same word as above, but with a six-bit middle field: 0x5555 splits into 21, 42 and 10,
// giving 0xAD, 42 * 4 + 42 / 16 = 170 = 0xAA, and 0x52. It sits in the eighth pixel, hence offset
// 7 * 3 = 21.
TEST(Expand, SixteenBitExample) {
  const Bytes src = Words({0, 0, 0, 0, 0, 0, 0, 0x5555});
  Bytes d(24);
  Convert16To24Frame(src.data(), d.data(), 8, false);
  EXPECT_EQ(Bytes(d.begin() + 21, d.end()), (Bytes{0xAD, 0xAA, 0x52}));
  Convert16To24Frame(src.data(), d.data(), 8, true);
  EXPECT_EQ(Bytes(d.begin() + 21, d.end()), (Bytes{0x52, 0xAA, 0xAD}));
}

// Eleven pixels: the last three take plain shifts and, in the 32-bit forms,
// keep the destination's fourth byte.
TEST(Expand, ElevenPixelsTailUsesPlainShifts) {
  std::vector<unsigned> w(8, 0x7FFF);
  w.insert(w.end(), {0x7C00, 0x7C00, 0x7C00});
  const Bytes src15 = Words(w);
  for (bool swap : {false, true}) {
    // The high field 31 becomes 31 * 8 = 0xF8 in the tail, where a full group would give 0xFF.
    const Bytes tail = swap ? Bytes{0xF8, 0, 0} : Bytes{0, 0, 0xF8};
    Bytes d24(33, 0x55);
    Convert15To24Frame(src15.data(), d24.data(), 11, swap);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(Bytes(d24.begin() + 3 * i, d24.begin() + 3 * i + 3), Bytes(3, 0xFF));
    for (int i = 8; i < 11; ++i)
      EXPECT_EQ(Bytes(d24.begin() + 3 * i, d24.begin() + 3 * i + 3), tail) << i;
    Bytes d32(44, 0x55);
    Convert15To32Frame(src15.data(), d32.data(), 11, swap);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d32[4 * i + 3], 0) << i;
    for (int i = 8; i < 11; ++i) {
      EXPECT_EQ(Bytes(d32.begin() + 4 * i, d32.begin() + 4 * i + 3), tail) << i;
      EXPECT_EQ(d32[4 * i + 3], 0x55) << i;
    }
  }
  // 16-bit: 0xF800 is the high field all ones; the tail value 0xFFFF shows the
  // 6-bit middle field shifted by 2 without repetition.
  const Bytes src16 = Words({0, 0, 0, 0, 0, 0, 0, 0, 0xF800, 0xFFFF, 0x07E0});
  Bytes d(33);
  Convert16To24Frame(src16.data(), d.data(), 11, false);
  EXPECT_EQ(Bytes(d.begin() + 24, d.end()), (Bytes{0, 0, 0xF8, 0xF8, 0xFC, 0xF8, 0, 0xFC, 0}));
}

// Every 16-bit value through the eight-pixel lanes and through the tail.
TEST(Expand, AllWordValuesMatchReference) {
  Bytes all(2 * 65536);
  for (unsigned v = 0; v < 65536; ++v) all[2 * v] = uint8_t(v), all[2 * v + 1] = uint8_t(v >> 8);
  for (const auto& c : kExpanders) {
    for (bool swap : {false, true}) {
      for (uint32_t count : {65536u, 65535u, 65529u}) {  // tails of 0, 7 and 1 pixels
        // Both buffers start with the same fill, so a fourth byte that the tail must leave alone
        // is compared as well.
        Bytes got(size_t(count) * c.out, 0xA5), want = got;
        c.fn(all.data(), got.data(), count, swap);
        ref::Expand(all, want, count, c.is16, c.out, swap);
        ASSERT_EQ(got, want) << c.name << " swap " << swap << " count " << count;
      }
    }
  }
  // Each value as the tail of a single-pixel frame.
  for (const auto& c : kExpanders)
    for (unsigned v = 0; v < 65536; v += 1) {
      const Bytes one = {uint8_t(v), uint8_t(v >> 8)};
      Bytes got(c.out, 0x3C), want = got;
      // The low bit of the value picks the swap flag, so each value is tried with one setting, not
      // both; the reference call has to use the same expression.
      c.fn(one.data(), got.data(), 1, v & 1);
      ref::Expand(one, want, 1, c.is16, c.out, v & 1);
      ASSERT_EQ(got, want) << c.name << " value " << v;
    }
}

TEST(Pack, ThirtyTwoToTwentyFourDropsByteThree) {
  for (uint32_t count : {0u, 1u, 7u, 8u, 9u, 64u, 1003u}) {
    const Bytes src = Random(size_t(count) * 4, count);
    Bytes got(size_t(count) * 3, 0xEE), want;
    for (uint32_t i = 0; i < count; ++i)
      want.insert(want.end(), {src[4 * i], src[4 * i + 1], src[4 * i + 2]});
    Convert32To24Frame(src.data(), got.data(), count);
    EXPECT_EQ(got, want) << count;
  }
}

// The high field comes first here, and fields are shifted without repetition. 0x1234 has high 2,
// middle 17 and low 20, giving 2 * 8 = 0x10, 17 * 4 = 0x44 and 20 * 8 = 0xA0.
TEST(Unbuild16, Examples) {
  struct {
    uint16_t v;
    Bytes want;
  } cases[] = {{0xFFFF, {0xF8, 0xFC, 0xF8}},
               {0x1234, {0x10, 0x44, 0xA0}},
               {0, {0, 0, 0}},
               {0x001F, {0, 0, 0xF8}},
               {0x07E0, {0, 0xFC, 0}}};
  for (const auto& c : cases) {
    Bytes d = {1, 2, 3, 0x99};
    Unbuild16(d.data(), c.v);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), c.want) << std::hex << c.v;
    EXPECT_EQ(d[3], 0x99) << "writes three bytes only";
  }
}

// The widened entry of every 16-bit value is the colour the frame expansion gives that pixel
// (red first, as a palette entry holds it), so a paletted pixel and the same pixel stored as
// 16-bit show alike.
TEST(Unbuild16Expanded, EveryValueAsTheFrameExpansionShowsIt) {
  std::vector<uint16_t> all(65536);
  for (uint32_t v = 0; v < 65536; ++v) all[v] = uint16_t(v);
  Bytes rgb(3 * 65536);
  Convert16To24Frame(all.data(), rgb.data(), 65536, true);
  for (uint32_t v = 0; v < 65536; ++v) {
    Bytes d = {1, 2, 3, 0x99};
    Unbuild16Expanded(d.data(), uint16_t(v));
    ASSERT_EQ(Bytes(d.begin(), d.begin() + 3), Bytes(&rgb[3 * v], &rgb[3 * v] + 3))
        << std::hex << v;
    ASSERT_EQ(d[3], 0x99) << "writes three bytes only";
  }
  Bytes white(3);
  Unbuild16Expanded(white.data(), 0xFFFF);
  EXPECT_EQ(white, (Bytes{0xFF, 0xFF, 0xFF}));
}

// The entries equal 15 * b - 112, the offset ref::Dither computes, running from -112 for b = 0 to
// 113 for b = 15.
TEST(Dither, TableIsScaledBayerMatrix) {
  for (int i = 0; i < 16; ++i)  // (b - 7.5) * 15 rounded half up = floor((30b - 225 + 1) / 2)
    EXPECT_EQ(OrderedDither_4x4<255>::ints[i], ref::FloorDiv(30 * ref::kBayer[i] - 224, 2)) << i;
}

// Inverse of Words; an odd last byte would be ignored.
std::vector<unsigned> WordsOf(const Bytes& b) {
  std::vector<unsigned> w;
  for (size_t i = 0; i + 1 < b.size(); i += 2) w.push_back(b[i] | b[i + 1] << 8);
  return w;
}

TEST(Reduce, WhiteAndBlackFrames) {
  const Bytes white24(8 * 3, 0xFF), white32(8 * 4, 0xFF), black24(8 * 3, 0), black32(8 * 4, 0);
  // White at a negative dither offset falls one step short in each field: (255 * 31 - 112) / 255 =
  // 30 and (255 * 63 - 112) / 255 = 62, so 30 + 62 * 32 + 30 * 2048 = 0xF7DE. Offsets are negative
  // for matrix values 0 to 7, which alternate along a row and change phase on the next.
  const std::vector<unsigned> want16 = {0xF7DE, 0xFFFF, 0xF7DE, 0xFFFF,
                                        0xFFFF, 0xF7DE, 0xFFFF, 0xF7DE};
  const std::vector<unsigned> want15 = {0x7BDE, 0x7FFF, 0x7BDE, 0x7FFF,
                                        0x7FFF, 0x7BDE, 0x7FFF, 0x7BDE};
  Bytes d(16);
  Convert24To16Frame(white24.data(), d.data(), 8, 4);
  EXPECT_EQ(WordsOf(d), want16);
  Convert32To16Frame(white32.data(), d.data(), 8, 4);
  EXPECT_EQ(WordsOf(d), want16);
  Convert24To15Frame(white24.data(), d.data(), 8, 4);
  EXPECT_EQ(WordsOf(d), want15);
  Convert32To15Frame(white32.data(), d.data(), 8, 4);
  EXPECT_EQ(WordsOf(d), want15);
  // Black must stay 0 even at negative offsets: integer division truncates toward zero, so -112 /
  // 255 is 0 and not -1. The 0x5A refill proves that the zeros were written.
  for (auto fn : {Convert24To16Frame, Convert24To15Frame}) {
    d.assign(16, 0x5A);
    fn(black24.data(), d.data(), 8, 4);
    EXPECT_EQ(d, Bytes(16, 0));
  }
  for (auto fn : {Convert32To16Frame, Convert32To15Frame}) {
    d.assign(16, 0x5A);
    fn(black32.data(), d.data(), 8, 4);
    EXPECT_EQ(d, Bytes(16, 0));
  }
  Bytes d8(8, 0x5A);
  Convert24To8Frame(black24.data(), d8.data(), 8, 4, false);
  EXPECT_EQ(d8, Bytes(8, 0));
  // All channels of white are equal, so the swap flag cannot alter the result. The low value is 6
  // * 32 + 6 * 4 + 2 = 218 = 0xDA.
  Convert24To8Frame(white24.data(), d8.data(), 8, 4, true);
  // (255 * 7 - 112) / 255 = 6 at the negative positions, 7 elsewhere; l likewise 2 or 3.
  EXPECT_EQ(d8, (Bytes{0xDA, 0xFF, 0xDA, 0xFF, 0xFF, 0xDA, 0xFF, 0xDA}));
}

// Every byte value in every channel at all 16 dither positions, with a 4-wide
// frame so each 4x4 block holds one value; then random frames of other widths.
TEST(Reduce, AllValuesAllPositionsMatchReference) {
  const uint32_t width = 4, count = 256 * 16;
  Bytes s24(count * 3), s32(count * 4);
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = (i / 16);
    // Each of the first three channels runs through all 256 values as v does; the third does
    // because 37 is odd, so v * 37 + 11 repeats no value modulo 256. For v = 10 they are 10, 245
    // and 125. The random fourth byte must not influence any output.
    const uint8_t px[4] = {uint8_t(v), uint8_t(255 - v), uint8_t(v * 37 + 11), uint8_t(rng())};
    for (int k = 0; k < 3; ++k) s24[3 * i + k] = px[k];
    for (int k = 0; k < 4; ++k) s32[4 * i + k] = px[k];
  }
  // A failed ASSERT_EQ returns from this lambda only, so the test goes on to the next width.
  auto check = [](const Bytes& s24, const Bytes& s32, uint32_t count, uint32_t width) {
    for (bool bits16 : {true, false}) {
      Bytes got(2 * count, 0x11), want(2 * count, 0x11);
      // Computed once from the 24-bit source and used for both depths, which requires s32 to hold
      // the same first three bytes per pixel as s24.
      ref::Reduce(s24, want, count, width, 3, bits16);
      (bits16 ? Convert24To16Frame : Convert24To15Frame)(s24.data(), got.data(), count, width);
      ASSERT_EQ(got, want) << "24-bit, 16-bit output " << bits16 << " width " << width;
      // A 32-bit source with the same first three bytes reduces identically.
      got.assign(2 * count, 0x11);
      (bits16 ? Convert32To16Frame : Convert32To15Frame)(s32.data(), got.data(), count, width);
      ASSERT_EQ(got, want) << "32-bit, 16-bit output " << bits16 << " width " << width;
    }
    for (bool swap : {false, true}) {
      Bytes got(count, 0x11), want(count, 0x11);
      ref::Reduce8(s24, want, count, width, swap);
      Convert24To8Frame(s24.data(), got.data(), count, width, swap);
      ASSERT_EQ(got, want) << "8-bit swap " << swap << " width " << width;
    }
  };
  check(s24, s32, count, width);
  // The dither column restarts with each row, so widths that are not multiples of 4 cut the
  // pattern short: at width 5, pixel 5 is back at column 0 of row 1.
  for (uint32_t w : {1u, 3u, 5u, 7u, 64u, 100u}) {
    const Bytes r32 = Random(count * 4, w);
    Bytes r24;
    for (uint32_t i = 0; i < count; ++i)
      r24.insert(r24.end(), {r32[4 * i], r32[4 * i + 1], r32[4 * i + 2]});
    // The sources hold three pixels more than are converted. At width 100 the 4093 pixels make 40
    // full rows and one of 93.
    check(r24, r32, count - 3, w);  // count not a multiple of the width: a partial last row
  }
}

}  // namespace
