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

// What deflates a stream: the engine, its settings, and the form of the stream.
struct DeflateSettings {
  Engine engine = Engine::kZlib;
  // zlib's level (memory level 9, the filtered strategy); ISA-L always runs at its level 1.
  int level = 9;
  // Ours.
  OptimalDeflateOptions optimal_options;
  // Frames are cut into pieces deflated on worker threads, instead of one stream deflated on
  // the thread that builds the frames.
  bool pieces = false;
  bool operator==(const DeflateSettings&) const = default;
};

// The engine of an effort on `threads` threads: effort 0 ISA-L (zlib at level 1 in builds
// without it), effort 1 zlib at level 9, effort 2 ours; in pieces from two threads on.
DeflateSettings ChooseEngine(int effort, int threads);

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
