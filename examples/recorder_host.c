/* recorder_host: a host program for the tarnwick recorder API (<tarnwick/recorder.h>).
 *
 * It records the way an emulator would: a 320 x 200 picture rendered into a framebuffer whose
 * rows are padded (its pitch is wider than a row), a 30 Hz game in a 60 Hz stream (every second
 * frame is a duplicate, recorded with tw_recorder_repeat), and sound that starts after the boot
 * screen (the first second is silence in the file). With -2 it records a second view at once,
 * from a second thread: each recording is a handle of its own.
 *
 *   recorder_host [-f FRAMES] [-2] OUT.mkv
 *
 * The exit status is 1 when a recording could not be made complete.
 *
 * Build against an installed library:
 *   cc recorder_host.c $(pkg-config --cflags --libs tarnwick) -lpthread -o recorder_host
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/recorder.h>

enum { WIDTH = 320, HEIGHT = 200, PITCH_PIXELS = 336, RATE = 48000, FPS = 60 };

struct job {
  char path[4096];
  unsigned frames;
  int with_audio;
  int ok;
};

/* Renders frame n of the game into a framebuffer of PITCH_PIXELS 32-bit pixels per row. */
static void render(uint32_t* fb, unsigned n) {
  for (unsigned y = 0; y < HEIGHT; ++y) {
    for (unsigned x = 0; x < WIDTH; ++x) {
      const unsigned sky = (y * 255) / HEIGHT;
      fb[y * PITCH_PIXELS + x] = (sky << 16) | ((x + n) & 0xFF) << 8 | 0x40u;
    }
  }
  /* A sprite moving across. */
  const unsigned sx = (n * 2) % (WIDTH - 16), sy = 100 + (n % 40);
  for (unsigned y = sy; y < sy + 16 && y < HEIGHT; ++y)
    for (unsigned x = sx; x < sx + 16; ++x) fb[y * PITCH_PIXELS + x] = 0x00FFD700u;
}

static void* record(void* arg) {
  struct job* job = arg;
  tw_recorder_options o;
  tw_recorder_options_init(&o);
  o.path = job->path;
  o.width = WIDTH;
  o.height = HEIGHT;
  o.pixel_format = TW_PIXEL_BGR0; /* 32-bit words 0x00RRGGBB, little-endian */
  o.fps_num = FPS;
  o.fps_den = 1;
  if (job->with_audio) {
    o.audio_rate = RATE;
    o.audio_channels = 2;
    o.audio_bits = 16;
  }
  o.threads = 2;
  char err[256];
  tw_recorder* r = tw_recorder_open(&o, err, sizeof err);
  if (!r) {
    fprintf(stderr, "recorder_host: %s: %s\n", job->path, err);
    return NULL;
  }
  uint32_t* fb = calloc((size_t)PITCH_PIXELS * HEIGHT, 4);
  int16_t samples[RATE / FPS * 2];
  int failed = fb == NULL;
  for (unsigned n = 0; n < job->frames && !failed; ++n) {
    if (n % 2 == 0) {
      render(fb, n / 2);
      failed = tw_recorder_video(r, fb, PITCH_PIXELS * 4) != 0;
    } else {
      failed = tw_recorder_repeat(r) != 0; /* the game did not draw this frame */
    }
    if (!failed && job->with_audio && n >= FPS) { /* the sound starts after one second */
      for (unsigned i = 0; i < RATE / FPS; ++i) {
        const int16_t v = (int16_t)(((n * (RATE / FPS) + i) / 50 % 2) ? 3000 : -3000);
        samples[2 * i] = samples[2 * i + 1] = v;
      }
      failed = tw_recorder_audio(r, samples, RATE / FPS) != 0;
    }
  }
  if (failed) fprintf(stderr, "recorder_host: %s: %s\n", job->path, tw_recorder_error(r));
  if (tw_recorder_finish(r) != 0) {
    fprintf(stderr, "recorder_host: %s: %s\n", job->path, tw_recorder_error(r));
    failed = 1;
  }
  tw_recorder_close(r);
  free(fb);
  job->ok = !failed;
  return NULL;
}

int main(int argc, char** argv) {
  unsigned frames = 600;
  int two = 0;
  const char* out = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
      frames = (unsigned)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "-2") == 0) {
      two = 1;
    } else if (!out) {
      out = argv[i];
    } else {
      out = NULL;
      break;
    }
  }
  if (!out || frames == 0) {
    fprintf(stderr, "usage: %s [-f FRAMES] [-2] OUT.mkv\n", argv[0]);
    return 2;
  }
  struct job jobs[2];
  memset(jobs, 0, sizeof jobs);
  snprintf(jobs[0].path, sizeof jobs[0].path, "%s", out);
  jobs[0].frames = frames;
  jobs[0].with_audio = 1;
  /* The second view: the same name with "-view2" before the extension, video only. */
  const char* dot = strrchr(out, '.');
  const int stem = dot && !strchr(dot, '/') ? (int)(dot - out) : (int)strlen(out);
  snprintf(jobs[1].path, sizeof jobs[1].path, "%.*s-view2%s", stem, out, out + stem);
  jobs[1].frames = frames;
  pthread_t second;
  if (two && pthread_create(&second, NULL, record, &jobs[1]) != 0) return 1;
  record(&jobs[0]);
  if (two) pthread_join(second, NULL);
  return jobs[0].ok && (!two || jobs[1].ok) ? 0 : 1;
}
