// The coding of one audio track's blocks: stored as they come (PCM), or as FLAC frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture/audio/audio_codec.h"
#include "capture/audio/flac_audio.h"

class AudioTrackCoder {
 public:
  // Where each coded block goes: its bytes and the number of its first sample in the track.
  using BlockSink =
      std::function<void(const unsigned char* bytes, size_t length, uint64_t first_sample)>;

  // Sets the track up for `codec` and audio of this format. FLAC that cannot store the
  // format falls back to PCM, with a message.
  void Open(AudioCodec codec, uint32_t rate, uint32_t bits, uint32_t chans);
  // The codec of the track set up by Open.
  AudioCodec codec() const { return codec_; }
  // The track's CodecID: "A_PCM/INT/LIT" or "A_FLAC".
  const char* CodecId() const;
  // The track's CodecPrivate: empty for PCM, the FLAC stream header for FLAC.
  const std::vector<uint8_t>& CodecPrivate() const;
  // True when blocks of this format can be stored in the track: a FLAC track codes one format
  // (samples of another would be stored wrong), a PCM track takes every block as it comes.
  bool Takes(uint32_t rate, uint32_t bits, uint32_t chans) const;
  // Codes one block of `samples` sample frames (`length` bytes), the first of which is sample
  // `first_sample` of the track, and hands each Matroska block to `sink`, oldest first. False,
  // after a message, when the block could not be coded (nothing of it is stored).
  bool Code(const unsigned char* bytes, size_t length, uint64_t samples, uint64_t first_sample,
            const BlockSink& sink);

 private:
  AudioCodec codec_ = AudioCodec::kPcm;
  FlacAudio flac_;
  FlacAudio::Frames flac_block_;
  std::vector<uint8_t> no_private_;
};
