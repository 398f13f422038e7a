/* capture_host: a minimal host program for the tarnwick capture interface.
 *
 * It logs a generated moving picture (256 x 224, 16-bit 5:6:5, 60 frames per
 * second) and a 440 Hz tone (16-bit stereo, 44100 Hz) the way an emulator
 * would: one frame, then the audio belonging to it.
 *
 *   capture_host [-f FRAMES] [-s SEGMENTS] VIDEOCMD
 *
 * VIDEOCMD is "MKV:<file>" for ZMBV in Matroska, or an external encoder
 * command such as
 *   mencoder - KIVVSETTINGS -ovc lavc -lavcopts vcodec=ffv1 -oac pcm -o OUT_VIDEONUMBER.avi
 * where KIVVSETTINGS becomes the description of the raw streams and
 * VIDEONUMBER the number of the output (0, 1, ...). With SEGMENTS > 1 the
 * output is split into that many files; "MKV:out.mkv" then writes out.mkv,
 * out-1.mkv, out-2.mkv ... (or the number where the name says VIDEONUMBER).
 * The exit status is 1 when the library reports that the recording failed.
 *
 * Build against an installed library:
 *   cc capture_host.c $(pkg-config --cflags --libs tarnwick) -o capture_host
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/capture.h>

enum { WIDTH = 256, HEIGHT = 224, FPS = 60, RATE = 44100, CHANS = 2, TONE_HZ = 440 };

static void usage(const char* argv0) {
  fprintf(stderr, "usage: %s [-f FRAMES] [-s SEGMENTS] VIDEOCMD\n", argv0);
}

/* Parses a positive count; 0 on error. */
static unsigned parse_count(const char* s) {
  char* end;
  long v = strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v <= 0 || v > 1000000) return 0;
  return (unsigned)v;
}

/* One frame of the moving picture: diagonal colour bands scrolling with the
 * frame number and a white square crossing the screen. */
static unsigned char* make_frame(unsigned t) {
  unsigned short* px = malloc((size_t)WIDTH * HEIGHT * 2);
  if (!px) return NULL;
  unsigned bx = (t * 3) % (WIDTH - 32), by = (t * 2) % (HEIGHT - 32);
  for (unsigned y = 0; y < HEIGHT; ++y) {
    unsigned short* row = px + (size_t)y * WIDTH;
    for (unsigned x = 0; x < WIDTH; ++x) {
      unsigned r = ((x + t) >> 3) & 31, g = ((y + 2 * t) >> 2) & 63, b = ((x + y) >> 3) & 31;
      row[x] = (unsigned short)(r << 11 | g << 5 | b);
    }
    if (y >= by && y < by + 32)
      for (unsigned x = bx; x < bx + 32; ++x) row[x] = 0xFFFF;
  }
  return (unsigned char*)px;
}

/* The next n sample frames of a triangle-wave tone, the same on both channels. */
static unsigned char* make_tone(unsigned long long first, unsigned n) {
  short* s = malloc((size_t)n * CHANS * 2 + 1);
  if (!s) return NULL;
  const unsigned period = RATE / TONE_HZ; /* samples per cycle, about 100 */
  for (unsigned i = 0; i < n; ++i) {
    unsigned phase = (unsigned)((first + i) % period);
    int v = (int)(phase < period / 2 ? phase : period - phase) * 4 * 8000 / (int)period - 8000;
    for (unsigned c = 0; c < CHANS; ++c) s[(size_t)i * CHANS + c] = (short)v;
  }
  return (unsigned char*)s;
}

int main(int argc, char** argv) {
  unsigned frames = 120, segments = 1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i += 2) {
    if (i + 1 >= argc) break;
    unsigned* dst = strcmp(argv[i], "-f") == 0   ? &frames
                    : strcmp(argv[i], "-s") == 0 ? &segments
                                                 : NULL;
    if (!dst || !(*dst = parse_count(argv[i + 1]))) {
      usage(argv[0]);
      return 1;
    }
  }
  if (i != argc - 1) {
    usage(argv[0]);
    return 1;
  }

  KivVideoSetVideoCmd(argv[i]);
  LoggingEnabled = 2; /* the logging calls do nothing below 2 */

  const unsigned fps_fixed = FPS << 24; /* frames per second times 2^24 */
  unsigned long long samples = 0, total_samples = 0;
  unsigned logged = 0;
  for (unsigned seg = 0; seg < segments; ++seg) {
    for (unsigned f = 0; f < frames; ++f, ++logged) {
      unsigned char* frame = make_frame(logged);
      if (!frame) return 2;
      /* The library takes the buffer over and frees it. */
      KivVideoLoggingVideoPtr(frame, WIDTH, HEIGHT, fps_fixed, 16);

      /* Audio of this frame: rate / fps sample frames, rounded so that the
       * total never drifts from the video time. */
      unsigned long long upto = (unsigned long long)(logged + 1) * RATE / FPS;
      unsigned n = (unsigned)(upto - samples);
      unsigned char* tone = make_tone(samples, n);
      if (!tone) return 2;
      KivVideoLoggingAudioPtr(tone, RATE, 16, CHANS, n);
      samples = upto;
      total_samples += n;
    }
    /* Finish this output; the next frame starts a new one numbered seg + 1. */
    if (seg + 1 < segments) KivVideoNextAVI();
  }
  /* Finish the last output: the encoder command ends and its file is complete. */
  KivVideoFlush();
  printf("logged %u frames and %llu sample frames in %u segments\n", logged, total_samples,
         segments);
  /* Non-zero when the writer failed (the library has said why on standard error). */
  if (KivVideoStatus() != 0) {
    fprintf(stderr, "%s: the recording failed\n", argv[0]);
    return 1;
  }
  return 0;
}
