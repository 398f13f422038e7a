// The current writer of the capture interface and the choice of writer: what
// capture.cpp offers beside the KivVideo functions. Not part of the public interface.
#pragma once

#include <string>

#include "capture/zmbv_mkv/encoder_settings.h"

class AVI;

// The current writer, created from VIDEO_CMD if none is open.
AVI* GetAVIptr();

// Closes the current writer, as KivVideoFlush does, without its "next will
// be started" notice: for a program that ends after it.
void CloseWriterAtEnd();

// The writers opened from now on (and the blackening of opening single-coloured frames) take
// `settings`, chosen by a front end from its options, instead of reading a host program's
// environment each time.
void SetInterfaceSettings(const EncoderSettings& settings);

// Makes GetAVIptr create writers with `factory` (nullptr restores the real writers).
void SetWriterFactoryForTesting(AVI* (*factory)(const std::string& cmd));
// Destroys any open writer without counting it and restores every start value.
void ResetCaptureStateForTesting();
