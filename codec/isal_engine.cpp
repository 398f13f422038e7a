// ISA-L's igzip as piece and stream engines, when the build found it.
#include "codec/isal_engine.h"

#include <cstring>
#include <new>
#include <vector>

#include "codec/piece_deflate.h"

#if defined(TARNWICK_HAVE_ISAL)
#include <isa-l/igzip_lib.h>

namespace zmbv_deflate {

namespace {

// Why a stream never starts inside igzip: ISA-L 2.30's level-1 code, starting a stream without
// history, hashes the stream's third byte from a register that still holds the address of the
// isal_zstream instead of from the input, so the bytes of a key frame depended on where the
// engine lay in memory (another heap arena on each worker, another heap in each process). Given
// history it takes another path. So a stream starts with the zlib header and its first byte in a
// stored block, written here, and igzip goes on raw, primed with that byte: 5 bytes more per key
// interval, and the same bytes wherever the engine lies.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};  // the header igzip itself writes
// Room the start of a stream takes: the header and a stored block of one byte.
constexpr size_t kLeadBytes = sizeof kZlibHeader + 5 + 1;

// Writes the zlib header and then, when `in` has a byte, a stored block holding it (the lead
// igzip is primed with), otherwise an empty stored block (a sync flush). Returns the bytes
// written (at most kLeadBytes); *led = the input bytes it holds.
size_t WriteStreamLead(const uint8_t* in, size_t n, uint8_t* out, size_t* led) {
  const size_t len = n > 0 ? 1 : 0;
  out[0] = kZlibHeader[0];
  out[1] = kZlibHeader[1];
  out[2] = 0x00;  // not the last block, stored; the rest of the byte pads to the boundary
  out[3] = uint8_t(len);
  out[4] = 0x00;
  out[5] = uint8_t(~len);
  out[6] = 0xFF;
  if (len) out[7] = in[0];
  *led = len;
  return 7 + len;
}

// An igzip raw deflate stream at level 1 ending every call on a sync flush, never marking a block
// final. Level 1: level 0 writes noise larger than it came in (no stored blocks); levels 2 and 3
// cost more for little or nothing on captures.
class Igzip {
 public:
  Igzip() : level_buf_(ISAL_DEF_LVL1_DEFAULT) { isal_deflate_init(&stream_); }
  // A new raw stream; it must be primed (SetDictionary) before its first input, see above.
  void Reset() {
    isal_deflate_reset(&stream_);
    stream_.level = 1;
    stream_.level_buf = level_buf_.data();
    stream_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    stream_.gzip_flag = IGZIP_DEFLATE;
    stream_.flush = SYNC_FLUSH;
    stream_.end_of_stream = 0;
  }
  // Primes a stream just reset with the stream bytes before it (the last 32 KiB count; at least
  // one byte).
  bool SetDictionary(const uint8_t* dict, size_t size) {
    if (size > kWindowBytes) {
      dict += size - kWindowBytes;
      size = kWindowBytes;
    }
    return size > 0 && isal_deflate_set_dict(&stream_, const_cast<uint8_t*>(dict),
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
    size_t used = out.size();
    out.resize(used + kLeadBytes + zmbv_pieces::PiecesBound(in_size, in_size ? in_size : 1));
    if (stream_start) {
      size_t led = 0;
      used += WriteStreamLead(in, in_size, out.data() + used, &led);
      if (led == 0) {  // nothing to deflate: the empty stored block was the flush
        out.resize(used);
        return true;
      }
      dict = in;
      dict_size = led;
      in += led;
      in_size -= led;
    }
    igzip_.Reset();
    if (dict_size > 0 && !igzip_.SetDictionary(dict, dict_size)) return false;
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
  void Restart() override { phase_ = Phase::kNew; }
  bool Deflate(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    if (phase_ == Phase::kRunning) return igzip_.Compress(in, n, out, room, produced);
    *produced = 0;
    if (room < kLeadBytes + 1) return false;
    size_t lead = 0, led = 0;
    if (phase_ == Phase::kNew) {
      lead = WriteStreamLead(in, n, out, &led);
    } else {
      // The header went out with an empty frame: only the stored block now (the byte, or empty).
      uint8_t first[kLeadBytes];
      lead = WriteStreamLead(in, n, first, &led) - sizeof kZlibHeader;
      std::memcpy(out, first + sizeof kZlibHeader, lead);
    }
    if (led == 0) {  // an empty frame: the stream has its header, igzip starts with a byte
      phase_ = Phase::kHeaderSent;
      *produced = lead;
      return true;
    }
    igzip_.Reset();
    if (!igzip_.SetDictionary(in, led)) return false;
    size_t rest = 0;
    if (!igzip_.Compress(in + led, n - led, out + lead, room - lead, &rest)) return false;
    *produced = lead + rest;
    phase_ = Phase::kRunning;
    return true;
  }

 private:
  enum class Phase { kNew, kHeaderSent, kRunning };
  Igzip igzip_;
  Phase phase_ = Phase::kNew;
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
