// WAVE headers as writers leave them, and the faults a reader meets, each at its byte.
#include "input/wav/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Builds WAVE headers byte by byte and checks what ParseWavHeader makes of them. Le appends the
// low bytes of a number, lowest first, and the other builders rest on it: Fmt gives a chunk body,
// Chunk frames a body, Data frames samples under a freely chosen size, and Wav adds the RIFF
// shell. Parse runs the reader over the result, and the tests compare either the fields or the
// error and its offset. The offsets follow from the layout: 12 bytes of RIFF header and 8 of chunk
// header put a leading fmt body at byte 20.
void Le(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(char(v >> (8 * i)));
}

std::string Chunk(const std::string& id, const std::string& body) {
  std::string s = id;
  // The size field leaves out the pad byte: "INFOx" is written with size 5 and takes 6 bytes, so a
  // reader that skips only 5 lands on the padding.
  Le(&s, uint32_t(body.size()), 4);
  s += body;
  if (body.size() & 1) s.push_back('\0');
  return s;
}

// A fmt chunk body: PCM (tag 1) or, with `extensible`, WAVE_FORMAT_EXTENSIBLE around `tag`.
std::string Fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, bool extensible,
                uint32_t align = 0) {
  // An align of 0 asks for the matching block size, e.g. 2 * 16 / 8 = 4. Whole-byte division makes
  // 12-bit mono come out as 1, and no channels as 0, so those cases pass their own value.
  if (!align) align = channels * bits / 8;
  std::string f;
  Le(&f, extensible ? 0xFFFE : tag, 2);
  Le(&f, channels, 2);
  Le(&f, rate, 4);
  Le(&f, rate * align, 4);
  Le(&f, align, 2);
  Le(&f, bits, 2);
  if (extensible) {
    // Counts the bytes after this field: 2 for the bits, 4 for the mask and 16 for the subformat.
    // The body grows from 16 to 40 bytes, which moves the first sample from 44 to 68.
    Le(&f, 22, 2);
    Le(&f, bits, 2);
    Le(&f, 0x3F, 4);  // channel mask
    Le(&f, tag, 2);
    // The tag above and these 14 bytes form the 16-byte subformat. The explicit length is needed
    // because the string begins with a zero byte, where a plain C string would end.
    f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return f;
}

std::string Wav(const std::string& chunks) {
  std::string s = "RIFF";
  Le(&s, uint32_t(chunks.size() + 4), 4);
  return s + "WAVE" + chunks;
}

// The size field is not taken from the samples, so a case can promise 18 bytes and supply none, or
// leave the size open. No pad byte is added.
std::string Data(uint32_t size_field, const std::string& samples) {
  std::string s = "data";
  Le(&s, size_field, 4);
  return s + samples;
}

// One parse of `bytes`, whole (no more follow) or of its first `size` bytes with more to come:
// what ParseWavHeader returned and what it filled in.
struct Parsed {
  WavStatus status = WavStatus::kError;
  WavFormat format;
  std::string error;
  uint64_t at = 0;
};
Parsed Parse(const std::string& bytes, size_t size = std::string::npos) {
  Parsed r;
  // Without a size the reader is told that the input ends here, so a cut header is an error; with
  // one, the same cut asks for more.
  const bool whole = size == std::string::npos;
  r.status = ParseWavHeader(reinterpret_cast<const uint8_t*>(bytes.data()),
                            whole ? bytes.size() : size, whole, &r.format, &r.error, &r.at);
  return r;
}

TEST(WavHeader, WhatWritersLeave) {
  const std::string pcm16 = Chunk("fmt ", Fmt(1, 2, 44100, 16, false));
  const struct {
    const char* name;
    std::string bytes;
    uint32_t rate, channels, bits;
    uint64_t data_offset, data_size;
    // True for the size fields 0 and 0xFFFFFFFF, where the samples run to the end of the stream.
    // data_size still reports the field as written.
    bool to_end;
  } cases[] = {
      {"16-bit stereo", Wav(pcm16 + Data(8, "abcdefgh")), 44100, 2, 16, 44, 8, false},
      {"a LIST chunk of odd size before the data (padded)",
       Wav(pcm16 + Chunk("LIST", "INFOx") + Data(4, "abcd")), 44100, 2, 16, 58, 4, false},
      {"extensible, 24-bit, six channels",
       Wav(Chunk("fmt ", Fmt(1, 6, 48000, 24, true)) + Data(18, "")), 48000, 6, 24, 68, 18, false},
      {"8-bit, fact chunk first",
       Wav(Chunk("fact", "abcd") + Chunk("fmt ", Fmt(1, 1, 8000, 8, false)) + Data(2, "")), 8000, 1,
       8, 56, 2, false},
      {"32-bit, written to a pipe (size all ones)",
       Wav(Chunk("fmt ", Fmt(1, 1, 96000, 32, false)) + Data(0xFFFFFFFF, "")), 96000, 1, 32, 44,
       0xFFFFFFFF, true},
      {"size 0 (left open)", Wav(pcm16 + Data(0, "")), 44100, 2, 16, 44, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed r = Parse(c.bytes);
    ASSERT_EQ(r.status, WavStatus::kDone) << r.error;
    const WavFormat& f = r.format;
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.bits, c.bits);
    EXPECT_EQ(f.data_offset, c.data_offset);
    EXPECT_EQ(f.data_size, c.data_size);
    EXPECT_EQ(f.to_end, c.to_end);
    // From a pipe a byte at a time: more is asked for until the data chunk's header is in.
    for (size_t n = 0; n < c.data_offset; ++n)
      ASSERT_EQ(Parse(c.bytes, n).status, WavStatus::kNeedMore) << n;
  }
}

TEST(WavHeader, FaultsAreNamedAtTheirByte) {
  const std::string data = Data(4, "abcd");
  const struct {
    const char* name;
    std::string bytes;
    // Counted from the start of the stream: with fmt first, its size is at 16, tag at 20, channels
    // at 22, rate at 24, block size at 32 and bits at 34. Extensible float is also expected at 20,
    // the outer tag, although the 3 itself lies at 44.
    uint64_t at;
    const char* message;
  } cases[] = {
      {"not RIFF/WAVE", std::string("RIFF\x04\x00\x00\x00WAVX", 12) + data, 0,
       "not a RIFF/WAVE stream"},
      {"IEEE float", Wav(Chunk("fmt ", Fmt(3, 1, 8000, 32, false)) + data), 20, "IEEE float"},
      {"extensible float", Wav(Chunk("fmt ", Fmt(3, 2, 8000, 32, true)) + data), 20, "IEEE float"},
      {"12-bit", Wav(Chunk("fmt ", Fmt(1, 1, 8000, 12, false, 2)) + data), 34, "12-bit"},
      {"no channels", Wav(Chunk("fmt ", Fmt(1, 0, 8000, 16, false, 2)) + data), 22, "no channels"},
      {"rate 0", Wav(Chunk("fmt ", Fmt(1, 1, 0, 16, false)) + data), 24, "a sample rate of 0"},
      {"block size wrong", Wav(Chunk("fmt ", Fmt(1, 2, 8000, 16, false, 2)) + data), 32,
       "a block of 2 bytes where 2 channels of 16 bits take 4"},
      {"fmt too short", Wav(Chunk("fmt ", Fmt(1, 1, 8000, 16, false).substr(0, 14)) + data), 16,
       "too short"},
      {"data before fmt", Wav(data + Chunk("fmt ", Fmt(1, 1, 8000, 16, false))), 12,
       "the data chunk comes before the fmt chunk"},
      {"a chunk of 4 GiB before the data",
       Wav(Chunk("fmt ", Fmt(1, 1, 8000, 16, false)) + "JUNK\xFF\xFF\xFF\xFF"), 40,
       "a chunk of 4294967295 bytes before the data chunk"},
      {"cut inside the fmt chunk", Wav(Chunk("fmt ", Fmt(1, 1, 8000, 16, false))).substr(0, 30), 30,
       "ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed r = Parse(c.bytes);
    ASSERT_EQ(r.status, WavStatus::kError);
    EXPECT_EQ(r.at, c.at);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

}  // namespace
