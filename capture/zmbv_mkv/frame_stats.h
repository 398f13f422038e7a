// The per-frame statistics of `tarnwick --stats FILE.csv`: one CSV row per stored frame, written
// by the encoder process in the order the frames are stored.
#pragma once

#include <cstdint>
#include <cstdio>

// One stored frame.
struct FrameStatsRow {
  uint64_t index = 0;         // position in the video track, from 0
  uint64_t timestamp_ns = 0;  // its start time
  const char* route = "";     // "palette", "quantized", "truecolour" or "direct"
  bool key = false;
  uint64_t payload_bytes = 0;     // the frame's payload before deflate
  uint64_t compressed_bytes = 0;  // the block as stored
  uint32_t raw_blocks = 0, copied_blocks = 0, offset_blocks = 0;
  uint64_t encode_us = 0;  // time spent deciding and compressing the frame
  int effort = 1;          // the effort it was coded at (with --effort auto, its key interval's)
};

// The header line of the CSV, with its line end.
extern const char kFrameStatsHeader[];

// Sets the file the rows go to (null: none). The producer opens it before the encoder process
// is forked, so a file that cannot be made is refused before the output exists; the encoder
// process writes to its inherited copy. Writes the header line when the file is set.
void SetFrameStatsFile(FILE* file);

// The file set, or null.
FILE* FrameStatsFile();

// Writes out and closes the file set, if any (the encoder process leaves with _exit, which
// writes no buffers); false when the rows could not all be written.
bool CloseFrameStats();

// Appends one row to the file set, if any; a failed write is reported once and ends the rows.
void WriteFrameStats(const FrameStatsRow& row);
