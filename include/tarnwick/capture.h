/* tarnwick capture interface: log video frames and audio blocks from a host program into a
 * Matroska/ZMBV file ("MKV:<file>") or an external encoder command.
 *
 * New hosts: <tarnwick/recorder.h> records through handles (several recordings at once, from
 * several threads, lossless by default, rows with a pitch, audio declared at open, the host
 * keeping its buffers). This interface stays for existing hosts and is built on the same
 * writer.
 *
 * How a host uses it: set LoggingEnabled to 2, KivVideoSetVideoCmd("MKV:out.mkv"), then per
 * frame of the host's own loop KivVideoLoggingVideoPtr and the audio of that frame with
 * KivVideoLoggingAudioPtr; KivVideoFlush at the end (or let the exit-time close do it), and
 * KivVideoStatus to learn whether the file is complete. The encoding runs in a separate
 * encoder process behind the buffering program slackwell, so the calls return as soon as the
 * bytes are handed on; a host that crashes still leaves a finished file.
 *
 * Buffers. Every frame and audio buffer must come from malloc (or calloc/realloc). A buffer
 * that is passed on belongs to the library from the call on, which frees it when done; the
 * host must not touch or free it afterwards. A buffer that is refused (logging below 2, an
 * unknown or refused bpp, an unreadable buffer, see each function) stays with the host, which
 * can tell beforehand: a host that logs only with LoggingEnabled at 2 and with the layouts
 * below never has a buffer refused.
 *
 * Frames. Rows are packed top to bottom with no padding between them; pixels left to right.
 * The bpp codes and their bytes, as ffmpeg's -pix_fmt names them:
 *   12  I420 (yuv420p): the Y plane, then U, then V, each (width+1)/2 x (height+1)/2
 *   15  rgb555le: 16-bit little-endian words 0RRRRRGGGGGBBBBB
 *   16  rgb565le: 16-bit little-endian words RRRRRGGGGGGBBBBB
 *   17  YUY2 (yuyv422): bytes Y0 U Y1 V for each two pixels
 *   24  bgr24: bytes blue, green, red
 *   32  bgr0/bgra: bytes blue, green, red, and a fourth byte that is not stored
 *    8  palette indices, for external encoder commands only (no palette is passed)
 * fps_fixed is the frame rate in frames per second times 2^24 (60 fps: 60 << 24). Frame n of a
 * file starts at n / rate, with the rate that frame comes with, so keep it the same for every
 * frame of a file. Rates of 256 fps or more do not fit in it (the command-line encoder times
 * them exactly).
 *
 * Audio. Interleaved samples, little-endian; 8-bit samples are unsigned (128 is silence), 16-,
 * 24- and 32-bit samples signed. The audio of each frame is logged after the frame.
 *
 * Threads and processes. The interface is not thread-safe: call it from one thread only (the
 * host's thread that also creates the frames). After fork, only the process that opened a
 * writer may log into it or close it (see KivVideoNextAVI); a child that logs starts writers
 * of its own.
 *
 * Environment, read when a writer starts:
 *   TARNWICK_LOG=quiet|progress|verbose  what the library prints on standard error: only
 *       warnings and errors; one status line and a summary; or a line per frame, palette change
 *       and audio block (the default when standard error is no terminal, progress otherwise)
 *   TARNWICK_THREADS=N   deflate workers of the encoder process (1 by default, 0 one per core)
 *   TARNWICK_EFFORT=0|1|2|auto  search and deflate effort (1 by default; auto follows how
 *       far the encoder process is behind, one step at a key frame)
 *   TARNWICK_QUANT=0..5  the storage policy, as tarnwick's -q level: 0 stores every frame
 *       exactly (never quantized); without it frames of more than 256 colours are quantized
 *   TARNWICK_AUDIO=pcm|flac  how the audio track is stored (PCM by default)
 *   TARNWICK_SLACKWELL=PATH  the slackwell program, when none is installed with the library
 */
#ifndef TARNWICK_CAPTURE_H
#define TARNWICK_CAPTURE_H

#include <tarnwick/tarnwick_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logging gate: the logging calls do nothing (and leave their buffers with the caller) unless it
 * is 2 or more; 0 and 1 mean logging is off. The host may change it at any time. */
TARNWICK_API extern int LoggingEnabled;

/* Returns the current video command; valid until the next KivVideoSetVideoCmd. */
TARNWICK_API const char* KivVideoGetVideoCmd(void);

/* Sets the video command used when the next writer is created: "MKV:<file>"
 * writes ZMBV in Matroska, anything else is run as an external encoder command.
 * Segment naming: each writer of the process has a number, 0 for the first and one
 * more for each writer closed since. In "MKV:<file>" every "VIDEONUMBER" is replaced
 * by that number (as in an external encoder command); without the marker, writer 0
 * writes <file> and writer n >= 1 writes <file> with "-n" before the extension
 * (seg.mkv, seg-1.mkv, seg-2.mkv ...). A writer never writes a file that an earlier
 * writer of the process wrote: a name already taken gets the next free number. A
 * pipe or device (such as /dev/stdout) keeps its name and takes the segments one
 * after another. */
TARNWICK_API void KivVideoSetVideoCmd(const char* cmd);

/* Closes the open writer (finishing its file) and counts it; no-op when none is open.
 * The next logged frame or block starts the next segment. In a process that did not
 * open the writer (a child made by fork), the writer is left to the process that
 * opened it: this process only closes its own copies of the writer's descriptors.
 * The same holds for the close that runs at exit: a forked child that exits never
 * ends its parent's recording. */
TARNWICK_API void KivVideoNextAVI(void);

/* Same as KivVideoNextAVI: finishes the current output. */
TARNWICK_API void KivVideoFlush(void);

/* Creates the writer now if none is open (starts the encoder process early). */
TARNWICK_API void KivVideoOpenNow(void);

/* Logs one frame of width x height pixels in layout bpp (12, 15, 16, 17, 24, 32, and
 * 8 for external encoder commands; 0 = the previous call's). Takes over `data`
 * (malloc'd) when the frame is passed on; a frame that is refused stays with the
 * caller. Refused, with a message on standard error and nothing sent: logging off;
 * an unknown bpp; bpp 8, 12 or 17 for a Matroska writer (which stores 15, 16, 24 and
 * 32 only; the message comes once per file); a size the codec cannot hold; a `data`
 * that is NULL or cannot be read for the bytes the writer takes, width * height *
 * ((bpp + 7) / 8) for a Matroska writer. A frame of another size than the first
 * frame of the current file finishes that file and starts the next segment (named
 * as for KivVideoSetVideoCmd) with this frame. A Matroska file that has received at
 * least 120 frames and two seconds of video but no audio block is written without
 * an audio track, frame by frame, with the usual key frames; audio that comes later
 * starts the next segment, which begins with the frame that audio came after (the
 * latest frame is held until the next call to make that possible, and written at the
 * latest when the file closes).
 * fps_fixed is frames per second times 2^24. */
TARNWICK_API void KivVideoLoggingVideoPtr(void* data, unsigned width, unsigned height,
                                          unsigned fps_fixed, unsigned bpp);

/* Logs one block of nsamples interleaved sample frames (chans channels of bits
 * bits each, rate sample frames per second). Takes over `data` (malloc'd) when
 * logging is enabled; a `data` that is NULL or cannot be read for its
 * (bits / 8) * nsamples * chans bytes is refused (it stays with the caller, a
 * message says so). A block in another format than the first block of the current
 * file finishes that file and starts the next segment with this block; blocks
 * that can hold no sample (rate, channels or bytes per sample 0) all count as
 * one format, "no audio". An external encoder command's writer holds at most two
 * seconds of one stream, and at most 256 MiB, while the command reads the other;
 * beyond that the call waits for the command. */
TARNWICK_API void KivVideoLoggingAudioPtr(void* data, unsigned rate, unsigned bits, unsigned chans,
                                          unsigned nsamples);

/* Failure status of the current writer: 0 while it records (or no writer has been
 * opened yet); non-zero once it has failed: its encoder process or external command
 * could not start, died or could not write its file, or a frame could not be sent.
 * The reason is printed on standard error once, when the failure is noticed. After
 * a close the status of the closed writer stays until the next writer starts, so it
 * tells whether the file just finished is complete. */
TARNWICK_API int KivVideoStatus(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_CAPTURE_H */
