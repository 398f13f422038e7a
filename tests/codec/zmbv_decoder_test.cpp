// Decompressor: hand-made frames, block-size changes between key frames, the
// 24-bit output and the refusal of bad frames.
#include <gtest/gtest.h>

#include <string>

#include "codec/zmbv.h"
#include "tests/codec/zmbv_reference.h"
#include "tests/codec/zmbv_test_util.h"

namespace {

using zt::Picture;

// Maps bytes per pixel to a format. Two bytes give the 16-bit format, never the 15-bit one, and
// any value other than 1 to 3 falls through to 32-bit.
zmbv_format_t FormatFor(int p) {
  return p == 1   ? zmbv_fmt_8bpp
         : p == 2 ? zmbv_fmt_16bpp
         : p == 3 ? zmbv_fmt_24bpp
                  : zmbv_fmt_32bpp;
}

// Builds the uncompressed body of a key frame: the palette first, if there is one, then the pixel
// rows. Palette entries are 4 bytes in memory but 3 in the frame, so entry e gives bytes 4e to 4e
// + 2 and the whole palette takes 768 bytes.
std::vector<uint8_t> KeyPayload(const Picture& pic, const std::vector<uint8_t>* pal) {
  std::vector<uint8_t> payload;
  if (pal)
    for (int e = 0; e < 256; ++e) payload.insert(payload.end(), &(*pal)[4 * e], &(*pal)[4 * e + 3]);
  payload.insert(payload.end(), pic.px.begin(), pic.px.end());
  return payload;
}

TEST(ZmbvDecoder, HandMadeDeltaMovesBlocksAndReadsZeroOutsideThePicture) {
  // 8 x 8 picture, 4 x 4 blocks: block 0 takes vector (-3, 5) with XOR data,
  // block 3 copies (1, -2) without XOR data, the others stay.
  for (int p = 1; p <= 4; ++p) {
    SCOPED_TRACE(p);
    Picture a(8, 8, p);
    // 7 is odd, so the values repeat only after 256 bytes. The largest picture here has exactly 8
    // * 8 * 4 = 256, so each byte is unique and a copy from the wrong place shows.
    for (size_t i = 0; i < a.px.size(); ++i) a.px[i] = uint8_t(1 + i * 7);
    const std::vector<uint8_t> pal = zt::TestPalette(0);
    zt::FrameWriter fw;
    ZMBV_Codec dec;
    ASSERT_TRUE(dec.SetupDecompress(8, 8));
    const auto key = fw.Key(FormatFor(p), 4, 4, KeyPayload(a, p == 1 ? &pal : nullptr));
    ASSERT_TRUE(dec.DecompressFrame(key.data(), int(key.size())));
    ASSERT_EQ(zt::Decoded(dec, 8, 8).px, a.px);
    ASSERT_EQ(dec.BlockCount(), 4);

    // Two table bytes per block, x then y, each holding the vector component times 2; the low bit
    // of x says that XOR data follows. So -3 with data is -6 | 1 = 0xFB, 5 is 0x0A, 1 without data
    // is 0x02 and -2 is 0xFC.
    std::vector<uint8_t> payload = {0xFB, 0x0A, 0, 0, 0, 0, 0x02, 0xFC};
    // Only block 0 has XOR data: 16 pixels of p bytes. The high bit keeps each byte nonzero, so a
    // skipped XOR cannot go unnoticed.
    for (int i = 0; i < 16 * p; ++i) payload.push_back(uint8_t(0x80 | i));
    const auto delta = fw.Delta(0, payload);
    ASSERT_TRUE(dec.DecompressFrame(delta.data(), int(delta.size())));

    // Blocks 1 and 2 keep their pixels from this copy. Sources are read from a, not want, since
    // vectors refer to the previous picture and not to blocks already rebuilt.
    Picture want = a;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        for (int k = 0; k < p; ++k) {
          // For p = 1, pixel (0, 0) reads (-3, 5), which is outside, and becomes 0 ^ 0x80. Pixel
          // (3, 0) reads (0, 5), which holds 0x19, and becomes 0x19 ^ 0x83 = 0x9A.
          want.At(c, r)[k] =
              uint8_t(zt::ByteAt(a, c - 3, r + 5, k) ^ (0x80 | ((r * 4 + c) * p + k)));
          // Sources span columns 5 to 8 and rows 2 to 5; column 8 lies outside, so the block's
          // last column becomes 0.
          want.At(4 + c, 4 + r)[k] = zt::ByteAt(a, 4 + c + 1, 4 + r - 2, k);
        }
    EXPECT_EQ(zt::Decoded(dec, 8, 8).px, want.px);

    // All vectors 0, 0: the picture stays.
    const auto still = fw.Delta(0, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(dec.DecompressFrame(still.data(), int(still.size())));
    EXPECT_EQ(zt::Decoded(dec, 8, 8).px, want.px);
  }
}

TEST(ZmbvDecoder, KeyFrameWithNewBlockSizeRebuildsTheGrid) {
  // Neither 96 nor 112 divides these sides, so both grids end in partial blocks.
  const int w = 250, h = 130;
  const Picture a = zt::MovingScene(w, h, 4, 0), b = zt::MovingScene(w, h, 4, 5);
  ZMBV_Codec enc96, enc112, dec;
  ASSERT_TRUE(enc96.SetupCompress(w, h));
  ASSERT_TRUE(enc112.SetupCompress(w, h));
  ASSERT_TRUE(dec.SetupDecompress(w, h));
  const auto f1 = zt::Compress(enc96, a, zmbv_fmt_32bpp, 1, nullptr);
  // Units of 112: the scale fits down from 12 to 1.
  const auto f2 = zt::Compress(enc112, b, zmbv_fmt_32bpp, 1, nullptr, 112, 112);
  ASSERT_EQ(f1[5], 96);
  ASSERT_EQ(f2[5], 112);
  ASSERT_TRUE(dec.DecompressFrame(f1.data(), int(f1.size())));
  EXPECT_EQ(dec.BlockCount(), 3 * 2);
  EXPECT_EQ(zt::Decoded(dec, w, h).px, a.px);
  ASSERT_TRUE(dec.DecompressFrame(f2.data(), int(f2.size())));
  // Both block sizes give 3 x 2 blocks, so the count alone would not show a stale grid. The width
  // does, and so does the last column: 26 pixels here, against 250 - 192 = 58 with blocks of 96.
  EXPECT_EQ(dec.BlockWidth(), 112);
  EXPECT_EQ(dec.BlockCount(), 3 * 2);
  EXPECT_EQ(dec.Blocks()[2].width, 250 - 224);
  EXPECT_EQ(zt::Decoded(dec, w, h).px, b.px);
  // A delta frame of the second stream decodes against the second picture.
  const Picture c = zt::MovingScene(w, h, 4, 6);
  const auto f3 = zt::Compress(enc112, c, zmbv_fmt_32bpp, 0, nullptr, 112, 112);
  // A key frame would decode without the second picture and prove nothing about the delta path.
  ASSERT_EQ(f3[0], 0);
  ASSERT_TRUE(dec.DecompressFrame(f3.data(), int(f3.size())));
  EXPECT_EQ(zt::Decoded(dec, w, h).px, c.px);
}

TEST(ZmbvDecoder, OutputUpsideDown24PerFormat) {
  // 3 x 2 pictures; row 0 holds the interesting pixels, row 1 a marker.
  std::vector<uint8_t> pal(1024, 0);
  pal[4 * 7 + 0] = 10;  // red
  pal[4 * 7 + 1] = 20;  // green
  pal[4 * 7 + 2] = 30;  // blue
  pal[4 * 9 + 0] = 200;
  // The expected rows are in blue, green, red order. 16-bit and 15-bit pixels are little-endian,
  // and each field is widened by repeating its top bits: 0x8000 has red 16, which gives 16 * 8 +
  // 16 / 4 = 132, and a full field gives 255. The fourth byte of a 32-bit pixel (99) must not
  // appear in the output.
  const struct {
    zmbv_format_t fmt;
    std::vector<uint8_t> row0, row1;
    std::vector<uint8_t> bgr0, bgr1;
  } cases[] = {
      {zmbv_fmt_8bpp,
       {7, 9, 0},
       {9, 9, 9},
       {30, 20, 10, 0, 0, 200, 0, 0, 0},
       {0, 0, 200, 0, 0, 200, 0, 0, 200}},
      {zmbv_fmt_16bpp,
       {0xFF, 0xFF, 0x00, 0x80, 0x1F, 0x00},
       {0xE0, 0x07, 0, 0, 0, 0},
       {255, 255, 255, 0, 0, 132, 255, 0, 0},
       {0, 255, 0, 0, 0, 0, 0, 0, 0}},
      {zmbv_fmt_15bpp,
       {0xFF, 0x7F, 0x21, 0x04, 0x00, 0x7C},
       {0xE0, 0x03, 0, 0, 0, 0},
       {255, 255, 255, 8, 8, 8, 0, 0, 255},
       {0, 255, 0, 0, 0, 0, 0, 0, 0}},
      {zmbv_fmt_24bpp,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {9, 8, 7, 6, 5, 4, 3, 2, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {zmbv_fmt_32bpp,
       {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99},
       {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0, 0, 0, 1, 1, 1, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.fmt));
    Picture pic(3, 2, ZMBV_Codec::FormatPixelSize(c.fmt));
    std::copy(c.row0.begin(), c.row0.end(), pic.Row(0));
    std::copy(c.row1.begin(), c.row1.end(), pic.Row(1));
    zt::FrameWriter fw;
    // The 4 x 4 block is larger than the 3 x 2 picture, so the grid is a single block cut on both
    // sides.
    const auto key = fw.Key(c.fmt, 4, 4, KeyPayload(pic, c.fmt == zmbv_fmt_8bpp ? &pal : nullptr));
    ZMBV_Codec dec;
    ASSERT_TRUE(dec.SetupDecompress(3, 2));
    ASSERT_TRUE(dec.DecompressFrame(key.data(), int(key.size())));
    // Two rows of 12 bytes (9 of pixels, 3 of padding) plus 4 guard bytes. The 0xEE fill shows
    // which bytes were written.
    std::vector<uint8_t> out(2 * 12 + 4, 0xEE);
    const intptr_t end = dec.Output_UpsideDown_24(out.data());
    // The returned end counts the padding of the last row too: 24, not 21.
    EXPECT_EQ(end, reinterpret_cast<intptr_t>(out.data()) + 24);
    // Bottom row first, 9 bytes per row, 3 padding bytes left unwritten.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9), c.bgr1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 21), c.bgr0);
    for (int i : {9, 10, 11, 21, 22, 23, 24}) EXPECT_EQ(out[i], 0xEE) << i;
  }
  // Before any picture: nothing is written.
  ZMBV_Codec empty;
  ASSERT_TRUE(empty.SetupDecompress(3, 2));
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(empty.Output_UpsideDown_24(buf), reinterpret_cast<intptr_t>(buf));
  EXPECT_EQ(buf[0], 1);
}

// Every refusal leaves the picture as it was; a valid frame afterwards decodes.
TEST(ZmbvDecoder, RefusesBadFramesWithoutChangingThePicture) {
  const int w = 20, h = 12;
  Picture a(w, h, 2);
  for (size_t i = 0; i < a.px.size(); ++i) a.px[i] = uint8_t(i * 5 + 1);
  // compress2 writes a complete zlib stream, header and checksum included, which suits a key frame
  // because that starts a new stream.
  auto raw_deflate = [](const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data.size() + 64);
    uLongf n = uLongf(out.size());
    compress2(out.data(), &n, data.data(), uLong(data.size()), 6);
    out.resize(n);
    return out;
  };
  auto with_header = [](std::vector<uint8_t> head, const std::vector<uint8_t>& body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
  };
  const std::vector<uint8_t> good_body = raw_deflate(a.px);
  // The key flag, major and minor version, compression type, format, block width and block height.
  // The cases below alter one field at a time.
  const std::vector<uint8_t> kh = {1, 0, 1, 1, zmbv_fmt_16bpp, 8, 8};
  // 6 blocks of 8 x 8 (3 x 2, the last column 4 wide, the last row 4 high):
  // a table of 12 bytes, then XOR data of 480 bytes when every block has some.
  std::vector<uint8_t> table_xor_all(12, 0);
  // A byte of 1 is a zero vector with the XOR flag set, so all six blocks expect data.
  for (int i = 0; i < 6; ++i) table_xor_all[2 * i] = 1;

  // Both broken zlib bodies start with a header that passes its check (0x7820 is 31 * 992), so the
  // refusal has to come later: from the invalid block type in the first, from the dictionary flag
  // in the second. The two empty delta frames are filled in by the loop, as they need the writer
  // that made the key frame.
  const struct {
    std::string name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"key header only", kh},
      {"major version 1", with_header({1, 1, 1, 1, zmbv_fmt_16bpp, 8, 8}, good_body)},
      {"minor version 0", with_header({1, 0, 0, 1, zmbv_fmt_16bpp, 8, 8}, good_body)},
      {"block width 0", with_header({1, 0, 1, 1, zmbv_fmt_16bpp, 0, 8}, good_body)},
      {"block height 0", with_header({1, 0, 1, 1, zmbv_fmt_16bpp, 8, 0}, good_body)},
      {"corrupt deflate data", with_header(kh, {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"preset dictionary", with_header(kh, {0x78, 0x20, 0, 0, 0, 1, 0x63, 0, 0})},
      {"key payload too short",
       with_header(kh, raw_deflate(std::vector<uint8_t>(a.px.begin(), a.px.end() - 1)))},
      {"delta table cut short", {}},
      {"delta XOR data missing", {}},
      {"delta corrupt deflate data", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder and writer for each case, so that one refusal cannot influence the next.
    ZMBV_Codec dec;
    ASSERT_TRUE(dec.SetupDecompress(w, h));
    zt::FrameWriter fw;
    const auto key = fw.Key(zmbv_fmt_16bpp, 8, 8, a.px);
    ASSERT_TRUE(dec.DecompressFrame(key.data(), int(key.size())));
    std::vector<uint8_t> frame = c.frame;
    // 6 of the 12 table bytes.
    if (c.name == "delta table cut short") frame = fw.Delta(0, std::vector<uint8_t>(6, 0));
    if (c.name == "delta XOR data missing") {
      std::vector<uint8_t> payload = table_xor_all;
      // One byte short of the full 480. A decoder that changed blocks before checking the length
      // would leave 0x11 XORed into the picture, and the comparison below would fail.
      payload.resize(payload.size() + 480 - 1, 0x11);
      frame = fw.Delta(0, payload);
    }
    EXPECT_FALSE(dec.DecompressFrame(frame.data(), int(frame.size())));
    EXPECT_EQ(zt::Decoded(dec, w, h).px, a.px);
    // A fresh key frame always decodes again.
    const auto again = with_header(kh, good_body);
    // This frame does not come from fw: its body is a separate zlib stream, so decoding it shows
    // that a key frame restarts inflation after a failure.
    EXPECT_TRUE(dec.DecompressFrame(again.data(), int(again.size())));
    EXPECT_EQ(zt::Decoded(dec, w, h).px, a.px);
  }
}

TEST(ZmbvDecoder, RefusesDeltaBeforeKeyAndUnknownFormats) {
  ZMBV_Codec dec;
  ASSERT_TRUE(dec.SetupDecompress(4, 4));
  zt::FrameWriter fw;
  const auto delta = fw.Delta(0, std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(dec.DecompressFrame(delta.data(), int(delta.size())));
  for (int fmt : {0, 1, 2, 3, 9, 255}) {
    // 64 bytes are enough for 16 pixels of 4 bytes, so a short pixel payload is not what gets
    // these refused.
    const auto key = fw.Key(fmt, 4, 4, std::vector<uint8_t>(64, 0));
    EXPECT_FALSE(dec.DecompressFrame(key.data(), int(key.size()))) << fmt;
    EXPECT_EQ(dec.Format(), zmbv_fmt_none);
    // No buffers are left, so deltas are refused too.
    const auto d = fw.Delta(0, std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(dec.DecompressFrame(d.data(), int(d.size())));
    EXPECT_EQ(dec.PictureRow(0), nullptr);
  }
  // A codec set up for compressing refuses to decode.
  ZMBV_Codec enc;
  ASSERT_TRUE(enc.SetupCompress(4, 4));
  // A complete 8-bit key frame, 768 palette bytes and 16 pixels, so that the refusal comes from
  // the compress set-up and not from the data.
  const auto key = fw.Key(zmbv_fmt_8bpp, 4, 4, std::vector<uint8_t>(768 + 16, 0));
  EXPECT_FALSE(enc.DecompressFrame(key.data(), int(key.size())));
}

}  // namespace
