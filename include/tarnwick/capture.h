/* tarnwick capture interface: log video frames and audio blocks from a host
 * program into a Matroska/ZMBV file ("MKV:<file>") or an external encoder
 * command. Not thread-safe: call from one thread only. */
#ifndef TARNWICK_CAPTURE_H
#define TARNWICK_CAPTURE_H

#ifndef TARNWICK_API
#define TARNWICK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Logging gate: the logging calls do nothing unless it is 2 or more. */
TARNWICK_API extern int LoggingEnabled;

/* Returns the current video command; valid until the next KivVideoSetVideoCmd. */
TARNWICK_API const char* KivVideoGetVideoCmd(void);

/* Sets the video command used when the next writer is created: "MKV:<file>"
 * writes ZMBV in Matroska, anything else is run as an external encoder command. */
TARNWICK_API void KivVideoSetVideoCmd(const char* cmd);

/* Closes the open writer (finishing its file) and counts it; no-op when none is open. */
TARNWICK_API void KivVideoNextAVI(void);

/* Same as KivVideoNextAVI: finishes the current output. */
TARNWICK_API void KivVideoFlush(void);

/* Creates the writer now if none is open (starts the encoder process early). */
TARNWICK_API void KivVideoOpenNow(void);

/* Logs one frame of width x height pixels in layout bpp (8, 12, 15, 16, 17, 24, 32;
 * 0 = the previous call's). Takes over `data` (malloc'd) when the frame is passed on;
 * a frame that is dropped (logging off, unknown bpp) stays with the caller.
 * fps_fixed is frames per second times 2^24. */
TARNWICK_API void KivVideoLoggingVideoPtr(void* data, unsigned width, unsigned height,
                                          unsigned fps_fixed, unsigned bpp);

/* Logs one block of nsamples interleaved sample frames (chans channels of bits
 * bits each, rate sample frames per second). Takes over `data` (malloc'd) when
 * logging is enabled. */
TARNWICK_API void KivVideoLoggingAudioPtr(void* data, unsigned rate, unsigned bits,
                                          unsigned chans, unsigned nsamples);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CAPTURE_H */
