// Frame-rate conversion by blending: the input pump hands every source frame
// over; each completed output window is blended and sent to the capture interface.
#pragma once

// Initialises the blend state (output period, first window at 0) before the first frame.
void BlendBegin();

// Takes over one source frame (output size, input layout, malloc'd) that starts
// at `when` seconds; sends every output frame whose window it completes.
void BlendSourceFrame(unsigned char* frame, double when);

// Receiver of the blended output frames, with the arguments of
// KivVideoLoggingVideoPtr (its default); takes over `data`. Tests replace it.
using BlendFrameSink = void (*)(void* data, unsigned width, unsigned height, unsigned fps_fixed,
                                unsigned bpp);
extern BlendFrameSink BlendOutputSink;
