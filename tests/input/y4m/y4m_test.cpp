// YUV4MPEG2 stream and frame headers, and 4:2:2 planes packed as YUY2.
#include "input/y4m/y4m.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Feeds YUV4MPEG2 text to the header parsers and small planes to the 4:2:2 packer, and compares
// the results with values worked out by hand. U lends a string's bytes to the parsers without
// copying, so the string must outlive the pointer. The stream header tests cover accepted lines
// first, then refusals with their offset and message. The frame header has its own parser, which
// reports the length to skip before the pixels. In both parsers the bool after the size says
// whether the input ends there, which decides between asking for more and failing.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Y4mHeader, TheFieldsAndColourSpacesRead) {
  const struct {
    std::string line;
    uint32_t w, h;
    uint64_t num, den;
    bool chroma422;
  } cases[] = {
      {"YUV4MPEG2 W65 H49 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n", 65,
       49, 30000, 1001, false},
      {"YUV4MPEG2 W320 H200 F70:1 C420mpeg2\n", 320, 200, 70, 1, false},
      {"YUV4MPEG2 C420paldv F25:1 W2 H2\n", 2, 2, 25, 1, false},
      {"YUV4MPEG2 W4 H2 F25:1 C420\n", 4, 2, 25, 1, false},
      {"YUV4MPEG2 W4 H2 F25:1\n", 4, 2, 25, 1, false},  // no C: 4:2:0
      {"YUV4MPEG2 W6 H4 F50:2 C422\n", 6, 4, 50, 2, true},
      {"YUV4MPEG2 W6 H4  Ip\n", 6, 4, 0, 0, false},  // no rate: --fps gives it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The frame header behind the line shows that header_bytes stops just after the first line end
    // and does not count what follows.
    const std::string bytes = c.line + "FRAME\n";
    Y4mFormat f;
    std::string error;
    uint64_t at = 0;
    ASSERT_EQ(ParseY4mHeader(U(bytes), bytes.size(), false, &f, &error, &at), Y4mStatus::kDone)
        << error;
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    // The rate is kept as written: F50:2 stays 50 and 2 rather than becoming 25 and 1. A line
    // without F gives 0 and 0.
    EXPECT_EQ(f.rate_num, c.num);
    EXPECT_EQ(f.rate_den, c.den);
    EXPECT_EQ(f.chroma422, c.chroma422);
    EXPECT_EQ(f.header_bytes, c.line.size());
    // Before its line end, a pipe's header asks for more.
    EXPECT_EQ(ParseY4mHeader(U(bytes), c.line.size() - 1, false, &f, &error, &at),
              Y4mStatus::kNeedMore);
  }
}

TEST(Y4mHeader, RefusedByNameAtTheirByte) {
  const struct {
    std::string bytes;
    bool at_end;
    // The magic and its space take 10 bytes, so 10 is the first field. A refused colour space is
    // expected there, though C444 itself starts at 22, while the bad rate is expected at its own
    // byte, 16.
    uint64_t at;
    const char* message;
  } cases[] = {
      {"YUV4MPEG2 W4 H2 F25:1 C444\n", true, 10, "colour space C444 is not taken"},
      {"YUV4MPEG2 W4 H2 F25:1 Cmono\n", true, 10, "Cmono"},
      {"YUV4MPEG2 W4 H2 F25:1 C420p10 XYSCSS=420P10\n", true, 10, "C420p10"},
      {"YUV4MPEG2 W4 F25:1\n", true, 10, "no W and H"},
      {"YUV4MPEG2 W4 H2 F25:0\n", true, 16, "a bad F (frame rate) field 'F25:0'"},
      {"YUV4MPEG2 W4x H2\n", true, 10, "a bad W (size) field"},
      {"YUV4MPEG1 W4 H2\n", true, 0, "not a YUV4MPEG2 stream"},
      {"YUV4MPEG2 W4 H2", true, 15, "the header ends early"},
      {"YUV4MPEG2 " + std::string(70000, 'X'), false, 0, "the header has no line end"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one row is over 70000 bytes long. That row fails even with more
    // input to come, so a header cannot grow without limit while its line end is awaited.
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Y4mFormat f;
    std::string error;
    uint64_t at = 0;
    ASSERT_EQ(ParseY4mHeader(U(c.bytes), c.bytes.size(), c.at_end, &f, &error, &at),
              Y4mStatus::kError);
    EXPECT_EQ(at, c.at);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Y4mFrameHeader, ParametersSkippedOthersRefused) {
  size_t length = 0;
  std::string error;
  uint64_t at = 0;
  const std::string plain = "FRAME\nxyz", params = "FRAME Ip XA=1\nxyz";
  ASSERT_EQ(ParseY4mFrameHeader(U(plain), plain.size(), false, &length, &error, &at),
            Y4mStatus::kDone);
  EXPECT_EQ(length, 6u);
  ASSERT_EQ(ParseY4mFrameHeader(U(params), params.size(), false, &length, &error, &at),
            Y4mStatus::kDone);
  EXPECT_EQ(length, 14u);
  // The first 8 bytes are "FRAME Ip", with no line end: more is asked for while input may follow,
  // and the next call fails because it may not.
  EXPECT_EQ(ParseY4mFrameHeader(U(params), 8, false, &length, &error, &at), Y4mStatus::kNeedMore);
  EXPECT_EQ(ParseY4mFrameHeader(U(params), 8, true, &length, &error, &at), Y4mStatus::kError);
  // After the word FRAME only a space or the line end is accepted here, so a longer word is not
  // taken as a frame with parameters.
  const std::string wrong = "FRAMEX\n";
  EXPECT_EQ(ParseY4mFrameHeader(U(wrong), wrong.size(), false, &length, &error, &at),
            Y4mStatus::kError);
  EXPECT_NE(error.find("no FRAME header"), std::string::npos) << error;
}

TEST(Y4mPlanes, OddSizesCarryRoundedUpChromaAnd422PacksAsYuy2) {
  Y4mFormat f;
  f.width = 5;
  f.height = 3;
  EXPECT_EQ(Y4mFrameBytes(f), 15u + 2 * 3 * 2);  // 4:2:0: chroma 3x2
  f.chroma422 = true;
  EXPECT_EQ(Y4mFrameBytes(f), 15u + 2 * 3 * 3);  // 4:2:2: chroma 3x3
  // 3x2 pixels: Y 1..6, U 10,11 / 12,13, V 20,21 / 22,23.
  const std::vector<uint8_t> planes = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 20, 21, 22, 23};
  // Each row holds whole pairs of pixels: width 3 rounds up to 4, at 2 bytes a pixel, for 2 rows,
  // which makes 16 bytes. The packer is given no buffer size, so the caller must allocate for the
  // rounded width.
  std::vector<uint8_t> yuy2(2 * 4 * 2);
  Y4m422ToYuy2(planes.data(), 3, 2, yuy2.data());
  const std::vector<uint8_t> want = {1, 10, 2, 20, 3, 11, 3, 21,  // the odd pixel repeats
                                     4, 12, 5, 22, 6, 13, 6, 23};
  EXPECT_EQ(yuy2, want);
}

}  // namespace
