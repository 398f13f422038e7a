// The decoder's inflate on zlib.
#include "codec/inflate_stream.h"

#include <zlib.h>

#include <new>

// Keeps one zlib state across frames, so later ones can refer back; Open must succeed before Reset
// or Inflate.
struct InflateStream::Zlib {
  z_stream z{};
};

InflateStream::InflateStream() = default;

InflateStream::~InflateStream() { Close(); }

bool InflateStream::Open() {
  Close();
  if (!z_) z_.reset(new (std::nothrow) Zlib());
  open_ = z_ && inflateInit(&z_->z) == Z_OK;
  return open_;
}

void InflateStream::Close() {
  if (open_) inflateEnd(&z_->z);
  open_ = false;
  // inflateInit reads the allocator fields, so they must be null again before a reopen.
  if (z_) z_->z = z_stream{};
}

void InflateStream::Reset() { inflateReset(&z_->z); }

bool InflateStream::Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room,
                            size_t* produced) {
  z_stream& z = z_->z;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(room);
  // Makes the total count this call alone.
  z.total_out = 0;
  const int status = inflate(&z, Z_FINISH);
  *produced = z.total_out;
  // Z_FINISH gives Z_BUF_ERROR when input or room runs out, so a full `out` also returns true.
  return status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
}
