// Size-optimising deflate encoder.
#include "codec/optimal_deflate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int kWindow = 32768;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kLitLenSymbols = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int kDistSymbols = 30;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxCodeLengthBits = 7;
constexpr size_t kStoredMax = 65535;
// A match at least this long makes the parse weigh only the longest length of each distance
// from that position: inside long runs the lengths in between almost never pay, and weighing
// all of them would make the parse quadratic in the run.
constexpr int kLongMatch = 128;
// Fewest symbols on either side of a block split.
constexpr size_t kMinSplitSymbols = 64;
// Blocks of at most this many bytes are also parsed for the fixed code.
constexpr size_t kShortBlock = 16384;
// Most blocks one piece is cut into.
constexpr int kMaxBlocks = 64;

constexpr int kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code lengths of the code-length code are sent.
constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Symbol and extra bits of every match length and distance.
struct Tables {
  uint8_t len_code[kMaxMatch + 1];  // index into kLenBase
  uint8_t dist_code[kWindow + 1];
  Tables() {
    for (int c = 0; c < 29; ++c)
      for (int l = kLenBase[c]; l < kLenBase[c] + (1 << kLenExtra[c]) && l <= kMaxMatch; ++l)
        len_code[l] = uint8_t(c);
    len_code[kMaxMatch] = 28;  // 258 has a code of its own
    for (int c = 0; c < 30; ++c)
      for (int d = kDistBase[c]; d < kDistBase[c] + (1 << kDistExtra[c]) && d <= kWindow; ++d)
        dist_code[d] = uint8_t(c);
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

// One symbol of a parse: a literal (dist 0, value the byte) or a match (length, distance).
struct Sym {
  uint16_t len;
  uint16_t dist;
};

// Symbol counts of a block; end of block counted once.
struct Histogram {
  std::array<uint32_t, kLitLenSymbols> lit{};
  std::array<uint32_t, kDistSymbols> dist{};
  void Add(const Sym& s) {
    if (s.dist == 0) {
      ++lit[s.len];
    } else {
      ++lit[257 + T().len_code[s.len]];
      ++dist[T().dist_code[s.dist]];
    }
  }
  void Sub(const Sym& s) {
    if (s.dist == 0) {
      --lit[s.len];
    } else {
      --lit[257 + T().len_code[s.len]];
      --dist[T().dist_code[s.dist]];
    }
  }
};

Histogram Count(const Sym* s, size_t n) {
  Histogram h;
  for (size_t i = 0; i < n; ++i) h.Add(s[i]);
  h.lit[kEndOfBlock] = 1;
  return h;
}

// Extra bits of a histogram's lengths and distances.
uint64_t ExtraBits(const Histogram& h) {
  uint64_t bits = 0;
  for (int c = 0; c < 29; ++c) bits += uint64_t(h.lit[257 + c]) * kLenExtra[c];
  for (int c = 0; c < 30; ++c) bits += uint64_t(h.dist[c]) * kDistExtra[c];
  return bits;
}

// Huffman code lengths of at most `limit` bits for freq[0..n); unused symbols get 0. At least
// two symbols must be used (callers add stand-ins), so the code is always complete.
void BuildLengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  std::fill(lengths, lengths + n, 0);
  // Leaves by ascending frequency, ties by symbol, so the result depends only on the input.
  std::array<std::pair<uint32_t, int>, kLitLenSymbols> leaves;
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i]) leaves[m++] = {freq[i], i};
  if (m == 0) return;
  if (m == 1) {
    lengths[leaves[0].second] = 1;
    return;
  }
  std::sort(leaves.begin(), leaves.begin() + m);
  // Two-queue Huffman: leaves in order, internal nodes made in ascending order.
  std::array<uint64_t, kLitLenSymbols> inner_w;
  std::array<int, 2 * kLitLenSymbols> parent;  // leaves 0..m-1, inner nodes m..
  int li = 0, ii = 0, made = 0;
  auto take = [&]() {
    if (li < m && (ii >= made || leaves[li].first <= inner_w[ii])) return li++;
    return m + ii++;
  };
  auto weight = [&](int node) {
    return node < m ? uint64_t(leaves[node].first) : inner_w[node - m];
  };
  for (int k = 0; k < m - 1; ++k) {
    const int a = take();
    const int b = take();
    inner_w[made] = weight(a) + weight(b);
    parent[a] = parent[b] = m + made;
    ++made;
  }
  // Depths: the root is the last inner node; parents come after their children.
  std::array<int, 2 * kLitLenSymbols> depth;
  depth[m + made - 1] = 0;
  for (int node = m + made - 2; node >= 0; --node) depth[node] = depth[parent[node]] + 1;
  std::array<int, 2 * kLitLenSymbols> count{};
  int max_len = 0;
  for (int i = 0; i < m; ++i) {
    ++count[depth[i]];
    max_len = std::max(max_len, depth[i]);
  }
  // Too long codes are shortened keeping the code complete: two leaves of the deepest level
  // become one leaf a level up plus a leaf moved down from the nearest shallower level.
  for (int i = max_len; i > limit; --i) {
    while (count[i] > 0) {
      int j = i - 2;
      while (count[j] == 0) --j;
      count[i] -= 2;
      count[i - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  }
  // The rarest symbols get the longest codes.
  int leaf = 0;
  for (int len = std::min(max_len, limit); len >= 1; --len)
    for (int k = 0; k < count[len]; ++k) lengths[leaves[leaf++].second] = uint8_t(len);
}

// Canonical codes of `lengths`, bit-reversed for writing least significant bit first.
void BuildCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int bl_count[kMaxCodeBits + 1] = {};
  for (int i = 0; i < n; ++i) ++bl_count[lengths[i]];
  bl_count[0] = 0;
  int next[kMaxCodeBits + 2] = {};
  int code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int i = 0; i < n; ++i) {
    const int len = lengths[i];
    if (len == 0) {
      codes[i] = 0;
      continue;
    }
    int c = next[len]++, r = 0;
    for (int b = 0; b < len; ++b) {
      r = (r << 1) | (c & 1);
      c >>= 1;
    }
    codes[i] = uint16_t(r);
  }
}

// Everything a dynamic block header sends, and its size.
struct DynamicCode {
  uint8_t lit_len[kLitLenSymbols];
  uint8_t dist_len[kDistSymbols];
  int hlit, hdist, hclen;
  uint8_t cl_len[19];
  std::vector<uint8_t> rle;  // code-length symbols; 16-18 followed by their extra value
  uint64_t header_bits;
};

// Run-length codes the code lengths with the repeat codes allowed by the flags into d.rle.
void RunLengths(const uint8_t* lens, int n, bool use16, bool use17, bool use18,
                std::vector<uint8_t>& rle) {
  rle.clear();
  for (int i = 0; i < n;) {
    const uint8_t v = lens[i];
    int r = 1;
    while (i + r < n && lens[i + r] == v) ++r;
    i += r;
    if (v == 0) {
      while (r >= 11 && use18) {
        const int k = std::min(r, 138);
        rle.push_back(18);
        rle.push_back(uint8_t(k - 11));
        r -= k;
      }
      while (r >= 3 && use17) {
        const int k = std::min(r, 10);
        rle.push_back(17);
        rle.push_back(uint8_t(k - 3));
        r -= k;
      }
      while (r-- > 0) rle.push_back(0);
      continue;
    }
    rle.push_back(v);
    --r;
    while (r >= 3 && use16) {
      const int k = std::min(r, 6);
      rle.push_back(16);
      rle.push_back(uint8_t(k - 3));
      r -= k;
    }
    while (r-- > 0) rle.push_back(v);
  }
}

// Code-length code for an RLE sequence; returns the header bits after the 14 fixed ones.
uint64_t CodeLengthCode(const std::vector<uint8_t>& rle, uint8_t* cl_len, int* hclen) {
  uint32_t freq[19] = {};
  for (size_t i = 0; i < rle.size(); ++i) {
    ++freq[rle[i]];
    if (rle[i] >= 16) ++i;
  }
  int used = 0;
  for (uint32_t f : freq) used += f != 0;
  // inflate wants a complete code-length code: stand-ins make two codes at least.
  for (int s = 0; used < 2; ++s)
    if (!freq[s]) freq[s] = 1, ++used;
  BuildLengths(freq, 19, kMaxCodeLengthBits, cl_len);
  int h = 19;
  while (h > 4 && cl_len[kCodeLengthOrder[h - 1]] == 0) --h;
  *hclen = h;
  uint64_t bits = 3 * uint64_t(h);
  for (size_t i = 0; i < rle.size(); ++i) {
    const uint8_t s = rle[i];
    bits += cl_len[s];
    if (s >= 16) {
      bits += s == 16 ? 2 : s == 17 ? 3 : 7;
      ++i;
    }
  }
  return bits;
}

// Builds the dynamic code of a histogram; `thorough` tries every mix of repeat codes.
void MakeDynamic(const Histogram& h, bool thorough, DynamicCode& d) {
  uint32_t lit[kLitLenSymbols], dist[kDistSymbols];
  std::copy(h.lit.begin(), h.lit.end(), lit);
  std::copy(h.dist.begin(), h.dist.end(), dist);
  lit[kEndOfBlock] = std::max<uint32_t>(lit[kEndOfBlock], 1);
  // Two codes at least in each tree keep every inflater content (a lone one-bit code or no
  // distance code at all is allowed but not read alike everywhere).
  int used = 0;
  for (uint32_t f : lit) used += f != 0;
  for (int s = 0; used < 2; ++s)
    if (!lit[s]) lit[s] = 1, ++used;
  used = 0;
  for (uint32_t f : dist) used += f != 0;
  for (int s = 0; used < 2; ++s)
    if (!dist[s]) dist[s] = 1, ++used;
  BuildLengths(lit, kLitLenSymbols, kMaxCodeBits, d.lit_len);
  BuildLengths(dist, kDistSymbols, kMaxCodeBits, d.dist_len);
  d.hlit = kLitLenSymbols;
  while (d.hlit > 257 && d.lit_len[d.hlit - 1] == 0) --d.hlit;
  d.hdist = kDistSymbols;
  while (d.hdist > 1 && d.dist_len[d.hdist - 1] == 0) --d.hdist;
  uint8_t all[kLitLenSymbols + kDistSymbols];
  std::copy(d.lit_len, d.lit_len + d.hlit, all);
  std::copy(d.dist_len, d.dist_len + d.hdist, all + d.hlit);
  const int n = d.hlit + d.hdist;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  std::vector<uint8_t> rle;
  uint8_t cl[19];
  int hclen = 0;
  for (int flags = thorough ? 0 : 7; flags < 8; ++flags) {
    RunLengths(all, n, flags & 1, flags & 2, flags & 4, rle);
    const uint64_t bits = CodeLengthCode(rle, cl, &hclen);
    if (bits < best) {
      best = bits;
      d.rle.swap(rle);
      std::copy(cl, cl + 19, d.cl_len);
      d.hclen = hclen;
    }
  }
  d.header_bits = 3 + 14 + best;
}

// Bits of the symbols of a histogram under the code lengths (extra bits not counted).
uint64_t SymbolBits(const Histogram& h, const uint8_t* lit_len, const uint8_t* dist_len) {
  uint64_t bits = 0;
  for (int s = 0; s < kLitLenSymbols; ++s) bits += uint64_t(h.lit[s]) * lit_len[s];
  for (int s = 0; s < kDistSymbols; ++s) bits += uint64_t(h.dist[s]) * dist_len[s];
  return bits;
}

// The fixed code's lengths.
struct FixedCode {
  uint8_t lit_len[288];
  uint8_t dist_len[30];
  FixedCode() {
    for (int i = 0; i < 288; ++i) lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::fill(dist_len, dist_len + 30, 5);
  }
};
const FixedCode& Fixed() {
  static const FixedCode f;
  return f;
}

uint64_t DynamicBits(const Histogram& h, bool thorough, DynamicCode& d) {
  MakeDynamic(h, thorough, d);
  return d.header_bits + SymbolBits(h, d.lit_len, d.dist_len) + ExtraBits(h);
}

uint64_t FixedBits(const Histogram& h) {
  return 3 + SymbolBits(h, Fixed().lit_len, Fixed().dist_len) + ExtraBits(h);
}

// Estimated bits of a block: the smaller of dynamic and fixed codes.
uint64_t BlockBits(const Sym* s, size_t n) {
  const Histogram h = Count(s, n);
  DynamicCode d;
  return std::min(DynamicBits(h, false, d), FixedBits(h));
}

// Shortest distance for each match length at each input position, as steps: from the
// previous step's length + 1 up to `len`, `dist` is the nearest.
struct Matches {
  std::vector<uint32_t> first;  // per position, index of its first step; one more at the end
  std::vector<Sym> steps;
};

// Bytes equal at a and b, at most `limit` (b > a, both within buf and b + limit <= end).
inline int MatchLength(const uint8_t* a, const uint8_t* b, int limit) {
  int n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + (__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Finds the matches of every position of buf[start..size) within the window.
//
// Positions that begin three or more equal bytes are chained by their byte alone. Such a chain
// is walked one run at a time: a run offers its nearest position and the one whose run ends
// as far ahead as this position's (the only one that can match past the run), so the walk
// never crawls byte by byte through long runs of zeros.
//
// Every other position goes into a binary search tree of the strings starting at earlier
// positions with the same three-byte hash, newest at the root. Walking down from the root to
// insert a position visits ever older positions sharing ever longer prefixes with it, which
// gives the nearest position of each match length directly.
void FindMatches(const uint8_t* buf, size_t size, size_t start, int depth, Matches& m) {
  const size_t n = size - start;
  std::vector<uint32_t> run(size), run_start(size);
  run[size - 1] = 1;
  for (size_t i = size - 1; i-- > 0;) run[i] = buf[i] == buf[i + 1] ? run[i + 1] + 1 : 1;
  run_start[0] = 0;
  for (size_t i = 1; i < size; ++i)
    run_start[i] = buf[i] == buf[i - 1] ? run_start[i - 1] : uint32_t(i);
  constexpr int kHashBits = 16;
  constexpr int32_t kNone = -1;
  std::vector<int32_t> head(size_t(1) << kHashBits, kNone);
  // Run chains: previous run position of the same byte. Trees: the two subtrees of a node,
  // strings smaller and larger than its own.
  std::vector<int32_t> prev(size, kNone), smaller(size, kNone), larger(size, kNone);
  int32_t run_head[256];
  std::fill(run_head, run_head + 256, kNone);
  auto hash = [&](size_t i) {
    const uint32_t v = uint32_t(buf[i]) << 16 | uint32_t(buf[i + 1]) << 8 | buf[i + 2];
    return (v * 2654435761u) >> (32 - kHashBits);
  };
  m.first.assign(n + 1, 0);
  m.steps.clear();
  m.steps.reserve(n);

  // Inserts position p, recording its matches when `record_matches`.
  auto visit = [&](size_t p, bool record_matches) {
    const int max_len = int(std::min<size_t>(kMaxMatch, size - p));
    if (max_len < kMinMatch) return;
    const int64_t lowest = int64_t(p) - kWindow;
    int best = kMinMatch - 1;
    auto record = [&](int len, int64_t at) {
      if (record_matches && len > best) {
        best = len;
        m.steps.push_back(Sym{uint16_t(len), uint16_t(int64_t(p) - at)});
      }
    };
    int steps = depth;
    if (run[p] >= 3) {
      const int64_t r = run[p];
      // The length of a match at c (inside a run of the same byte) follows from the two runs.
      auto length_at = [&](int64_t c) {
        const int64_t rc = run[c];
        if (rc != r) return int(std::min<int64_t>({rc, r, max_len}));
        if (r >= max_len) return max_len;
        return int(r) + MatchLength(buf + c + r, buf + p + r, max_len - int(r));
      };
      if (record_matches) {
        for (int64_t c = run_head[buf[p]]; c >= lowest && c >= 0 && steps > 0; --steps) {
          const int64_t s = run_start[c];
          record(length_at(c), c);
          if (best >= max_len) break;
          const int64_t rc = run[c];
          if (rc < r) {
            // Farther back in the same run the run lasts longer, up to r at c - (r - rc).
            const int64_t far = std::max({c - (r - rc), s, lowest});
            if (far < c) record(length_at(far), far);
            if (best >= max_len) break;
          }
          c = prev[s];
        }
      }
      prev[p] = run_head[buf[p]];
      run_head[buf[p]] = int32_t(p);
      return;
    }
    int32_t& root = head[hash(p)];
    int32_t c = root;
    root = int32_t(p);
    int32_t* smaller_slot = &smaller[p];
    int32_t* larger_slot = &larger[p];
    int len_smaller = 0, len_larger = 0;
    for (;;) {
      if (c == kNone || c < lowest || steps-- == 0) {
        *smaller_slot = *larger_slot = kNone;
        return;
      }
      int len = std::min(len_smaller, len_larger);
      len += MatchLength(buf + c + len, buf + p + len, max_len - len);
      record(len, c);
      if (len >= max_len) {
        // Equal as far as matches go: p takes c's place in the tree.
        *smaller_slot = smaller[c];
        *larger_slot = larger[c];
        return;
      }
      if (buf[c + len] < buf[p + len]) {
        *smaller_slot = c;
        smaller_slot = &larger[c];
        c = *smaller_slot;
        len_smaller = len;
      } else {
        *larger_slot = c;
        larger_slot = &smaller[c];
        c = *larger_slot;
        len_larger = len;
      }
    }
  };
  for (size_t i = 0; i < start; ++i) visit(i, false);
  for (size_t p = start; p < size; ++p) {
    m.first[p - start] = uint32_t(m.steps.size());
    visit(p, true);
  }
  m.first[n] = uint32_t(m.steps.size());
}

// Bit costs of symbols for the parse.
struct Costs {
  float lit[256];
  float len[kMaxMatch + 1];  // symbol and extra bits of each length
  float dist[kDistSymbols];  // symbol and extra bits of each distance code
};

// Costs of symbols estimated from how often they occurred: -log2 of their share; unseen
// symbols cost a little more than the rarest seen one could.
void CostsFrom(const Histogram& h, Costs& c) {
  uint64_t total = 0, dtotal = 0;
  for (uint32_t f : h.lit) total += f;
  for (uint32_t f : h.dist) dtotal += f;
  const float lt = std::log2(float(std::max<uint64_t>(total, 1)));
  const float dt = std::log2(float(std::max<uint64_t>(dtotal, 1)));
  float sym[kLitLenSymbols], dsym[kDistSymbols];
  for (int s = 0; s < kLitLenSymbols; ++s)
    sym[s] = h.lit[s] ? lt - std::log2(float(h.lit[s])) : lt + 1.0f;
  for (int s = 0; s < kDistSymbols; ++s)
    dsym[s] = h.dist[s] ? dt - std::log2(float(h.dist[s])) : dt + 1.0f;
  for (int b = 0; b < 256; ++b) c.lit[b] = sym[b];
  for (int l = kMinMatch; l <= kMaxMatch; ++l) {
    const int code = T().len_code[l];
    c.len[l] = sym[257 + code] + float(kLenExtra[code]);
  }
  for (int d = 0; d < kDistSymbols; ++d) c.dist[d] = dsym[d] + float(kDistExtra[d]);
}

// Costs of lengths and distances in the fixed code.
void FixedMatchCosts(Costs& c) {
  for (int l = kMinMatch; l <= kMaxMatch; ++l) {
    const int code = T().len_code[l];
    c.len[l] = float(Fixed().lit_len[257 + code] + kLenExtra[code]);
  }
  for (int d = 0; d < kDistSymbols; ++d) c.dist[d] = float(5 + kDistExtra[d]);
}

// First costs of a stretch of input: its bytes as literals at their share, matches at the
// fixed code's lengths. Statistics of a quick parse would do worse: where matches barely pay
// (noisy data) the quick parse takes many, which makes match symbols look cheap and the
// passes that follow hold on to them.
void FirstCosts(const uint8_t* in, size_t n, Costs& c) {
  Histogram h;
  for (size_t i = 0; i < n; ++i) ++h.lit[in[i]];
  h.lit[kEndOfBlock] = 1;
  CostsFrom(h, c);
  FixedMatchCosts(c);
}

// Work space of the shortest-path parse, reused between calls: the cheapest cost of reaching
// each position and the symbol that got there (length | distance << 16; distance 0: literal).
struct ParseSpace {
  std::vector<float> cost;
  std::vector<uint32_t> from;
};

// Cheapest parse of input positions [a, b) under `c` into `out` (in order).
void ShortestParse(const uint8_t* in, const Matches& m, size_t a, size_t b, const Costs& c,
                   ParseSpace& sp, std::vector<Sym>& out) {
  const size_t n = b - a;
  sp.cost.assign(n + 1, std::numeric_limits<float>::infinity());
  sp.from.resize(n + 1);
  sp.cost[0] = 0;
  const uint8_t* dist_code = T().dist_code;
  for (size_t i = 0; i < n; ++i) {
    const float here = sp.cost[i];
    float* cost = sp.cost.data() + i;
    uint32_t* from = sp.from.data() + i;
    const float lit = here + c.lit[in[a + i]];
    if (lit < cost[1]) {
      cost[1] = lit;
      from[1] = in[a + i];
    }
    const uint32_t s0 = m.first[a + i], s1 = m.first[a + i + 1];
    if (s0 == s1) continue;
    const int room = int(std::min<size_t>(n - i, kMaxMatch));
    const bool long_match = m.steps[s1 - 1].len >= kLongMatch;
    int lo = kMinMatch;
    for (uint32_t k = s0; k < s1 && lo <= room; ++k) {
      const int hi = std::min<int>(m.steps[k].len, room);
      const uint32_t dist = uint32_t(m.steps[k].dist) << 16;
      const float base = here + c.dist[dist_code[m.steps[k].dist]];
      // Without branches, so the compiler can do several lengths at once.
      for (int l = long_match ? hi : lo; l <= hi; ++l) {
        const float v = base + c.len[l];
        const bool better = v < cost[l];
        cost[l] = better ? v : cost[l];
        from[l] = better ? uint32_t(l) | dist : from[l];
      }
      lo = hi + 1;
    }
  }
  out.clear();
  for (size_t i = n; i > 0;) {
    const Sym s{uint16_t(sp.from[i]), uint16_t(sp.from[i] >> 16)};
    out.push_back(s);
    i -= s.dist ? s.len : 1;
  }
  std::reverse(out.begin(), out.end());
}

// Longest-match parse with one step of lookahead, for first statistics.
void GreedyParse(const uint8_t* in, const Matches& m, size_t n, std::vector<Sym>& out) {
  out.clear();
  auto longest = [&](size_t i) -> Sym {
    const uint32_t s0 = m.first[i], s1 = m.first[i + 1];
    if (s0 == s1) return Sym{0, 0};
    Sym s = m.steps[s1 - 1];
    s.len = uint16_t(std::min<size_t>(s.len, n - i));
    return s;
  };
  for (size_t i = 0; i < n;) {
    const Sym s = longest(i);
    if (s.len >= kMinMatch && !(i + 1 < n && longest(i + 1).len > s.len)) {
      out.push_back(s);
      i += s.len;
    } else {
      out.push_back(Sym{in[i], 0});
      ++i;
    }
  }
}

size_t SymLength(const Sym& s) { return s.dist ? s.len : 1; }

// Cuts syms[lo, hi) where two blocks cost fewer bits than one; appends the cut points.
void SplitBlocks(const std::vector<Sym>& syms, size_t lo, size_t hi, int& budget,
                 std::vector<size_t>& cuts) {
  if (budget <= 0 || hi - lo < 2 * kMinSplitSymbols) return;
  const uint64_t whole = BlockBits(syms.data() + lo, hi - lo);
  // A coarse search over evenly spaced cuts, narrowed twice around the best.
  size_t from = lo + kMinSplitSymbols, to = hi - kMinSplitSymbols;
  size_t best_cut = 0;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (int round = 0; round < 3 && from <= to; ++round) {
    constexpr int kPoints = 9;
    const size_t step = std::max<size_t>(1, (to - from) / (kPoints - 1));
    Histogram left;
    Histogram all = Count(syms.data() + lo, hi - lo);
    size_t at = lo;
    for (size_t cut = from; cut <= to; cut += step) {
      for (; at < cut; ++at) left.Add(syms[at]);
      Histogram right = all;
      for (int s = 0; s < kLitLenSymbols; ++s) right.lit[s] -= left.lit[s];
      for (int s = 0; s < kDistSymbols; ++s) right.dist[s] -= left.dist[s];
      right.lit[kEndOfBlock] = 1;
      Histogram l = left;
      l.lit[kEndOfBlock] = 1;
      DynamicCode d;
      const uint64_t bits = std::min(DynamicBits(l, false, d), FixedBits(l)) +
                            std::min(DynamicBits(right, false, d), FixedBits(right));
      if (bits < best) {
        best = bits;
        best_cut = cut;
      }
    }
    from = best_cut > lo + kMinSplitSymbols + step ? best_cut - step : lo + kMinSplitSymbols;
    to = std::min(best_cut + step, hi - kMinSplitSymbols);
    if (step == 1) break;
  }
  if (best_cut == 0 || best >= whole) return;
  --budget;
  SplitBlocks(syms, lo, best_cut, budget, cuts);
  cuts.push_back(best_cut);
  SplitBlocks(syms, best_cut, hi, budget, cuts);
}

// Input positions of the block boundaries of a parse cut by SplitBlocks (0 and n included).
std::vector<size_t> BlockBounds(const std::vector<Sym>& syms, size_t n) {
  std::vector<size_t> cuts;
  int budget = kMaxBlocks - 1;
  SplitBlocks(syms, 0, syms.size(), budget, cuts);
  std::vector<size_t> bounds{0};
  size_t pos = 0, k = 0;
  for (size_t cut : cuts) {
    for (; k < cut; ++k) pos += SymLength(syms[k]);
    bounds.push_back(pos);
  }
  bounds.push_back(n);
  return bounds;
}

// Writes bits least significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint32_t value, int bits) {
    acc_ |= uint64_t(value) << count_;
    count_ += bits;
    while (count_ >= 8) {
      out_.push_back(uint8_t(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  // Pads with zero bits to a byte boundary.
  void Align() {
    if (count_ > 0) Put(0, 8 - count_);
  }
  int Pending() const { return count_; }
  std::vector<uint8_t>& Bytes() { return out_; }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  int count_ = 0;
};

void WriteStored(BitWriter& w, const uint8_t* data, size_t n) {
  do {
    const size_t k = std::min(n, kStoredMax);
    w.Put(0, 3);  // not final, stored
    w.Align();
    w.Put(uint32_t(k), 16);
    w.Put(uint32_t(~k & 0xffff), 16);
    w.Bytes().insert(w.Bytes().end(), data, data + k);
    data += k;
    n -= k;
  } while (n > 0);
}

// Bits of `n` bytes in stored blocks written after `pending` bits of a partial byte.
uint64_t StoredBits(size_t n, int pending) {
  const uint64_t blocks = std::max<uint64_t>(1, (n + kStoredMax - 1) / kStoredMax);
  const int first_pad = (8 - (pending + 3) % 8) % 8;
  return 3 + first_pad + 32 + (blocks - 1) * 40 + 8 * uint64_t(n);
}

void WriteSymbols(BitWriter& w, const std::vector<Sym>& syms, const uint8_t* lit_len,
                  const uint16_t* lit_code, const uint8_t* dist_len, const uint16_t* dist_code) {
  for (const Sym& s : syms) {
    if (s.dist == 0) {
      w.Put(lit_code[s.len], lit_len[s.len]);
      continue;
    }
    const int lc = T().len_code[s.len];
    w.Put(lit_code[257 + lc], lit_len[257 + lc]);
    if (kLenExtra[lc]) w.Put(uint32_t(s.len - kLenBase[lc]), kLenExtra[lc]);
    const int dc = T().dist_code[s.dist];
    w.Put(dist_code[dc], dist_len[dc]);
    if (kDistExtra[dc]) w.Put(uint32_t(s.dist - kDistBase[dc]), kDistExtra[dc]);
  }
  w.Put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
}

// Writes one block of the parse `syms` of data[0, n) in the smallest of the three forms.
void WriteBlock(BitWriter& w, const std::vector<Sym>& syms, const uint8_t* data, size_t n) {
  const Histogram h = Count(syms.data(), syms.size());
  DynamicCode d;
  const uint64_t dynamic = DynamicBits(h, true, d);
  const uint64_t fixed = FixedBits(h);
  const uint64_t stored = StoredBits(n, w.Pending());
  if (stored < dynamic && stored < fixed) {
    WriteStored(w, data, n);
    return;
  }
  uint16_t lit_code[288], dist_code[30];
  if (fixed <= dynamic) {
    w.Put(1 << 1, 3);  // not final, fixed codes
    BuildCodes(Fixed().lit_len, 288, lit_code);
    BuildCodes(Fixed().dist_len, 30, dist_code);
    WriteSymbols(w, syms, Fixed().lit_len, lit_code, Fixed().dist_len, dist_code);
    return;
  }
  w.Put(2 << 1, 3);  // not final, dynamic codes
  w.Put(uint32_t(d.hlit - 257), 5);
  w.Put(uint32_t(d.hdist - 1), 5);
  w.Put(uint32_t(d.hclen - 4), 4);
  for (int i = 0; i < d.hclen; ++i) w.Put(d.cl_len[kCodeLengthOrder[i]], 3);
  uint16_t cl_code[19];
  BuildCodes(d.cl_len, 19, cl_code);
  for (size_t i = 0; i < d.rle.size(); ++i) {
    const uint8_t s = d.rle[i];
    w.Put(cl_code[s], d.cl_len[s]);
    if (s >= 16) w.Put(d.rle[++i], s == 16 ? 2 : s == 17 ? 3 : 7);
  }
  BuildCodes(d.lit_len, kLitLenSymbols, lit_code);
  BuildCodes(d.dist_len, kDistSymbols, dist_code);
  WriteSymbols(w, syms, d.lit_len, lit_code, d.dist_len, dist_code);
}

// Block estimate of a parse (dynamic or fixed, whichever is smaller).
uint64_t ParseBits(const std::vector<Sym>& syms) { return BlockBits(syms.data(), syms.size()); }

// Parses input positions [a, b) again and again, each time under costs from the previous
// parse (the first time under `costs`); keeps the smallest parse in `best` (and its bits).
void IterateParse(const uint8_t* in, const Matches& m, size_t a, size_t b, int iterations,
                  Costs& costs, ParseSpace& sp, std::vector<Sym>& best, uint64_t& best_bits) {
  std::vector<Sym> trial;
  uint64_t last = 0;
  for (int it = 0; it < iterations; ++it) {
    if (it > 0) CostsFrom(Count(trial.data(), trial.size()), costs);
    ShortestParse(in, m, a, b, costs, sp, trial);
    const uint64_t bits = ParseBits(trial);
    if (bits < best_bits) {
      best_bits = bits;
      best = trial;
    }
    if (bits == last) break;  // settled
    last = bits;
  }
}

// Finds a small parse of input positions [a, b), `best` holding a parse of it on entry. With
// `fresh`, one parse under the costs of `best`'s statistics and one under FirstCosts: the two
// lead to different parses (many matches or few) and either can be the smaller; the passes
// go on from the smaller. Otherwise they start from `best`'s statistics.
void OptimizeBlock(const uint8_t* in, const Matches& m, size_t a, size_t b, int iterations,
                   bool fresh, ParseSpace& sp, std::vector<Sym>& best) {
  uint64_t best_bits = ParseBits(best);
  Costs costs;
  CostsFrom(Count(best.data(), best.size()), costs);
  if (fresh) {
    std::vector<Sym> first = best, literal = best;
    uint64_t first_bits = best_bits, literal_bits = best_bits;
    IterateParse(in, m, a, b, 1, costs, sp, first, first_bits);
    Costs literal_costs;
    FirstCosts(in + a, b - a, literal_costs);
    IterateParse(in, m, a, b, 1, literal_costs, sp, literal, literal_bits);
    best_bits = std::min(first_bits, literal_bits);
    best.swap(literal_bits < first_bits ? literal : first);
    CostsFrom(Count(best.data(), best.size()), costs);
    --iterations;
  }
  IterateParse(in, m, a, b, iterations, costs, sp, best, best_bits);
  // A short block may come out smallest in the fixed code, whose costs the passes above never
  // see: one parse under those.
  if (b - a <= kShortBlock) {
    FixedMatchCosts(costs);
    for (int v = 0; v < 256; ++v) costs.lit[v] = Fixed().lit_len[v];
    IterateParse(in, m, a, b, 1, costs, sp, best, best_bits);
  }
}

}  // namespace

bool OptimalDeflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
                    bool zlib_header, const OptimalDeflateOptions& options,
                    std::vector<uint8_t>& out) {
  if ((in_size > 0 && !in) || (dict_size > 0 && !dict && !zlib_header)) return false;
  if (in_size >= (size_t(1) << 31)) return false;
  if (zlib_header) {
    dict_size = 0;
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0xDA);  // best compression, no dictionary; header check
  }
  const size_t start_bytes = out.size();
  const size_t keep = std::min<size_t>(dict_size, kWindow);
  BitWriter w(out);
  if (in_size > 0) {
    // The window before the input, then the input.
    std::vector<uint8_t> buf(keep + in_size);
    if (keep) std::memcpy(buf.data(), dict + dict_size - keep, keep);
    std::memcpy(buf.data() + keep, in, in_size);
    Matches m;
    FindMatches(buf.data(), buf.size(), keep, std::max(options.chain_depth, 1), m);
    const int iterations = std::max(options.iterations, 1);

    std::vector<Sym> greedy;
    GreedyParse(in, m, in_size, greedy);
    std::vector<size_t> bounds = BlockBounds(greedy, in_size);
    // Each block starts from the greedy parse's symbols of its stretch.
    std::vector<std::vector<Sym>> blocks(bounds.size() - 1);
    size_t k = 0, pos = 0;
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      while (pos < bounds[b + 1]) {
        blocks[b].push_back(greedy[k]);
        pos += SymLength(greedy[k++]);
      }
    }
    ParseSpace sp;
    for (size_t b = 0; b < blocks.size(); ++b)
      OptimizeBlock(in, m, bounds[b], bounds[b + 1], iterations, true, sp, blocks[b]);

    // The optimised parse may want other cuts than the greedy one did.
    std::vector<Sym> all;
    uint64_t bits = 0;
    for (const auto& blk : blocks) {
      all.insert(all.end(), blk.begin(), blk.end());
      bits += ParseBits(blk);
    }
    std::vector<size_t> rebounds = BlockBounds(all, in_size);
    if (rebounds != bounds) {
      std::vector<std::vector<Sym>> reblocks(rebounds.size() - 1);
      k = pos = 0;
      uint64_t rebits = 0;
      for (size_t b = 0; b + 1 < rebounds.size(); ++b) {
        while (pos < rebounds[b + 1]) {
          reblocks[b].push_back(all[k]);
          pos += SymLength(all[k++]);
        }
        OptimizeBlock(in, m, rebounds[b], rebounds[b + 1], std::min(iterations, 2), false, sp,
                      reblocks[b]);
        rebits += ParseBits(reblocks[b]);
      }
      if (rebits < bits) {
        blocks.swap(reblocks);
        bounds.swap(rebounds);
      }
    }
    for (size_t b = 0; b < blocks.size(); ++b)
      WriteBlock(w, blocks[b], in + bounds[b], bounds[b + 1] - bounds[b]);
  }
  // Sync flush: an empty stored block ends the piece on a byte boundary.
  WriteStored(w, nullptr, 0);

  // Never more than the input in stored blocks.
  const size_t stored = in_size + 5 * ((in_size + kStoredMax - 1) / kStoredMax) + 5;
  if (out.size() - start_bytes > stored) {
    out.resize(start_bytes);
    BitWriter s(out);
    if (in_size > 0) WriteStored(s, in, in_size);
    WriteStored(s, nullptr, 0);
  }
  return true;
}
