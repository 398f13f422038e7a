// The deflate engines of the ZMBV stream (zlib, ISA-L's igzip, our optimal
// encoder) behind one interface, and the one place that picks an engine for an
// effort and a thread count.
//
// A key interval of ZMBV is one zlib stream that every delta frame continues,
// each frame ending on a sync flush. An engine writes such a stream in one of
// two forms: frame after frame on the calling thread (StreamEngine), or in
// pieces that can be deflated anywhere (PieceEngine), each primed with the
// 32 KiB of uncompressed stream bytes before it and ending on a sync flush, the
// key frame's first piece carrying the zlib header. Put end to end, the pieces
// inflate as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/optimal_deflate.h"

namespace zmbv_deflate {

// Window of the stream: the most a piece can refer back.
constexpr size_t kWindowBytes = size_t(1) << 15;

// The engines.
enum class Engine { kZlib, kIsal, kOptimal };

// zlib's match search (deflateTune): at most `max_chain` earlier positions tried for each
// match, a quarter of that once a match of `good_length` is in hand, no lazy look past a match
// of `max_lazy`, and the search over at `nice_length`. All 0: the level's own.
struct ZlibSearch {
  int good_length = 0, max_lazy = 0, nice_length = 0, max_chain = 0;
  bool operator==(const ZlibSearch&) const = default;
};

// Effort 1's searches by default: level 9's with chains of 768 instead of 4096 (and shorter lazy
// looks) for pixels of two bytes or more, 2048 for palette indices, whose window holds twice to
// four times the pixels. On the bench clips the deflate of true-colour frames takes 0.30 to 0.52
// of level 9's time (noise gains little: no chain finds anything there); files grow by at most
// 3.2 % (life, whose matches need the long chains), paletted ones by at most 2.8 %
// (docs/performance.md). Shorter chains came within 0.3 % of the 5 % effort 1 may grow by
// (512 on true colour) or beyond it (768 on palette indices: 5.8 %).
constexpr ZlibSearch kEffort1Search{8, 128, 258, 768};
constexpr ZlibSearch kEffort1PaletteSearch{8, 128, 258, 2048};

// Effort 1's coders of a key interval, the searched one first and then faster ones: zlib 9 on
// effort 1's search with the filtered strategy; zlib 9 on chains of 128 with the default
// strategy, which keeps the short matches of pictures such as test cards and gradients (a fifth
// smaller than the filtered strategy on 32-bit testsrc2, at a sixth of the time); zlib 1,
// smaller still there. Which one a key interval takes is decided by a trial on one of its
// frames (PickEffort1Coder), from the frame's bytes alone.
enum class Effort1Coder { kSearched, kShortChains, kFast };
constexpr ZlibSearch kShortChainsSearch{8, 128, 258, 128};

// What deflates a stream: the engine, its settings, and the form of the stream.
struct DeflateSettings {
  Engine engine = Engine::kZlib;
  // zlib's level (memory level 9, the filtered strategy) and match search; ISA-L always runs
  // at its level 1.
  int level = 9;
  ZlibSearch search;
  // zlib's filtered strategy (matches of five bytes or less are left as literals), or its
  // default one.
  bool filtered = true;
  // Ours.
  OptimalDeflateOptions optimal_options;
  // Frames are cut into pieces deflated on worker threads, instead of one stream deflated on
  // the thread that builds the frames.
  bool pieces = false;
  bool operator==(const DeflateSettings&) const = default;
};

// The engine of an effort on `threads` threads for a stream of `pixel_bytes` pixels: effort 0
// ISA-L (zlib at level 1 in builds without it), effort 1 `coder` (kSearched: zlib at level 9
// with kEffort1Search, or kEffort1PaletteSearch for pixels of one byte), or with `full_level9`
// zlib at level 9 with its own search whatever `coder` is (the bytes effort 1 always wrote);
// effort 2 ours; in pieces from two threads on.
DeflateSettings ChooseEngine(int effort, int threads, bool full_level9 = false, int pixel_bytes = 4,
                             Effort1Coder coder = Effort1Coder::kSearched);

// Effort 1's coder for frames like `payload` (n bytes of a frame with pixels of `pixel_bytes`,
// after the stream's last `window_size` bytes at `window`): the fastest whose bytes on a sample
// of the payload (up to four stretches of 32 KiB spread over it, each deflated as a piece
// primed with the 32 KiB before it) are at most 97 % of the searched coder's. kSearched when the
// searched coder writes less than 4 KiB there (too little to tell), when the payload is empty or
// an engine cannot be set up. Depends on the bytes alone.
Effort1Coder PickEffort1Coder(const uint8_t* window, size_t window_size, const uint8_t* payload,
                              size_t n, int pixel_bytes);

// True when this build has ISA-L.
bool HaveIsal();

// Deflates pieces of a stream, one at a time; may be reused for any number of pieces.
class PieceEngine {
 public:
  virtual ~PieceEngine() = default;
  // Deflates `in` ending on a sync flush and appends the bytes to `out`: with the zlib header
  // and no dictionary when `stream_start`, otherwise raw and primed with `dict` (its last
  // 32 KiB count). The bytes depend only on the arguments. False when the engine fails;
  // allocation failure of `out` throws.
  virtual bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
                       bool stream_start, std::vector<uint8_t>& out) = 0;
};

// The piece engine of `settings` (`pieces` not looked at); null when it cannot be set up.
std::unique_ptr<PieceEngine> MakePieceEngine(const DeflateSettings& settings);

// Deflates the frames of one continuing stream on the calling thread.
class StreamEngine {
 public:
  virtual ~StreamEngine() = default;
  // Starts a new stream: the next frame begins with a zlib header.
  virtual void Restart() = 0;
  // Deflates n bytes as the stream's next frame into out (room bytes), ending on a sync flush;
  // *produced = bytes written. False when the frame did not fit (or the engine failed): the
  // stream must then be restarted.
  virtual bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room,
                       size_t* produced) = 0;
  // Deflates the stream's next frames with `settings` (`pieces` not looked at), the stream
  // going on; a Restart keeps them. False, the settings in hand kept, when this engine cannot
  // take them (another engine).
  virtual bool Switch(const DeflateSettings& /*settings*/) { return false; }
};

// The stream engine of `settings` (`pieces` not looked at): zlib and ISA-L continue their
// own stream; ours deflates each frame as one piece primed with the stream's window. Null
// when it cannot be set up.
std::unique_ptr<StreamEngine> MakeStreamEngine(const DeflateSettings& settings);

// The last 32 KiB of a stream's uncompressed bytes: what its next piece may refer back to.
class StreamWindow {
 public:
  // Forgets the stream (a new one starts).
  void Clear() { bytes_.clear(); }
  // Adds n bytes of the stream, keeping the last kWindowBytes.
  void Append(const uint8_t* p, size_t n);
  // The window's bytes, oldest first.
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace zmbv_deflate
