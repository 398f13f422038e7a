// RIFF/WAVE headers: the PCM format and where the samples start, read from the first bytes of
// a file or a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True when the bytes begin like a WAVE file ("RIFF", a size, "WAVE"); needs 12 bytes.
bool LooksLikeWav(const uint8_t* data, size_t size);

// The format of the samples and where they lie.
struct WavFormat {
  uint32_t rate = 0;         // sample frames per second
  uint32_t channels = 0;     // interleaved channels
  uint32_t bits = 0;         // bits per sample as stored: 8 (unsigned), 16, 24 or 32 (signed)
  uint64_t data_offset = 0;  // byte offset of the first sample in the stream
  uint64_t data_size = 0;    // bytes of samples; meaningless when to_end is set
  bool to_end = false;       // the data chunk's size is 0 or 0xFFFFFFFF: samples run to the end
};

// What ParseWavHeader found.
enum class WavStatus { kNeedMore, kDone, kError };

// Parses the header from the first `size` bytes of the stream (`at_end`: no more follow): the
// "fmt " chunk (PCM or WAVE_FORMAT_EXTENSIBLE with a PCM sub-format, 8/16/24/32-bit integer)
// and the chunks up to "data". kNeedMore asks for more bytes; kError sets `error` and
// `error_offset` (the byte the fault was found at).
WavStatus ParseWavHeader(const uint8_t* data, size_t size, bool at_end, WavFormat* format,
                         std::string* error, uint64_t* error_offset);
