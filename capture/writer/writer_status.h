// Internal hooks of the capture piece: failure reporting from writers to the
// front end, and a test seam. Not part of the public interface.
#pragma once

#include <cstdint>
#include <string>

class AVI;

// Records a writer's failure (non-zero status); the first failure is kept.
void ReportWriterFailure(int status);
// The first failure status reported by any writer of this process, or 0.
int WriterFailureStatus();
// The first failure status reported since the current writer started, or 0.
int CurrentWriterStatus();
// Forgets the current writer's failure: a new writer is starting.
void ResetCurrentWriterStatus();

// True when the video command selects the Matroska writer: it begins with exactly "MKV:".
bool IsMkvVideoCommand(const std::string& cmd);

// The file name writer `number` of the process uses for the name after "MKV:": every
// "VIDEONUMBER" replaced by the number; without the marker, writer 0 keeps the name and
// writer n >= 1 gets "-n" before the extension (seg.mkv, seg-1.mkv, ...).
std::string SegmentFileName(const std::string& name, uint32_t number);

// Restores the start values of the writers' process-wide state (part of
// ResetCaptureStateForTesting).
void ResetWriterStateForTesting();
