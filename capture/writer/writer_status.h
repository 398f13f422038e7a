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

// The stop signal the front end took and is finishing the recording for (0: none): a writer
// that finishes in another process passes it on.
void SetStopNotice(int sig);
int StopNotice();
// A writer's encoder was stopped by `sig` (by a second stop, or a signal sent to it) and
// finished its file with what it had encoded; `dropped` frames sent to it are not in the file.
void ReportEncoderStopped(int sig, uint64_t dropped);
// The signal of ReportEncoderStopped (0: none) and the frames it dropped.
int EncoderStoppedSignal();
uint64_t EncoderDroppedFrames();

// True when the video command selects the Matroska writer: it begins with exactly "MKV:".
bool IsMkvVideoCommand(const std::string& cmd);

// The file name writer `number` of the process uses for the name after "MKV:": every
// "VIDEONUMBER" replaced by the number; without the marker, writer 0 keeps the name and
// writer n >= 1 gets "-n" before the extension (seg.mkv, seg-1.mkv, ...).
std::string SegmentFileName(const std::string& name, uint32_t number);

// Restores the start values of the writers' process-wide state (part of
// ResetCaptureStateForTesting).
void ResetWriterStateForTesting();
