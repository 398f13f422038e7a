// The input pump: reads source frames and their audio, scales, and passes
// frames through (repeated) or hands them to the blending.
#pragma once

#include <cstdint>
#include <cstdio>

// Runs the pump with the completed settings; returns main's exit status.
int RunInputPump();

// Reads size * count bytes with repeated reads (retrying EINTR/EAGAIN) until
// the stream ends; returns the number of bytes read.
size_t fread2(void* buffer, size_t size, size_t count, FILE* stream);

// Scales a w0 x h0 frame of `bytes_per_pixel` bytes into w1 x h1 by the
// nearest-pixel forward mapping (target pixel X takes source ceil((X+1)*w0/w1)-1).
void ScaleFrame(const unsigned char* src, uint32_t w0, uint32_t h0, unsigned char* dst,
                uint32_t w1, uint32_t h1, unsigned bytes_per_pixel);

// True when the rates and layouts call for blending rather than pass-through.
bool NeedsBlending(uint64_t fpshi, uint64_t fpslo, uint64_t newhi, uint64_t newlo,
                   uint32_t in_bpp, uint32_t out_bpp);

// Sample frames for the next source frame, exact for any fraction (the sum
// after n frames is floor(n * rate * fpslo / fpshi)); `remainder` carries the
// rest. The caller keeps blocks below 2^32 sample frames.
uint32_t NextAudioSamples(uint32_t rate, uint64_t fpshi, uint64_t fpslo, uint64_t* remainder);
