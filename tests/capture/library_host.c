/* library_host: a host program written against <tarnwick/capture.h> and
 * <tarnwick/zmbv.h> alone, linked with libtarnwick.so, that logs frames and
 * audio from its own loop the way an emulator does. Each case is one way a
 * host can get a recording wrong (or be let down by the library).
 *
 *   library_host CASE DIR [LOG]
 *
 * Frames and blocks that the library takes are also written, in the layout a
 * decoder gives back, to DIR/expect-<segment>.video and .audio, so that the
 * test can compare every stored file byte for byte. Results the test checks
 * go to standard output as "key value" lines. LOG is the file that standard
 * error goes to (the cases that watch the encoder's progress lines read it). */
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): POSIX declarations under C99
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tarnwick/capture.h>
#include <tarnwick/zmbv.h>
#include <time.h>
#include <unistd.h>

enum { FPS = 60 };
static const unsigned kFpsFixed = (unsigned)FPS << 24;
static const char* g_dir;
static unsigned g_segment; /* expectation files of this segment */
static unsigned g_frames;  /* frames handed over in this run */

static void append(const char* kind, const void* data, size_t n) {
  char path[4096];
  snprintf(path, sizeof path, "%s/expect-%u.%s", g_dir, g_segment, kind);
  FILE* f = fopen(path, "ab");
  if (!f || fwrite(data, 1, n, f) != n) {
    perror(path);
    exit(3);
  }
  fclose(f);
}

/* A malloc'd 16-bit frame with few colours (stored losslessly), moving with t. */
static unsigned char* frame16(unsigned w, unsigned h, unsigned t) {
  unsigned short* px = malloc((size_t)w * h * 2);
  if (!px) exit(2);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const unsigned c = (x / 8 + y / 8 + t) % 48;
      px[(size_t)y * w + x] = (unsigned short)((c * 5) << 11 | (c * 3 % 64) << 5 | (31 - c % 32));
    }
  return (unsigned char*)px;
}

/* Logs one 16-bit frame and records what a decoder must give back. */
static void log16(unsigned w, unsigned h, unsigned t) {
  unsigned char* f = frame16(w, h, t);
  append("video", f, (size_t)w * h * 2);
  KivVideoLoggingVideoPtr(f, w, h, kFpsFixed, 16);
  ++g_frames;
}

/* Logs one 32-bit frame; the expectation is its blue, green and red bytes. */
static void log32(unsigned w, unsigned h, unsigned t) {
  unsigned char* f = malloc((size_t)w * h * 4);
  unsigned char* bgr = malloc((size_t)w * h * 3);
  if (!f || !bgr) exit(2);
  for (size_t i = 0; i < (size_t)w * h; ++i) {
    const unsigned c = (unsigned)(i % w / 16 + i / w / 16 + t) % 40;
    f[4 * i] = bgr[3 * i] = (unsigned char)(c * 6);
    f[4 * i + 1] = bgr[3 * i + 1] = (unsigned char)(255 - c * 5);
    f[4 * i + 2] = bgr[3 * i + 2] = (unsigned char)(c * 37);
    f[4 * i + 3] = 0;
  }
  append("video", bgr, (size_t)w * h * 3);
  free(bgr);
  KivVideoLoggingVideoPtr(f, w, h, kFpsFixed, 32);
  ++g_frames;
}

/* Logs the audio of video frame t: rate / FPS sample frames of a ramp. */
static void log_audio(unsigned rate, unsigned bits, unsigned chans, unsigned t) {
  const unsigned long long from = (unsigned long long)t * rate / FPS;
  const unsigned n = (unsigned)((unsigned long long)(t + 1) * rate / FPS - from);
  const size_t bytes = (size_t)(bits / 8) * chans * n;
  unsigned char* s = malloc(bytes ? bytes : 1);
  if (!s) exit(2);
  for (size_t i = 0; i < bytes; ++i) s[i] = (unsigned char)((from * chans * (bits / 8) + i) * 7);
  if (bytes) append("audio", s, bytes);
  KivVideoLoggingAudioPtr(s, rate, bits, chans, n);
}

static void log_av(unsigned w, unsigned h, unsigned t) {
  log16(w, h, t);
  log_audio(44100, 16, 2, t);
}

static void set_cmd(const char* name) {
  char cmd[4096];
  snprintf(cmd, sizeof cmd, "MKV:%s/%s", g_dir, name);
  KivVideoSetVideoCmd(cmd);
}

static void next_segment(void) {
  KivVideoNextAVI();
  ++g_segment;
}

/* Counts the encoder's "VideoPos" lines (one per frame written to the file) in
 * LOG, waiting up to 60 s for `want` of them. */
static unsigned frames_written(const char* log, unsigned want) {
  unsigned n = 0;
  for (int tries = 0; tries < 600; ++tries) {
    FILE* f = fopen(log, "r");
    char line[512];
    n = 0;
    while (f && fgets(line, sizeof line, f))
      if (strncmp(line, "VideoPos ", 9) == 0) ++n;
    if (f) fclose(f);
    if (n >= want) break;
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, NULL);
  }
  return n;
}

/* A frame buffer of `n` bytes whose last byte is followed by an unreadable page,
 * shortened by `short_by`: the writer would read that many bytes past its end. */
static unsigned char* guarded(size_t n, size_t short_by, size_t* map_len, unsigned char** map) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t len = (n + page - 1) / page * page + page;
  unsigned char* m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) exit(2);
  mprotect(m + len - page, page, PROT_NONE);
  *map = m;
  *map_len = len;
  return m + len - page - (n - short_by);
}

static int run(const char* name, const char* log) {
  LoggingEnabled = 2;
  if (strcmp(name, "segments") == 0) {
    set_cmd("seg.mkv");
    for (unsigned t = 0; t < 30; ++t) log_av(64, 48, t);
    next_segment();
    for (unsigned t = 0; t < 2; ++t) log_av(64, 48, t);
    next_segment();
    for (unsigned t = 0; t < 3; ++t) log_av(64, 48, t);
  } else if (strcmp(name, "marker") == 0) {
    set_cmd("partVIDEONUMBER.mkv");
    for (unsigned t = 0; t < 5; ++t) log_av(64, 48, t);
    next_segment();
    for (unsigned t = 0; t < 4; ++t) log_av(64, 48, t);
  } else if (strcmp(name, "taken") == 0) {
    /* The first writer's own name is what the second would get by number. */
    set_cmd("a-1.mkv");
    for (unsigned t = 0; t < 4; ++t) log_av(64, 48, t);
    set_cmd("a.mkv");
    next_segment();
    for (unsigned t = 0; t < 6; ++t) log_av(64, 48, t);
    next_segment();
    for (unsigned t = 0; t < 3; ++t) log_av(64, 48, t);
  } else if (strncmp(name, "fork_", 5) == 0) {
    set_cmd("seg.mkv");
    const unsigned before = strcmp(name, "fork_exec") == 0 ? 50 : 100;
    for (unsigned t = 0; t < before; ++t) log_av(64, 48, t);
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      if (strcmp(name, "fork_logs") == 0) {
        /* The child records on its own: into the next segment, not into the parent's file. */
        g_segment = 1;
        for (unsigned t = 0; t < 20; ++t) log_av(64, 48, t);
        printf("child_status %d\n", KivVideoStatus());
        fflush(stdout);
      }
      if (strcmp(name, "fork_flush") == 0) {
        KivVideoNextAVI();
        KivVideoFlush();
      }
      if (strcmp(name, "fork_exec") == 0) {
        /* A daemon-like program: its standard streams go elsewhere (so that nothing but the
           library's own descriptors could keep the recording open), every other descriptor
           it inherits as the host left it. */
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) _exit(127);
        for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
        execlp("sleep", "sleep", "60", (char*)NULL);
        _exit(127);
      }
      exit(0); /* runs the library's exit-time handlers in the child */
    }
    if (strcmp(name, "fork_exec") == 0) {
      /* The host dies without closing; the program it started lives on. */
      printf("sleeper %d\n", (int)child);
      printf("frames %u\n", g_frames);
      fflush(stdout);
      _exit(0);
    }
    int st;
    waitpid(child, &st, 0);
    for (unsigned t = before; t < 300; ++t) log_av(64, 48, t);
  } else if (strcmp(name, "size_change") == 0) {
    set_cmd("seg.mkv");
    for (unsigned t = 0; t < 150; ++t) log_av(80, 60, t);
    g_segment = 1; /* the library starts the next file by itself */
    for (unsigned t = 150; t < 300; ++t) log_av(160, 120, t);
  } else if (strcmp(name, "audio_change") == 0) {
    set_cmd("seg.mkv");
    for (unsigned t = 0; t < 60; ++t) {
      log16(64, 48, t);
      log_audio(44100, 16, 2, t);
    }
    /* The file is finished by the block in the new format, which belongs to the next one. */
    for (unsigned t = 60; t < 120; ++t) {
      log16(64, 48, t);
      if (t == 60) g_segment = 1;
      log_audio(8000, 8, 1, t);
    }
  } else if (strcmp(name, "bpp8") == 0) {
    set_cmd("seg.mkv");
    for (unsigned t = 0; t < 10; ++t) {
      unsigned char* f = malloc(64 * 48);
      if (!f) return 2;
      memset(f, (int)t, 64 * 48);
      KivVideoLoggingVideoPtr(f, 64, 48, kFpsFixed, 8);
      free(f); /* refused: still ours */
    }
    for (unsigned t = 0; t < 10; ++t) log_av(64, 48, t);
  } else if (strcmp(name, "bad16") == 0 || strcmp(name, "bad32") == 0) {
    const int deep = strcmp(name, "bad32") == 0;
    const unsigned bytes = deep ? 4 : 2, w = 64, h = 48;
    set_cmd("seg.mkv");
    KivVideoLoggingVideoPtr(NULL, w, h, kFpsFixed, deep ? 32 : 16);
    for (unsigned t = 0; t < 10; ++t) {
      if (t == 4) {
        KivVideoLoggingVideoPtr(NULL, w, h, kFpsFixed, deep ? 32 : 16);
        KivVideoLoggingAudioPtr(NULL, 44100, 16, 2, 735);
        /* Freed address space, and a buffer two bytes too short. */
        size_t len;
        unsigned char* map;
        unsigned char* f = guarded((size_t)w * h * bytes, 0, &len, &map);
        munmap(map, len);
        KivVideoLoggingVideoPtr(f, w, h, kFpsFixed, deep ? 32 : 16);
        f = guarded((size_t)w * h * bytes, 2, &len, &map);
        memset(f, 1, (size_t)w * h * bytes - 2);
        KivVideoLoggingVideoPtr(f, w, h, kFpsFixed, deep ? 32 : 16);
        f = guarded(735 * 4, 1, &len, &map);
        KivVideoLoggingAudioPtr(f, 44100, 16, 2, 735);
        munmap(map, len);
      }
      if (deep) {
        log32(w, h, t);
      } else {
        log16(w, h, t);
      }
      log_audio(44100, 16, 2, t);
    }
  } else if (strncmp(name, "nosamples_", 10) == 0) {
    set_cmd("seg.mkv");
    const int chans0 = strcmp(name, "nosamples_chans0") == 0;
    const int paused = strcmp(name, "nosamples_paused") == 0;
    for (unsigned t = 0; t < 600; ++t) {
      log16(64, 48, t);
      if (chans0) log_audio(44100, 16, 0, t);
      /* Sound paused: a block of no sample frames with every frame. */
      if (paused) KivVideoLoggingAudioPtr(malloc(1), 44100, 16, 2, 0);
    }
    printf("written_before_close %u\n", frames_written(log, 600));
  } else if (strcmp(name, "status_ok") == 0) {
    set_cmd("seg.mkv");
    KivVideoOpenNow();
    printf("status_open %d\n", KivVideoStatus());
    for (unsigned t = 0; t < 30; ++t) log_av(64, 48, t);
    printf("status_logged %d\n", KivVideoStatus());
    KivVideoFlush();
    printf("status_closed %d\n", KivVideoStatus());
  } else if (strcmp(name, "status_noslackwell") == 0 || strcmp(name, "status_badoutput") == 0) {
    if (strcmp(name, "status_badoutput") == 0) {
      set_cmd("missing-folder/seg.mkv");
    } else {
      set_cmd("seg.mkv");
    }
    KivVideoOpenNow();
    /* A host that checks after every frame notices within a bounded time. */
    unsigned t = 0;
    for (; t < 2000 && KivVideoStatus() == 0; ++t) {
      log_av(64, 48, t);
      struct timespec pause = {0, 5000000};
      nanosleep(&pause, NULL);
    }
    printf("frames_until_failure %u\n", t);
    printf("status_logged %d\n", KivVideoStatus());
    KivVideoFlush();
    printf("status_closed %d\n", KivVideoStatus());
  } else if (strcmp(name, "backlog") == 0) {
    /* A command that reads the audio and never the video: the video queue
     * fills up to its bound and then the host waits. */
    char cmd[4096];
    snprintf(cmd, sizeof cmd,
             "sh -c 'while [ \"$1\" != -audiofile ]; do shift; done; cat \"$2\" >/dev/null' x "
             "KIVVSETTINGS");
    KivVideoSetVideoCmd(cmd);
    const unsigned w = 1280, h = 720;
    for (unsigned t = 0;; ++t) {
      unsigned char* f = malloc((size_t)w * h * 4);
      if (!f) return 2;
      memset(f, (int)t, (size_t)w * h * 4);
      KivVideoLoggingVideoPtr(f, w, h, kFpsFixed, 32);
      log_audio(44100, 16, 2, t);
      printf("logged %u\n", t + 1);
      fflush(stdout);
    }
  } else if (strcmp(name, "codec") == 0) {
    static const int sizes[][2] = {{2147483647, 1}, {1, 2147483647}, {-1, -1}, {0, 0},
                                   {0, 16},         {30000, 30000},  {1, 1},   {320, 200}};
    ZMBV_Codec* c = zmbv_create();
    if (!c) return 2;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
      printf("setup %d %d %d %d\n", sizes[i][0], sizes[i][1],
             zmbv_SetupCompress(c, sizes[i][0], sizes[i][1]),
             zmbv_SetupDecompress(c, sizes[i][0], sizes[i][1]));
    zmbv_erase(c);
    unsigned char out[64];
    const void* row = out;
    printf("null %d %d %d %d %d %d\n", zmbv_SetupCompress(NULL, 16, 16),
           zmbv_SetupDecompress(NULL, 16, 16),
           zmbv_PrepareCompressFrame(NULL, 1, zmbv_fmt_16bpp, NULL, out, sizeof out),
           zmbv_FinishCompressFrame(NULL), zmbv_DecompressFrame(NULL, out, sizeof out),
           zmbv_Output_UpsideDown_24(NULL, out) == (intptr_t)out);
    zmbv_CompressLines(NULL, 1, &row);
    zmbv_erase(NULL);
    return 0;
  } else {
    fprintf(stderr, "unknown case %s\n", name);
    return 1;
  }
  printf("status %d\n", KivVideoStatus());
  KivVideoFlush();
  printf("status_after_close %d\n", KivVideoStatus());
  printf("frames %u\n", g_frames);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CASE DIR [LOG]\n", argv[0]);
    return 1;
  }
  g_dir = argv[2];
  return run(argv[1], argc > 3 ? argv[3] : "");
}
