// Fuzz target of the threaded compressor: frames made from the input are built
// by the codec, deflated in pieces by worker threads, and decoded by the
// decoder; every frame must decode to its picture (and palette), and the
// workers' bytes must equal the pieces deflated one after another.
//
// Input layout:
//   byte 0: width - 1 (mod 64), byte 1: height - 1 (mod 64)
//   byte 2: format (mod 5: 8, 15, 16, 24, 32 bits)
//   byte 3: piece size: 1024 + 61 * byte
//   byte 4: workers - 1 (bits 0-1); effort ((bits 2-7) + 1, mod 3: 1, 2, 0)
//   then per frame: a flags byte (bit 0 key frame request, bit 1 new palette, bit 2 the
//   picture scrolls by one row), then runs of 3 bytes (offset / 4 of the picture, length,
//   value) up to a run with length 0; with a new palette, 4 bytes that seed it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/piece_deflate.h"
#include "codec/zmbv.h"
#include "fuzz/zmbv_roundtrip.h"

namespace {

using zmbv_fuzz::Check;
using zmbv_fuzz::Reader;

struct Frame {
  std::vector<uint8_t> head, payload, picture, palette;
  bool key;
  std::shared_ptr<zmbv_pieces::DeflatedFrame> pieces;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Reader in{data, size};
  const int w = 1 + in.Byte() % 64, h = 1 + in.Byte() % 64;
  static const zmbv_format_t kFormats[] = {zmbv_fmt_8bpp, zmbv_fmt_15bpp, zmbv_fmt_16bpp,
                                           zmbv_fmt_24bpp, zmbv_fmt_32bpp};
  const zmbv_format_t fmt = kFormats[in.Byte() % 5];
  const int p = ZMBV_Codec::FormatPixelSize(fmt);
  const size_t piece_bytes = 1024 + 61 * size_t(in.Byte());
  const uint8_t b4 = in.Byte();
  const int workers = 1 + b4 % 4;
  const int effort = ((b4 >> 2) + 1) % 3;
  const zmbv_pieces::DeflateSettings settings = zmbv_deflate::ChooseEngine(effort, 2);

  ZMBV_Codec enc, dec;
  Check(enc.SetEffort(effort));
  Check(enc.SetupCompress(w, h) && dec.SetupDecompress(w, h));
  zmbv_pieces::PieceDeflater deflater(workers, piece_bytes);
  Check(deflater.Start());
  deflater.SetSettings(settings);
  const size_t row_bytes = size_t(w) * p;
  std::vector<uint8_t> pic(row_bytes * h, 0), pal(1024, 0);
  std::vector<uint8_t> out(size_t(ZMBV_Codec::NeededSize(w, h, fmt)));
  std::vector<Frame> frames;

  // Every frame is handed to the workers before any is waited for.
  for (int f = 0; f < 16 && in.More(); ++f) {
    const uint8_t flags = in.Byte();
    if (flags & 4) {
      std::memmove(pic.data() + row_bytes, pic.data(), pic.size() - row_bytes);
    }
    for (int runs = 0; runs < 32; ++runs) {
      const size_t at = size_t(in.Byte()) * 4 % pic.size();
      const size_t len = in.Byte();
      const uint8_t value = in.Byte();
      if (len == 0) break;
      for (size_t i = at; i < at + len && i < pic.size(); ++i)
        pic[i] = uint8_t(value + i * (value & 3));
    }
    if (flags & 2) {
      uint8_t seed[4];
      for (uint8_t& s : seed) s = in.Byte();
      for (int i = 0; i < 1024; ++i)
        if (i % 4 != 3) pal[i] = uint8_t(seed[i % 4] + i * seed[(i / 4) % 4]);
    }
    Check(enc.PrepareCompressFrame(flags & 1, fmt, pal.data(), out.data(), int(out.size()), 8, 8));
    for (int r = 0; r < h; ++r) {
      const unsigned char* row = &pic[size_t(r) * row_bytes];
      enc.CompressLines(1, &row);
    }
    ZMBV_Codec::FramePayload fp{};
    Check(enc.FinishPayload(&fp, deflater.PieceBytes()));
    Frame fr;
    fr.head.assign(fp.head, fp.head + fp.head_size);
    fr.payload.assign(fp.data, fp.data + fp.size);
    fr.key = fp.key;
    fr.picture = pic;
    fr.palette = pal;
    fr.pieces = deflater.Submit(fp.head, size_t(fp.head_size), fp.data, size_t(fp.size), fp.key);
    Check(fr.pieces != nullptr);
    frames.push_back(std::move(fr));
  }

  std::vector<uint8_t> stream;  // uncompressed bytes of the key interval so far
  for (const Frame& fr : frames) {
    Check(deflater.Wait(*fr.pieces));
    std::vector<uint8_t> bytes(fr.pieces->Head());
    for (const auto& piece : fr.pieces->Pieces())
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    Check(bytes.size() == fr.pieces->Size());

    if (fr.key) stream.clear();
    const size_t hist =
        stream.size() < zmbv_pieces::kWindowBytes ? stream.size() : zmbv_pieces::kWindowBytes;
    std::vector<uint8_t> plain(fr.head);
    Check(zmbv_pieces::PieceDeflater::DeflateSerial(stream.data() + stream.size() - hist, hist,
                                                    fr.payload.data(), fr.payload.size(), fr.key,
                                                    deflater.PieceBytes(), plain, settings));
    Check(plain == bytes);
    stream.insert(stream.end(), fr.payload.begin(), fr.payload.end());

    Check(dec.DecompressFrame(bytes.data(), int(bytes.size())));
    for (int r = 0; r < h; ++r)
      Check(std::memcmp(dec.PictureRow(r), &fr.picture[size_t(r) * row_bytes], row_bytes) == 0);
    if (fmt == zmbv_fmt_8bpp)
      for (int i = 0; i < 1024; ++i)
        if (i % 4 != 3) Check(dec.Palette()[i] == fr.palette[i]);
  }
  return 0;
}
