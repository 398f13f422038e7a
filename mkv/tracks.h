// Track records and TrackEntry writing.
#pragma once

#include <cstdint>

#include "mkv/ebml.h"

struct mk_Writer;

// Matroska TrackType values accepted by mk_createTrack.
enum : int32_t { MK_TRACK_VIDEO = 1, MK_TRACK_AUDIO = 2, MK_TRACK_SUBTITLE = 0x11 };
// Lacing kinds of mk_setFrameLacing.
enum : int32_t { MK_LACING_NONE = 0, MK_LACING_XIPH = 1, MK_LACING_FIXED = 2, MK_LACING_EBML = 3 };

// Filled by the caller (start from all zeros), read once by mk_createTrack.
struct mk_TrackSetup {
  uint64_t trackUID;         // 0 = the writer picks a random one
  int32_t trackType;         // 1 video, 2 audio, 17 subtitle
  uint8_t flagEnabled;       // written only when not 1
  uint8_t flagDefault;       // always written
  uint8_t flagForced;        // written when non-zero
  uint8_t flagLacing;        // always written
  uint8_t minCache;          // written when non-zero
  uint8_t maxCache;          // written when non-zero
  uint64_t defaultDuration;  // ns; written when non-zero
  const char* language;      // null = not written
  const char* codecID;       // required
  const void* codecPrivate;  // null or codecPrivateSize 0 = not written
  uint32_t codecPrivateSize;
  const char* codecName;  // kept in the record only, never written
  union {
    struct {
      uint32_t pixelWidth, pixelHeight;
      uint32_t pixelCrop[4];  // bottom, top, left, right; all four written when any is non-zero
      uint32_t displayWidth, displayHeight;
      uint8_t displayUnit;       // written when non-zero
      uint32_t aspectRatioType;  // written when non-zero
    } video;
    struct {
      float samplingFrequency;  // Hz, always written as a 4-byte float
      uint32_t channels;
      uint32_t bitDepth;  // written when non-zero
    } audio;
  };
};

// One track of a writer; the fields after `type` hold the pending frame.
struct mk_Track {
  uint8_t number;              // TrackNumber, 1-based in creation order
  uint64_t lastBlockTimecode;  // scaled timecode of the last written block
  int64_t maxTimestamp;        // largest frame timestamp given, ns
  uint8_t inFrame;             // a frame is started and not yet written
  uint64_t defaultDuration;    // ns, from the setup
  int32_t type;                // TrackType from the setup
  mk_Context* frameData;       // free-standing buffer of the pending frame's bytes
  uint64_t frameTimestamp;     // ns
  uint8_t keyframe;
  int32_t lacing;  // 0 none, 1 Xiph, 2 fixed-size, 3 EBML
  uint8_t laceCount;
  uint64_t* laceSizes;     // laceCount sizes of the pending frame
  uint64_t frameDuration;  // ns; the last non-zero duration given
  uint8_t laceCapacity;    // slots allocated in laceSizes (kept for reuse)
  uint64_t mediaEnd;       // ns; the latest end of the track's media given (0 = none)
};

// Adds a track and writes its TrackEntry into the Tracks element; null on failure, an
// unknown trackType, more than 126 tracks, or after the header was written.
mk_Track* mk_createTrack(mk_Writer* w, const mk_TrackSetup* setup);
