// ZmbvSearch: the motion searches of the ZMBV compressor, by effort, and the delta
// frame's block data they fill in; with the state they keep: the candidate
// vectors and the vector each block took last.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/zmbv_frames.h"
#include "codec/zmbv_layout.h"
#include "codec/zmbv_settings.h"
#include "codec/zmbv_trial.h"

// Written only by its own functions. Every call gets the frames it searches (f: the grid,
// the picture being built in new_frame and the one before in old_frame), the settings and, at
// effort 2, effort 2's state, as arguments; a const function reads only the two pictures and
// the tables, and writes only through the grid it is given.
struct ZmbvSearch {
  // The grid f was just set up with: the candidate vectors for its block size and pitch
  // (reported on standard error with `verbose`) and no vector taken yet.
  void NewGrid(const ZmbvFrames& f, bool verbose);
  // The block data of f's delta frame (new_frame against old_frame, the search of s.effort),
  // appended to f's payload (f.work_used grows by its bytes); `room`: bytes of the frame's
  // output buffer after its head. Returns its counts.
  template <int P>
  zmbv_layout::DeltaCounts EncodeDelta(ZmbvFrames& f, ZmbvThorough& thorough, const ZmbvSettings& s,
                                       size_t room);

  // The effort 1 search's result for one block: cost and vector (x, y) at byte offset `offset`.
  struct BlockChoice {
    uint32_t cost;
    int x, y;
    int32_t offset;
  };

  // Candidate motion vectors in search order.
  std::vector<CodecVector> vector_table;
  // Byte offset of each candidate vector in a frame buffer ((x + y * pitch) * pixel_size),
  // in the order of vector_table; rebuilt with it.
  std::vector<int32_t> vector_offsets;
  // Per block, the vector (x, y) chosen in the last delta frame: the first
  // candidates of the effort 0 and 2 searches, beside the left and upper
  // neighbours' vectors of this frame. Cleared with every new grid.
  std::vector<CodecVector> chosen;
  // The per-block results of effort 1's parallel search.
  std::vector<BlockChoice> choices;

 private:
  using Grid = zmbv_layout::Grid;
  using DeltaCounts = zmbv_layout::DeltaCounts;
  // Effort 1 search of block bi: the zero vector, then the table's candidates in order. Reads
  // only the two pictures and the tables, so blocks can be searched on any thread.
  template <int P>
  BlockChoice SearchBlock(const ZmbvFrames& f, int bi, int pitch_bytes) const;
  // Writes the vector table, its padding and the XOR data of grid g into out, each block's
  // vector chosen by search(bi, new block, old block, row bytes) -> BlockChoice; updates
  // g.chosen. Reads only the two pictures, so separate grids can be encoded on any thread.
  template <int P, class Search>
  DeltaCounts EncodeBlocks(const ZmbvFrames& f, const Grid& g, unsigned char* out,
                           Search search) const;
  // Effort 0 or 2 (with block cost `cost`) block data of grid g into out; with `flat`, effort
  // 2 takes the blocks that match nothing against flat areas (see FindFlatReference).
  template <int P>
  DeltaCounts EncodeSearched(const ZmbvFrames& f, const ZmbvThorough& thorough,
                             const ZmbvSettings& s, const Grid& g, unsigned char* out, int cost,
                             bool flat) const;
  // Effort 0 for a block among blocks that match nothing: the first n vectors of the table,
  // each costed (weighted, bounded by *best; with AVX2 where `wide`) only where 16 sampled
  // pixels leave at most 3 different; lowers *best and sets *found to a cheaper one, until one
  // is good enough.
  template <int P>
  void PretestedCandidates(const ZmbvFrames& f, const CodecBlock& blk, const uint8_t* nb,
                           const uint8_t* ob, int pitch_bytes, int row_bytes, int n, bool wide,
                           uint32_t* best, CodecVector* found) const;
  // Effort 0 and 2 search of block bi of grid g: the neighbours' vectors,
  // then the n candidates of `list` (byte offsets in `offsets`), each costed by
  // measure(new, old, pitch, row_bytes, rows, bound) until the cost is at most
  // good_enough. Returns the vector found; *best (the zero vector's cost on entry)
  // is lowered to its cost when it beats it. The search gives up once the neighbours and the
  // first `give_up_after` candidates have left *best above `hopeless`.
  template <class Measure>
  static CodecVector SearchCandidates(const ZmbvFrames& f, const Grid& g, int bi, const uint8_t* nb,
                                      const uint8_t* ob, int pitch_bytes, int row_bytes,
                                      const CodecVector* list, const int32_t* offsets, int n,
                                      uint32_t good_enough, Measure measure, uint32_t* best,
                                      int give_up_after = INT_MAX, uint32_t hopeless = UINT32_MAX);
};
