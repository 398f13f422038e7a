// Plain-function wrapper of ZMBV_Codec for host programs (exported from libtarnwick.so).
#include <tarnwick/zmbv.h>

#include <new>

#include "codec/zmbv.h"

// Every call refuses a null codec the way it refuses other bad arguments:
// failure result, nothing written.
extern "C" {

TARNWICK_API ZMBV_Codec* zmbv_create(void) { return new (std::nothrow) ZMBV_Codec(); }

// Erasing releases the frame buffers and ends the zlib stream too (the
// destructor does), so a host program needs no further call.
TARNWICK_API void zmbv_erase(ZMBV_Codec* codec) { delete codec; }

TARNWICK_API int zmbv_SetupCompress(ZMBV_Codec* codec, int width, int height) {
  return codec && codec->SetupCompress(width, height) ? 1 : 0;
}

TARNWICK_API int zmbv_SetupDecompress(ZMBV_Codec* codec, int width, int height) {
  return codec && codec->SetupDecompress(width, height) ? 1 : 0;
}

TARNWICK_API zmbv_format_t zmbv_BPPFormat(int bpp) { return ZMBV_Codec::BPPFormat(bpp); }

TARNWICK_API int zmbv_NeededSize(int width, int height, zmbv_format_t format) {
  return ZMBV_Codec::NeededSize(width, height, format);
}

TARNWICK_API int zmbv_PrepareCompressFrame(ZMBV_Codec* codec, int flags, zmbv_format_t format,
                                           const unsigned char* pal, unsigned char* out,
                                           int out_size) {
  return codec && codec->PrepareCompressFrame(flags, format, pal, out, out_size, 16, 16) ? 1 : 0;
}

TARNWICK_API void zmbv_CompressLines(ZMBV_Codec* codec, int count, const void* const* lines) {
  if (codec && lines) codec->CompressLines(count, lines);
}

TARNWICK_API int zmbv_FinishCompressFrame(ZMBV_Codec* codec) {
  return codec ? codec->FinishCompressFrame() : 0;
}

TARNWICK_API int zmbv_DecompressFrame(ZMBV_Codec* codec, const unsigned char* frame, int size) {
  return codec && codec->DecompressFrame(frame, size) ? 1 : 0;
}

TARNWICK_API intptr_t zmbv_Output_UpsideDown_24(ZMBV_Codec* codec, unsigned char* out) {
  if (!codec) return reinterpret_cast<intptr_t>(out);
  return codec->Output_UpsideDown_24(out);
}

}  // extern "C"
