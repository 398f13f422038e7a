// zlib's deflate as piece and stream engines.
#include "codec/zlib_engine.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/piece_deflate.h"

namespace zmbv_deflate {

namespace {

// Memory level of every zlib stream the codec writes.
constexpr int kMemLevel = 9;

int Strategy(bool filtered) { return filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY; }

// Sets `search` on a stream just opened or reset (a reset takes the level's own search back);
// false when zlib refuses it.
bool Tune(z_stream& z, const ZlibSearch& search) {
  if (search == ZlibSearch{}) return true;
  return deflateTune(&z, search.good_length, search.max_lazy, search.nice_length,
                     search.max_chain) == Z_OK;
}

// Raw deflate streams for pieces and one with the zlib header for first pieces, opened on
// first use and reset for each piece.
class ZlibPieces final : public PieceEngine {
 public:
  ZlibPieces(int level, const ZlibSearch& search, bool filtered)
      : level_(level), search_(search), strategy_(Strategy(filtered)) {}
  ~ZlibPieces() override {
    for (Stream& s : streams_)
      if (s.open) deflateEnd(&s.z);
  }
  ZlibPieces(const ZlibPieces&) = delete;
  ZlibPieces& operator=(const ZlibPieces&) = delete;

  bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
               bool stream_start, std::vector<uint8_t>& out) override {
    z_stream* z = Ready(stream_start);
    if (!z) return false;
    z_stream& s = *z;
    if (!stream_start && dict_size > 0) {
      // Only the window's worth before the piece can be referred to.
      if (dict_size > kWindowBytes) {
        dict += dict_size - kWindowBytes;
        dict_size = kWindowBytes;
      }
      if (deflateSetDictionary(&s, dict, static_cast<uInt>(dict_size)) != Z_OK) return false;
    }
    const size_t start = out.size();
    out.resize(start + zmbv_pieces::PiecesBound(in_size, in_size ? in_size : 1));
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(in_size);
    size_t used = start;
    for (;;) {
      s.next_out = out.data() + used;
      s.avail_out = static_cast<uInt>(out.size() - used);
      const int r = deflate(&s, Z_SYNC_FLUSH);
      used = out.size() - s.avail_out;
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      // The flush is complete when the input is used up and room is left over.
      if (s.avail_in == 0 && s.avail_out != 0) break;
      out.resize(out.size() + (out.size() - start) / 2 + 64);
    }
    out.resize(used);
    return true;
  }

 private:
  struct Stream {
    z_stream z{};
    bool open = false;
  };
  // The reset stream of one kind; null when zlib fails.
  z_stream* Ready(bool zlib_header) {
    Stream& s = streams_[zlib_header ? 1 : 0];
    if (s.open) return deflateReset(&s.z) == Z_OK && Tune(s.z, search_) ? &s.z : nullptr;
    std::memset(&s.z, 0, sizeof s.z);
    if (deflateInit2(&s.z, level_, Z_DEFLATED, zlib_header ? 15 : -15, kMemLevel, strategy_) !=
        Z_OK)
      return nullptr;
    s.open = true;
    return Tune(s.z, search_) ? &s.z : nullptr;
  }

  const int level_;
  const ZlibSearch search_;
  const int strategy_;
  Stream streams_[2];  // raw, with the zlib header
};

class ZlibStream final : public StreamEngine {
 public:
  ~ZlibStream() override { deflateEnd(&z_); }
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  bool Open(int level, const ZlibSearch& search, bool filtered) {
    level_ = level;
    strategy_ = Strategy(filtered);
    search_ = search;
    return deflateInit2(&z_, level_, Z_DEFLATED, 15, kMemLevel, strategy_) == Z_OK &&
           Tune(z_, search_);
  }

  void Restart() override {
    deflateReset(&z_);
    Tune(z_, search_);
  }
  bool Switch(const DeflateSettings& s) override {
    if (s.engine != Engine::kZlib) return false;
    level_ = s.level;
    strategy_ = Strategy(s.filtered);
    search_ = s.search;
    switch_due_ = true;
    return true;
  }
  bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = 0;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(room);
    z_.total_out = 0;
    if (switch_due_) {
      // Before the frame's input is given: zlib would deflate that with the old settings first.
      // Between two frames the stream holds no input back, so it takes the new level and
      // strategy without a block of its own (should it write one, it lands in this frame).
      // deflateParams takes the level's own search back: ours is set again.
      switch_due_ = false;
      if (deflateParams(&z_, level_, strategy_) != Z_OK || !Tune(z_, search_)) return false;
    }
    z_.avail_in = static_cast<uInt>(n);
    deflate(&z_, Z_SYNC_FLUSH);
    *produced = z_.total_out;
    // The flush is complete only when input is used up and room is left over.
    return z_.avail_in == 0 && z_.avail_out != 0;
  }

 private:
  z_stream z_{};
  int level_ = 9, strategy_ = Z_FILTERED;
  ZlibSearch search_;
  // Switch was called: the next frame takes level_, strategy_ and search_.
  bool switch_due_ = false;
};

}  // namespace

std::unique_ptr<PieceEngine> MakeZlibPieceEngine(int level, const ZlibSearch& search,
                                                 bool filtered) {
  return std::unique_ptr<PieceEngine>(new (std::nothrow) ZlibPieces(level, search, filtered));
}

std::unique_ptr<StreamEngine> MakeZlibStreamEngine(int level, const ZlibSearch& search,
                                                   bool filtered) {
  auto s = std::unique_ptr<ZlibStream>(new (std::nothrow) ZlibStream());
  if (!s || !s->Open(level, search, filtered)) return nullptr;
  return s;
}

}  // namespace zmbv_deflate
