// InputFileFrames: the encoder process takes the frames of a regular-file input straight from
// the file's own pages, so that a frame reaches the codec without being copied from process to
// process. The producer still reads the input's layout, paces it and decides each frame; it
// sends the frame's offset in the file instead of its bytes.
//
// A file may be cut (truncated) or rewritten while a frame is mapped. A page that is gone reads
// as zeros here instead of killing the process: the fault is caught for addresses inside the
// mapping of the frame being read, a zero page takes the lost page's place, and the input counts
// as ended there. A frame the file holds only in part when its turn comes is read with zeros
// for the rest, one it no longer holds at all is dropped, and so is every file frame after
// either: the recording ends where the input now ends, as it would had the input been read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class InputFileFrames {
 public:
  // `fd` is the encoder process's descriptor of the input (kept open by the caller), `name`
  // its name for messages.
  InputFileFrames(int fd, std::string name);
  ~InputFileFrames();
  InputFileFrames(const InputFileFrames&) = delete;
  InputFileFrames& operator=(const InputFileFrames&) = delete;

  // The n bytes at `offset` of the file, readable until Done (zeros for what the file no
  // longer holds); null when the input has been cut before them or before an earlier frame
  // (said once: every later frame is dropped).
  const unsigned char* Map(uint64_t offset, size_t n);
  // The frame of the latest Map is done with. When pages of it were lost while it was read,
  // the input counts as cut there (said once).
  void Done();

  // The input was cut while it was being encoded: no file frame is taken any more.
  bool Cut() const { return cut_; }

 private:
  // One frame's mapping: `bytes` from the page holding the frame's first byte, which is `lead`
  // bytes into it.
  struct Mapping {
    void* base = nullptr;
    size_t bytes = 0, lead = 0;
    uint64_t offset = 0;
    size_t n = 0;
  };
  // Maps the n bytes at `offset` (base null when the file cannot be mapped).
  Mapping MapNow(uint64_t offset, size_t n) const;
  static void Unmap(const Mapping& m);
  // The helper thread's loop.
  void Help();
  // Reads the frame with pread instead, where the file cannot be mapped or holds it in part.
  const unsigned char* ReadCopy(uint64_t offset, size_t n);
  // The input was found cut at or inside the frame at `offset`: says where.
  void SayCut(uint64_t offset);

  int fd_;
  std::string name_;
  size_t page_;
  Mapping map_;  // the frame of the latest Map (base null when read by copy)
  std::vector<unsigned char> copy_;
  bool cut_ = false;

  // Shared with the helper thread, under mu_: the frame it is asked to map ahead (want_n_ 0:
  // none), whether it is mapping it, what it mapped, and the finished mappings it unmaps.
  std::mutex mu_;
  std::condition_variable wake_, ready_;
  uint64_t want_offset_ = 0;
  size_t want_n_ = 0;
  bool busy_ = false;
  Mapping ahead_;
  std::vector<Mapping> to_unmap_;
  bool quit_ = false;
  std::thread helper_;
};
