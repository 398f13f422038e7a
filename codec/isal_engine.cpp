// ISA-L's igzip as piece and stream engines, when the build found it.
#include "codec/isal_engine.h"

#include <new>
#include <vector>

#include "codec/piece_deflate.h"

#if defined(TARNWICK_HAVE_ISAL)
#include <isa-l/igzip_lib.h>

namespace zmbv_deflate {

namespace {

// An igzip stream at level 1 ending every call on a sync flush, never marking a block final.
// Level 1: level 0 writes noise larger than it came in (no stored blocks); levels 2 and 3 cost
// more for little or nothing on captures.
class Igzip {
 public:
  Igzip() : level_buf_(ISAL_DEF_LVL1_DEFAULT) { isal_deflate_init(&stream_); }
  // A new stream, with the zlib header or raw.
  void Reset(bool zlib_header) {
    isal_deflate_reset(&stream_);
    stream_.level = 1;
    stream_.level_buf = level_buf_.data();
    stream_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    stream_.gzip_flag = zlib_header ? IGZIP_ZLIB : IGZIP_DEFLATE;
    stream_.flush = SYNC_FLUSH;
    stream_.end_of_stream = 0;
  }
  // Primes a stream just reset with the stream bytes before it (the last 32 KiB count).
  bool SetDictionary(const uint8_t* dict, size_t size) {
    if (size > kWindowBytes) {
      dict += size - kWindowBytes;
      size = kWindowBytes;
    }
    return isal_deflate_set_dict(&stream_, const_cast<uint8_t*>(dict),
                                 static_cast<uint32_t>(size)) == COMP_OK;
  }
  // Deflates n bytes into out (room bytes) and flushes; *produced = bytes written. False when
  // the input or the flush did not fit, or igzip failed.
  bool Compress(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) {
    stream_.next_in = const_cast<uint8_t*>(in);
    stream_.avail_in = static_cast<uint32_t>(n);
    return Continue(out, room, produced);
  }
  // Goes on with the input of the last Compress into more room.
  bool Continue(uint8_t* out, size_t room, size_t* produced) {
    stream_.next_out = out;
    stream_.avail_out = static_cast<uint32_t>(room);
    const uint32_t before = stream_.total_out;
    const int status = isal_deflate(&stream_);
    *produced = stream_.total_out - before;  // unsigned: right across a wrap of the total
    failed_ = status != COMP_OK;
    // The flush is complete only when input is used up and room is left over.
    return !failed_ && stream_.avail_in == 0 && stream_.avail_out != 0;
  }
  // Whether the last call failed for another reason than room.
  bool Failed() const { return failed_; }

 private:
  isal_zstream stream_{};
  std::vector<uint8_t> level_buf_;
  bool failed_ = false;
};

class IsalPieces final : public PieceEngine {
 public:
  bool Deflate(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t in_size,
               bool stream_start, std::vector<uint8_t>& out) override {
    igzip_.Reset(stream_start);
    if (!stream_start && dict_size > 0 && !igzip_.SetDictionary(dict, dict_size)) return false;
    size_t used = out.size();
    out.resize(used + zmbv_pieces::PiecesBound(in_size, in_size ? in_size : 1));
    size_t produced = 0;
    bool done = igzip_.Compress(in, in_size, out.data() + used, out.size() - used, &produced);
    for (;;) {
      used += produced;
      if (done) break;
      if (igzip_.Failed()) return false;
      // Out of room (noise): igzip goes on where it stopped.
      out.resize(out.size() + out.size() / 2 + 64);
      done = igzip_.Continue(out.data() + used, out.size() - used, &produced);
    }
    out.resize(used);
    return true;
  }

 private:
  Igzip igzip_;
};

class IsalStream final : public StreamEngine {
 public:
  IsalStream() { igzip_.Reset(true); }
  void Restart() override { igzip_.Reset(true); }
  bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    return igzip_.Compress(in, n, out, room, produced);
  }

 private:
  Igzip igzip_;
};

}  // namespace

bool HaveIsal() { return true; }

std::unique_ptr<PieceEngine> MakeIsalPieceEngine() {
  return std::unique_ptr<PieceEngine>(new (std::nothrow) IsalPieces());
}

std::unique_ptr<StreamEngine> MakeIsalStreamEngine() {
  return std::unique_ptr<StreamEngine>(new (std::nothrow) IsalStream());
}

}  // namespace zmbv_deflate

#else

namespace zmbv_deflate {

bool HaveIsal() { return false; }
std::unique_ptr<PieceEngine> MakeIsalPieceEngine() { return nullptr; }
std::unique_ptr<StreamEngine> MakeIsalStreamEngine() { return nullptr; }

}  // namespace zmbv_deflate

#endif
