// Arbitrary audio formats and blocks into the FLAC track coder: a format it
// takes must come back from libFLAC's decoder sample for sample, with every
// frame numbered by its first sample and no CRC or sync error; a format it
// refuses must be refused with a reason.
//
// Input: byte 0 picks the sample width (8, 16, 24, 32, or a width FLAC does not
// take), byte 1 the channels (0..15), bytes 2-4 the rate (little-endian, 0 to
// 2^24 - 1), byte 5 the number of blocks (1..16), bytes 6-10 the first sample
// number (40 bits); the rest are the samples, cut into that many blocks of
// equal length (the last takes the remainder).
#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/audio/flac_audio.h"

namespace {

struct Stream {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  std::vector<uint8_t> pcm;               // decoded, packed as the input
  std::vector<uint64_t> starts, lengths;  // of every frame, in samples
  unsigned errors = 0;
};

FLAC__StreamDecoderReadStatus Read(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n,
                                   void* client) {
  Stream* s = static_cast<Stream*>(client);
  const size_t left = s->bytes.size() - s->pos;
  if (left == 0) {
    *n = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  if (*n > left) *n = left;
  std::memcpy(buf, s->bytes.data() + s->pos, *n);
  s->pos += *n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                     const FLAC__int32* const buffer[], void* client) {
  Stream* s = static_cast<Stream*>(client);
  s->starts.push_back(frame->header.number.sample_number);
  s->lengths.push_back(frame->header.blocksize);
  const unsigned bytes = frame->header.bits_per_sample / 8;
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    for (unsigned c = 0; c < frame->header.channels; ++c) {
      const uint32_t v = uint32_t(buffer[c][i]) + (bytes == 1 ? 128 : 0);
      for (unsigned b = 0; b < bytes; ++b) s->pcm.push_back(uint8_t(v >> (8 * b)));
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}

void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  ++static_cast<Stream*>(client)->errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  static const uint32_t kWidths[] = {8, 16, 24, 32, 0, 12, 20, 40};
  const uint32_t bits = kWidths[data[0] % 8];
  const uint32_t chans = data[1] % 16;
  const uint32_t rate = uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16;
  const uint32_t blocks = 1 + data[5] % 16;
  uint64_t first = 0;
  for (int i = 0; i < 5; ++i) first |= uint64_t(data[6 + i]) << (8 * i);
  const uint8_t* pcm = data + 11;
  const size_t pcm_size = size - 11;

  FlacAudio flac;
  std::string error;
  const std::string why = FlacUnsupportedReason(rate, bits, chans);
  if (!flac.Open(rate, bits, chans, &error)) {
    if (why.empty() || error != why) std::abort();  // refused only with its reason
    return 0;
  }
  if (!why.empty()) std::abort();
  const size_t frame_bytes = size_t(chans) * (bits / 8);
  const uint64_t total = pcm_size / frame_bytes;
  const uint64_t step = total / blocks;

  Stream s;
  s.bytes = flac.CodecPrivate();
  FlacAudio::Frames out;
  uint64_t done = 0;
  std::vector<uint64_t> block_starts;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint64_t n = b + 1 == blocks ? total - done : step;
    const bool ok =
        flac.EncodeBlock(pcm + done * frame_bytes, uint32_t(n), first + done, &out, &error);
    // Sample numbers are 36 bits: a block one of whose frames would start
    // past them is refused whole; one that ends within them is not.
    const uint64_t kLimit = uint64_t(1) << 36;
    if (n > 0 && first + done + n <= kLimit && !ok) std::abort();
    if (n > 0 && first + done >= kLimit && ok) std::abort();
    if (n == 0 && !ok) std::abort();
    if (!ok) {
      if (!out.bytes.empty()) std::abort();
      break;
    }
    if (n > 0) block_starts.push_back(first + done);
    size_t sum = 0;
    for (uint32_t length : out.sizes) sum += length;
    if (sum != out.bytes.size() || out.sizes.size() != out.samples.size()) std::abort();
    s.bytes.insert(s.bytes.end(), out.bytes.begin(), out.bytes.end());
    done += n;
  }

  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (!dec) std::abort();
  if (FLAC__stream_decoder_init_stream(dec, Read, nullptr, nullptr, nullptr, nullptr, Write,
                                       Metadata, Error,
                                       &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::abort();
  }
  FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  FLAC__stream_decoder_delete(dec);
  if (s.errors != 0) std::abort();
  if (s.pcm.size() != done * frame_bytes ||
      (!s.pcm.empty() && std::memcmp(s.pcm.data(), pcm, s.pcm.size()) != 0)) {
    std::abort();
  }
  // Frames follow one another from the first sample, and every block begins one.
  size_t k = 0;
  for (size_t i = 0; i < s.starts.size(); ++i) {
    if (s.starts[i] != (i == 0 ? first : s.starts[i - 1] + s.lengths[i - 1])) std::abort();
    if (k < block_starts.size() && block_starts[k] == s.starts[i]) ++k;
  }
  if (k != block_starts.size()) std::abort();
  return 0;
}
