// Every conversion on frames of awkward geometry (odd widths, widths not a
// multiple of 4 or 8, odd heights, partial last rows, count 0, width 0) with
// source and destination allocated at exactly the frame's size, so the
// sanitizer build catches any access outside them. The destination starts
// random and is compared whole with the reference, which also checks that the
// bytes a conversion must leave alone are left alone.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "pixel/reference.h"
#include "pixel/rgbtorgb.h"

namespace {

using ref::Bytes;

// One row of the conversion table. Both size functions take the pixel count and the width and
// return bytes, so the test can allocate buffers without knowing the format. `run` calls the
// conversion under test on raw pointers, while `ref` computes the expected result on byte
// containers. All rows share these signatures, and a conversion that takes no width or swap simply
// ignores the argument.
struct Conv {
  const char* name;
  size_t (*srcSize)(uint32_t pixels, uint32_t width);
  size_t (*dstSize)(uint32_t pixels, uint32_t width);
  void (*run)(const uint8_t* s, uint8_t* d, uint32_t pixels, uint32_t width, bool swap);
  void (*ref)(const Bytes& s, Bytes& d, uint32_t pixels, uint32_t width, bool swap);
};

// Size of a packed format with N bytes per pixel. The width plays no part but stays in the
// signature so that the function fits Conv, and the count is widened before the multiplication.
template <int N>
size_t Per(uint32_t n, uint32_t) {
  return size_t(n) * N;
}
// The planar size depends on the width as well as on the pixel count, which is why the size
// functions in Conv receive both.
size_t I420Size(uint32_t n, uint32_t w) { return size_t(I420FrameBytes(n, w)); }
size_t YUY2Size(uint32_t n, uint32_t w) { return size_t(YUY2FrameBytes(n, w)); }

// The lambdas capture nothing, so they convert to the function pointers of Conv, and their auto
// parameters take the types declared there. Source size comes before destination size in each row.
// The two I420 decoder rows pass swap to the conversion but not to the reference, so their output
// has to be the same for either value of swap.
const Conv kConvs[] = {
    {"15To24", Per<2>, Per<3>,
     [](auto s, auto d, uint32_t n, uint32_t, bool sw) { Convert15To24Frame(s, d, n, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t, bool sw) { ref::Expand(s, d, n, false, 3, sw); }},
    {"16To24", Per<2>, Per<3>,
     [](auto s, auto d, uint32_t n, uint32_t, bool sw) { Convert16To24Frame(s, d, n, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t, bool sw) { ref::Expand(s, d, n, true, 3, sw); }},
    {"15To32", Per<2>, Per<4>,
     [](auto s, auto d, uint32_t n, uint32_t, bool sw) { Convert15To32Frame(s, d, n, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t, bool sw) { ref::Expand(s, d, n, false, 4, sw); }},
    {"16To32", Per<2>, Per<4>,
     [](auto s, auto d, uint32_t n, uint32_t, bool sw) { Convert16To32Frame(s, d, n, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t, bool sw) { ref::Expand(s, d, n, true, 4, sw); }},
    {"32To24", Per<4>, Per<3>,
     [](auto s, auto d, uint32_t n, uint32_t, bool) { Convert32To24Frame(s, d, n); },
     [](auto& s, auto& d, uint32_t n, uint32_t, bool) {
       // The reference is written out here: the first three bytes of each pixel are copied in
       // order and the fourth is dropped, so source bytes 4, 5 and 6 land at 3, 4 and 5.
       for (uint32_t i = 0; i < n; ++i)
         for (int k = 0; k < 3; ++k) d[3 * size_t(i) + k] = s[4 * size_t(i) + k];
     }},
    {"24To16", Per<3>, Per<2>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert24To16Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::Reduce(s, d, n, w, 3, true); }},
    {"32To16", Per<4>, Per<2>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert32To16Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::Reduce(s, d, n, w, 4, true); }},
    {"24To15", Per<3>, Per<2>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert24To15Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::Reduce(s, d, n, w, 3, false); }},
    {"32To15", Per<4>, Per<2>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert32To15Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::Reduce(s, d, n, w, 4, false); }},
    {"24To8", Per<3>, Per<1>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool sw) { Convert24To8Frame(s, d, n, w, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool sw) { ref::Reduce8(s, d, n, w, sw); }},
    {"I420To24", I420Size, Per<3>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool sw) { Convert_I420To24Frame(s, d, n, w, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::I420To(s, d, n, w, 3); }},
    {"I420To32", I420Size, Per<4>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool sw) { Convert_I420To32Frame(s, d, n, w, sw); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::I420To(s, d, n, w, 4); }},
    {"YUY2To24", YUY2Size, Per<3>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool sw) {
       // The YUY2 decoders take the source length in bytes where the other conversions take a
       // pixel count, so the count is translated before the call. The reference below follows the
       // same convention.
       Convert_YUY2To24Frame(s, d, uint32_t(YUY2Size(n, w)), w, sw);
     },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool sw) {
       ref::YUY2To(s, d, uint32_t(YUY2Size(n, w)), w, 3, sw);
     }},
    {"YUY2To32", YUY2Size, Per<4>,
     [](auto s, auto d, uint32_t n, uint32_t w, bool sw) {
       Convert_YUY2To32Frame(s, d, uint32_t(YUY2Size(n, w)), w, sw);
     },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool sw) {
       ref::YUY2To(s, d, uint32_t(YUY2Size(n, w)), w, 4, sw);
     }},
    {"24To_YUY2", Per<3>, YUY2Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert24To_YUY2Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToYUY2(s, d, n, w, 3, false); }},
    {"32To_YUY2", Per<4>, YUY2Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert32To_YUY2Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToYUY2(s, d, n, w, 4, false); }},
    {"15To_YUY2", Per<2>, YUY2Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert15To_YUY2Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToYUY2(s, d, n, w, 2, false); }},
    {"16To_YUY2", Per<2>, YUY2Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert16To_YUY2Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToYUY2(s, d, n, w, 2, true); }},
    {"24To_I420", Per<3>, I420Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert24To_I420Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToI420(s, d, n, w, 3, false); }},
    {"32To_I420", Per<4>, I420Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert32To_I420Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToI420(s, d, n, w, 4, false); }},
    {"15To_I420", Per<2>, I420Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert15To_I420Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToI420(s, d, n, w, 2, false); }},
    {"16To_I420", Per<2>, I420Size,
     [](auto s, auto d, uint32_t n, uint32_t w, bool) { Convert16To_I420Frame(s, d, n, w); },
     [](auto& s, auto& d, uint32_t n, uint32_t w, bool) { ref::ToI420(s, d, n, w, 2, true); }},
};

// `count` is the total number of pixels, not the height. A count that is no multiple of the width
// describes a frame whose last row is partial.
struct Geometry {
  uint32_t count, width;
};
// Examples of what the entries reach: {10, 4} is two full rows and two pixels, {66, 8} is eight
// rows and two pixels, {49, 7} is odd in both directions, and {5, 0} has pixels but no width. A
// new entry needs no other change, since the loops below walk the whole table.
const Geometry kGeometries[] = {
    {0, 8},    {0, 0},    {5, 0},    {1, 1},     {2, 1},     {2, 2},     {3, 3},     {4, 2},
    {6, 2},    {7, 7},    {8, 8},    {9, 3},     {10, 4},    {11, 11},   {12, 6},    {15, 5},
    {16, 16},  {21, 7},   {24, 6},   {32, 16},   {40, 8},    {48, 8},    {49, 7},    {64, 8},
    {66, 8},   {72, 12},  {100, 10}, {136, 17},  {150, 10},  {168, 14},  {170, 20},  {255, 15},
    {256, 16}, {300, 20}, {396, 22}, {1000, 40}, {3072, 64}, {3000, 24}, {4095, 63}, {7, 2},
};

// Source and destination on the heap at exactly their sizes; the copies the
// reference works on live elsewhere.
TEST(Geometry, EveryConversionStaysInsideExactBuffers) {
  // One generator with a fixed seed runs through all the loops, so a failure repeats on the next
  // run. Adding or moving a table entry changes the random bytes of the cases after it.
  std::mt19937 rng(5);
  for (const auto& g : kGeometries)
    for (const auto& c : kConvs)
      for (bool swap : {false, true}) {
        const size_t ns = c.srcSize(g.count, g.width), nd = c.dstSize(g.count, g.width);
        // `src` and `init` keep the untouched starting contents; the conversion works on copies,
        // so the reference later starts from the same bytes.
        Bytes src(ns), init(nd);
        for (auto& b : src) b = uint8_t(rng());
        for (auto& b : init) b = uint8_t(rng());
        // An empty frame still gets a one-byte array, so the conversion receives a pointer to real
        // storage even for count 0. All other sizes are exact, with no slack that could hide an
        // overrun from the sanitizer.
        std::unique_ptr<uint8_t[]> s(new uint8_t[ns ? ns : 1]), d(new uint8_t[nd ? nd : 1]);
        std::copy(src.begin(), src.end(), s.get());
        std::copy(init.begin(), init.end(), d.get());
        c.run(s.get(), d.get(), g.count, g.width, swap);
        // The expected buffer starts from the same random bytes as the destination. A byte that
        // only one side writes therefore shows up as a difference, unless the value written
        // happens to equal the old one.
        Bytes want = init;
        c.ref(src, want, g.count, g.width, swap);
        // The assertion leaves the test at the first mismatch, so one run reports a single failing
        // combination of conversion, geometry and swap.
        ASSERT_EQ(Bytes(d.get(), d.get() + nd), want)
            << c.name << " count " << g.count << " width " << g.width << " swap " << swap;
      }
}

// YUY2 sources of an odd byte count: the trailing byte is not read as a pixel,
// a trailing lone pixel still is.
TEST(Geometry, YUY2DecodersWithOddByteCounts) {
  std::mt19937 rng(9);
  // The list mixes both kinds of tail: 6 bytes are three pixels, the last without a partner, 7
  // bytes are the same plus a stray byte, and a single byte holds no pixel at all.
  for (uint32_t bytes : {1u, 2u, 3u, 5u, 6u, 7u, 13u, 34u, 35u})
    for (int out : {3, 4}) {
      // The integer division sets how many pixels are expected: 7 bytes give 3 pixels, so 9 output
      // bytes at 24 bits or 12 at 32 bits. One source byte gives an empty output.
      Bytes src(bytes), init(size_t(bytes / 2) * out);
      for (auto& b : src) b = uint8_t(rng());
      for (auto& b : init) b = uint8_t(rng());
      // The source is exactly `bytes` long, so a read past the odd tail leaves the allocation. The
      // destination has one byte more than the output, which keeps it from being empty when there
      // is no pixel.
      std::unique_ptr<uint8_t[]> s(new uint8_t[bytes]), d(new uint8_t[init.size() + 1]);
      std::copy(src.begin(), src.end(), s.get());
      std::copy(init.begin(), init.end(), d.get());
      (out == 3 ? Convert_YUY2To24Frame : Convert_YUY2To32Frame)(s.get(), d.get(), bytes, 4, true);
      Bytes want = init;
      ref::YUY2To(src, want, bytes, 4, out, true);
      ASSERT_EQ(Bytes(d.get(), d.get() + init.size()), want) << bytes << " bytes to " << out * 8;
    }
}

// The 24-bit forms agree with the 32-bit forms followed by the packing, on
// the lane path and on the tails alike.
TEST(Geometry, TwentyFourBitFormsEqualThirtyTwoBitFormsPacked) {
  using Fn = void (*)(const void*, void*, uint32_t, uint32_t, bool);
  // The decoders share one signature, but their count argument differs in unit, so `bytes` tells
  // the loop which one to pass.
  const struct {
    const char* name;
    Fn to24, to32;
    size_t (*srcSize)(uint32_t, uint32_t);
    bool bytes;  // the count is the source's size in bytes
  } pairs[] = {
      {"I420", Convert_I420To24Frame, Convert_I420To32Frame, I420Size, false},
      {"YUY2", Convert_YUY2To24Frame, Convert_YUY2To32Frame, YUY2Size, true},
  };
  std::mt19937 rng(13);
  for (const auto& p : pairs)
    for (const auto& g : kGeometries) {
      Bytes src(p.srcSize(g.count, g.width));
      // For YUY2 this is the size of the source just allocated, for I420 the pixel count. The
      // output buffers below are sized from g.count in both cases.
      const uint32_t count = p.bytes ? uint32_t(src.size()) : g.count;
      for (auto& b : src) b = uint8_t(rng());
      Bytes d24(3 * size_t(g.count)), d32(4 * size_t(g.count)), packed(3 * size_t(g.count));
      p.to24(src.data(), d24.data(), count, g.width, false);
      p.to32(src.data(), d32.data(), count, g.width, false);
      // Packing drops the fourth byte of each pixel, so whatever the 32-bit form stores there has
      // no effect on the comparison. The packing itself is checked against a reference by the
      // 32To24 row above, which helps to tell a decoder failure from a packing failure.
      Convert32To24Frame(d32.data(), packed.data(), g.count);
      ASSERT_EQ(d24, packed) << p.name << " count " << g.count << " width " << g.width;
    }
}

}  // namespace
