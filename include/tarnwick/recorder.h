/* tarnwick recorder: one recording per handle, ZMBV video and PCM or FLAC audio in one
 * Matroska file, for host programs (emulators, renderers, reinforcement-learning
 * environments).
 *
 *   tw_recorder_options o;
 *   tw_recorder_options_init(&o);
 *   o.path = "run.mkv";
 *   o.width = 320; o.height = 200; o.pixel_format = TW_PIXEL_BGR0;
 *   o.fps_num = 70; o.fps_den = 1;
 *   o.audio_rate = 48000; o.audio_channels = 2; o.audio_bits = 16;
 *   char err[256];
 *   tw_recorder* r = tw_recorder_open(&o, err, sizeof err);
 *   if (!r) { fprintf(stderr, "%s\n", err); return 1; }
 *   for (each frame) {
 *     tw_recorder_video(r, pixels, pitch);           (or tw_recorder_repeat(r))
 *     tw_recorder_audio(r, samples, sample_frames);  (the audio of that frame)
 *   }
 *   if (tw_recorder_close(r) != 0) ...the file is not complete...
 *
 * Each handle is a recording of its own: tw_recorder_open starts an encoder process for it
 * (behind the buffering program slackwell) which compresses and writes the file, so the calls
 * return once the frame is copied and handed on. If the host dies, that process still
 * finishes the file with every frame it received.
 *
 * Tracks. The video track (size, layout, exact frame rate) and the audio track (rate,
 * channels, sample width; audio_rate 0 = no audio track) are fixed at open: frames are
 * written as they come, key frames follow the usual schedule, and nothing waits to learn
 * whether audio will come. Frame n starts at n * fps_den / fps_num seconds. Audio is timed
 * by its sample count from the start of the file: audio that starts late (after n frames
 * without any) begins at the time of the latest frame, n - 1, and the file holds silence
 * before it, in the same track of the same file.
 *
 * Ownership. Every call copies what it needs before it returns: the host keeps its frame
 * and sample buffers and may reuse or free them at once. The options (and the path they
 * name) are read by tw_recorder_open only. A handle belongs to the host from
 * tw_recorder_open until tw_recorder_close, which frees it; strings returned by
 * tw_recorder_error belong to the handle.
 *
 * Threads. The API keeps no global state and reads no environment variable. Handles are
 * independent: different handles may be used from different threads at the same time. One
 * handle must be used by one thread at a time (calls on one handle are not synchronized).
 *
 * Processes. The encoder process is forked from the thread that calls tw_recorder_open; it
 * uses no state of the host beyond the options. After the host forks, a handle may be used
 * (and closed) only in the process that opened it; in a child, leave inherited handles
 * alone (do not close them: closing one would end the parent's recording). Descriptors of a
 * recording are close-on-exec, so programs the host starts do not hold a recording open.
 * The library does not change the host's signal handling; a write to an encoder process
 * that is gone returns an error instead of raising SIGPIPE.
 *
 * Errors. Calls returning int return 0 on success and -1 on failure; tw_recorder_error
 * says why in words. After a failure of the recording itself (the encoder process died, the
 * disk is full) every later call fails, and tw_recorder_close reports it. A refused call
 * (a NULL buffer, audio on a recording without an audio track) changes nothing.
 *
 * Growing. tw_recorder_options carries its size: tw_recorder_options_init sets `size` to
 * sizeof(tw_recorder_options) of the header the host was built with, and the library reads
 * only the fields that size covers, taking the defaults for newer ones. New fields are only
 * ever added at the end, with a default that keeps the behaviour of older hosts; a field is
 * never removed, moved or given another meaning.
 *
 * Header of C and C++; compiles on its own. */
#ifndef TARNWICK_RECORDER_H
#define TARNWICK_RECORDER_H

#include <stddef.h>
#include <tarnwick/tarnwick_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One recording (opaque). */
typedef struct tw_recorder tw_recorder;

/* Pixel layouts of the frames a host hands over, as ffmpeg's -pix_fmt names them. Rows run top
 * to bottom (or bottom to top with a negative pitch), pixels left to right. */
typedef enum tw_pixel_format {
  TW_PIXEL_RGB555 = 1, /* rgb555le: 16-bit little-endian words 0RRRRRGGGGGBBBBB */
  TW_PIXEL_RGB565 = 2, /* rgb565le: 16-bit little-endian words RRRRRGGGGGGBBBBB */
  TW_PIXEL_BGR24 = 3,  /* bgr24: bytes blue, green, red */
  TW_PIXEL_RGB24 = 4,  /* rgb24: bytes red, green, blue (numpy's H x W x 3) */
  TW_PIXEL_BGR0 = 5,   /* bgr0/bgra: bytes blue, green, red, and one that is not stored */
  TW_PIXEL_I420 = 6,   /* yuv420p: Y plane, then U, then V at (width+1)/2 x (height+1)/2 */
  TW_PIXEL_YUY2 = 7,   /* yuyv422: bytes Y0 U Y1 V for each two pixels */
  TW_PIXEL_RGB0 = 8    /* rgb0/rgba: bytes red, green, blue, and one that is not stored */
} tw_pixel_format;

/* How the audio track is stored. */
typedef enum tw_audio_codec {
  TW_AUDIO_PCM = 0, /* little-endian integer PCM, as it comes */
  TW_AUDIO_FLAC = 1 /* FLAC (lossless); rates, widths or channel counts FLAC cannot hold make
                       tw_recorder_open fail */
} tw_audio_codec;

/* What the encoder process prints on standard error. */
typedef enum tw_log_level {
  TW_LOG_QUIET = 0,    /* warnings and errors only */
  TW_LOG_PROGRESS = 1, /* one status line rewritten in place, then a summary line */
  TW_LOG_VERBOSE = 2   /* a line per frame, palette change and audio block, then the summary */
} tw_log_level;

/* tw_recorder_options.effort: the effort follows how far the encoder process is behind. */
#define TW_EFFORT_AUTO (-1)

/* What a recording is opened with. Fill it with tw_recorder_options_init, then set fields. */
typedef struct tw_recorder_options {
  /* sizeof(tw_recorder_options) of the host's header; set by tw_recorder_options_init. */
  size_t size;
  /* The output file, created or replaced. Used when fd is -1. */
  const char* path;
  /* Or a descriptor open for writing (a file, a pipe, a socket); -1 (the default) uses path.
   * The recorder works on a duplicate: the host may close its own descriptor after open. */
  int fd;
  /* Frame size in pixels, 1 .. 32767 each (the codec's limit; width * height at most 2^28). */
  unsigned width, height;
  /* A tw_pixel_format; TW_PIXEL_RGB24 by default. */
  int pixel_format;
  /* The exact frame rate, fps_num / fps_den frames per second (60 / 1, 60000 / 1001); both
   * non-zero. Default 60 / 1. */
  unsigned fps_num, fps_den;
  /* The audio track: sample frames per second (0, the default: no audio track), channels
   * (1 .. 8) and bits per sample (8 unsigned, 16, 24 or 32 signed; little-endian,
   * interleaved). */
  unsigned audio_rate, audio_channels, audio_bits;
  /* 1 (the default): never quantize; every frame is stored exactly (as tarnwick -q 0).
   * 0: the storage policy of `quant`. */
  int lossless;
  /* With lossless 0: tarnwick's -q level 0 .. 5, or -1 (the default) for its policy without
   * -q (frames of at most 256 colours exact, others quantized to a palette, dithered). */
  int quant;
  /* Search and deflate effort: 0 fast, 1 (the default) balanced, 2 thorough (smallest), or
   * TW_EFFORT_AUTO for a live source: from key frame to key frame one effort down while frames
   * wait for the encoder process, one up while none do (tarnwick --effort auto; the bytes then
   * depend on timing). */
  int effort;
  /* Deflate worker threads of the encoder process: 0 (the default) one per core, else 1 .. 256.
   * The bytes of the file do not depend on it. */
  int threads;
  /* A tw_audio_codec; TW_AUDIO_PCM by default. */
  int audio_codec;
  /* A tw_log_level; TW_LOG_QUIET by default. */
  int log_level;
  /* At most keyint frames from one key frame to the next (seeking and cutting land on key
   * frames), 1 .. 1000000; 0 (the default): frames 0, 60, 71 and every 300th. */
  unsigned keyint;
  /* The pictures are shown at aspect_w : aspect_h (4 : 3 for a 320 x 200 computer mode), each
   * 1 .. 65535; 0 : 0 (the default): square pixels. The stored pixels do not change. */
  unsigned aspect_w, aspect_h;
  /* Fields added later come here, at the end (see "Growing" above). */
} tw_recorder_options;

/* Fills the first `size` bytes of *o with the defaults above (path NULL, fd -1, size 0 x 0,
 * which open refuses) and sets o->size = size; a library newer than the host's header touches
 * nothing beyond them. Hosts call tw_recorder_options_init, which passes the size of the
 * struct their header declares. Safe from any thread. */
TARNWICK_API void tw_recorder_options_init_size(tw_recorder_options* o, size_t size);

/* Fills *o with the defaults for the tw_recorder_options of this header. */
static inline void tw_recorder_options_init(tw_recorder_options* o) {
  tw_recorder_options_init_size(o, sizeof *o);
}

/* Validates every option and starts the recording: the output is created and the encoder
 * process started before it returns. Returns the handle, or NULL with a message in err
 * (errlen bytes, always terminated; err may be NULL when errlen is 0). */
TARNWICK_API tw_recorder* tw_recorder_open(const tw_recorder_options* o, char* err, size_t errlen);

/* Records one frame in the recording's pixel layout. `data` points at the top row; `pitch` is
 * the distance in bytes from one row's start to the next one's: 0 for rows packed one after
 * another, any value of at least one row's bytes for padded rows, and negative for rows
 * stored bottom to top (data then points at the top row, the last in memory; a Windows DIB or
 * an OpenGL read-back). For TW_PIXEL_I420 the three planes lie one after another, the Y plane's
 * rows `pitch` bytes apart and each chroma plane's (pitch + 1) / 2; its pitch cannot be
 * negative. The frame is copied before the call returns. Returns 0, or -1. */
TARNWICK_API int tw_recorder_video(tw_recorder* r, const void* data, ptrdiff_t pitch);

/* Records the previous frame again (an emulator's duplicate frame): no pixels are copied or
 * sent, and the file stores a frame of a few bytes. -1 before the first frame. */
TARNWICK_API int tw_recorder_repeat(tw_recorder* r);

/* Records sample_frames interleaved sample frames in the recording's audio format (copied
 * before the call returns). -1 when the recording has no audio track. 0 sample frames do
 * nothing. */
TARNWICK_API int tw_recorder_audio(tw_recorder* r, const void* samples, size_t sample_frames);

/* Finishes the file and waits for the encoder process, keeping the handle so that
 * tw_recorder_error can say what went wrong; later calls but close and error fail. Returns 0
 * when the file is complete, -1 otherwise. A second call returns the first one's result. */
TARNWICK_API int tw_recorder_finish(tw_recorder* r);

/* Finishes the file as tw_recorder_finish does (unless that was called) and frees the handle,
 * also after a failure; r may be NULL (returns 0). Returns 0 when the file is complete, -1
 * otherwise. */
TARNWICK_API int tw_recorder_close(tw_recorder* r);

/* The latest failure of the handle in words ("" when none); valid until the next call on the
 * handle. */
TARNWICK_API const char* tw_recorder_error(const tw_recorder* r);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_RECORDER_H */
