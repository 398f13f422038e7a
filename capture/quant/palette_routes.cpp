// Paletted storage routes: automatic palette, too many colours, quantize.
#include "capture/quant/palette_routes.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>

#include "capture/quant/quantizer.h"
#include "pixel/rgbtorgb.h"

namespace {

bool first = true;

using FrameColours = std::set<uint32_t, std::less<uint32_t>, FSBAllocator<uint32_t>>;

// Key of a pixel as color_slots holds it: the 16-bit word, B | G << 8 | R << 16,
// or the whole 32-bit word.
template <unsigned Bytes>
inline uint32_t PixelKey(const unsigned char* p) {
  if constexpr (Bytes == 2) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  } else if constexpr (Bytes == 3) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  } else {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Enters the distinct keys of the frame into `index` (and `colours` when
// given), stopping at the 257th; returns their number.
template <unsigned Bytes>
uint32_t Gather(const unsigned char* data, size_t n, ColourIndex& index, FrameColours* colours) {
  index.Clear();
  if (n == 0) return 0;
  // Every pixel is looked up, repeats too: a probe that finds its key is
  // cheaper than a branch on "same as the last pixel", which dithered
  // pictures make unpredictable.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = PixelKey<Bytes>(data + i * Bytes);
    if (index.Insert(key)) {
      if (colours) colours->insert(key);
      if (index.size() == 257) break;
    }
  }
  return index.size();
}

uint32_t GatherAny(const unsigned char* data, size_t n, uint32_t bpp, ColourIndex& index,
                   FrameColours* colours) {
  switch (bpp) {
    case 16: return Gather<2>(data, n, index, colours);
    case 24: return Gather<3>(data, n, index, colours);
    case 32: return Gather<4>(data, n, index, colours);
    default: index.Clear(); return 0;
  }
}

// Writes each pixel's slot (from `index`) into out.
template <unsigned Bytes>
void MapSlots(const unsigned char* data, size_t n, const ColourIndex& index, unsigned char* out) {
  // One lookup per pixel, for the same reason as in Gather.
  for (size_t i = 0; i < n; ++i)
    out[i] = (unsigned char)index.Get(PixelKey<Bytes>(data + i * Bytes));
}

// Palette entry of an automatic-palette value.
void WriteEntry(unsigned char* entry, uint32_t value, uint32_t bpp, bool expand) {
  if (bpp == 16) {
    if (expand)
      Unbuild16Expanded(entry, uint16_t(value));
    else
      Unbuild16(entry, uint16_t(value));
  } else {
    entry[0] = (unsigned char)(value >> 16);
    entry[1] = (unsigned char)(value >> 8);
    entry[2] = (unsigned char)value;
  }
  entry[3] = 0;
}

// The frame as 24-bit (bytes B, G, R); `widen_all`: 16-bit pixels of the frame's tail too are
// widened by repeating their top bits, as the conversion does for the pixels before them.
const unsigned char* ToTwentyFour(PaletteState& pal, const unsigned char* data, size_t n,
                                  uint32_t bpp, bool widen_all = false) {
  if (bpp != 16 && bpp != 32) return data;
  std::vector<unsigned char>& frame = pal.converted;
  frame.resize(3 * n);
  if (bpp == 16) {
    Convert16To24Frame(data, frame.data(), uint32_t(n), false);
    if (widen_all) {
      for (size_t i = n - n % 8; i < n; ++i) {
        unsigned char rgb[3];
        Unbuild16Expanded(rgb, uint16_t(data[2 * i] | data[2 * i + 1] << 8));
        frame[3 * i] = rgb[2], frame[3 * i + 1] = rgb[1], frame[3 * i + 2] = rgb[0];
      }
    }
  } else {
    Convert32To24Frame(data, frame.data(), uint32_t(n));
  }
  return frame.data();
}

}  // namespace

void PaletteFirstCall() {
  if (first) {
    first = false;
    FillThresholdMatrix();
  }
}

uint32_t CountFrameColours(PaletteState& pal, const unsigned char* data, uint32_t n, uint32_t bpp) {
  return GatherAny(data, n, bpp, pal.frame_index, nullptr);
}

uint32_t CountFrameColoursReference(const unsigned char* data, uint32_t n, uint32_t bpp) {
  const unsigned bytes = bpp == 16 ? 2 : bpp == 24 ? 3 : bpp == 32 ? 4 : 0;
  if (!bytes) return 0;
  FrameColours frame_colors;
  for (uint32_t i = 0; i < n && frame_colors.size() < 257; ++i) {
    const unsigned char* p = data + size_t(i) * bytes;
    uint32_t key = 0;
    for (unsigned k = 0; k < bytes; ++k) key |= uint32_t(p[k]) << (8 * k);
    frame_colors.insert(key);
  }
  return uint32_t(frame_colors.size());
}

bool PaletteFitsWithoutChanges(PaletteState& pal, const unsigned char* data, uint32_t n,
                               uint32_t bpp) {
  if (bpp != 16 && bpp != 24 && bpp != 32) return false;
  return CountFrameColours(pal, data, n, bpp) <= 256;
}

RouteFrame PaletteWithoutChanges(const Route& r, bool colours_counted) {
  PaletteState& pal = r.pal;
  const unsigned char* data = r.data;
  const uint32_t bpp = r.bpp;
  std::vector<unsigned char>& conv_buf = r.conv_buf;
  unsigned char* previous_palette = r.previous_palette;
  zmbv_format_t& format = r.format;
  const size_t n = size_t(r.width) * r.height;
  if (pal.palette_mode == PALETTE_QUANTIZED) {
    if (pal.verbose) fprintf(stderr, "ZMBV: No longer dithering...\n");
    pal.palette_mode = PALETTE_RESUMED;
    // The quantization palette has overwritten the slots the map names (and the
    // predefined palette leaves its own keys there): start again from an empty
    // map so that every value of this frame is written into the palette.
    pal.color_slots.clear();
  }
  if (format != zmbv_fmt_8bpp) {
    if (pal.verbose)
      fprintf(stderr, "ZMBV:Changing to 8bpp format (from format %u)\n", unsigned(format));
    format = zmbv_fmt_8bpp;
    r.make_keyframe = true;
  }

  ColourIndex& index = pal.frame_index;
  FrameColours frame_colors;
  if (colours_counted && index.size() <= 256) {
    // The count that routed this frame left every value of it in the index:
    // no second pass over the pixels.
    for (unsigned i = 0; i < index.size(); ++i) frame_colors.insert(index.KeyAt(i));
  } else {
    GatherAny(data, n, bpp, index, &frame_colors);
  }
  // More values than slots (the caller did not count): the largest values get
  // no slot of their own and their pixels show slot 0.
  while (frame_colors.size() > 256) frame_colors.erase(std::prev(frame_colors.end()));

  // Slots named by the map and which value names each; slots this frame needs.
  bool named[256] = {};
  uint32_t owner[256] = {};
  bool in_frame[256] = {};
  unsigned kept = 0;
  uint32_t missing[256];
  unsigned nmissing = 0;
  for (uint32_t v : frame_colors) {
    auto it = pal.color_slots.find(v);
    if (it != pal.color_slots.end()) {
      ++kept;
      in_frame[it->second & 0xFF] = true;
      index.Set(v, uint16_t(it->second));
    } else {
      missing[nmissing++] = v;
    }
  }
  if (nmissing) {
    for (const auto& [value, slot] : pal.color_slots) {
      named[slot & 0xFF] = true;
      owner[slot & 0xFF] = value;
    }
    unsigned replaced = 0;
    unsigned next_free = 0;
    for (unsigned m = 0; m < nmissing; ++m) {
      const uint32_t v = missing[m];
      while (next_free < 256 && named[next_free]) ++next_free;
      unsigned slot;
      if (next_free < 256) {
        slot = next_free;
      } else {
        // Every slot is named: take the one unused for the most frames among
        // those this frame does not show (lowest slot on a tie), dropping the
        // value that held it.
        slot = 256;
        for (unsigned s = 0; s < 256; ++s)
          if (!in_frame[s] && (slot == 256 || pal.slot_age[s] > pal.slot_age[slot])) slot = s;
        if (slot == 256) slot = 0;  // cannot happen: the frame has at most 256 values
        pal.color_slots.erase(owner[slot]);
        ++replaced;
      }
      named[slot] = true;
      in_frame[slot] = true;
      owner[slot] = v;
      pal.color_slots.emplace(v, slot);
      index.Set(v, uint16_t(slot));
      unsigned char* entry = previous_palette + 4 * slot;
      WriteEntry(entry, v, bpp, pal.widen_16bit);
      if (pal.verbose)
        fprintf(stderr, "ZMBV palette slot %u set to: %02X,%02X,%02X\n", slot, entry[0], entry[1],
                entry[2]);
    }
    if (pal.verbose)
      fprintf(
          stderr,
          "ZMBV palette replaced: %u kept, %u was missing, %u added, %u replaced, %zu colors in "
          "palette\n",
          kept, nmissing, nmissing, replaced, pal.color_slots.size());
    pal.palette_mode = PALETTE_AUTOMATIC;
  }

  for (unsigned s = 0; s < 256; ++s) {
    if (in_frame[s]) pal.slot_age[s] = 0;
    ++pal.slot_age[s];
  }

  conv_buf.resize(n);
  switch (bpp) {
    case 16: MapSlots<2>(data, n, index, conv_buf.data()); break;
    case 24: MapSlots<3>(data, n, index, conv_buf.data()); break;
    case 32: MapSlots<4>(data, n, index, conv_buf.data()); break;
    default: std::memset(conv_buf.data(), 0, n); break;
  }
  return {conv_buf.data(), 1};
}

RouteFrame PaletteTooManyColours(const Route& r, bool true_colour) {
  const unsigned char* frame = ToTwentyFour(r.pal, r.data, size_t(r.width) * r.height, r.bpp,
                                            true_colour && r.pal.widen_16bit);
  if (r.pal.palette_mode == PALETTE_AUTOMATIC) {
    r.pal.palette_mode = PALETTE_QUANTIZED;
    r.format = zmbv_fmt_1bpp;
    if (r.pal.verbose) fprintf(stderr, "ZMBV: Cannot use automatic palette anymore...\n");
  }
  return {frame, 3};
}

RouteFrame PaletteQuantize(const Route& r, const QuantizeFlags& flags, const QuantizeRunner& run) {
  const size_t n = size_t(r.width) * r.height;
  const unsigned char* frame = ToTwentyFour(r.pal, r.data, n, r.bpp);
  if (r.format != zmbv_fmt_8bpp) {
    InstallQuantizationPalette(r.pal, r.previous_palette, flags.custom_palette);
    if (r.pal.verbose)
      fprintf(stderr, "ZMBV:Changing to 8bpp format (from format %u)\n", unsigned(r.format));
    r.format = zmbv_fmt_8bpp;
    r.make_keyframe = true;
  }
  r.conv_buf.resize(n);
  // Fast regular dithering yields slots of the regular palette; with the
  // predefined palette installed those slots hold unrelated colours, so that
  // palette is always dithered positionally.
  const bool positional = flags.advanced_dithering || flags.custom_palette;
  QuantizeFrame(r.pal, frame, r.width, r.height, positional, r.conv_buf.data(), run);
  return {r.conv_buf.data(), 1};
}
