// Per-encoding state of the automatic palette and the quantizer, kept by
// the encoder from frame to frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "capture/quant/fsballocator.h"
#include "capture/quant/kdtree.h"

// Open-addressing hash of the distinct pixel values of one frame (at most 257
// of them), each with its palette slot: membership and the slot of a pixel in
// about one probe instead of a tree search per pixel.
class ColourIndex {
 public:
  static constexpr unsigned kBits = 10;
  static constexpr unsigned kSize = 1u << kBits;  // load stays below 1/3
  static constexpr uint16_t kEmpty = 0xFFFF;

  // An empty index.
  ColourIndex() { std::memset(val_, 0xFF, sizeof val_); }

  // Forgets every key (touches only the positions in use).
  void Clear() {
    for (unsigned i = 0; i < nused_; ++i) val_[used_[i]] = kEmpty;
    nused_ = 0;
  }

  // Number of keys.
  unsigned size() const { return nused_; }

  // The i-th key added (i < size()).
  uint32_t KeyAt(unsigned i) const { return key_[used_[i]]; }

  // Adds key unless present; true when it was added. At most kSize / 2 keys.
  bool Insert(uint32_t key) {
    unsigned pos = Hash(key);
    while (val_[pos] != kEmpty) {
      if (key_[pos] == key) return false;
      pos = (pos + 1) & (kSize - 1);
    }
    key_[pos] = key;
    val_[pos] = 0;
    used_[nused_++] = uint16_t(pos);
    return true;
  }

  // The value stored with key (0 when the key is absent).
  uint16_t Get(uint32_t key) const {
    unsigned pos = Hash(key);
    while (val_[pos] != kEmpty) {
      if (key_[pos] == key) return val_[pos];
      pos = (pos + 1) & (kSize - 1);
    }
    return 0;
  }

  // Stores v with key when the key is present.
  void Set(uint32_t key, uint16_t v) {
    unsigned pos = Hash(key);
    while (val_[pos] != kEmpty) {
      if (key_[pos] == key) {
        val_[pos] = v;
        return;
      }
      pos = (pos + 1) & (kSize - 1);
    }
  }

 private:
  static unsigned Hash(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kBits); }

  uint32_t key_[kSize];
  uint16_t val_[kSize];
  uint16_t used_[kSize];
  unsigned nused_ = 0;
};

// The installed quantization palette's tree as flat arrays, for a brute-force
// search that finds the nearest point faster than the unbalanced tree walk. It
// serves only the tree it was made from (same root and count).
struct FlatPalette {
  const KDTree<unsigned char, 3>::KDNode* root = nullptr;  // nullptr: not made
  unsigned count = 0;
  unsigned n = 0;  // points, padded to an even number with far-away copies
  alignas(16) double x[256];
  alignas(16) double y[256];
  alignas(16) double z[256];
  unsigned char value[256];
};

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

  uint32_t slot_age[256] = {};  // frames stored without changes since each slot was last used
  int32_t palette_mode = PALETTE_AUTOMATIC;  // what the palette slots hold
  SlotMap color_slots;                       // pixel value -> palette slot
  KDTree<unsigned char, 3> color_tree;       // installed quantization palette, value = slot
  double linear_palette[256][3] = {};        // (channel / 255)^2 of each quantization slot
  uint32_t palette_luma[256] = {};           // 299 R + 587 G + 114 B of each quantization slot
  CandMap cand_cache;                        // R << 16 | G << 8 | B -> its 16 candidates
  FlatPalette flat;                          // color_tree as flat arrays
  ColourIndex frame_index;               // the values of the frame counted last, with their slots
  std::vector<unsigned char> converted;  // 24-bit copy of a frame converted for quantization
  bool verbose = true;                   // the palette and format lines go to standard error
  // 16-bit values become colours by repeating each field's top bits, as players show 16-bit
  // pixels: in the automatic palette's entries and in frames that go on as true colour, so a
  // frame shows alike stored paletted, as true colour or as 16-bit. False keeps the plain
  // shifts of earlier versions (low bits zero; kept for the golden files).
  bool widen_16bit = true;
};
