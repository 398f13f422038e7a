// Run settings of the encoder program: fixed by the command line before the
// writer is opened, read by the input pump and the frame blending afterwards.
#pragma once

#include <cstdint>
#include <string>

extern std::string VideoInputFileName;  // raw video input, "/dev/stdin" by default
extern std::string AudioInputFileName;  // raw PCM input, "/dev/null" by default
extern std::string OutputFileName;      // Matroska output, "/dev/stdout" by default

extern uint32_t ORIGWIDTH, ORIGHEIGHT;  // input frame size in pixels
extern uint32_t IN_BPP;                 // input bpp code
extern uint32_t WIDTH, HEIGHT;          // output frame size in pixels
extern uint32_t OUT_BPP;                // output bpp code
extern bool SwapRedBlue;                // read by the frame blending's converters
extern uint32_t RATE;                   // audio sample frames per second
extern uint32_t CHANNELS;               // audio channels
extern uint32_t BITS;                   // bits per audio sample

extern uint64_t FPSHI, FPSLO;        // source frame rate as FPSHI / FPSLO
extern uint64_t FPSNEWHI, FPSNEWLO;  // target frame rate as FPSNEWHI / FPSNEWLO
extern uint32_t fps_fixed;           // target rate, frames per second * 2^24

extern std::string EncodingRecipe;  // the video command, "MKV:" + OutputFileName
extern std::string StatsFileName;   // --stats: the per-frame CSV (empty: none)
// -f: "raw", "nut" or "y4m"; empty: by the input's first bytes.
extern std::string VideoInputFormat;
// --audio-format: "raw" or "wav"; empty: by the first bytes.
extern std::string AudioInputFormat;

// --frames, or -t turned into frames: the run ends after them (0: no end).
extern uint64_t MaxOutputFrames;
extern bool NoOverwrite;      // -n: an existing output file is not replaced
extern bool AudioInputGiven;  // -I was given
// The video input carries the audio itself (a NUT file with an audio stream). Without it or
// -I the file has no audio track.
extern bool AudioInVideoInput;

// Puts every setting above back to its start value.
void ResetRunSettings();

// Frame size in bytes of w x h pixels of bpp code `bpp` (12 -> 1.5 bytes per
// pixel; 15, 16, 17 -> 2; 24 -> 3; 32 -> 4; I420 and YUY2 of an odd width or
// height with their chroma rounded up), cut to 32 bits.
uint32_t FrameBytes(uint32_t bpp, uint32_t w, uint32_t h);
