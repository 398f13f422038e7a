// Per-encoding state of the automatic palette and the quantizer, kept by
// ZMBV_MKV from frame to frame.
#pragma once

#include <cstdint>
#include <map>

enum PaletteMode : int32_t {
  PALETTE_QUANTIZED = 0,  // automatic palette abandoned; frames quantized or true colour
  PALETTE_RESUMED = 1,    // stored without changes after quantizing, no slot rewritten yet
  PALETTE_AUTOMATIC = 2,  // slots may hold colours of the automatic palette
};

struct PaletteState {
  uint32_t slot_age[256] = {};                   // frames since each slot was last used
  int32_t palette_mode = PALETTE_AUTOMATIC;      // what the palette slots hold
  std::map<uint32_t, uint32_t> color_slots;      // pixel value -> palette slot
};
