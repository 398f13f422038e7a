// Per-encoding state of the automatic palette and the quantizer, kept by
// ZMBV_MKV from frame to frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "capture/quant/fsballocator.h"
#include "capture/quant/kdtree.h"

enum PaletteMode : int32_t {
  PALETTE_QUANTIZED = 0,  // automatic palette abandoned; frames quantized or true colour
  PALETTE_RESUMED = 1,    // stored without changes after quantizing, no slot rewritten yet
  PALETTE_AUTOMATIC = 2,  // slots may hold colours of the automatic palette
};

struct PaletteState {
  // The 16 candidate palette slots of one colour, sorted by palette_luma ascending.
  struct ncand {
    unsigned char cand[16];
  };
  using SlotMap = std::map<uint32_t, uint32_t, std::less<uint32_t>,
                           FSBAllocator<std::pair<const uint32_t, uint32_t>>>;
  using CandMap = std::map<uint32_t, ncand, std::less<uint32_t>,
                           FSBAllocator<std::pair<const uint32_t, ncand>>>;

  uint32_t slot_age[256] = {};               // frames stored without changes since each slot was last used
  int32_t palette_mode = PALETTE_AUTOMATIC;  // what the palette slots hold
  SlotMap color_slots;                       // pixel value -> palette slot
  KDTree<unsigned char, 3> color_tree;       // installed quantization palette, value = slot
  double linear_palette[256][3] = {};        // (channel / 255)^2 of each quantization slot
  uint32_t palette_luma[256] = {};           // 299 R + 587 G + 114 B of each quantization slot
  CandMap cand_cache;                        // R << 16 | G << 8 | B -> its 16 candidates
};
