// Quantization policy of the ZMBV encoding, set from the -q levels before the
// encoder process is forked and constant for the whole encoding.
#pragma once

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
// The worker count an encoding starts with: ZMBV_THREADS, else TARNWICK_THREADS, else 1;
// 0 becomes the number of cores this process may run on.
int EncoderThreadCount();
// The same count as asked for, before 0 is resolved.
int RequestedThreadCount();
// Effort of the ZMBV search and deflate (0 fast, 1 default, 2 thorough) set by the
// command line; -1 when it set none, and the encoder then takes TARNWICK_EFFORT.
extern int ZMBV_EFFORT;
// The effort an encoding uses: ZMBV_EFFORT when set, else TARNWICK_EFFORT from the
// environment, else 1. A TARNWICK_EFFORT that is not 0, 1 or 2 is reported on
// standard error and ignored.
int ZmbvEffort();
