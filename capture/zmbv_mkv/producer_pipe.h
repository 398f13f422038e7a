// The producer's end of the pipe to the encoder process: the messages of the pipe protocol
// going out, and the copy of a frame into the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Every function taking `quiet` reports a failure on standard error and to the writer's status
// when it is null (the capture interface); otherwise it keeps the first failure's words there
// and says nothing (a recorder of its own).

// Reported once, when the encoder process (or slackwell before it) is found gone: sets
// `*broken` and says so.
void ReportEncoderGone(bool* broken, std::string* quiet = nullptr);

// False once the reading end of the pipe `fd` has been closed (slackwell is gone).
bool PipeReaderAlive(int fd);

// Writes one piece completely. A broken pipe does not kill the producer: the signal is held
// back, EPIPE is reported once (`*broken` is set) and nothing more is sent. False when the
// piece did not go out whole, or `*broken` was set already.
bool WriteAll(int fd, const void* data, size_t size, bool* broken, std::string* quiet = nullptr);

// Ends the stream after a message that could not be sent whole (closes `*fd`, sets it to -1
// and `*broken`), so that the encoder process drops it and closes the file with everything
// before it.
void EndStream(int* fd, bool* broken, std::string* quiet = nullptr);

// Sends one message: the tag byte and four fields (one write), then the n bytes of payload;
// true when it went out whole. A message never goes out without its whole payload: when the
// payload cannot be written after the header went out, the stream is ended (EndStream).
bool SendMessage(int* fd, char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                 const unsigned char* payload, uint32_t n, bool* broken,
                 std::string* quiet = nullptr);

// Copies n bytes of the caller's frame into the ring through the kernel, so that a frame with
// pages that cannot be read fails the copy (false, as it fails a pipe write) instead of
// faulting; where that call is refused, by plain copy.
bool CopyFrame(unsigned char* to, const unsigned char* from, size_t n);
