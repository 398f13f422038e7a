/* A host of the capture library that changes the pixel layout of its frames
 * mid-stream, the way an emulator switching video modes does.
 *
 *   layout_change_host VIDEOCMD RAWOUT
 *
 * Logs 64 x 48 frames in the layouts 16, 15, 15, 15, 16, 32, 15, 16 (bits),
 * each followed by a block of 16-bit mono audio at 11025 Hz, and writes the
 * bytes of every frame it logs, in order, to RAWOUT. The 16- and 32-bit
 * pictures hold fewer than 256 colours (stored losslessly through the
 * palette); the 15-bit ones hold thousands (stored as they are). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/capture.h>

enum { W = 64, H = 48 };

static unsigned char* make_frame(unsigned bpp, unsigned k, size_t* size) {
  const size_t bytes = bpp == 32 ? 4 : 2;
  unsigned char* f = malloc((size_t)W * H * bytes);
  if (!f) exit(2);
  for (unsigned y = 0; y < H; ++y) {
    for (unsigned x = 0; x < W; ++x) {
      unsigned char* p = f + ((size_t)y * W + x) * bytes;
      if (bpp == 15) {
        /* every pixel its own 5:5:5 value, moving with k */
        const uint16_t v =
            (uint16_t)((((x + k) & 31) << 10) | ((y & 31) << 5) | ((x ^ y ^ k) & 31));
        p[0] = (unsigned char)v;
        p[1] = (unsigned char)(v >> 8);
      } else {
        /* 8 x 8 bands of 100 colours; the palette index moves with k */
        const unsigned c = ((x / 8) * 10 + (y / 8) * 13 + k) % 100;
        if (bpp == 16) {
          const uint16_t v = (uint16_t)(c * 655);
          p[0] = (unsigned char)v;
          p[1] = (unsigned char)(v >> 8);
        } else {
          p[0] = (unsigned char)(c * 2);
          p[1] = (unsigned char)(255 - c);
          p[2] = (unsigned char)(c * 7);
          p[3] = 0;
        }
      }
    }
  }
  *size = (size_t)W * H * bytes;
  return f;
}

int main(int argc, char** argv) {
  static const unsigned layouts[] = {16, 15, 15, 15, 16, 32, 15, 16};
  if (argc != 3) {
    fprintf(stderr, "usage: %s VIDEOCMD RAWOUT\n", argv[0]);
    return 1;
  }
  FILE* raw = fopen(argv[2], "wb");
  if (!raw) {
    perror(argv[2]);
    return 1;
  }
  KivVideoSetVideoCmd(argv[1]);
  LoggingEnabled = 2;
  for (unsigned k = 0; k < sizeof layouts / sizeof layouts[0]; ++k) {
    size_t size;
    unsigned char* f = make_frame(layouts[k], k, &size);
    if (fwrite(f, 1, size, raw) != size) return 1;
    KivVideoLoggingVideoPtr(f, W, H, 25u << 24, layouts[k]);
    unsigned char* a = calloc(441, 2);
    if (!a) return 2;
    KivVideoLoggingAudioPtr(a, 11025, 16, 1, 441);
  }
  KivVideoFlush();
  return fclose(raw) == 0 ? 0 : 1;
}
