// The paletted routes end to end: raw clips through tarnwick, decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capture/quant/quantizer.h"
#include "support/clips.h"
#include "support/tools.h"

namespace {

uint32_t Hash(uint32_t i) {
  uint32_t h = i * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA77u;
  return h ^ (h >> 13);
}

// Raw pixel of `bpp` for a 32-bit value (16: low 16 bits; 24: low 3 bytes).
void PutPixel(unsigned char* p, uint32_t bpp, uint32_t v) {
  for (uint32_t k = 0; k < bpp / 8; ++k) p[k] = (unsigned char)(v >> (8 * k));
}

// Bytes B, G, R a decoder must show for a pixel stored through the automatic palette: for a
// 5:6:5 word each field widened by repeating its top bits, as players show 16-bit pixels.
void ShownColour(const unsigned char* p, uint32_t bpp, unsigned char bgr[3]) {
  if (bpp == 16) {
    const uint16_t v = uint16_t(p[0] | p[1] << 8);
    const unsigned r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    bgr[0] = (unsigned char)(b << 3 | b >> 2);
    bgr[1] = (unsigned char)(g << 2 | g >> 4);
    bgr[2] = (unsigned char)(r << 3 | r >> 2);
  } else {
    std::memcpy(bgr, p, 3);
  }
}

// The regular palette's colours as 0xRRGGBB (slots 0..254; 255 repeats 153).
std::set<uint32_t> RegularColours() {
  std::set<uint32_t> s;
  const unsigned red[5] = {0, 85, 170, 255, 127};
  for (unsigned r = 0; r < 5; ++r)
    for (unsigned g = 0; g < 7; ++g)
      for (unsigned b = 0; b < 7; ++b) s.insert(red[r] << 16 | (85 * g / 2) << 8 | (85 * b / 2));
  for (unsigned k = 1; k <= 10; ++k) {
    const unsigned v = unsigned(std::floor(255.0 * k / 11 + 0.5));
    s.insert(v << 16 | v << 8 | v);
  }
  return s;
}

uint32_t Rgb(const unsigned char* bgr) {
  return uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
}

// Ordered-dither threshold at column x, row y: bits of (x ^ y) and x interleaved, high to low.
unsigned Threshold(unsigned x, unsigned y) {
  x &= 31, y &= 31;
  unsigned v = 0;
  for (unsigned k = 0; k < 5; ++k) v = v << 2 | (((x ^ y) >> k) & 1) << 1 | ((x >> k) & 1);
  return v;
}

class QuantEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOL("ffmpeg");
    TW_REQUIRE_TOOL("ffprobe");
    dir_ = twtest::TempDir("quant");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { twtest::Run("rm -rf '" + dir_ + "'"); }

  // Encodes the clip; returns tarnwick's standard error. Fails the test on a bad status.
  std::string Encode(const std::vector<unsigned char>& clip, uint32_t bpp, uint32_t w, uint32_t h,
                     const std::string& quant) {
    const std::string in = dir_ + "/in.raw", log = dir_ + "/err.log";
    out_ = dir_ + "/out.mkv";
    EXPECT_TRUE(twtest::WriteFile(in, clip.data(), clip.size()));
    const int st =
        twtest::Run(twtest::TarnwickBin() + " -x " + std::to_string(w) + " -y " +
                    std::to_string(h) + " -b " + std::to_string(bpp) + " --fps 25 --verbose " +
                    quant + " -i '" + in + "' -o '" + out_ + "' 2>'" + log + "'");
    std::string err;
    twtest::ReadFile(log, &err);
    EXPECT_EQ(st, 0) << err.substr(0, 2000);
    return err;
  }

  // The pixel format ffmpeg reports for every decoded frame.
  std::vector<std::string> FrameFormats() {
    std::string out;
    twtest::Run(
        "ffprobe -v error -select_streams v -show_entries frame=pix_fmt -of csv=p=0 '" + out_ + "'",
        &out);
    std::vector<std::string> v;
    for (size_t s = 0, e; s < out.size(); s = e + 1) {
      e = out.find('\n', s);
      if (e == std::string::npos) e = out.size();
      if (e > s) v.push_back(out.substr(s, e - s));
    }
    return v;
  }

  std::string Decode() {
    std::string d;
    EXPECT_TRUE(twtest::DecodeVideo(out_, "bgr24", &d));
    return d;
  }

  std::string dir_, out_;
};

// Frames of at most 256 colours whose colours drift over 400 frames (far more
// than 256 over the clip): stored 8-bit, decoded to exactly the input colours.
TEST_F(QuantEndToEnd, FewColourClipsDecodeExactly) {
  const uint32_t w = 80, h = 60, frames = 400;
  for (uint32_t bpp : {16u, 24u, 32u}) {
    SCOPED_TRACE("bpp " + std::to_string(bpp));
    std::vector<unsigned char> clip(size_t(w) * h * frames * (bpp / 8));
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // 8x8 tiles taking colours from a window of 120 that slides by 3 per frame.
          const uint32_t tile = (x / 8) * 7 + (y / 8) * 13 + (x / 40) * (y % 3);
          const uint32_t index = f * 3 + (tile + f) % 120;
          uint32_t v = Hash(index);
          if (bpp == 32) v = (v & 0xFFFFFF) | (index & 3) << 24;  // fourth byte varies too
          PutPixel(&clip[((size_t(f) * h + y) * w + x) * (bpp / 8)], bpp, v);
        }
    const std::string err = Encode(clip, bpp, w, h, "");
    EXPECT_EQ(err.find("Changing to 32bpp"), std::string::npos);
    EXPECT_EQ(err.find("dithering"), std::string::npos);
    unsigned replaced = 0;
    for (size_t pos = 0; (pos = err.find("ZMBV palette replaced: ", pos)) != std::string::npos;
         ++pos) {
      unsigned k, m, a, r;
      if (std::sscanf(err.c_str() + pos,
                      "ZMBV palette replaced: %u kept, %u was missing, %u added, %u replaced", &k,
                      &m, &a, &r) == 4)
        replaced += r;
    }
    EXPECT_GT(replaced, 100u) << "the clip must reuse slots";
    const auto formats = FrameFormats();
    ASSERT_EQ(formats.size(), frames);
    for (const auto& f : formats) ASSERT_EQ(f, "pal8");
    const std::string dec = Decode();
    ASSERT_EQ(dec.size(), size_t(w) * h * frames * 3);
    size_t bad = 0;
    for (size_t p = 0; p < size_t(w) * h * frames; ++p) {
      unsigned char want[3];
      ShownColour(&clip[p * (bpp / 8)], bpp, want);
      if (std::memcmp(&dec[p * 3], want, 3) != 0 && bad++ < 5)
        ADD_FAILURE() << "frame " << p / (w * h) << " pixel " << p % (w * h);
    }
    EXPECT_EQ(bad, 0u);
  }
}

// A 24-bit many-colour picture: a gradient, a mid-grey block, palette colours.
struct RichPicture {
  static constexpr uint32_t w = 64, h = 64;
  std::vector<unsigned char> bgr = std::vector<unsigned char>(w * h * 3);
  RichPicture() {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        unsigned char* p = &bgr[(y * w + x) * 3];
        if (y < 32) {  // gradient: 2048 colours
          p[0] = (unsigned char)(x * 4), p[1] = (unsigned char)(y * 8),
          p[2] = (unsigned char)(255 - x * 2);
        } else if (x < 32) {  // mid grey
          p[0] = p[1] = p[2] = 128;
        } else {  // exact palette colours: red, blue, (0, 42, 85), white
          static const unsigned char cols[4][3] = {
              {0, 0, 255}, {255, 0, 0}, {85, 42, 0}, {255, 255, 255}};
          std::memcpy(p, cols[(x / 8) % 4], 3);
        }
      }
  }
  bool IsGrey(uint32_t x, uint32_t y) const { return y >= 32 && x < 32; }
  bool IsPaletteColour(uint32_t x, uint32_t y) const { return y >= 32 && x >= 32; }
};

std::vector<unsigned char> Repeat(const std::vector<unsigned char>& frame, uint32_t n) {
  std::vector<unsigned char> clip;
  for (uint32_t i = 0; i < n; ++i) clip.insert(clip.end(), frame.begin(), frame.end());
  return clip;
}

TEST_F(QuantEndToEnd, ManyColoursUseTheInstalledPalette) {
  const RichPicture pic;
  const auto regular = RegularColours();
  std::set<uint32_t> predefined;
  for (uint32_t c : constpal) predefined.insert(c);
  struct Case {
    const char* quant;
    const std::set<uint32_t>* palette;
    bool fast;
  };
  const Case cases[] = {
      {"", &regular, false}, {"-q 1", &regular, true}, {"-q 2", &predefined, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("quant '") + c.quant + "'");
    const std::string err = Encode(Repeat(pic.bgr, 3), 24, pic.w, pic.h, c.quant);
    EXPECT_NE(err.find("ZMBV: Cannot use automatic palette anymore...\n"), std::string::npos);
    EXPECT_NE(err.find("ZMBV:Changing to 8bpp format (from format 1)\n"), std::string::npos);
    EXPECT_EQ(err.find("predefined colors") != std::string::npos, c.palette == &predefined);
    for (const auto& f : FrameFormats()) ASSERT_EQ(f, "pal8");
    const std::string dec = Decode();
    ASSERT_EQ(dec.size(), pic.bgr.size() * 3);
    for (uint32_t f = 0; f < 3; ++f) {
      double grey_linear = 0;
      std::set<uint32_t> grey_colours;
      for (uint32_t y = 0; y < pic.h; ++y)
        for (uint32_t x = 0; x < pic.w; ++x) {
          const size_t i = (size_t(f) * pic.w * pic.h + y * pic.w + x) * 3;
          const auto* got = reinterpret_cast<const unsigned char*>(&dec[i]);
          ASSERT_TRUE(c.palette->count(Rgb(got)))
              << std::hex << Rgb(got) << " at " << std::dec << x << "," << y;
          // Positional dithering keeps colours of the palette (fast dithering only black, white,
          // red, blue).
          if (pic.IsPaletteColour(x, y) && c.palette == &regular && !c.fast) {
            ASSERT_EQ(0, std::memcmp(got, &pic.bgr[(y * pic.w + x) * 3], 3))
                << "palette colours stay";
          }
          if (pic.IsGrey(x, y)) {
            grey_colours.insert(Rgb(got));
            grey_linear += std::pow(got[0] / 255.0, 2);
            // Fast dithering: grey level 5 (116) below threshold 490, level 6 (139) from it.
            if (c.fast) {
              ASSERT_EQ(got[0], Threshold(x, y) < 490 ? 116 : 139) << x << "," << y;
            }
          }
        }
      if (c.palette == &regular) {
        EXPECT_GE(grey_colours.size(), 2u) << "mid grey is dithered";
      } else {
        EXPECT_EQ(grey_colours, std::set<uint32_t>{0x808080})
            << "the predefined palette holds this grey";
      }
      if (!c.fast) {  // gamma-corrected: the mean light matches the grey's
        EXPECT_NEAR(grey_linear / (32 * 32), std::pow(128 / 255.0, 2), 0.02);
      }
    }
  }
}

// Many-colour frames with -q 5 go out as 32-bit, bit-exact; few-colour frames
// in between stay paletted. With -q 0 nothing is paletted.
TEST_F(QuantEndToEnd, TrueColourLevels) {
  const RichPicture pic;
  std::vector<unsigned char> few(pic.bgr.size());
  for (size_t i = 0; i < few.size(); i += 3)
    few[i] = (unsigned char)((i / 3) % 5 * 50), few[i + 1] = 7, few[i + 2] = 9;
  std::vector<unsigned char> clip;
  const bool rich[] = {true, false, true, true, false};
  for (bool r : rich)
    clip.insert(clip.end(), r ? pic.bgr.begin() : few.begin(), r ? pic.bgr.end() : few.end());

  for (const char* quant : {"-q 5", "-q 0"}) {
    SCOPED_TRACE(quant);
    const bool q0 = std::string(quant) == "-q 0";
    Encode(clip, 24, pic.w, pic.h, quant);
    const auto formats = FrameFormats();
    ASSERT_EQ(formats.size(), 5u);
    for (size_t f = 0; f < 5; ++f) EXPECT_EQ(formats[f], (!q0 && !rich[f]) ? "pal8" : "bgr0") << f;
    const std::string dec = Decode();
    ASSERT_EQ(dec.size(), clip.size());
    EXPECT_TRUE(dec == std::string(clip.begin(), clip.end()));
  }

  // 32-bit input with -q 5: stored unconverted, the first three bytes come back.
  std::vector<unsigned char> c32;
  for (size_t i = 0; i < pic.bgr.size(); i += 3)
    c32.insert(c32.end(), {pic.bgr[i], pic.bgr[i + 1], pic.bgr[i + 2], (unsigned char)i});
  Encode(Repeat(c32, 2), 32, pic.w, pic.h, "-q 5");
  const auto want = Repeat(pic.bgr, 2);
  EXPECT_TRUE(Decode() == std::string(want.begin(), want.end()));
}

// Paletted frames around quantized ones: the automatic palette is written
// again after quantizing, so its frames still decode exactly.
TEST_F(QuantEndToEnd, AutomaticPaletteResumesAfterQuantizing) {
  const RichPicture pic;
  const auto regular = RegularColours();
  const uint32_t frames = 12;
  std::vector<unsigned char> clip;
  std::vector<bool> rich;
  for (uint32_t f = 0; f < frames; ++f) {
    rich.push_back(f % 3 == 1);
    if (rich.back()) {
      clip.insert(clip.end(), pic.bgr.begin(), pic.bgr.end());
    } else {
      for (uint32_t p = 0; p < pic.w * pic.h; ++p) {
        const uint32_t v = Hash(f * 40 + p % 37) & 0xFFFFFF;  // 37 colours, new ones every frame
        clip.insert(clip.end(),
                    {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16)});
      }
    }
  }
  const std::string err = Encode(clip, 24, pic.w, pic.h, "");
  EXPECT_NE(err.find("ZMBV: No longer dithering...\n"), std::string::npos);
  const std::string dec = Decode();
  ASSERT_EQ(dec.size(), clip.size());
  const size_t fs = size_t(pic.w) * pic.h * 3;
  for (uint32_t f = 0; f < frames; ++f) {
    if (rich[f]) {
      for (size_t i = 0; i < fs; i += 3)
        ASSERT_TRUE(regular.count(Rgb(reinterpret_cast<const unsigned char*>(&dec[f * fs + i]))))
            << "frame " << f;
    } else {
      EXPECT_EQ(0, std::memcmp(&dec[f * fs], &clip[f * fs], fs)) << "frame " << f;
    }
  }
}

}  // namespace
