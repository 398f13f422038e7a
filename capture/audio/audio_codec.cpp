// The audio codec choice: the command line's, or TARNWICK_AUDIO for host programs.
#include "capture/audio/audio_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Kept apart from `chosen`, whose resting value is also kPcm: an explicit PCM choice must still
// override TARNWICK_AUDIO=flac.
bool has_choice = false;
AudioCodec chosen = AudioCodec::kPcm;
}  // namespace

bool ParseAudioCodec(const char* text, AudioCodec* out) {
  // The match is exact, so "FLAC" fails, and a failure leaves *out unwritten.
  if (std::strcmp(text, "pcm") == 0) {
    *out = AudioCodec::kPcm;
    return true;
  }
  if (std::strcmp(text, "flac") == 0) {
    *out = AudioCodec::kFlac;
    return true;
  }
  return false;
}

AudioCodec ChosenAudioCodec() {
  if (has_choice) return chosen;
  return AudioCodecFromEnvironment();
}

AudioCodec AudioCodecFromEnvironment() {
  const char* env = std::getenv("TARNWICK_AUDIO");
  // An empty value counts as unset: PCM, without the message below.
  if (!env || !*env) return AudioCodec::kPcm;
  AudioCodec codec;
  if (ParseAudioCodec(env, &codec)) return codec;
  std::fprintf(stderr, "tarnwick: TARNWICK_AUDIO=%s is not pcm or flac; the audio is PCM\n", env);
  return AudioCodec::kPcm;
}

void SetAudioCodec(AudioCodec codec) {
  has_choice = true;
  chosen = codec;
}

void ResetAudioCodecChoice() {
  // Clearing this flag is what makes ChosenAudioCodec read the environment again.
  has_choice = false;
  chosen = AudioCodec::kPcm;
}
