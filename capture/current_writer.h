// The current writer of the capture interface and the choice of writer: what
// capture.cpp offers beside the KivVideo functions. Not part of the public interface.
#pragma once

#include <string>

class AVI;

// The current writer, created from VIDEO_CMD if none is open.
AVI* GetAVIptr();

// Closes the current writer, as KivVideoFlush does, without its "next will
// be started" notice: for a program that ends after it.
void CloseWriterAtEnd();

// Makes GetAVIptr create writers with `factory` (nullptr restores the real writers).
void SetWriterFactoryForTesting(AVI* (*factory)(const std::string& cmd));
// Destroys any open writer without counting it and restores every start value.
void ResetCaptureStateForTesting();
