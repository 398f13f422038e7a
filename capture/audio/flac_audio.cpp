// FLAC coding of the audio track with libFLAC.
//
// libFLAC writes fixed-blocksize streams and holds samples back until a block
// is full. Our blocks come in the sizes the producer chooses, and each must
// become frames of its own (a killed producer leaves whole blocks only, and
// the Matroska block keeps the PCM block's timestamp). So every block is one
// short libFLAC pass: set up, code the block, finish. The frames of a pass are
// numbered from 0, so each is renumbered by its first sample, as a
// variable-blocksize stream numbers them; STREAMINFO says the stream's block
// sizes vary.
#include "capture/audio/flac_audio.h"

#include <FLAC/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// libFLAC's level 5: its default, far cheaper than the video and close to
// the smallest output on game sound.
constexpr uint32_t kCompressionLevel = 5;

// The smallest block size a FLAC stream may declare; shorter frames still decode.
constexpr uint32_t kMinDeclaredBlock = 16;

// libFLAC's level 5 searches partition orders up to 5; 8 is the most a
// streamable FLAC file uses.
constexpr uint32_t kMaxPartitionOrder = 8;

// Binary pieces: the block in frames of 4096, 2048 ... 64 samples (the largest
// that fit, largest first), the last one shorter than 64.
constexpr uint32_t kLargestPiece = 4096, kSmallestPiece = 64;

uint8_t Crc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

struct Crc16Table {
  uint16_t t[256];
  Crc16Table() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i << 8);
      for (int b = 0; b < 8; ++b) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
      t[i] = c;
    }
  }
};

uint16_t Crc16(const uint8_t* p, size_t n) {
  static const Crc16Table table;
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ table.t[(crc >> 8) ^ p[i]]);
  return crc;
}

// Length of the coded number that starts with byte `lead`, or 0 when it is not a lead byte.
size_t CodedNumberLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  for (size_t len = 2; len <= 7; ++len) {
    const unsigned ones = unsigned(len) + 1;  // leading one bits, then a zero
    const uint8_t mask = uint8_t(0xFF << (8 - ones));
    const uint8_t want = uint8_t(0xFF << (8 - unsigned(len)));
    if ((lead & mask) == want) return len;
  }
  return 0;
}

void AppendCodedNumber(uint64_t v, std::vector<uint8_t>* out) {
  if (v < 0x80) {
    out->push_back(uint8_t(v));
    return;
  }
  size_t len = 2;
  while (len < 7 && v >= (uint64_t(1) << (5 * len + 1))) ++len;
  // 7 bytes: the lead byte 0xFE carries no value bits, six bytes of 6 bits each.
  const unsigned lead_bits = len == 7 ? 0 : unsigned(7 - len);
  const uint8_t lead_mark = uint8_t(0xFF << (8 - len));
  out->push_back(uint8_t(lead_mark | ((v >> (6 * (len - 1))) & ((1u << lead_bits) - 1))));
  for (size_t i = len - 1; i-- > 0;) out->push_back(uint8_t(0x80 | ((v >> (6 * i)) & 0x3F)));
}

}  // namespace

struct FlacAudioCallbacks {
  static FLAC__StreamEncoderWriteStatus Write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                              size_t bytes, uint32_t samples, uint32_t,
                                              void* client) {
    auto& pass = static_cast<FlacAudio*>(client)->pass_;
    if (samples == 0) {
      pass.metadata.insert(pass.metadata.end(), buffer, buffer + bytes);
    } else {
      pass.cut.emplace_back(pass.frames.size(), samples);
      pass.frames.insert(pass.frames.end(), buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
};

std::string FlacUnsupportedReason(uint32_t rate, uint32_t bits, uint32_t chans) {
  char text[160];
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    std::snprintf(text, sizeof text, "FLAC audio needs 8, 16, 24 or 32-bit samples, not %u-bit",
                  bits);
    return text;
  }
  if (bits > FLAC__REFERENCE_CODEC_MAX_BITS_PER_SAMPLE) {
    std::snprintf(text, sizeof text, "this libFLAC (%s) cannot store %u-bit samples",
                  FLAC__VERSION_STRING, bits);
    return text;
  }
  if (chans < 1 || chans > FLAC__MAX_CHANNELS) {
    std::snprintf(text, sizeof text, "FLAC audio has 1 to %u channels, not %u",
                  unsigned(FLAC__MAX_CHANNELS), chans);
    return text;
  }
  if (rate < 1 || rate > FLAC__MAX_SAMPLE_RATE) {
    std::snprintf(text, sizeof text, "FLAC audio has 1 to %u samples per second, not %u",
                  unsigned(FLAC__MAX_SAMPLE_RATE), rate);
    return text;
  }
  return {};
}

FlacAudio::~FlacAudio() {
  if (encoder_) FLAC__stream_encoder_delete(encoder_);
}

bool FlacAudio::Configure(uint32_t blocksize, std::string* error) {
  // finish() puts every setting back to its default, so each pass sets them all.
  FLAC__StreamEncoder* e = encoder_;
  const bool ok = FLAC__stream_encoder_set_verify(e, false) &&
                  // Odd rates, 32-bit samples and short frames are outside the
                  // streamable subset; every decoder of Matroska files takes them.
                  FLAC__stream_encoder_set_streamable_subset(e, false) &&
                  FLAC__stream_encoder_set_channels(e, chans_) &&
                  FLAC__stream_encoder_set_bits_per_sample(e, bits_) &&
                  FLAC__stream_encoder_set_sample_rate(e, rate_) &&
                  FLAC__stream_encoder_set_compression_level(e, kCompressionLevel) &&
                  FLAC__stream_encoder_set_blocksize(e, blocksize) &&
                  // Square waves leave long runs of zero residual broken by
                  // single edges; small partitions give the runs their own
                  // Rice parameter.
                  FLAC__stream_encoder_set_max_residual_partition_order(e, kMaxPartitionOrder);
  if (!ok) {
    *error = "the FLAC encoder refused its settings";
    return false;
  }
  pass_.metadata.clear();
  pass_.frames.clear();
  pass_.cut.clear();
  const FLAC__StreamEncoderInitStatus st = FLAC__stream_encoder_init_stream(
      e, FlacAudioCallbacks::Write, nullptr, nullptr, nullptr, this);
  if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    *error =
        std::string("the FLAC encoder could not start: ") + FLAC__StreamEncoderInitStatusString[st];
    if (st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) {
      *error += std::string(" (") +
                FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)] + ")";
    }
    return false;
  }
  return true;
}

bool FlacAudio::Open(uint32_t rate, uint32_t bits, uint32_t chans, std::string* error) {
  const std::string why = FlacUnsupportedReason(rate, bits, chans);
  if (!why.empty()) {
    *error = why;
    return false;
  }
  if (!encoder_) encoder_ = FLAC__stream_encoder_new();
  if (!encoder_) {
    *error = "out of memory for the FLAC encoder";
    return false;
  }
  rate_ = rate;
  bits_ = bits;
  chans_ = chans;
  // An empty pass yields the marker and the metadata blocks libFLAC starts a
  // stream with; the first of them is STREAMINFO.
  if (!Configure(kMaxFrameSamples, error)) return false;
  FLAC__stream_encoder_finish(encoder_);
  const std::vector<uint8_t>& m = pass_.metadata;
  constexpr size_t kInfoLength = 34;
  if (m.size() < 8 + kInfoLength || std::memcmp(m.data(), "fLaC", 4) != 0 || (m[4] & 0x7F) != 0 ||
      ((size_t(m[5]) << 16) | (size_t(m[6]) << 8) | m[7]) != kInfoLength) {
    *error = "the FLAC encoder began its stream without STREAMINFO";
    return false;
  }
  codec_private_.assign(m.begin(), m.begin() + 8 + kInfoLength);
  codec_private_[4] = 0x80;  // the last (only) metadata block
  uint8_t* info = codec_private_.data() + 8;
  // Block sizes vary from block to block: declare the range, not one size.
  info[0] = uint8_t(kMinDeclaredBlock >> 8);
  info[1] = uint8_t(kMinDeclaredBlock);
  info[2] = uint8_t(kMaxFrameSamples >> 8);
  info[3] = uint8_t(kMaxFrameSamples);
  // Frame sizes, total samples and the MD5 digest are unknown while recording.
  std::memset(info + 4, 0, 6);
  info[13] &= 0xF0;
  std::memset(info + 14, 0, 4 + 16);
  return true;
}

bool FlacAudio::EncodeBlock(const unsigned char* pcm, uint32_t nsamples, uint64_t first_sample,
                            Frames* out, std::string* error) {
  out->Clear();
  if (nsamples == 0) return true;
  if (!encoder_ || chans_ == 0) {
    *error = "the FLAC track was not set up";
    return false;
  }
  const size_t count = size_t(nsamples) * chans_;
  samples_.resize(count);
  int32_t* s = samples_.data();
  switch (bits_) {
    case 8:
      for (size_t i = 0; i < count; ++i) s[i] = int32_t(pcm[i]) - 128;
      break;
    case 16:
      for (size_t i = 0; i < count; ++i)
        s[i] = int16_t(uint16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
      break;
    case 24:
      for (size_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(pcm[3 * i]) | (uint32_t(pcm[3 * i + 1]) << 8) |
                           (uint32_t(pcm[3 * i + 2]) << 16);
        s[i] = int32_t(v << 8) >> 8;
      }
      break;
    default:
      std::memcpy(s, pcm, count * 4);  // little-endian host
      break;
  }

  // Two ways to cut the block into frames; the smaller result is kept. As
  // few frames as possible (as even as the limit allows) suit smooth sound,
  // whose predictor and coefficients then cost least. Frames whose length is
  // a multiple of a large power of two can be split into small partitions,
  // which suits square waves and gaps; block lengths such as 735 (44100 Hz
  // at 60 fps) have no such factor and allow only one partition per frame.
  const uint32_t frames = (nsamples + kMaxFrameSamples - 1) / kMaxFrameSamples;
  uint32_t even = (nsamples + frames - 1) / frames;
  if (even < kMinDeclaredBlock) even = kMinDeclaredBlock;  // the pass ends sooner
  if (!CodePass(s, nsamples, even, first_sample, out, error)) return false;
  const bool one_piece =
      nsamples < kSmallestPiece || (nsamples <= kLargestPiece && !(nsamples & (nsamples - 1)));
  if (one_piece) return true;  // the pieces would be the same frame
  Frames& pieces = pieces_;    // kept from block to block, so its buffers are reused
  pieces.Clear();
  for (uint32_t done = 0; done < nsamples;) {
    const uint32_t left = nsamples - done;
    uint32_t length = left < kSmallestPiece ? left : kLargestPiece;
    while (length > left) length >>= 1;
    const uint32_t blocksize = length < kMinDeclaredBlock ? kMinDeclaredBlock : length;
    if (!CodePass(s + size_t(done) * chans_, length, blocksize, first_sample + done, &pieces,
                  error)) {
      out->Clear();
      return false;
    }
    done += length;
  }
  // Every frame is stored in a Matroska block of its own, whose head costs
  // about a dozen bytes.
  constexpr size_t kBlockHead = 12;
  if (pieces.bytes.size() + kBlockHead * pieces.sizes.size() <
      out->bytes.size() + kBlockHead * out->sizes.size()) {
    std::swap(pieces, *out);
  }
  return true;
}

bool FlacAudio::CodePass(const int32_t* s, uint32_t nsamples, uint32_t blocksize,
                         uint64_t first_sample, Frames* out, std::string* error) {
  if (!Configure(blocksize, error)) return false;
  const bool coded = FLAC__stream_encoder_process_interleaved(encoder_, s, nsamples);
  const FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(encoder_);
  const bool finished = FLAC__stream_encoder_finish(encoder_);
  if (!coded || !finished) {
    *error = std::string("the FLAC encoder failed: ") + FLAC__StreamEncoderStateString[state];
    out->Clear();
    return false;
  }
  uint64_t sample = first_sample;
  uint64_t total = 0;
  for (size_t i = 0; i < pass_.cut.size(); ++i) {
    const size_t begin = pass_.cut[i].first;
    const size_t end = i + 1 < pass_.cut.size() ? pass_.cut[i + 1].first : pass_.frames.size();
    const size_t before = out->bytes.size();
    if (!RenumberFlacFrame(pass_.frames.data() + begin, end - begin, sample, &out->bytes)) {
      *error = sample >> 36 ? "the audio is too long for FLAC frame numbers"
                            : "the FLAC encoder wrote a frame that could not be renumbered";
      out->Clear();
      return false;
    }
    out->sizes.push_back(uint32_t(out->bytes.size() - before));
    out->samples.push_back(pass_.cut[i].second);
    sample += pass_.cut[i].second;
    total += pass_.cut[i].second;
  }
  if (total != nsamples) {
    *error = "the FLAC encoder did not code the whole block";
    out->Clear();
    return false;
  }
  return true;
}

bool RenumberFlacFrame(const uint8_t* f, size_t size, uint64_t sample, std::vector<uint8_t>* out) {
  if (sample >> 36) return false;
  // Sync code, blocking bit, block size and rate codes, channels and depth.
  if (size < 4 + 1 + 1 + 2 || f[0] != 0xFF || (f[1] & 0xFE) != 0xF8) return false;
  const size_t number_length = CodedNumberLength(f[4]);
  if (number_length == 0) return false;
  const unsigned size_code = f[2] >> 4, rate_code = f[2] & 0x0F;
  size_t extra = 0;
  if (size_code == 6) extra += 1;
  if (size_code == 7) extra += 2;
  if (rate_code == 12) extra += 1;
  if (rate_code == 13 || rate_code == 14) extra += 2;
  const size_t header = 4 + number_length + extra;  // without its CRC-8
  if (size < header + 1 + 2 || Crc8(f, header) != f[header]) return false;

  const size_t start = out->size();
  out->insert(out->end(), f, f + 4);
  (*out)[start + 1] |= 0x01;  // variable block size: the header numbers samples
  AppendCodedNumber(sample, out);
  out->insert(out->end(), f + 4 + number_length, f + header);
  out->push_back(Crc8(out->data() + start, out->size() - start));
  out->insert(out->end(), f + header + 1, f + size - 2);
  const uint16_t crc = Crc16(out->data() + start, out->size() - start);
  out->push_back(uint8_t(crc >> 8));
  out->push_back(uint8_t(crc));
  return true;
}
