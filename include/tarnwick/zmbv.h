/* tarnwick ZMBV codec, plain-function interface: compress raw frames into
 * ZMBV video frames (block motion + zlib) and decode such frames again.
 * One codec is used by one thread; it has no shared state. */
#ifndef TARNWICK_ZMBV_H
#define TARNWICK_ZMBV_H

#include <stdint.h>
#include <tarnwick/tarnwick_api.h>

/* Pixel formats; the values are the format numbers stored in key frames.
 * Only 8, 15, 16, 24 and 32 bits are compressed and decoded. */
typedef enum zmbv_format_t {
  zmbv_fmt_none = 0,
  zmbv_fmt_1bpp = 1,
  zmbv_fmt_2bpp = 2,
  zmbv_fmt_4bpp = 3,
  zmbv_fmt_8bpp = 4,  /* palette index; palette of 256 entries r, g, b, unused */
  zmbv_fmt_15bpp = 5, /* little-endian 16-bit word 5:5:5 (blue in the low bits) */
  zmbv_fmt_16bpp = 6, /* little-endian 16-bit word 5:6:5 (blue in the low bits) */
  zmbv_fmt_24bpp = 7, /* bytes blue, green, red */
  zmbv_fmt_32bpp = 8  /* bytes blue, green, red, unused */
} zmbv_format_t;

/* Every function taking a codec refuses a null one: it returns 0 (zmbv_Output_UpsideDown_24
 * returns `out`) and does nothing. */
#ifdef __cplusplus
class ZMBV_Codec;
extern "C" {
#else
typedef struct ZMBV_Codec ZMBV_Codec;
#endif

/* Creates a codec in its empty state; null when out of memory. */
TARNWICK_API ZMBV_Codec* zmbv_create(void);

/* Destroys a codec and releases everything it holds (buffers, zlib stream); null is ignored. */
TARNWICK_API void zmbv_erase(ZMBV_Codec* codec);

/* Prepares for compressing frames of width x height pixels; 1 on success, 0 (codec unchanged)
 * when the size is below 1 x 1 or too large for the codec's buffers (frame and output buffers
 * must fit in an int at 32 bits per pixel), or when zlib fails. */
TARNWICK_API int zmbv_SetupCompress(ZMBV_Codec* codec, int width, int height);

/* Prepares for decoding frames of width x height pixels; 1 on success, 0 (codec unchanged)
 * for the sizes zmbv_SetupCompress refuses, or when zlib fails. */
TARNWICK_API int zmbv_SetupDecompress(ZMBV_Codec* codec, int width, int height);

/* Maps a bits-per-pixel number (1, 2, 4, 8, 15, 16, 24, 32) to its format; zmbv_fmt_none otherwise.
 */
TARNWICK_API zmbv_format_t zmbv_BPPFormat(int bpp);

/* Output buffer size to provide per frame of that size and format; -1 for an unsupported format. */
TARNWICK_API int zmbv_NeededSize(int width, int height, zmbv_format_t format);

/* Begins a frame (flags bit 0: key frame) in `format` with palette `pal` (256 x 4 bytes, or
 * null) into `out` of out_size bytes (at least zmbv_NeededSize); blocks are 16-pixel units.
 * 1 on success; 0 when buffers cannot be set up, and then no frame is in progress. */
TARNWICK_API int zmbv_PrepareCompressFrame(ZMBV_Codec* codec, int flags, zmbv_format_t format,
                                           const unsigned char* pal, unsigned char* out,
                                           int out_size);

/* Supplies the next `count` rows of the current frame (rows past the picture's height are ignored;
 * nothing happens while no frame is prepared). */
TARNWICK_API void zmbv_CompressLines(ZMBV_Codec* codec, int count, const void* const* lines);

/* Encodes the current frame into the output buffer; returns its size in bytes (0 when no frame
 * is prepared). */
TARNWICK_API int zmbv_FinishCompressFrame(ZMBV_Codec* codec);

/* Decodes one frame of `size` bytes; 1 on success, 0 when the frame is refused. */
TARNWICK_API int zmbv_DecompressFrame(ZMBV_Codec* codec, const unsigned char* frame, int size);

/* Writes the current picture as bottom-up 24-bit rows (b, g, r), each padded to a multiple of
 * 4 bytes; `out` must hold height * (3 * width + width % 4) bytes. Returns the address just
 * past the last row (`out` unchanged, nothing written, while no picture is decoded). */
TARNWICK_API intptr_t zmbv_Output_UpsideDown_24(ZMBV_Codec* codec, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_ZMBV_H */
