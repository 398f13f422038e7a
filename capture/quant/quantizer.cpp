// Quantization palettes and dithering.
#include "capture/quant/quantizer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
#include <emmintrin.h>
#endif

// Turns 24-bit pixels into palette slots by ordered dithering, in two ways that share one
// threshold matrix. FillThresholdMatrix has to run before a frame is quantized, and
// InstallQuantizationPalette before positional dithering, because it fills the linear colours,
// lumas and k-d tree that the search reads. The fast way computes a slot by arithmetic alone. The
// positional way gives each new colour 16 candidate slots, caches them in PaletteState and lets
// the pixel's threshold pick one. The nearest-colour search scans a flat copy of the tree first
// and goes to the tree itself on a tie.
unsigned q32x32[32][32];

void FillThresholdMatrix() {
  for (unsigned y = 0; y < 32; ++y) {
    for (unsigned x = 0; x < 32; ++x) {
      // The pair (x XOR y, x) determines (x, y), so interleaving the two gives each cell its own
      // value. The low coordinate bits land in the high value bits, which keeps neighbours far
      // apart: the top left 2 x 2 cells are 0, 768 and below them 512, 256.
      const unsigned t = x ^ y;
      unsigned v = 0;
      // From bit 9 down: bit k of (x XOR y), then bit k of x, for k = 0..4.
      for (unsigned k = 0; k < 5; ++k) {
        v |= ((t >> k) & 1u) << (9 - 2 * k);
        v |= ((x >> k) & 1u) << (8 - 2 * k);
      }
      q32x32[y][x] = v;
    }
  }
}

// The order matters: an entry's slot is its position less the repeats before it, and the tree is
// filled in the same order.
const uint32_t constpal[kConstPalSize] = {
    0x000000, 0x00005F, 0x000087, 0x0000AF, 0x0000D7, 0x0000FF, 0x005F00, 0x005F5F, 0x005F87,
    0x005FAF, 0x005FD7, 0x005FFF, 0x008700, 0x00875F, 0x008787, 0x0087AF, 0x0087D7, 0x0087FF,
    0x00AF00, 0x00AF5F, 0x00AF87, 0x00AFAF, 0x00AFD7, 0x00AFFF, 0x00D700, 0x00D75F, 0x00D787,
    0x00D7AF, 0x00D7D7, 0x00D7FF, 0x00FF00, 0x00FF5F, 0x00FF87, 0x00FFAF, 0x00FFD7, 0x00FFFF,
    0x870000, 0x87005F, 0x870087, 0x8700AF, 0x8700D7, 0x8700FF, 0x875F00, 0x875F5F, 0x875F87,
    0x875FAF, 0x875FD7, 0x875FFF, 0x878700, 0x87875F, 0x878787, 0x8787AF, 0x8787D7, 0x8787FF,
    0x87AF00, 0x87AF5F, 0x87AF87, 0x87AFAF, 0x87AFD7, 0x87AFFF, 0x87D700, 0x87D75F, 0x87D787,
    0x87D7AF, 0x87D7D7, 0x87D7FF, 0x87FF00, 0x87FF5F, 0x87FF87, 0x87FFAF, 0x87FFD7, 0x87FFFF,
    0xAF0000, 0xAF005F, 0xAF0087, 0xAF00AF, 0xAF00D7, 0xAF00FF, 0xAF5F00, 0xAF5F5F, 0xAF5F87,
    0xAF5FAF, 0xAF5FD7, 0xAF5FFF, 0xAFAF00, 0xAFAF5F, 0xAFAF87, 0xAFAFAF, 0xAFAFD7, 0xAFAFFF,
    0xD7AF00, 0xD7AF5F, 0xD7AF87, 0xD7AFAF, 0xD7AFD7, 0xD7AFFF, 0xD7D700, 0xD7D75F, 0xD7D787,
    0xD7D7AF, 0xD7D7D7, 0xD7D7FF, 0xD7FF00, 0xD7FF5F, 0xD7FF87, 0xD7FFAF, 0xD7FFD7, 0xD7FFFF,
    0xFF0000, 0xFF005F, 0xFF0087, 0xFF00FF, 0xFF8700, 0xFF875F, 0xFF8787, 0xFF87FF, 0xFFAF00,
    0xFFAF5F, 0xFFAF87, 0xFFAFAF, 0xFFAFFF, 0xFFD700, 0xFFD75F, 0xFFD787, 0xFFD7AF, 0xFFD7FF,
    0xFFFF00, 0xFFFF5F, 0xFFFF87, 0xFFFFD7, 0xFFFFFF, 0xAAAAAA, 0x888888, 0xCCCCCC, 0xA5A5A5,
    0xAA5500, 0x00AA00, 0xFF55FF, 0x00AAAA, 0x55FF55, 0x0000AA, 0x020102, 0x030107, 0x03020D,
    0x06040A, 0x0A0312, 0x080518, 0x12071C, 0x0C0926, 0x0E0E0F, 0x1A0826, 0x120649, 0x120E36,
    0x220B2F, 0x181130, 0x191819, 0x260D35, 0x181240, 0x290E3D, 0x201443, 0x1E154A, 0x2F0E46,
    0x300C5B, 0x29164A, 0x201953, 0x222222, 0x36114E, 0x240DA7, 0x3B0F64, 0x301956, 0x37155C,
    0x291D59, 0x3D1459, 0x41165E, 0x391B63, 0x2D2D2C, 0x461662, 0x3C1A69, 0x451864, 0x332168,
    0x451868, 0x491764, 0x491863, 0x3717A1, 0x451A6D, 0x411980, 0x4B1966, 0x4A1969, 0x411D70,
    0x3C206E, 0x4B196E, 0x382274, 0x343434, 0x3F2275, 0x3F2C4A, 0x4C1A89, 0x4F1D77, 0x3D267C,
    0x373837, 0x381EBB, 0x412985, 0x501F94, 0x502B6A, 0x472B8D, 0x3F403F, 0x57259E, 0x444444,
    0x5B2BAF, 0x4E4E4E, 0x622FC3, 0x614179, 0x6D3EAE, 0x595959, 0x656565, 0x7C568E, 0x727172,
    0x808080, 0x9175A3, 0x8C8C8C, 0x99989A, 0xAC95B8, 0xA2A3A1, 0xA5A7A4, 0xAAABA9, 0xAFB1AE,
    0xB6B7B6, 0xBFBEC0, 0xCBC2CE, 0xD8D7D8, 0xE5E4E6, 0xF2F2F2, 0x244B5B, 0x204351, 0x1C3C48,
    0x12252D, 0x091216,
};

namespace {

inline void SetEntry(unsigned char* palette, unsigned slot, unsigned r, unsigned g, unsigned b) {
  unsigned char* e = palette + 4 * slot;
  e[0] = (unsigned char)r;
  e[1] = (unsigned char)g;
  e[2] = (unsigned char)b;
  e[3] = 0;
}

// Slots 0..244: the 5x7x7 cube; 245..254: ten greys; 255: magenta again.
unsigned InstallRegular(unsigned char* palette, bool verbose) {
  // 127 stands last, out of brightness order, because FastDitherSlot maps the middle one of its
  // seven red steps to index 4 and the other steps to indices 0..3.
  static const unsigned kRed[5] = {0, 85, 170, 255, 127};
  for (unsigned r = 0; r < 5; ++r) {
    for (unsigned g = 0; g < 7; ++g) {
      for (unsigned b = 0; b < 7; ++b) {
        const unsigned slot = 49 * r + 7 * g + b;
        // Integer division gives the seven levels 0, 42, 85, 127, 170, 212 and 255.
        const unsigned red = kRed[r], green = 85 * g / 2, blue = 85 * b / 2;
        SetEntry(palette, slot, red, green, blue);
        if (verbose) fprintf(stderr, "ZMBV color %u: %02X,%02X,%02X\n", slot, red, green, blue);
      }
    }
  }
  // The ramp runs from 23 to 232 and leaves out black and white, which the cube already holds in
  // slots 0 and 195.
  for (unsigned k = 1; k <= 10; ++k) {
    const unsigned v = (255 * k * 2 + 11) / 22;  // floor(255 k / 11 + 0.5)
    SetEntry(palette, 244 + k, v, v, v);
    if (verbose) fprintf(stderr, "ZMBV color %u: %02X,%02X,%02X\n", 244 + k, v, v, v);
  }
  // The same colour as cube slot 153 (49 * 3 + 6).
  SetEntry(palette, 255, 255, 0, 255);
  return 256;
}

// The predefined colours in order, skipping repeats; color_slots serves as the
// set of colours taken (keyed R | G << 8 | B << 16).
unsigned InstallPredefined(PaletteState& pal, unsigned char* palette) {
  if (pal.verbose) fprintf(stderr, "%u predefined colors\n", kConstPalSize);
  pal.color_slots.clear();
  unsigned slot = 0;
  for (unsigned i = 0; i < kConstPalSize; ++i) {
    const uint32_t c = constpal[i];
    const unsigned r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    const uint32_t key = r | g << 8 | b << 16;
    // emplace leaves an existing key alone and reports false, so the first slot of a repeated
    // colour stands. A repeat does not advance slot, so the slots stay dense and the returned
    // count can be below kConstPalSize.
    if (!pal.color_slots.emplace(key, slot).second) {
      if (pal.verbose) fprintf(stderr, "Duplicate %06X ignored\n", unsigned(c));
      continue;
    }
    SetEntry(palette, slot, r, g, b);
    ++slot;
  }
  return slot;
}

// Approximates linear light with a gamma of 2, mapping 0..255 to 0..1. Errors are added up in this
// space, so that mixed pixels average as light does: 127 becomes about 0.248, not 0.5.
inline double Linear(unsigned v) {
  const double x = v / 255.0;
  return x * x;
}

using Tree = KDTree<unsigned char, 3>;

// pal.flat serves only queries whose nearest point is unique: then the tree's
// answer is that point too, since the walk finds the true minimum of the same
// distances computed the same way. A tie is left to the tree, whose order of
// reaching decides it.

void FlattenNodes(const Tree::KDNode* node, FlatPalette& f) {
  // The limit keeps the copy within 256 points; BuildFlat then sees a count that differs from the
  // tree's and leaves the flat copy disabled.
  if (!node || f.n >= 256) return;
  f.x[f.n] = node->point.coord[0];
  f.y[f.n] = node->point.coord[1];
  f.z[f.n] = node->point.coord[2];
  f.value[f.n++] = node->value;
  FlattenNodes(node->left, f);
  FlattenNodes(node->right, f);
}

// A null root marks the copy as unusable, so it is cleared first and set only after the points are
// complete and their number agrees with the tree's.
void BuildFlat(PaletteState& pal) {
  FlatPalette& f = pal.flat;
  f.root = nullptr;
  f.n = 0;
  FlattenNodes(pal.color_tree.root, f);
  if (f.n == 0 || f.n != pal.color_tree.count) return;
  // The SSE2 scan takes points in pairs, so an odd number is padded to an even one.
  if (f.n & 1) {
    // A point no query in the unit cube can come near.
    f.x[f.n] = f.y[f.n] = f.z[f.n] = 1e6;
    f.value[f.n++] = 0;
  }
  f.root = pal.color_tree.root;
  f.count = pal.color_tree.count;
}

// The slot of the point nearest to p, or -1 when two or more points are equally near.
int FlatNearest(const FlatPalette& f, const double* p) {
  double d[256];
#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
  // The aligned loads below need x, y and z of the flat palette on 16-byte boundaries and f.n
  // even.
  const __m128d px = _mm_set1_pd(p[0]), py = _mm_set1_pd(p[1]), pz = _mm_set1_pd(p[2]);
  __m128d lo = _mm_set1_pd(1e300);
  for (unsigned i = 0; i < f.n; i += 2) {
    // Same operations in the same order as the tree's distance: ((dx² + dy²) + dz²).
    const __m128d dx = _mm_sub_pd(_mm_load_pd(f.x + i), px);
    const __m128d dy = _mm_sub_pd(_mm_load_pd(f.y + i), py);
    const __m128d dz = _mm_sub_pd(_mm_load_pd(f.z + i), pz);
    const __m128d s =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
    _mm_storeu_pd(d + i, s);
    lo = _mm_min_pd(lo, s);
  }
  lo = _mm_min_sd(lo, _mm_unpackhi_pd(lo, lo));
  const double best = _mm_cvtsd_f64(lo);
  const __m128d b2 = _mm_set1_pd(best);
  int found = -1;
  for (unsigned i = 0; i < f.n; i += 2) {
    // best is a copy of one of the stored distances, so exact equality finds it. The mask is 1 for
    // the first point of the pair, 2 for the second and 3 when both match, which is a tie.
    const int m = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(d + i), b2));
    if (!m) continue;
    if (found >= 0 || m == 3) return -1;
    found = int(i) + (m == 2);
  }
#else
  double best = 1e300;
  for (unsigned i = 0; i < f.n; ++i) {
    const double dx = f.x[i] - p[0], dy = f.y[i] - p[1], dz = f.z[i] - p[2];
    d[i] = dx * dx + dy * dy + dz * dz;
    if (d[i] < best) best = d[i];
  }
  int found = -1;
  // A second pass is needed because a tie can only be told once the minimum over all points is
  // known.
  for (unsigned i = 0; i < f.n; ++i) {
    if (d[i] != best) continue;
    if (found >= 0) return -1;
    found = int(i);
  }
#endif
  return found < 0 ? -1 : f.value[found];
}

}  // namespace

unsigned InstallQuantizationPalette(PaletteState& pal, unsigned char* previous_palette,
                                    bool custom) {
  const unsigned count = custom ? InstallPredefined(pal, previous_palette)
                                : InstallRegular(previous_palette, pal.verbose);
  pal.color_tree = KDTree<unsigned char, 3>();
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* e = previous_palette + 4 * i;
    double* lin = pal.linear_palette[i];
    lin[0] = Linear(e[0]);
    lin[1] = Linear(e[1]);
    lin[2] = Linear(e[2]);
    if (pal.verbose)
      fprintf(stderr, "ZMBV color %u: %6.3f,%6.3f,%6.3f\n", i, lin[0], lin[1], lin[2]);
    // The weights add up to 1000, so luma runs from 0 to 255000 without rounding.
    pal.palette_luma[i] = 299u * e[0] + 587u * e[1] + 114u * e[2];
    pal.color_tree.Insert({{lin[0], lin[1], lin[2]}}, (unsigned char)i);
  }
  // Has to follow the last Insert, since it copies the tree's points, root and count.
  BuildFlat(pal);
  return count;
}

namespace {

PaletteState::ncand Candidates(const PaletteState& pal, unsigned R, unsigned G, unsigned B,
                               bool allow_flat) {
  const FlatPalette& flat = pal.flat;
  // Comparing root and count with the tree's turns the flat copy off when it was made from another
  // tree or before further inserts.
  const bool use_flat = allow_flat && flat.root && flat.root == pal.color_tree.root &&
                        flat.count == pal.color_tree.count;
  const double t[3] = {Linear(R), Linear(G), Linear(B)};
  Tree::KDPoint c{{t[0], t[1], t[2]}};
  PaletteState::ncand res;
  // Each round picks the colour nearest to the target plus the error left so far, so the 16 picks
  // average close to the target. With only 0 and 1 to choose from and a target of 0.3, the
  // searches run at 0.3, 0.6 and 0 (clamped from -0.1) and pick 0, 1, 0.
  for (unsigned k = 0; k < 16; ++k) {
    // -1 means either that the flat copy is off or that it found a tie; both go to the tree.
    int fast = use_flat ? FlatNearest(flat, c.coord) : -1;
    unsigned s;
    if (fast >= 0) {
      s = unsigned(fast);
    } else {
      Tree::KDNode::Nearest nearest{nullptr, 1e99};
      Tree::KDRect rect{{{-1e99, -1e99, -1e99}}, {{1e99, 1e99, 1e99}}};
      Tree::KDNode::nnbr(pal.color_tree.root, c, rect, 0, nearest);
      s = nearest.node ? nearest.node->value : 4;
    }
    res.cand[k] = (unsigned char)s;
    if (k < 15) {
      // Carry the error of this choice into the next search.
      for (unsigned j = 0; j < 3; ++j) {
        double v = t[j] + c.coord[j] - pal.linear_palette[s][j];
        // Clamping stops error from piling up for colours the palette cannot reach, and keeps
        // queries inside the unit cube, on which the padding point of BuildFlat relies.
        c.coord[j] = v < 0 ? 0 : v > 1 ? 1 : v;
      }
    }
  }
  // Stable insertion sort by luma.
  for (unsigned i = 1; i < 16; ++i) {
    const unsigned char v = res.cand[i];
    const uint32_t l = pal.palette_luma[v];
    unsigned j = i;
    // The strict comparison keeps candidates of equal luma in the order they were picked. Sorting
    // makes a higher threshold select a candidate at least as bright.
    for (; j > 0 && pal.palette_luma[res.cand[j - 1]] > l; --j) res.cand[j] = res.cand[j - 1];
    res.cand[j] = v;
  }
  return res;
}

}  // namespace

PaletteState::ncand ComputeCandidates(const PaletteState& pal, unsigned R, unsigned G, unsigned B) {
  return Candidates(pal, R, G, B, true);
}

PaletteState::ncand ComputeCandidatesReference(const PaletteState& pal, unsigned R, unsigned G,
                                               unsigned B) {
  return Candidates(pal, R, G, B, false);
}

namespace {

inline const PaletteState::ncand& CachedCandidates(PaletteState& pal, uint32_t key) {
  // lower_bound yields either the entry or the place where it belongs, so a new colour is inserted
  // without a second search from the top.
  auto it = pal.cand_cache.lower_bound(key);
  if (it == pal.cand_cache.end() || it->first != key)
    it = pal.cand_cache.emplace_hint(
        it, key, ComputeCandidates(pal, key >> 16, (key >> 8) & 0xFF, key & 0xFF));
  return it->second;
}

}  // namespace

unsigned PositionalDitherSlot(PaletteState& pal, unsigned R, unsigned G, unsigned B, unsigned d) {
  // The components must be at most 255 or they would overlap in the key, and d at most 1023, so
  // that d >> 6 is 0..15; d = 640 picks candidate 10.
  return CachedCandidates(pal, R << 16 | G << 8 | B).cand[d >> 6];
}

namespace {

// The map entry of each colour seen in a band is remembered in a small
// direct-mapped table (entries never move while the frame is quantized), so
// most pixels of a known colour cost one table probe instead of a map search;
// a run of one colour reuses the entry of its first pixel. `find` gives the
// candidates of a colour.
template <typename Find>
void PositionalRows(const unsigned char* bgr, uint32_t width, uint32_t y0, uint32_t y1,
                    unsigned char* out, Find&& find) {
  constexpr unsigned kBits = 12;
  struct Recent {
    uint32_t key;
    const PaletteState::ncand* cand;
  };
  Recent recent[1u << kBits];
  std::memset(recent, 0, sizeof recent);
  const PaletteState::ncand* last = nullptr;
  uint32_t last_key = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    const unsigned* q = q32x32[y & 31];
    for (uint32_t x = 0; x < width; ++x, bgr += 3) {
      const uint32_t key = uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
      if (!last || key != last_key) {
        Recent& r = recent[(key * 0x9E3779B1u) >> (32 - kBits)];
        if (!r.cand || r.key != key) r = Recent{key, &find(key)};
        last = r.cand;
        last_key = key;
      }
      *out++ = last->cand[q[x & 31] >> 6];
    }
  }
}

void FastRows(const unsigned char* bgr, uint32_t width, uint32_t y0, uint32_t y1,
              unsigned char* out) {
  for (uint32_t y = y0; y < y1; ++y) {
    const unsigned* q = q32x32[y & 31];
    for (uint32_t x = 0; x < width; ++x, bgr += 3)
      *out++ = (unsigned char)FastDitherSlot(bgr[2], bgr[1], bgr[0], q[x & 31]);
  }
}

// Rows per band when the frame is spread over workers: enough that a band's
// table and its first probes are a small share of its work.
constexpr uint32_t kBandRows = 16;

}  // namespace

void QuantizeFrame(PaletteState& pal, const unsigned char* bgr, uint32_t width, uint32_t height,
                   bool positional, unsigned char* out, const QuantizeRunner& run) {
  const uint32_t bands = (height + kBandRows - 1) / kBandRows;
  if (!run || bands < 2) {
    if (!positional) {
      FastRows(bgr, width, 0, height, out);
    } else {
      PositionalRows(bgr, width, 0, height, out, [&](uint32_t key) -> const PaletteState::ncand& {
        return CachedCandidates(pal, key);
      });
    }
    return;
  }
  const size_t stride = size_t(width) * 3;
  if (!positional) {
    run(int(bands), [&](int b) {
      const uint32_t y0 = uint32_t(b) * kBandRows, y1 = std::min(height, y0 + kBandRows);
      FastRows(bgr + y0 * stride, width, y0, y1, out + size_t(y0) * width);
    });
    return;
  }
  // The shared cache is only read while the bands run; each band keeps the
  // colours it had to compute in a map of its own, and those are added to the
  // cache afterwards. A colour's candidates depend on the palette alone, so a
  // colour computed by two bands gets the same entry either way.
  std::vector<std::unordered_map<uint32_t, PaletteState::ncand>> computed(bands);
  const PaletteState& shared = pal;
  run(int(bands), [&](int b) {
    const uint32_t y0 = uint32_t(b) * kBandRows, y1 = std::min(height, y0 + kBandRows);
    auto& mine = computed[size_t(b)];
    PositionalRows(bgr + y0 * stride, width, y0, y1, out + size_t(y0) * width,
                   [&](uint32_t key) -> const PaletteState::ncand& {
                     auto it = shared.cand_cache.find(key);
                     if (it != shared.cand_cache.end()) return it->second;
                     auto own = mine.find(key);
                     if (own == mine.end())
                       own = mine.emplace(key, ComputeCandidates(shared, key >> 16,
                                                                 (key >> 8) & 0xFF, key & 0xFF))
                                 .first;
                     return own->second;
                   });
  });
  for (auto& band : computed)
    for (const auto& [key, cand] : band) pal.cand_cache.emplace(key, cand);
}
