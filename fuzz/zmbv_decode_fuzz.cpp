// Fuzz target for ZMBV_Codec::DecompressFrame: any sequence of frames must be
// decoded or refused without reading or writing outside the codec's buffers.
//
// Input layout:
//   byte 0: picture width - 1 (mod 64), byte 1: picture height - 1 (mod 64)
//   byte 2: bit 0 set = "raw payload" mode (see below)
//   then frames, each: 2-byte big-endian length n, then n bytes.
// In zlib mode the n bytes are the frame as stored. In raw payload mode they
// are the frame's header (7 bytes for a key frame, 1 for a delta frame, by
// bit 0 of the first byte) followed by its uncompressed payload, which the
// harness deflates with its own stream (restarted at key frames, a sync flush
// per frame) so that the fuzzer can reach the block data directly.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/zmbv.h"

namespace {

class RawFrames {
 public:
  RawFrames() { deflateInit(&z_, 1); }
  ~RawFrames() { deflateEnd(&z_); }
  RawFrames(const RawFrames&) = delete;
  RawFrames& operator=(const RawFrames&) = delete;
  void Make(const uint8_t* in, size_t n, std::vector<uint8_t>* frame) {
    frame->clear();
    if (n == 0) return;
    const size_t head = (in[0] & 1) ? 7 : 1;
    if (n < head) {
      frame->assign(in, in + n);
      return;
    }
    if (in[0] & 1) deflateReset(&z_);
    frame->assign(in, in + head);
    const size_t payload = n - head;
    frame->resize(head + payload + payload / 100 + 64);
    z_.next_in = const_cast<Bytef*>(in + head);
    z_.avail_in = static_cast<uInt>(payload);
    z_.next_out = frame->data() + head;
    z_.avail_out = static_cast<uInt>(frame->size() - head);
    z_.total_out = 0;
    deflate(&z_, Z_SYNC_FLUSH);
    frame->resize(head + z_.total_out);
  }

 private:
  z_stream z_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  const bool raw = data[2] & 1;
  ZMBV_Codec codec;
  if (!codec.SetupDecompress(w, h)) return 0;
  RawFrames raw_frames;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> out(static_cast<size_t>(h) * (3 * w + w % 4) + 16);
  size_t pos = 3;
  while (pos + 2 <= size) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    if (raw)
      raw_frames.Make(data + pos, n, &frame);
    else
      frame.assign(data + pos, data + pos + n);
    pos += n;
    // Copy into a buffer of exactly the frame's size so that ASan sees any over-read.
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(frame.size() ? frame.size() : 1));
    if (!frame.empty()) std::copy(frame.begin(), frame.end(), exact);
    if (codec.DecompressFrame(exact, static_cast<int>(frame.size()))) {
      const intptr_t end = codec.Output_UpsideDown_24(out.data());
      if (end !=
          reinterpret_cast<intptr_t>(out.data()) + static_cast<intptr_t>(h) * (3 * w + w % 4))
        __builtin_trap();
    }
    std::free(exact);
  }
  return 0;
}
