// Finishing a Matroska file that its writer never closed: a recording whose encoder was
// killed, or a machine that lost power. The file is read element by element; every whole
// block is kept, a torn tail is cut, and a finished copy is written with sized Clusters,
// Cues, a SeekHead, the Duration, the SegmentUID and the Segment size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What mk_repair found and wrote.
struct mk_RepairReport {
  uint64_t clusters = 0;         // Clusters written (those with at least one whole block)
  uint64_t blocks = 0;           // blocks kept, all tracks
  uint64_t videoFrames = 0;      // blocks of video tracks kept
  uint64_t keyFrames = 0;        // video key frames, each with a cue point
  uint64_t cutBytes = 0;         // bytes at the end of the input that held no whole element
  uint64_t unknownSizes = 0;     // elements of unknown size met (the Segment, Clusters)
  double durationSeconds = 0;    // the Duration written
  bool alreadyFinished = false;  // the input had a known Segment size, Cues and a Duration
};

// Reads the Matroska file at `in` and writes its finished form to the descriptor `outFd`
// (a new, empty, seekable file). Elements before the first Cluster (EBML header, the
// reserved index space, Info, Tracks) are copied; each Cluster is copied with the blocks
// that are whole and given its size; the old index after the Clusters is dropped and a new
// one written. Returns 0 and fills `report`, or -1 with a one-line reason in `error` (not a
// Matroska file, no Tracks, no whole block, a read or write failure).
int mk_repair(const char* in, int outFd, mk_RepairReport* report, std::string* error);

// The name a temporary recording file stands for: "out.mkv" for "out.mkv.AbC123.part";
// empty when `path` is not such a name.
std::string mk_partTarget(const std::string& path);
