// FastDeflate on ISA-L's igzip, when the build found it.
#include "codec/fast_deflate.h"

#include <new>
#include <vector>

#if defined(TARNWICK_HAVE_ISAL)
#include <isa-l/igzip_lib.h>

namespace {

class IsalDeflate final : public FastDeflate {
 public:
  IsalDeflate() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {
    isal_deflate_init(&stream_);
    Configure();
  }
  void Reset() override {
    isal_deflate_reset(&stream_);
    Configure();
  }
  bool Compress(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t* produced) override {
    stream_.next_in = const_cast<uint8_t*>(in);
    stream_.avail_in = static_cast<uint32_t>(n);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uint32_t>(room);
    const uint32_t before = stream_.total_out;
    const int status = isal_deflate(&stream_);
    *produced = stream_.total_out - before;  // unsigned: right across a wrap of the total
    // The flush is complete only when input is used up and room is left over.
    return status == COMP_OK && stream_.avail_in == 0 && stream_.avail_out != 0;
  }

 private:
  // Level 1: level 0 writes noise larger than it came in (no stored blocks);
  // levels 2 and 3 cost more for little or nothing on captures.
  void Configure() {
    stream_.level = 1;
    stream_.level_buf = level_buf_.data();
    stream_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    stream_.gzip_flag = IGZIP_ZLIB;
    stream_.flush = SYNC_FLUSH;
    stream_.end_of_stream = 0;
  }
  isal_zstream stream_{};
  std::vector<uint8_t> level_buf_;
};

}  // namespace

std::unique_ptr<FastDeflate> FastDeflate::Create() {
  return std::unique_ptr<FastDeflate>(new (std::nothrow) IsalDeflate());
}

#else

std::unique_ptr<FastDeflate> FastDeflate::Create() { return nullptr; }

#endif
