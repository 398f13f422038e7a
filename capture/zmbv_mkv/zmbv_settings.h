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
