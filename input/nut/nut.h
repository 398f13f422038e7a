// NUT streams (the open multimedia container of the NUT project): the main, stream, syncpoint
// and info headers, frames by their frame codes with their timestamps, every checksum
// verified. Reads from bytes in memory, so a pipe is fed to it as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// True when the bytes begin with the NUT file id "nut/multimedia container\0"; needs 25 bytes.
bool LooksLikeNut(const uint8_t* data, size_t size);

// One stream as its stream header (and info packets) describe it.
struct NutStream {
  uint64_t stream_class = 0;   // 0 video, 1 audio, 2 subtitles, 3 user data
  std::string fourcc;          // the codec: 2 or 4 bytes
  uint64_t time_base_num = 0;  // a timestamp unit is num / den seconds
  uint64_t time_base_den = 0;
  uint64_t msb_pts_shift = 0;
  bool fixed_fps = false;          // the time base is the frame duration
  uint64_t width = 0, height = 0;  // video
  uint64_t sample_rate_num = 0, sample_rate_den = 0, channels = 0;  // audio
  std::string frame_rate_info;  // an info packet's "r_frame_rate" ("25/1"), if any
};

// One frame: its stream, timestamp (in the stream's time base) and bytes. `prefix` is the
// elided header the frame code restores in front of `data`. The pointers point into the bytes
// given to NutReader::Next and stay valid while those bytes do.
struct NutFrame {
  uint64_t offset = 0;  // stream offset of its first byte (the frame code)
  uint64_t stream = 0;
  int64_t pts = 0;
  bool key = false;
  const uint8_t* prefix = nullptr;
  size_t prefix_size = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

enum class NutStatus {
  kNeedMore,  // the bytes end inside a header or frame: call again with more
  kFrame,     // a frame was read
  kEnd,       // the stream ended where a packet or frame may end
  kError,     // damage or a form not read: see error() and error_offset()
};

// Reads a NUT stream from its first byte on.
class NutReader {
 public:
  // Reads from `data` (the bytes after those consumed so far; `at_end`: no more follow) up to
  // the next frame: headers on the way are taken in. Sets `*used` to the bytes consumed (also
  // for kNeedMore, when whole headers were). After kError every call returns kError.
  NutStatus Next(const uint8_t* data, size_t size, bool at_end, size_t* used, NutFrame* frame);

  // The streams, once the main header and their stream headers are read.
  const std::vector<NutStream>& streams() const { return streams_; }
  // True from the first syncpoint on: every stream header has been read.
  bool headers_done() const { return synced_; }
  const std::string& error() const { return error_; }
  uint64_t error_offset() const { return error_offset_; }
  // Bytes consumed since the start of the stream.
  uint64_t offset() const { return offset_; }

 private:
  struct FrameCode {
    uint64_t flags = 0, stream = 0, size_mul = 0, size_lsb = 0, reserved = 0, header_idx = 0;
    int64_t pts_delta = 0;
  };
  NutStatus Fail(uint64_t at, std::string what);
  bool Refuse(uint64_t at, std::string what);  // Fail, as false
  bool ReadPacket(uint64_t startcode, const uint8_t* body, size_t size, uint64_t at);
  bool ReadMainHeader(const uint8_t* body, size_t size, uint64_t at);
  bool ReadStreamHeader(const uint8_t* body, size_t size, uint64_t at);
  bool ReadSyncpoint(const uint8_t* body, size_t size, uint64_t at);
  void ReadInfo(const uint8_t* body, size_t size);

  bool id_read_ = false;
  bool have_main_ = false;
  bool synced_ = false;
  std::string main_body_;  // the first main header, to compare repeats with
  std::vector<std::string> stream_bodies_;
  uint64_t stream_count_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> time_bases_;
  FrameCode codes_[256];
  std::vector<std::string> elision_;  // index 0 is the empty header
  std::vector<NutStream> streams_;
  std::vector<uint64_t> stream_tb_;  // each stream's time base id
  std::vector<int64_t> last_pts_;
  std::string error_;
  uint64_t error_offset_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

// CRC-32 of the NUT checksums: generator 0x04C11DB7, most significant bit first, starting at 0.
uint32_t NutCrc32(const uint8_t* data, size_t size, uint32_t crc = 0);

// A codec tag as text: printable bytes as they are, others as "[n]" ("RGB[16]").
std::string NutFourccName(const std::string& fourcc);
