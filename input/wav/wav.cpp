// RIFF/WAVE headers.
#include "input/wav/wav.h"

#include <cstring>

namespace {

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// The tail of the sub-format GUID that marks a WAVE_FORMAT_EXTENSIBLE sub-format as one of the
// classic format tags (its first two bytes), as KSDATAFORMAT_SUBTYPE_PCM has it.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Chunks before "data" larger than this are taken for damage: a header is small.
constexpr uint64_t kMaxHeaderBytes = 16u << 20;

WavStatus Fail(std::string* error, uint64_t* offset, uint64_t at, std::string what) {
  *error = std::move(what);
  *offset = at;
  return WavStatus::kError;
}

std::string TagName(uint32_t tag) {
  switch (tag) {
    case 3: return "IEEE float";
    case 6: return "A-law";
    case 7: return "mu-law";
    case 2: return "ADPCM";
    case 0x55: return "MP3";
    default: return "format tag " + std::to_string(tag);
  }
}

}  // namespace

bool LooksLikeWav(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
}

WavStatus ParseWavHeader(const uint8_t* data, size_t size, bool at_end, WavFormat* format,
                         std::string* error, uint64_t* error_offset) {
  auto need = [&](uint64_t end) { return end > size; };
  auto short_input = [&](uint64_t at) {
    if (!at_end) return WavStatus::kNeedMore;
    return Fail(error, error_offset, at, "the WAVE header ends early");
  };
  if (need(12)) return short_input(size);
  if (!LooksLikeWav(data, size)) return Fail(error, error_offset, 0, "not a RIFF/WAVE stream");
  bool have_format = false;
  uint64_t pos = 12;
  for (;;) {
    if (need(pos + 8)) return short_input(size);
    const uint8_t* chunk = data + pos;
    const uint32_t length = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format)
        return Fail(error, error_offset, pos, "the data chunk comes before the fmt chunk");
      format->data_offset = pos + 8;
      format->data_size = length;
      // Streaming writers cannot go back to fill in the size: 0 and all ones mean "to the end".
      format->to_end = length == 0 || length == 0xFFFFFFFFu;
      return WavStatus::kDone;
    }
    // A header is small: a chunk before the data that reaches past this is taken for damage
    // (and is not waited for on a pipe).
    if (pos + 8 + uint64_t(length) > kMaxHeaderBytes)
      return Fail(error, error_offset, pos + 4,
                  "a chunk of " + std::to_string(length) + " bytes before the data chunk");
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) return Fail(error, error_offset, pos + 4, "the fmt chunk is too short");
      if (need(pos + 8 + length)) return short_input(size);
      const uint8_t* f = chunk + 8;
      uint32_t tag = Le16(f);
      const uint32_t channels = Le16(f + 2), rate = Le32(f + 4), align = Le16(f + 12);
      const uint32_t bits = Le16(f + 14);
      if (tag == 0xFFFE) {
        if (length < 40 || Le16(f + 16) < 22)
          return Fail(error, error_offset, pos + 8 + 16, "the extensible fmt chunk is too short");
        if (std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0)
          return Fail(error, error_offset, pos + 8 + 24, "the extensible sub-format is unknown");
        tag = Le16(f + 24);
      }
      if (tag != 1)
        return Fail(error, error_offset, pos + 8,
                    TagName(tag) + " samples are not taken (only integer PCM)");
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Fail(error, error_offset, pos + 8 + 14,
                    std::to_string(bits) + "-bit samples are not taken (8, 16, 24 or 32)");
      if (channels == 0) return Fail(error, error_offset, pos + 8 + 2, "no channels");
      if (rate == 0) return Fail(error, error_offset, pos + 8 + 4, "a sample rate of 0");
      if (align != channels * bits / 8)
        return Fail(error, error_offset, pos + 8 + 12,
                    "a block of " + std::to_string(align) + " bytes where " +
                        std::to_string(channels) + " channels of " + std::to_string(bits) +
                        " bits take " + std::to_string(channels * bits / 8));
      format->rate = rate;
      format->channels = channels;
      format->bits = bits;
      have_format = true;
    }
    pos += 8 + uint64_t(length) + (length & 1);  // chunks are padded to an even size
  }
}
