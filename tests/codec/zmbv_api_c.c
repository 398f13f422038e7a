/* Drives the plain functions from C: the public header must compile as C on
 * its own (nothing is included before it). */
#include "zmbv_api_c.h"

#include <stdlib.h>
#include <string.h>
#include <tarnwick/zmbv.h>

/* A 32-bit picture that moves with t. */
static void Fill(unsigned char* px, int w, int h, int t) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = px + 4 * (y * w + x);
      /* The first and third bytes change with t, so each frame differs from the last. The second
         depends on the row alone, and the fourth stays 0 because the 24-bit output has no place
         for it. */
      p[0] = (unsigned char)(x + t);
      p[1] = (unsigned char)(y * 3);
      p[2] = (unsigned char)((x / 5 + y / 3 + t) * 17);
      p[3] = 0;
    }
}

int zmbv_c_roundtrip(int w, int h, int frames, unsigned char* first_header) {
  int result = 0;
  const int size = zmbv_NeededSize(w, h, zmbv_fmt_32bpp);
  unsigned char* px = malloc((size_t)w * h * 4);
  unsigned char* out = malloc((size_t)size);
  /* 3 * w + w % 4 is the 24-bit row length rounded up to a multiple of 4: w = 13 gives 39 + 1 =
     40. */
  unsigned char* bgr = malloc((size_t)h * (3 * w + w % 4));
  ZMBV_Codec* enc = zmbv_create();
  ZMBV_Codec* dec = zmbv_create();
  if (!px || !out || !bgr || !enc || !dec) {
    result = 1;
    goto done;
  }
  if (!zmbv_SetupCompress(enc, w, h) || !zmbv_SetupDecompress(dec, w, h)) {
    result = 2;
    goto done;
  }
  for (int t = 0; t < frames; ++t) {
    Fill(px, w, h, t);
    /* Only frame 0 asks for a key frame, so later frames can exercise the delta path. The palette
       is NULL because 32-bit pixels carry their own colours. */
    if (!zmbv_PrepareCompressFrame(enc, t == 0, zmbv_fmt_32bpp, NULL, out, size)) {
      result = 3;
      goto done;
    }
    for (int y = 0; y < h; ++y) {
      const void* row = px + 4 * (size_t)y * w;
      zmbv_CompressLines(enc, 1, &row);
    }
    const int n = zmbv_FinishCompressFrame(enc);
    /* With frames == 0 this is never reached and first_header stays untouched. */
    if (t == 0) memcpy(first_header, out, 7);
    if (!zmbv_DecompressFrame(dec, out, n)) {
      result = 4;
      goto done;
    }
    const intptr_t end = zmbv_Output_UpsideDown_24(dec, bgr);
    if (end != (intptr_t)(bgr + (size_t)h * (3 * w + w % 4))) {
      result = 5;
      goto done;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned char* s = px + 4 * ((size_t)y * w + x);
        /* The output runs bottom row first: for 13 x 7, picture row 0 starts at byte 6 * 40 = 240. */
        const unsigned char* d = bgr + (size_t)(h - 1 - y) * (3 * w + w % 4) + 3 * x;
        if (d[0] != s[0] || d[1] != s[1] || d[2] != s[2]) {
          result = 6;
          goto done;
        }
      }
  }
done:
  zmbv_erase(enc);
  zmbv_erase(dec);
  free(px);
  free(out);
  free(bgr);
  return result;
}
