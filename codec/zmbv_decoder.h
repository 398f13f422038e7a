// ZmbvDecoder: the ZMBV decompressor: frames inflated and applied to a picture, and
// the picture handed out as bottom-up 24-bit rows.
#pragma once

#include <cstdint>

#include "codec/inflate_stream.h"
#include "codec/zmbv_frames.h"

// Holds the inflate stream only; the picture it decodes into is the caller's ZmbvFrames,
// passed to every call, which the decoder sets up at a key frame of a new format or block size
// and otherwise reads and writes as the frames say.
class ZmbvDecoder {
 public:
  // Opens the inflate stream (closing one that is open); false when zlib fails.
  bool Open() { return inflate_stream_.Open(); }
  // Closes the inflate stream if one is open.
  void Close() { inflate_stream_.Close(); }
  // Decodes one frame into f; false when refused, leaving picture and palette as they were (a
  // refused key frame of a new format or block size has already cleared the buffers). Sets
  // *new_grid when f was set up anew (its grid rebuilt), whether the frame was then taken or
  // not.
  bool DecompressFrame(ZmbvFrames& f, const unsigned char* frame, int size, bool* new_grid);
  // Writes f's picture as bottom-up 24-bit rows padded to 4 bytes; returns the end address.
  static intptr_t Output_UpsideDown_24(const ZmbvFrames& f, unsigned char* out);

 private:
  // Applies the block data of a delta frame from f.work_buf (one instance per pixel size).
  template <class T>
  static void UnXorFrame(ZmbvFrames& f);

  InflateStream inflate_stream_;
};
