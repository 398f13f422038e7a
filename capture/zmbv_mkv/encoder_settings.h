// EncoderSettings: everything one recording is encoded with, in one value. The command line
// and the capture interface fill it (from their options, the storage-policy flags and the
// environment, each read once, when the writer is opened); the writer hands it to its encoder
// process, which reads nothing else. Nothing here is process-wide: two recordings of one
// process may be encoded with different settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/audio/audio_codec.h"
#include "capture/writer/log_level.h"

// How frames of many colours are stored: the four flags of the -q levels.
struct QuantPolicy {
  // Frames of 16/24/32-bit pixels with at most 256 distinct values are stored paletted.
  bool paletted_without_changes = true;
  // Frames not stored paletted without changes go out as 32-bit true colour (lossless).
  bool never_quantize = false;
  // Quantize to the predefined palette instead of the regular 5x7x7 one.
  bool custom_palette = false;
  // Dither by positional dithering with gamma correction instead of fast regular dithering.
  bool advanced_dithering = true;
};

// Applies one -q level (0..5) to `policy` as the command line does: each level sets only
// some of the flags, so levels given one after the other accumulate. False for any other
// level, leaving `policy` as it was.
bool ApplyQuantLevel(int level, QuantPolicy* policy);

// The encoder's thread counts: 0 asks for one per core.
constexpr int kMaxEncoderThreads = 256;

struct EncoderSettings {
  QuantPolicy quant;
  // Effort of the ZMBV search and deflate: 0 fast, 1 default, 2 thorough. With effort_auto,
  // the effort of the first key interval; each next one's follows how far the encoder is
  // behind its input (effort_control.h).
  int effort = 1;
  bool effort_auto = false;
  // Threads of the encoding, as asked for: 0 for one per core, else 1..kMaxEncoderThreads.
  int threads = 1;
  AudioCodec audio_codec = AudioCodec::kPcm;
  LogLevel log_level = LogLevel::kProgress;
  // Payload bytes per deflate piece when the frames are deflated by several threads; 0 for the
  // deflater's default (tests make it small to cut small frames into many pieces).
  size_t piece_bytes = 0;
  // The exact frame rate fps_num / fps_den when the producer knows it (0 / 0 when not): frames
  // whose fixed-point rate is its cut are timed from the fraction.
  uint64_t fps_num = 0, fps_den = 0;
  // The tracks are declared when the writer opens (a tw_recorder): the audio track, if any,
  // exists from the start, so the header goes out with the first frame and nothing waits.
  // Otherwise (the capture interface) the tracks come from the first frame and audio block.
  bool tracks_declared = false;
  // The declared audio track: sample frames per second (0: no audio track), bits per sample
  // and channels.
  uint32_t audio_rate = 0, audio_bits = 0, audio_chans = 0;
  // The producer may ask for the latest frame again (a tw_recorder's repeat): the encoder
  // process keeps a copy of each frame that comes through the shared ring for it.
  bool repeats = false;
  // Most frames from one key frame to the next (--keyint); 0 keeps the fixed schedule (0, 60,
  // 71 and every 300th frame).
  uint32_t keyint = 0;
  // Display aspect ratio of the pictures (--aspect W:H), in lowest terms; 0:0 for square pixels.
  uint32_t aspect_w = 0, aspect_h = 0;
  // Opening single-coloured 15/16-bit frames are stored black (--blank-unicolour).
  bool blank_unicolour = false;
  // Effort 1 deflates with zlib level 9's own match search (TARNWICK_FULL_DEFLATE): the bytes
  // of earlier versions, instead of its shortened search.
  bool full_deflate = false;
};

// The worker count `threads` stands for: itself, or for 0 the number of cores this process
// may run on.
int ResolvedThreadCount(int threads);

// Reads a thread count (decimal, 0..kMaxEncoderThreads) from text; false when it is not one.
bool ParseThreadCount(const char* text, int* out);

// The effort code of --effort auto (ChosenSettings::effort, ParseEffort).
constexpr int kAutoEffort = 3;
// Reads an effort ("0", "1" or "2", or "auto" for kAutoEffort, nothing else); false when it is
// not one.
bool ParseEffort(const char* text, int* out);

// The longest key interval --keyint takes.
constexpr uint32_t kMaxKeyint = 1000000;
// Reads a key interval (decimal, 1..kMaxKeyint); false when it is not one.
bool ParseKeyint(const char* text, uint32_t* out);
// Reads a display aspect ratio "W:H" (or "W/H") of whole numbers 1..65535, and gives it in
// lowest terms; false when it is not one.
bool ParseAspect(const char* text, uint32_t* w, uint32_t* h);
// Reads an on/off setting: "1", "yes", "on" or "0", "no", "off"; false for anything else.
bool ParseSwitch(const char* text, bool* out);

// What a front end chose for one recording, each field unset by default: a chosen value is
// taken as it is, an unset one from the environment.
struct ChosenSettings {
  int effort = -1;                      // 0..2 or kAutoEffort; -1: TARNWICK_EFFORT, else 1
  int threads = -1;                     // 0..kMaxEncoderThreads; -1: TARNWICK_THREADS, else 1
  uint32_t keyint = 0;                  // 1..kMaxKeyint; 0: TARNWICK_KEYINT, else the schedule
  uint32_t aspect_w = 0, aspect_h = 0;  // 0:0: TARNWICK_ASPECT, else square pixels
  int blank_unicolour = -1;             // 0 or 1; -1: TARNWICK_BLANK_UNICOLOUR, else off
};

// True when any count but 1 was asked for (0 included): each frame is then deflated in pieces,
// so that a machine of one core writes what one of many does.
bool EncoderDeflatesInPieces(int requested_threads);

// Whether opening single-coloured 15/16-bit frames are stored black: `chosen` (0 or 1), or for
// -1 TARNWICK_BLANK_UNICOLOUR (a value that is not on or off is reported and ignored).
bool BlankUnicolourSetting(int chosen);

// The settings of a writer: the storage-policy flags (ZMBV_...) as they stand with
// TARNWICK_QUANT's -q level (0..5) applied to them; effort, threads, key interval, aspect and
// the blackening of single-coloured frames as `chosen` gives them, else TARNWICK_EFFORT,
// TARNWICK_THREADS, TARNWICK_KEYINT, TARNWICK_ASPECT and TARNWICK_BLANK_UNICOLOUR; effort 1's
// full deflate from TARNWICK_FULL_DEFLATE; the audio codec and log level chosen for the
// process, else TARNWICK_AUDIO and TARNWICK_LOG. Each is read
// once here. A value that is not valid is reported on standard error and the default applies:
// a host's environment should not stop its recording.
EncoderSettings SettingsFromEnvironment(const ChosenSettings& chosen = {});
