// Frame-rate conversion by blending: the input pump hands every source frame
// over; each completed output window is blended and sent to the capture interface.
#pragma once

#include <cstdint>

// Initialises the blend state (output period, first window at 0) before the first frame.
void BlendBegin();

// Takes over one source frame (output size, input layout, malloc'd) that starts
// at `when` seconds; sends every output frame whose window it completes.
void BlendSourceFrame(unsigned char* frame, double when);

// At the end of the input: sends the windows the input still covers, so that
// N source frames give BlendOutputFrames(N, ...) output frames, and releases
// the frames still queued.
void BlendEnd();

// round(n * (newhi / newlo) / (fpshi / fpslo)): the output frames that n
// source frames at fpshi / fpslo fps last at newhi / newlo fps (0 for a zero rate).
uint64_t BlendOutputFrames(uint64_t n, uint64_t fpshi, uint64_t fpslo, uint64_t newhi,
                           uint64_t newlo);

// Receiver of the blended output frames, with the arguments of
// KivVideoLoggingVideoPtr (its default); takes over `data`. Tests replace it.
using BlendFrameSink = void (*)(void* data, unsigned width, unsigned height, unsigned fps_fixed,
                                unsigned bpp);
extern BlendFrameSink BlendOutputSink;
