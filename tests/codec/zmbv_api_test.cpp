// The plain functions: from C, and as exports of libtarnwick.so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tarnwick/zmbv.h>

#include <sstream>
#include <string>

#include "support/tools.h"
#include "tests/codec/zmbv_api_c.h"

namespace {

TEST(ZmbvApi, TablesThroughThePlainFunctions) {
  EXPECT_EQ(zmbv_BPPFormat(16), zmbv_fmt_16bpp);
  // No format has 12 bits per pixel, so the lookup answers with the none value, while an unknown
  // format makes the size function return -1.
  EXPECT_EQ(zmbv_BPPFormat(12), zmbv_fmt_none);
  EXPECT_EQ(zmbv_NeededSize(16, 16, static_cast<zmbv_format_t>(9)), -1);
  EXPECT_EQ(zmbv_NeededSize(320, 200, zmbv_fmt_8bpp), 67223);
}

TEST(ZmbvApi, RoundTripFromCWith16PixelUnits) {
  // 1 x 1 and 13 x 7 fit inside one block, and both need padding in the 24-bit rows. 200 is wider
  // than a 192-pixel block, so that picture gets a second column only 8 pixels wide.
  const struct { int w, h; } sizes[] = {{1, 1}, {13, 7}, {200, 150}};
  for (const auto& s : sizes) {
    unsigned char header[7] = {};
    EXPECT_EQ(zmbv_c_roundtrip(s.w, s.h, 6, header), 0) << s.w << "x" << s.h;
    // The first frame: a key frame with 16 x 12 = 192-pixel blocks.
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[4], zmbv_fmt_32bpp);
    EXPECT_EQ(header[5], 192);
    EXPECT_EQ(header[6], 192);
  }
}

// dlsym looks names up exactly as spelled, so a function that lost its C linkage would be missing
// under these names.
const char* const kPlainFunctions[] = {"zmbv_create",
                                       "zmbv_erase",
                                       "zmbv_SetupCompress",
                                       "zmbv_SetupDecompress",
                                       "zmbv_BPPFormat",
                                       "zmbv_NeededSize",
                                       "zmbv_PrepareCompressFrame",
                                       "zmbv_CompressLines",
                                       "zmbv_FinishCompressFrame",
                                       "zmbv_DecompressFrame",
                                       "zmbv_Output_UpsideDown_24"};

TEST(ZmbvApi, LibraryExportsThePlainFunctions) {
  const std::string lib = twtest::BuildDir() + "/libtarnwick.so";
  // RTLD_NOW resolves every undefined function at load, so an unmet dependency fails here with a
  // message and not in a later call.
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // EXPECT and not ASSERT, so one run reports every missing name.
  for (const char* f : kPlainFunctions) EXPECT_NE(dlsym(h, f), nullptr) << f << " not exported";
  // And they work from there.
  using BPPFormatFn = zmbv_format_t (*)(int);
  using NeededSizeFn = int (*)(int, int, zmbv_format_t);
  // dlsym returns an untyped pointer: the compiler cannot check these signatures against the
  // header, so they must be changed along with it.
  auto bpp = reinterpret_cast<BPPFormatFn>(dlsym(h, "zmbv_BPPFormat"));
  auto needed = reinterpret_cast<NeededSizeFn>(dlsym(h, "zmbv_NeededSize"));
  // A missing export has already been reported above; the test skips the call so that it does not
  // jump through a null pointer.
  if (bpp) {
    EXPECT_EQ(bpp(24), zmbv_fmt_24bpp);
  }
  if (needed) {
    EXPECT_EQ(needed(640, 480, zmbv_fmt_32bpp), 1240945);
  }
  // Not closed: the library's static objects (capture pools) live until the
  // process ends, and unloading it would leave them unreachable.
}

TEST(ZmbvApi, LibraryHidesTheCodecInternals) {
  TW_REQUIRE_TOOL("nm");
  std::string out;
  // --defined-only leaves out the symbols the library merely imports.
  ASSERT_EQ(twtest::Run("nm -D --defined-only '" + twtest::BuildDir() + "/libtarnwick.so'", &out),
            0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The name is the last field of an nm line. On a line without a space, npos + 1 wraps to 0 and
    // the whole line is taken.
    const std::string n = line.substr(line.rfind(' ') + 1);
    // Mangled C++ names keep their identifiers readable (10ZMBV_Codec inside a longer name), so a
    // plain substring search finds members too.
    EXPECT_EQ(n.find("ZMBV_Codec"), std::string::npos) << "internal symbol exported: " << n;
    EXPECT_EQ(n.find("zmbv_kernels"), std::string::npos) << "internal symbol exported: " << n;
    EXPECT_EQ(n.find("CodecVector"), std::string::npos) << "internal symbol exported: " << n;
  }
}

}  // namespace
