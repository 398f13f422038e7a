// FLAC audio for the Matroska audio track: libFLAC codes every audio block the
// encoder receives into whole FLAC frames of its own, so that each block keeps
// its place (and its timestamp) in the file as a PCM block would.
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/audio/audio_codec.h"

// One FLAC audio track: the codec set-up and the coding of its blocks.
class FlacAudio {
 public:
  FlacAudio() = default;
  FlacAudio(const FlacAudio&) = delete;
  FlacAudio& operator=(const FlacAudio&) = delete;
  // Releases the libFLAC encoder.
  ~FlacAudio();

  // Sets the track up for one format (FlacUnsupportedReason must be empty for
  // it); false, with the reason in *error, when libFLAC cannot be set up.
  bool Open(uint32_t rate, uint32_t bits, uint32_t chans, std::string* error);
  // True when blocks of this format can be coded by the track set up by Open.
  bool Matches(uint32_t rate, uint32_t bits, uint32_t chans) const {
    return rate == rate_ && bits == bits_ && chans == chans_;
  }
  // The track's CodecPrivate: the "fLaC" marker and the STREAMINFO block. Valid after Open.
  const std::vector<uint8_t>& CodecPrivate() const { return codec_private_; }
  // The FLAC frames of one block, one after the other.
  struct Frames {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> sizes;    // bytes of each frame
    std::vector<uint32_t> samples;  // sample frames in each frame
    // Empties all three lists.
    void Clear() {
      bytes.clear();
      sizes.clear();
      samples.clear();
    }
  };
  // Codes `nsamples` interleaved sample frames laid out as a PCM track stores
  // them (8-bit unsigned, wider samples signed little-endian), the first of
  // which is sample number `first_sample` of the track, into *out (replaced):
  // complete FLAC frames of at most kMaxFrameSamples each. False, with the
  // reason in *error, when libFLAC fails or the sample number no longer fits a
  // frame header.
  bool EncodeBlock(const unsigned char* pcm, uint32_t nsamples, uint64_t first_sample, Frames* out,
                   std::string* error);

  // Frames of one block are at most this many samples long.
  static constexpr uint32_t kMaxFrameSamples = 4608;

 private:
  bool Configure(uint32_t blocksize, std::string* error);
  // One libFLAC pass over nsamples widened sample frames in frames of
  // `blocksize` (the last one shorter), appended to *out renumbered from first_sample.
  bool CodePass(const int32_t* s, uint32_t nsamples, uint32_t blocksize, uint64_t first_sample,
                Frames* out, std::string* error);

  FLAC__StreamEncoder* encoder_ = nullptr;
  uint32_t rate_ = 0, bits_ = 0, chans_ = 0;
  std::vector<uint8_t> codec_private_;
  std::vector<int32_t> samples_;  // the block widened for libFLAC
  Frames pieces_;                 // the block cut the other way
  // Output of the running libFLAC pass, filled by its write callback.
  struct Pass {
    std::vector<uint8_t> metadata;                 // marker and metadata blocks
    std::vector<uint8_t> frames;                   // frames as libFLAC numbered them
    std::vector<std::pair<size_t, uint32_t>> cut;  // (offset in frames, samples) per frame
  } pass_;
  friend struct FlacAudioCallbacks;
};

// Rewrites one FLAC frame of a fixed-blocksize stream (`size` bytes) as a frame
// of a variable-blocksize stream that starts at sample number `sample`, and
// appends it to *out; false when the bytes are not such a frame or `sample`
// needs more than 36 bits.
bool RenumberFlacFrame(const uint8_t* frame, size_t size, uint64_t sample,
                       std::vector<uint8_t>* out);
