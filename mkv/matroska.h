// Matroska writer: one output file with tracks, BlockGroups in Clusters, Cues, a SeekHead,
// and optional tags, chapters and attachments. A procedural interface over plain records;
// int results are 0 on success and -1 on failure. Times are in nanoseconds; `timescale` is
// nanoseconds per stored timecode unit. One thread per writer.
//
// Calling order: mk_createWriter, mk_createTrack for every track, mk_writeHeader once, then
// frames (mk_startFrame, mk_addFrameData, mk_setFrameFlags, mk_flushFrame) and metadata in any
// order, then mk_close.
//
// Output errors: a failed write (e.g. a full disk) is reported once on standard error as
// "<path>: <system error text>", makes the call that wrote return -1, and makes mk_close
// return -1. An output that cannot seek (a pipe) is noted once on standard error; the parts
// that would be patched by seeking back stay as first written, and Info holds a Void where
// the Duration would be.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mkv/attachments.h"
#include "mkv/chapters.h"
#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/md5.h"
#include "mkv/tags.h"
#include "mkv/tracks.h"

// Indexes of mk_Writer::seekPositions.
enum {
  MK_SEEK_INFO = 0,
  MK_SEEK_SEEKHEAD = 1,
  MK_SEEK_TRACKS = 2,
  MK_SEEK_CUES = 3,
  MK_SEEK_CHAPTERS = 4,
  MK_SEEK_ATTACHMENTS = 5,
  MK_SEEK_TAGS = 6,
  MK_SEEK_COUNT = 7
};

// Bytes reserved at the front of the Segment: a Void for the SeekHead and one for the
// Chapters (seekHeadAtFront set), or the provisional one-entry SeekHead (clear).
constexpr uint64_t MK_FRONT_SEEKHEAD_SPAN = 259;
constexpr uint64_t MK_FRONT_CHAPTERS_SPAN = 4099;
constexpr uint64_t MK_POINTER_SEEKHEAD_SPAN = 22;

// Largest Cluster payload a writer holds by default: element buffers have 32-bit lengths, and
// the root must still take the Cluster's ID and size in front of it.
constexpr uint64_t MK_CLUSTER_LIMIT = UINT32_MAX - 64;

// Where the file stood after one written block (streamed Clusters): a failed write cuts the
// file back to such a point, where the closing elements still fit.
struct mk_Boundary {
  uint64_t end;               // file offset after the block
  uint64_t clusterSizePos;    // the Cluster it lies in (0: before any Cluster)
  uint64_t clusterDataStart;  //
  uint64_t clusterPos;        // segment-relative position of that Cluster
  uint64_t clusterTimecode;   //
  uint32_t cuesLength;        // bytes of the Cues payload then
  uint32_t seekLength;        // bytes of the Cluster SeekHead payload then
  uint64_t blocks;            // blocks written up to here
  double endNs;               // the end of the content up to here (ns)
};
// Block ends kept for a cut back: enough to clear the closing elements' room.
constexpr uint32_t MK_BOUNDARY_RING = 4096;

struct mk_Writer {
  FILE* file;                // the output stream (unbuffered)
  uint64_t position;         // file offset of the next byte written
  uint64_t endPosition;      // largest offset position has reached: the file length
  uint64_t durationPos;      // offset of the 4 payload bytes of Info/Duration
  uint64_t segmentDataPos;   // offset of the first byte of the Segment payload
  uint64_t segmentUidPos;    // offset of the Info payload, where the SegmentUID goes
  mk_Context* root;          // writes straight to the file
  mk_Context* freeContexts;  // pool of closed contexts (a stack)
  mk_Context* liveContexts;  // contexts created and not yet closed
  mk_Context* chaptersCtx;
  mk_Context* editionCtx;
  mk_Context* tagsCtx;
  mk_Context* attachmentsCtx;
  mk_Context* tagCtx;
  mk_Context* tracksCtx;  // until the header closes it
  mk_Context* cuesCtx;
  uint64_t firstTrackDefaultDuration;  // ns
  uint64_t timescale;                  // ns per timecode unit
  uint8_t wroteHeader;
  uint8_t trackCount;
  uint8_t trackCapacity;
  mk_Track** tracks;                      // in creation order
  uint64_t seekPositions[MK_SEEK_COUNT];  // segment-relative; 0 = absent
  mk_Context* clusterCtx;                 // the open Cluster or null
  mk_Context* clusterSeekHeadCtx;         // one Seek per Cluster, written at the end
  uint64_t clusterPos;                    // segment-relative position of the open Cluster
  uint64_t clusterTimecode;               // timecode of the open Cluster
  md5_context segmentHash;                // over all frame data: the SegmentUID
  uint8_t seekHeadAtFront;  // index layout: reserved space at the front, or at the end
  // Output state.
  char* path;             // for messages
  uint8_t seekable;       // 0 when the output is a pipe or other unseekable file
  uint8_t writeFailed;    // a write to the output failed at some point
  uint8_t builtHeader;    // mk_writeHeader ran (whether or not its write succeeded)
  uint64_t randomState;   // UID generator
  uint64_t clusterLimit;  // largest Cluster payload (MK_CLUSTER_LIMIT; tests lower it)
  uint8_t lostFrame;      // a pending frame could not be placed and was dropped
  // Streamed Clusters (mk_setStreamClusters): each block goes to the file as it is written.
  uint8_t streamClusters;
  uint64_t clusterSizePos;    // file offset of the open Cluster's 8-byte size field
  uint64_t clusterDataStart;  // file offset of the open Cluster's payload
  uint64_t clusterBytes;      // payload bytes of the open Cluster so far
  mk_Boundary* boundaries;    // ring of the latest block ends, to cut back to after a failure
  uint32_t boundaryCount;     // entries in use (at most MK_BOUNDARY_RING)
  uint32_t boundaryNext;      // slot the next entry goes to
  mk_Boundary* headerEnd;     // the state right after the header: the cut of last resort
  uint8_t cutBack;            // the file was cut back to a block end after a failed write
  uint64_t cutBlocks;         // blocks written and then cut off by it
  double cutEndNs;            // the end of the content that stayed (ns)
  uint64_t blocksWritten;     // blocks that reached the file (streamed Clusters)
};

// Opens path (truncated) and returns a writer, or null when memory runs out, the file cannot
// be opened or timescale is 0.
mk_Writer* mk_createWriter(const char* path, uint64_t timescale, uint8_t seekHeadAtFront);
// Same, with the file called `shown` in every message (path may be a descriptor's name).
mk_Writer* mk_createWriterShown(const char* path, const char* shown, uint64_t timescale,
                                uint8_t seekHeadAtFront);
// Streams the Clusters (call before the first frame): a Cluster's ID and an unknown size go
// to the file when it opens and every block as it is written, so the file holds every
// block written even if the process dies; a seekable output gets each Cluster's size
// written over the unknown one when the Cluster closes. Memory no longer holds a
// Cluster. When a write fails (full disk, size limit), mk_close cuts the file back to the
// last block end from which the Cues and the SeekHead fit in what the file reached, and
// finishes it there (still returning -1). -1 when frames were already written.
int mk_setStreamClusters(mk_Writer* w, int on);
// Blocks written to the file so far (streamed Clusters; after mk_close's cut, those kept).
uint64_t mk_blocksWritten(const mk_Writer* w);

// Writes EBML header, Segment start, index reservation, Info and Tracks; -1 when called again,
// without tracks, or when building or writing fails.
int mk_writeHeader(mk_Writer* w, const char* writingApp);
// Appends the EBML header element to the root.
int mk_writeEbmlHeader(mk_Writer* w, const char* docType, uint64_t docTypeVersion,
                       uint64_t docTypeReadVersion);
// Appends one Seek (element id at a segment-relative position) to a SeekHead context.
int mk_writeSeek(mk_Writer* w, mk_Context* seekHeadCtx, uint32_t id, uint64_t position);
// Appends a SeekHead of the non-zero seekPositions to the root; *positionOut (may be null)
// receives the file offset at which it lands.
int mk_writeSeekHead(mk_Writer* w, uint64_t* positionOut);

// Writes the track's pending frame, if any, then starts a new one (no flags, no lacing).
// -1 before the header, or when the pending frame could not be written; a pending frame that
// could not be placed in a Cluster is dropped (mk_close then returns -1), so the new frame
// never collects the old one's bytes.
int mk_startFrame(mk_Writer* w, mk_Track* track);
// Appends bytes to the pending frame and to the SegmentUID digest; -1 without a started frame.
int mk_addFrameData(mk_Writer* w, mk_Track* track, const void* bytes, uint32_t size);
// Sets the pending frame's timestamp and keyframe flag; a non-zero duration replaces the
// track's frame duration. -1 without a started frame.
int mk_setFrameFlags(mk_Writer* w, mk_Track* track, uint64_t timestamp, int keyframe,
                     uint64_t duration);
// The track's media lasts at least until endNs (for audio the end of its last sample, which the
// blocks' start times do not tell); the Duration covers it. Raises the end only. -1 on no track.
int mk_setTrackEnd(mk_Writer* w, mk_Track* track, uint64_t endNs);
// Sets the pending frame's lacing kind (0..3) and copies count sizes; -1 without a started frame.
int mk_setFrameLacing(mk_Writer* w, mk_Track* track, int32_t lacing, uint8_t count,
                      const uint64_t* sizes);
// Writes the pending frame as one BlockGroup, opening a new Cluster when the time rules say so
// or when the block would take the open one past clusterLimit; 0 and nothing done when no
// frame is pending, -1 (the frame stays pending) when it cannot be placed, e.g. a block that
// no Cluster can hold.
int mk_flushFrame(mk_Writer* w, mk_Track* track);
// Closes the open Cluster and writes it; 0 and nothing done when none is open.
int mk_closeCluster(mk_Writer* w);
// Returns a malloc'd Xiph lace header for count sizes and its length, or null when memory runs out.
uint8_t* mk_laceXiph(const uint64_t* sizes, uint8_t count, uint64_t* lengthOut);
// Writes the remaining frames and the closing elements, patches the front, closes the file
// and frees the writer and its tracks whatever fails; -1 when any step or any write failed.
int mk_close(mk_Writer* w);
// mk_close that also says how many written blocks a cut back after a failed write removed.
int mk_closeCounting(mk_Writer* w, uint64_t* blocksCut);
// What mk_closeReporting made of the file.
struct mk_CloseReport {
  uint8_t outputFailed = 0;   // a write to the output failed, before or during the close
  uint8_t finishedAtCut = 0;  // after such a failure the file was cut back and finished whole
  uint64_t blocksKept = 0;    // blocks in the file (streamed Clusters; after a cut, those kept)
  uint64_t blocksCut = 0;     // written blocks the cut removed to make room for the index
  double endNs = 0;           // the end of the content the file holds (ns)
};
// mk_close that fills `report` (may be null); the result is mk_close's.
int mk_closeReporting(mk_Writer* w, mk_CloseReport* report);
// True once a write to the output failed (already said on standard error).
inline bool mk_outputFailed(const mk_Writer* w) { return w && w->writeFailed; }

// Next UID from the writer's generator: 2^24 to 2^31 - 1 (always four bytes).
uint64_t mk_randomUID(mk_Writer* w);
// File offset at which the next element appended to the root will land.
uint64_t mk_rootPosition(const mk_Writer* w);
// Records a failed output operation: sets writeFailed and reports it once on standard error.
void mk_noteOutputError(mk_Writer* w);
