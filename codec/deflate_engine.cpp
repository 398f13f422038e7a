// The choice of engine, our optimal encoder as an engine, and the stream of
// pieces one after another on the calling thread.
#include "codec/deflate_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/isal_engine.h"
#include "codec/zlib_engine.h"

namespace zmbv_deflate {

namespace {

class OptimalPieces final : public PieceEngine {
 public:
  explicit OptimalPieces(const OptimalDeflateOptions& options) : options_(options) {}
  bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
               bool stream_start, std::vector<uint8_t>& out) override {
    return OptimalDeflate(dict, dict_size, in, in_size, stream_start, options_, out);
  }

 private:
  const OptimalDeflateOptions options_;
};

// Each frame one piece, primed with the window of the stream before it.
class PiecesInLine final : public StreamEngine {
 public:
  explicit PiecesInLine(std::unique_ptr<PieceEngine> engine) : engine_(std::move(engine)) {}
  void Restart() override {
    window_.Clear();
    started_ = false;
  }
  bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    piece_.clear();
    *produced = 0;
    if (!engine_->Deflate(window_.Data(), window_.Size(), in, n, !started_, piece_)) return false;
    if (piece_.size() > room) return false;
    std::memcpy(out, piece_.data(), piece_.size());
    *produced = piece_.size();
    started_ = true;
    window_.Append(in, n);
    return true;
  }

 private:
  std::unique_ptr<PieceEngine> engine_;
  StreamWindow window_;
  bool started_ = false;
  std::vector<uint8_t> piece_;
};

}  // namespace

DeflateSettings ChooseEngine(int effort, int threads, bool full_level9, int pixel_bytes) {
  DeflateSettings s;
  s.pieces = threads >= 2;
  if (effort == 0) {
    // ISA-L on one thread and in pieces alike: its pieces come out the same on every worker
    // (codec/isal_engine.cpp says how a stream start is kept from depending on the engine).
    s.engine = HaveIsal() ? Engine::kIsal : Engine::kZlib;
    s.level = 1;
  } else if (effort == 2) {
    s.engine = Engine::kOptimal;
  } else if (!full_level9) {
    s.search = pixel_bytes == 1 ? kEffort1PaletteSearch : kEffort1Search;
  }
  return s;
}

std::unique_ptr<PieceEngine> MakePieceEngine(const DeflateSettings& s) {
  switch (s.engine) {
    case Engine::kIsal: return MakeIsalPieceEngine();
    case Engine::kOptimal:
      return std::unique_ptr<PieceEngine>(new (std::nothrow) OptimalPieces(s.optimal_options));
    case Engine::kZlib: break;
  }
  return MakeZlibPieceEngine(s.level, s.search);
}

std::unique_ptr<StreamEngine> MakeStreamEngine(const DeflateSettings& s) {
  switch (s.engine) {
    case Engine::kIsal: return MakeIsalStreamEngine();
    case Engine::kOptimal: {
      // Ours writes pieces only; its stream is every frame one piece.
      auto engine = MakePieceEngine(s);
      if (!engine) return nullptr;
      return std::unique_ptr<StreamEngine>(new (std::nothrow) PiecesInLine(std::move(engine)));
    }
    case Engine::kZlib: break;
  }
  return MakeZlibStreamEngine(s.level, s.search);
}

void StreamWindow::Append(const uint8_t* p, size_t n) {
  const size_t keep = std::min(bytes_.size() + n, kWindowBytes);
  const size_t from_new = std::min(n, keep);
  bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<ptrdiff_t>(keep - from_new));
  bytes_.insert(bytes_.end(), p + n - from_new, p + n);
}

}  // namespace zmbv_deflate
