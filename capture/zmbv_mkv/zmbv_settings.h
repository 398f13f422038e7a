// Quantization policy of the ZMBV encoding, set from the -q levels before the
// encoder process is forked and constant for the whole encoding.
#pragma once

#include <cstdint>

// Frames of 16/24/32-bit pixels with at most 256 distinct values are stored paletted.
extern bool ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES;
// Frames not stored paletted without changes go out as 32-bit true colour.
extern bool ZMBV_NEVER_QUANTIZE;
// Quantize to the predefined palette instead of the regular 5x7x7 one.
extern bool ZMBV_QUANTIZE_CUSTOM_PALETTE;
// Dither by positional dithering with gamma correction instead of fast regular dithering.
extern bool ZMBV_QUANTIZE_ADVANCED_DITHERING;

// Deflate worker threads asked for: -1 when not given (TARNWICK_THREADS, else 1, applies),
// 0 for one per core.
extern int ZMBV_THREADS;
// The count asked for: ZMBV_THREADS, else TARNWICK_THREADS, else 1 (0: one per core).
int RequestedEncoderThreads();
// The worker count an encoding starts with: ZMBV_THREADS, else TARNWICK_THREADS, else 1;
// 0 becomes the number of cores this process may run on.
int EncoderThreadCount();
// True when an encoding asked for `requested` threads (0: one per core) deflates each frame in
// pieces: any count but 1, so that a machine of one core writes what one of many does.
bool EncoderDeflatesInPieces(int requested);
// Effort of the ZMBV search and deflate (0 fast, 1 default, 2 thorough) set by the
// command line; -1 when it set none, and the encoder then takes TARNWICK_EFFORT.
extern int ZMBV_EFFORT;
// The effort an encoding uses: ZMBV_EFFORT when set, else TARNWICK_EFFORT from the
// environment, else 1. A TARNWICK_EFFORT that is not 0, 1 or 2 is reported on
// standard error and ignored.
int ZmbvEffort();

// Most frames from one key frame to the next, set by --keyint; 0 when it set none, and the
// encoder then takes TARNWICK_KEYINT.
extern uint32_t ZMBV_KEYINT;
// The key interval an encoding uses: ZMBV_KEYINT when set, else TARNWICK_KEYINT, else 0 (the
// fixed schedule). A TARNWICK_KEYINT that is not one is reported on standard error and ignored.
uint32_t ZmbvKeyint();
// Display aspect ratio set by --aspect, in lowest terms; 0:0 when it set none, and the encoder
// then takes TARNWICK_ASPECT.
extern uint32_t ZMBV_ASPECT_W, ZMBV_ASPECT_H;
// The display aspect ratio an encoding uses: ZMBV_ASPECT_W:H when set, else TARNWICK_ASPECT,
// else 0:0 (square pixels). A TARNWICK_ASPECT that is not one is reported and ignored.
void ZmbvAspect(uint32_t* w, uint32_t* h);
// Opening single-coloured 15/16-bit frames are stored black: 1 set by --blank-unicolour, -1
// when not given (TARNWICK_BLANK_UNICOLOUR decides, else they are kept as they are).
extern int BLANK_UNICOLOUR;
// Whether opening single-coloured frames are stored black, from BLANK_UNICOLOUR or the
// environment; a TARNWICK_BLANK_UNICOLOUR that is not on or off is reported and ignored.
bool BlankUnicolourFrames();
