// An audio track's blocks as PCM or FLAC. Each FLAC frame is a block of its own, timed by its
// first sample: readers time the frames of a lace as if all were equally long, which these
// frames are not.
#include "capture/audio/audio_track.h"

#include <cstdio>
#include <string>

void AudioTrackCoder::Open(AudioCodec codec, uint32_t rate, uint32_t bits, uint32_t chans) {
  codec_ = codec;
  if (codec_ != AudioCodec::kFlac) return;
  std::string error;
  if (!flac_.Open(rate, bits, chans, &error)) {
    std::fprintf(stderr, "tarnwick: %s; the audio is stored as PCM\n", error.c_str());
    codec_ = AudioCodec::kPcm;
  }
}

const char* AudioTrackCoder::CodecId() const {
  return codec_ == AudioCodec::kFlac ? "A_FLAC" : "A_PCM/INT/LIT";
}

const std::vector<uint8_t>& AudioTrackCoder::CodecPrivate() const {
  return codec_ == AudioCodec::kFlac ? flac_.CodecPrivate() : no_private_;
}

bool AudioTrackCoder::Takes(uint32_t rate, uint32_t bits, uint32_t chans) const {
  return codec_ != AudioCodec::kFlac || flac_.Matches(rate, bits, chans);
}

bool AudioTrackCoder::Code(const unsigned char* bytes, size_t length, uint64_t samples,
                           uint64_t first_sample, const BlockSink& sink) {
  if (codec_ != AudioCodec::kFlac) {
    sink(bytes, length, first_sample);
    return true;
  }
  if (samples == 0) return true;  // no FLAC frame holds nothing
  std::string error;
  if (!flac_.EncodeBlock(bytes, uint32_t(samples), first_sample, &flac_block_, &error)) {
    std::fprintf(stderr, "tarnwick: %s; %llu audio samples are not stored\n", error.c_str(),
                 static_cast<unsigned long long>(samples));
    return false;
  }
  const uint8_t* data = flac_block_.bytes.data();
  uint64_t first = first_sample;
  for (size_t i = 0; i < flac_block_.sizes.size(); ++i) {
    sink(data, flac_block_.sizes[i], first);
    data += flac_block_.sizes[i];
    first += flac_block_.samples[i];
  }
  return true;
}
