// The encoder process's side of the pipe protocol: reading messages from a
// byte source and dispatching them to the writer's encoder halves.
#pragma once

#include <cstddef>
#include <cstdint>

class ZMBV_MKV;

// A source of protocol bytes: a pipe descriptor, or a memory buffer in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; returns the count, 0 at the end of the stream, -1 on error (errno set).
  virtual long ReadSome(void* buf, size_t size) = 0;
};

// Buffered reads from a descriptor, retrying on EINTR and EAGAIN.
class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  long ReadSome(void* buf, size_t size) override;

 private:
  int fd_;
};

// Reads a whole byte buffer.
class MemoryByteSource : public ByteSource {
 public:
  MemoryByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long ReadSome(void* buf, size_t size) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Largest payload a message may announce; anything above cannot come from a
// valid producer (frames are limited to 2^31 bytes) and ends the stream.
constexpr uint64_t kMaxMessagePayload = 0x7FFFFFFFu;

// Runs the message loop until a quit byte or the end of the stream; returns
// true when the stream ended cleanly (quit, or end between messages).
bool RunMessageLoop(ZMBV_MKV& writer, ByteSource& source);

// Start of the encoding: tracks, counters, the Matroska writer for `path`.
// Returns false (after a message) when the output cannot be created.
bool BeginEncoding(ZMBV_MKV& writer, const char* path, const char* display_name);

// End of the encoding: writes what is still queued and closes the file.
// Returns false when the file could not be written completely.
bool EndEncoding(ZMBV_MKV& writer);
