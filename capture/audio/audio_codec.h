// The codec of the Matroska audio track, and how a writer learns which one to use.
#pragma once

#include <cstdint>
#include <string>

// Codec of the audio track written by the Matroska writer.
enum class AudioCodec { kPcm, kFlac };

// The codec named by `text` ("pcm" or "flac"); false for any other text.
bool ParseAudioCodec(const char* text, AudioCodec* out);

// The codec chosen for the next writer: the one set by SetAudioCodec if any,
// otherwise TARNWICK_AUDIO from the environment (read at each call), otherwise PCM.
// An unknown TARNWICK_AUDIO value is reported on standard error and means PCM.
AudioCodec ChosenAudioCodec();
// The codec TARNWICK_AUDIO names (read at each call), PCM when it is not set; an unknown
// value is reported on standard error and means PCM.
AudioCodec AudioCodecFromEnvironment();
// Fixes the codec for every later writer of this process (the command line's choice).
void SetAudioCodec(AudioCodec codec);
// Forgets a SetAudioCodec choice (tests).
void ResetAudioCodecChoice();

// Why FLAC cannot store audio of this format (a message without a line end),
// or an empty text when it can.
std::string FlacUnsupportedReason(uint32_t rate, uint32_t bits, uint32_t chans);
