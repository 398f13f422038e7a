// The current writer of the capture interface and the choice of writer: what
// capture.cpp offers beside the KivVideo functions. Not part of the public interface.
#pragma once

#include <cstdint>
#include <string>

#include "capture/zmbv_mkv/encoder_settings.h"

class AVI;

// The current writer, created from VIDEO_CMD if none is open.
AVI* GetAVIptr();

// Closes the current writer, as KivVideoFlush does, without its "next will
// be started" notice: for a program that ends after it.
void CloseWriterAtEnd();

// A front end's frames, which need none of the checks of a host program's pointers.
//
// A place inside the current writer for the next frame of width x height in layout `bpp`, so
// that the caller reads or builds the frame straight into it (the frame is then not copied
// again on its way to the encoder); waits while the writer's buffer is full. Null when the frame
// must take the plain way (SendOwnVideoFrame): no writer is open yet (the first frame opens it),
// the frame would start another file or be held back, the writer has no such place. Only one
// place is held at a time: any other frame sent gives it back.
unsigned char* ReserveVideoFrame(unsigned width, unsigned height, unsigned bpp);
// Sends the frame the caller wrote into the place ReserveVideoFrame gave, as
// KivVideoLoggingVideoPtr sends a frame; the place is the writer's again.
void SendReservedVideoFrame(unsigned char* frame, unsigned width, unsigned height,
                            unsigned fps_fixed, unsigned bpp);
// Gives the place back unsent (a frame cut short by a stop, the end of the input).
void DropReservedVideoFrame(unsigned char* frame);
// Sends a frame in the caller's malloc'd buffer, which it takes over, as KivVideoLoggingVideoPtr
// does, without probing the buffer.
void SendOwnVideoFrame(unsigned char* data, unsigned width, unsigned height, unsigned fps_fixed,
                       unsigned bpp);

// Frames left in the front end's video input file (a regular file's raw frames that go on
// unchanged): the writers opened from now on are told of the input (`fd`, named `name`; -1:
// none), and the frame at byte `offset` of it is sent without being read, as
// SendOwnVideoFrame sends one. TakesFileVideoFrame says whether the next frame may go so (the
// writer is open, the frame goes on to it as it is, the writer takes frames from the file);
// SendFileVideoFrame sends nothing and returns false when it may not.
void SetVideoInputFile(int fd, const std::string& name);
bool TakesFileVideoFrame(unsigned width, unsigned height, unsigned bpp);
bool SendFileVideoFrame(uint64_t offset, unsigned width, unsigned height, unsigned fps_fixed,
                        unsigned bpp);

// The writers opened from now on (and the blackening of opening single-coloured frames) take
// `settings`, chosen by a front end from its options, instead of reading a host program's
// environment each time.
void SetInterfaceSettings(const EncoderSettings& settings);

// Makes GetAVIptr create writers with `factory` (nullptr restores the real writers).
void SetWriterFactoryForTesting(AVI* (*factory)(const std::string& cmd));
// Destroys any open writer without counting it and restores every start value.
void ResetCaptureStateForTesting();
