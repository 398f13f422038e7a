// The input pump: reads source frames and their audio, scales, and passes
// frames through (repeated) or hands them to the blending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "frontend/exit_status.h"
#include "frontend/inputs.h"

// The two inputs of a run, opened before the output is created.
struct PumpInputs {
  FILE* video = nullptr;
  FILE* audio = nullptr;
  // Their readers, made by OpenInputs; RunInputPump makes raw ones when none is given.
  std::shared_ptr<InputReaders> readers;
};

// Opens the inputs so that neither open waits for a writer of the other (FIFOs), refuses ones
// that cannot be opened (255) or are folders (1), and reads what their headers say into the
// settings (InputReaders::ReadHeaders). Prints the message; returns nothing with both inputs
// open, or the exit status with none open.
ExitStatus OpenInputs(PumpInputs* in);

// Checks, with the settings complete and before anything is opened for writing, what would
// make the run fail: zero rates, audio blocks above kMaxAudioBlockBytes, scaling of I420/YUY2, rate
// pairs whose repetition or blending cannot be held in bounded memory (1). Prints the message;
// closes the inputs when it refuses.
ExitStatus CheckInputs(PumpInputs* in);

// With the settings complete, before the writer is opened: tells the writers of a raw
// regular-file video input whose frames go on unchanged, so that they may take its frames from
// the file instead of being sent their bytes.
void OfferVideoInputFile(const PumpInputs& in);

// What a run of the pump did.
struct PumpResult {
  int status = 0;                // 0, or 1 after a read error
  uint64_t complete_frames = 0;  // source frames read whole
  uint64_t frames_sent = 0;      // output frames handed on
  uint64_t audio_bytes = 0;      // audio bytes read
};

// Runs the pump with the completed settings and the inputs of
// OpenInputs and CheckInputs (closed on return, the writer closed too): the buffer
// sizes from the settings, then the loop over the source frames. A read error
// is reported with the input's name, damage of a NUT or y4m input with the
// byte offset; what was read before it is kept. A stop signal ends the run like
// the end of the input, without the frame it interrupted; the whole frames
// already read ahead are handed on.
PumpResult RunInputPump(PumpInputs in);

// Scales a w0 x h0 frame of `bytes_per_pixel` bytes into w1 x h1 by the
// nearest-pixel forward mapping (target pixel X takes source ceil((X+1)*w0/w1)-1).
void ScaleFrame(const unsigned char* src, uint32_t w0, uint32_t h0, unsigned char* dst, uint32_t w1,
                uint32_t h1, unsigned bytes_per_pixel);

// True when the rates and layouts call for blending rather than pass-through.
bool NeedsBlending(uint64_t fpshi, uint64_t fpslo, uint64_t newhi, uint64_t newlo, uint32_t in_bpp,
                   uint32_t out_bpp);

// Output frames made from one source frame at most, by repetition or
// blending: before the next source frame (and its audio) they are all queued.
constexpr long double kMaxFramesPerSourceFrame = 10000;
// Blending keeps every source frame of one output period in memory; at most this many bytes.
constexpr long double kMaxBlendWindowBytes = 1024.0L * 1024 * 1024;

// The largest audio block of one source frame.
constexpr uint64_t kMaxAudioBlockBytes = uint64_t(64) << 20;

// Sample frames for the next source frame, exact for any fraction (the sum
// after n frames is floor(n * rate * fpslo / fpshi)); `remainder` carries the
// rest. The caller keeps blocks below 2^32 sample frames.
uint32_t NextAudioSamples(uint32_t rate, uint64_t fpshi, uint64_t fpslo, uint64_t* remainder);
