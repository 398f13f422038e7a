// Matroska writer: creation, header, frames and Clusters, Cues, closing.
#include "mkv/matroska.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMuxingApp = "tarnwick-mux 1";
constexpr uint64_t kDurationSpan = 7;           // Duration: 2-byte ID, size, 4-byte float
constexpr uint64_t kClusterTimecodeSpan = 10;   // a Cluster's Timecode: ID, size, 8 bytes at most
constexpr uint64_t kMaxFrameDelta = 10000;      // timecode units either side of a Cluster
constexpr int64_t kKeyframeClusterDelta = 500;  // a video keyframe later than this starts a Cluster

// The SeekHead elements in the order they are listed, with their seekPositions slot.
const struct {
  uint32_t id;
  int slot;
} kSeekOrder[] = {
    {MK_ID_SEEKHEAD, MK_SEEK_SEEKHEAD},
    {MK_ID_INFO, MK_SEEK_INFO},
    {MK_ID_TRACKS, MK_SEEK_TRACKS},
    {MK_ID_CUES, MK_SEEK_CUES},
    {MK_ID_ATTACHMENTS, MK_SEEK_ATTACHMENTS},
    {MK_ID_CHAPTERS, MK_SEEK_CHAPTERS},
    {MK_ID_TAGS, MK_SEEK_TAGS},
};

// Unseekable outputs are character devices, pipes and sockets, or anything fseeko refuses.
bool OutputSeekable(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return false;
  return fseeko(f, 0, SEEK_CUR) == 0 && ftello(f) >= 0;
}

// Flushes the root; a write failure is already recorded by mk_flushContextData.
int FlushRoot(mk_Writer* w) { return mk_flushContextData(w->root); }

int SeekAndCount(mk_Writer* w, uint64_t offset) {
  if (mk_seekFile(w, offset) == 0) return 0;
  mk_noteOutputError(w);
  return -1;
}

// The one-entry SeekHead at the front of the clear layout: exactly 22 bytes, its SeekPosition
// padded to 4 bytes so that it always covers the provisional one. A target beyond 4 GiB does
// not fit there; the area becomes a Void of the same length then.
int WriteSeekHeadPointer(mk_Writer* w, uint64_t target) {
  if (target > UINT32_MAX) return mk_writeVoidSpan(w->root, MK_POINTER_SEEKHEAD_SPAN);
  mk_Context* head = mk_createContext(w, w->root, MK_ID_SEEKHEAD);
  if (!head) return -1;
  mk_Context* seek = mk_createContext(w, head, MK_ID_SEEK);
  if (!seek) {
    mk_discardContext(head);
    return -1;
  }
  if (mk_writeUInt(seek, MK_ID_SEEKID, MK_ID_SEEKHEAD) < 0 ||
      mk_writeUIntWidth(seek, MK_ID_SEEKPOSITION, target, 4) < 0 ||
      mk_closeContext(seek, nullptr) < 0) {
    mk_discardContext(seek);
    mk_discardContext(head);
    return -1;
  }
  if (mk_closeContext(head, nullptr) < 0) {
    mk_discardContext(head);
    return -1;
  }
  return 0;
}

}  // namespace

uint64_t mk_rootPosition(const mk_Writer* w) { return w->position + w->root->length; }

uint64_t mk_randomUID(mk_Writer* w) {
  // splitmix64, kept per writer so that other users of the C library's generator are not
  // disturbed. A value below 2^24 is drawn again (0 is no valid Matroska UID, and smaller ones
  // take fewer bytes): every UID takes four bytes, so two files of the same input differ in the
  // UIDs' values only, not in the place of everything after them.
  for (;;) {
    uint64_t z = (w->randomState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    uint64_t uid = z & 0x7FFFFFFF;
    if (uid >= (uint64_t(1) << 24)) return uid;
  }
}

void mk_noteOutputError(mk_Writer* w) {
  int err = errno;
  if (!w->writeFailed) {
    std::fprintf(stderr, "tarnwick: %s: %s\n", w->path ? w->path : "(output)",
                 err ? std::strerror(err) : "write failed");
  }
  w->writeFailed = 1;
}

static void mk_freeWriter(mk_Writer* w) {
  mk_destroyContexts(w);
  if (w->tracks) {
    for (unsigned i = 0; i < w->trackCount; ++i) {
      if (!w->tracks[i]) continue;
      std::free(w->tracks[i]->laceSizes);
      std::free(w->tracks[i]);
    }
  }
  std::free(w->tracks);
  std::free(w->path);
  std::free(w->boundaries);
  std::free(w->headerEnd);
  std::free(w);
}

mk_Writer* mk_createWriter(const char* path, uint64_t timescale, uint8_t seekHeadAtFront) {
  return mk_createWriterShown(path, path, timescale, seekHeadAtFront);
}

mk_Writer* mk_createWriterShown(const char* path, const char* shown, uint64_t timescale,
                                uint8_t seekHeadAtFront) {
  if (!path || !shown || timescale == 0) return nullptr;  // every timecode divides by the timescale
  mk_Writer* w = static_cast<mk_Writer*>(std::calloc(1, sizeof(mk_Writer)));
  if (!w) return nullptr;
  w->path = strdup(shown);
  w->root = mk_createContext(w, nullptr, 0);
  w->cuesCtx = w->root ? mk_createContext(w, w->root, MK_ID_CUES) : nullptr;
  w->clusterSeekHeadCtx = w->cuesCtx ? mk_createContext(w, w->root, MK_ID_SEEKHEAD) : nullptr;
  if (!w->path || !w->clusterSeekHeadCtx) {
    mk_freeWriter(w);
    return nullptr;
  }
  w->file = std::fopen(path, "wb");
  if (!w->file) {
    mk_freeWriter(w);
    return nullptr;
  }
  std::setbuf(w->file, nullptr);
  w->seekable = OutputSeekable(w->file) ? 1 : 0;
  if (!w->seekable) {
    std::fprintf(stderr,
                 "tarnwick: %s: output is not seekable; the index, segment size and SegmentUID at "
                 "the front stay as first written, and the file states no duration\n",
                 shown);
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  w->randomState = static_cast<uint64_t>(tv.tv_sec) ^ static_cast<uint64_t>(tv.tv_usec);
  w->timescale = timescale;
  w->seekHeadAtFront = seekHeadAtFront ? 1 : 0;
  w->clusterLimit = MK_CLUSTER_LIMIT;
  md5_starts(&w->segmentHash);
  return w;
}

int mk_writeEbmlHeader(mk_Writer* w, const char* docType, uint64_t docTypeVersion,
                       uint64_t docTypeReadVersion) {
  mk_Context* c = mk_createContext(w, w->root, MK_ID_EBML);
  if (!c) return -1;
  if (mk_writeUInt(c, MK_ID_EBMLVERSION, 1) < 0 || mk_writeUInt(c, MK_ID_EBMLREADVERSION, 1) < 0 ||
      mk_writeUInt(c, MK_ID_EBMLMAXIDLENGTH, 4) < 0 ||
      mk_writeUInt(c, MK_ID_EBMLMAXSIZELENGTH, 8) < 0 ||
      mk_writeStr(c, MK_ID_DOCTYPE, docType) < 0 ||
      mk_writeUInt(c, MK_ID_DOCTYPEVERSION, docTypeVersion) < 0 ||
      mk_writeUInt(c, MK_ID_DOCTYPEREADVERSION, docTypeReadVersion) < 0 ||
      mk_closeContext(c, nullptr) < 0) {
    mk_discardContext(c);
    return -1;
  }
  return 0;
}

int mk_writeSeek(mk_Writer* w, mk_Context* seekHeadCtx, uint32_t id, uint64_t position) {
  mk_Context* c = mk_createContext(w, seekHeadCtx, MK_ID_SEEK);
  if (!c) return -1;
  if (mk_writeUInt(c, MK_ID_SEEKID, id) < 0 || mk_writeUInt(c, MK_ID_SEEKPOSITION, position) < 0 ||
      mk_closeContext(c, nullptr) < 0) {
    mk_discardContext(c);
    return -1;
  }
  return 0;
}

int mk_writeSeekHead(mk_Writer* w, uint64_t* positionOut) {
  uint64_t at = mk_rootPosition(w);
  mk_Context* c = mk_createContext(w, w->root, MK_ID_SEEKHEAD);
  if (!c) return -1;
  for (const auto& e : kSeekOrder) {
    if (w->seekPositions[e.slot] && mk_writeSeek(w, c, e.id, w->seekPositions[e.slot]) < 0) {
      mk_discardContext(c);
      return -1;
    }
  }
  if (mk_closeContext(c, nullptr) < 0) {
    mk_discardContext(c);
    return -1;
  }
  if (positionOut) *positionOut = at;
  return 0;
}

int mk_writeHeader(mk_Writer* w, const char* writingApp) {
  // A header that was built once is never built again, even when writing it failed: a
  // second copy would land behind the first in the root.
  if (!w || w->wroteHeader || w->builtHeader || w->trackCount == 0 || !w->tracks[0]) return -1;
  w->builtHeader = 1;
  md5_starts(&w->segmentHash);
  if (mk_writeEbmlHeader(w, "matroska", 2, 2) < 0) return -1;

  mk_Context* segment = mk_createContext(w, w->root, MK_ID_SEGMENT);
  if (!segment) return -1;
  w->segmentDataPos = 0;
  if (mk_flushContextID(segment) < 0 || mk_closeContext(segment, &w->segmentDataPos) < 0) {
    mk_discardContext(segment);
    return -1;
  }

  if (w->seekHeadAtFront) {
    if (mk_writeVoid(w->root, MK_FRONT_SEEKHEAD_SPAN - 3) < 0 ||
        mk_writeVoid(w->root, MK_FRONT_CHAPTERS_SPAN - 3) < 0)
      return -1;
  } else if (w->seekable) {
    // Provisional SeekHead with a 4-byte SeekPosition, overwritten at close.
    w->seekPositions[MK_SEEK_SEEKHEAD] = 0x80000000u;
    int r = mk_writeSeekHead(w, nullptr);
    w->seekPositions[MK_SEEK_SEEKHEAD] = 0;
    if (r < 0) return -1;
  } else {
    // Nothing can come back to fix a pointer here: reserve the same bytes as a Void.
    if (mk_writeVoidSpan(w->root, MK_POINTER_SEEKHEAD_SPAN) < 0) return -1;
  }

  w->seekPositions[MK_SEEK_INFO] = w->root->length - w->segmentDataPos;
  mk_Context* info = mk_createContext(w, w->root, MK_ID_INFO);
  if (!info) return -1;
  // Nothing can come back to an output that cannot seek and fill in the Duration, and a
  // Duration of 0 would be taken at its word: such an output gets a Void of the same length.
  if (mk_writeVoid(info, 17) < 0 || mk_writeStr(info, MK_ID_MUXINGAPP, kMuxingApp) < 0 ||
      mk_writeStr(info, MK_ID_WRITINGAPP, writingApp) < 0 ||
      mk_writeUInt(info, MK_ID_TIMECODESCALE, w->timescale) < 0 ||
      (w->seekable ? mk_writeFloat(info, MK_ID_DURATION, 0.0f)
                   : mk_writeVoidSpan(info, kDurationSpan)) < 0) {
    mk_discardContext(info);
    return -1;
  }
  uint64_t infoLength = info->length;
  uint64_t infoPayload = 0;
  if (mk_closeContext(info, &infoPayload) < 0) {
    mk_discardContext(info);
    return -1;
  }
  w->segmentUidPos = infoPayload;
  w->durationPos = infoPayload + infoLength - 4;

  w->seekPositions[MK_SEEK_TRACKS] = w->root->length - w->segmentDataPos;
  if (w->tracksCtx) {
    if (mk_closeContext(w->tracksCtx, nullptr) < 0) return -1;
    w->tracksCtx = nullptr;  // pooled now; no track may be added after the header
  }
  if (FlushRoot(w) < 0) return -1;
  w->wroteHeader = 1;
  w->firstTrackDefaultDuration = w->tracks[0]->defaultDuration;
  return 0;
}

int mk_startFrame(mk_Writer* w, mk_Track* t) {
  if (!w || !t || !w->wroteHeader) return -1;
  int r = mk_flushFrame(w, t);
  // A failed file write keeps the frame's bytes queued in the root and is reported through
  // the result. A frame that could not be placed at all is dropped: kept pending, it would
  // collect the next frame's data and go out as one corrupt block.
  if (t->inFrame) {
    if (t->frameData) t->frameData->length = 0;
    t->laceCount = 0;
    w->lostFrame = 1;
    r = -1;
  }
  t->inFrame = 1;
  t->keyframe = 0;
  t->lacing = MK_LACING_NONE;
  t->laceCount = 0;
  return r;
}

int mk_addFrameData(mk_Writer* w, mk_Track* t, const void* bytes, uint32_t size) {
  if (!w || !t || !t->inFrame || (size && !bytes)) return -1;
  if (!t->frameData) {
    t->frameData = mk_createContext(w, nullptr, 0);
    if (!t->frameData) return -1;
  }
  if (mk_appendContextData(t->frameData, bytes, size) < 0) return -1;
  // Hashed only once appended, so the SegmentUID covers exactly the bytes written.
  md5_update(&w->segmentHash, static_cast<const unsigned char*>(bytes), size);
  return 0;
}

int mk_setFrameFlags(mk_Writer* w, mk_Track* t, uint64_t timestamp, int keyframe,
                     uint64_t duration) {
  if (!w || !t || !t->inFrame) return -1;
  t->frameTimestamp = timestamp;
  t->keyframe = keyframe != 0;
  if (static_cast<int64_t>(timestamp) > t->maxTimestamp)
    t->maxTimestamp = static_cast<int64_t>(timestamp);
  if (duration) t->frameDuration = duration;
  // The block lasts its own duration, else one default duration.
  const uint64_t length = t->frameDuration ? t->frameDuration : t->defaultDuration;
  if (timestamp + length > t->mediaEnd) t->mediaEnd = timestamp + length;
  return 0;
}

int mk_setTrackEnd(mk_Writer* w, mk_Track* t, uint64_t endNs) {
  if (!w || !t) return -1;
  if (endNs > t->mediaEnd) t->mediaEnd = endNs;
  return 0;
}

int mk_setFrameLacing(mk_Writer* w, mk_Track* t, int32_t lacing, uint8_t count,
                      const uint64_t* sizes) {
  if (!w || !t || !t->inFrame) return -1;
  // Other kinds would set flag bits that mean something else.
  if (lacing < MK_LACING_NONE || lacing > MK_LACING_EBML || (count && !sizes)) return -1;
  // A frame holds at most 2^32 - 1 bytes, so no lace can be larger.
  for (unsigned i = 0; i < count; ++i)
    if (sizes[i] > UINT32_MAX) return -1;
  if (count > t->laceCapacity) {
    void* grown = std::realloc(t->laceSizes, count * sizeof(uint64_t));
    if (!grown) return -1;
    t->laceSizes = static_cast<uint64_t*>(grown);
    t->laceCapacity = count;
  }
  if (count) std::memcpy(t->laceSizes, sizes, count * sizeof(uint64_t));
  t->lacing = lacing;
  t->laceCount = count;
  return 0;
}

// Xiph lace header: the count, then each size as 255s and a remainder byte.
static uint64_t mk_xiphLength(const uint64_t* sizes, uint8_t count) {
  uint64_t n = 1;
  for (unsigned i = 0; i < count; ++i) n += sizes[i] / 255 + 1;
  return n;
}

static void mk_xiphFill(uint8_t* out, const uint64_t* sizes, uint8_t count) {
  *out++ = count;
  for (unsigned i = 0; i < count; ++i) {
    uint64_t whole = sizes[i] / 255;
    std::memset(out, 0xFF, whole);
    out += whole;
    *out++ = static_cast<uint8_t>(sizes[i] % 255);
  }
}

uint8_t* mk_laceXiph(const uint64_t* sizes, uint8_t count, uint64_t* lengthOut) {
  if (count && !sizes) return nullptr;
  for (unsigned i = 0; i < count; ++i)
    if (sizes[i] > UINT32_MAX) return nullptr;
  uint64_t n = mk_xiphLength(sizes, count);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n));
  if (!out) return nullptr;
  mk_xiphFill(out, sizes, count);
  if (lengthOut) *lengthOut = n;
  return out;
}

static int64_t mk_sizeDelta(uint64_t a, uint64_t b) {
  return static_cast<int64_t>(a - b);  // two's-complement difference of two sizes
}

static uint64_t mk_ebmlLaceLength(const mk_Track* t) {
  if (t->laceCount == 0) return 1;
  uint64_t n = 1 + mk_ebmlSizeSize(t->laceSizes[0]);
  for (unsigned i = 1; i < t->laceCount; ++i) {
    int64_t d = mk_sizeDelta(t->laceSizes[i], t->laceSizes[i - 1]);
    uint64_t mag = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    n += mk_ebmlSizeSize(2 * mag);
  }
  return n;
}

static int mk_writeLaceHeader(mk_Context* c, const mk_Track* t) {
  switch (t->lacing) {
    case MK_LACING_XIPH: {
      // Built in a small buffer and appended in chunks.
      uint8_t buf[256];
      unsigned n = 0;
      buf[n++] = t->laceCount;
      for (unsigned i = 0; i < t->laceCount; ++i) {
        for (uint64_t left = t->laceSizes[i];; left -= 255) {
          if (n == sizeof buf) {
            if (mk_appendContextData(c, buf, n) < 0) return -1;
            n = 0;
          }
          if (left < 255) {
            buf[n++] = static_cast<uint8_t>(left);
            break;
          }
          buf[n++] = 0xFF;
        }
      }
      return mk_appendContextData(c, buf, n);
    }
    case MK_LACING_FIXED: return mk_appendContextData(c, &t->laceCount, 1);
    case MK_LACING_EBML: {
      if (mk_appendContextData(c, &t->laceCount, 1) < 0) return -1;
      if (t->laceCount == 0) return 0;
      if (mk_writeSize(c, t->laceSizes[0]) < 0) return -1;
      for (unsigned i = 1; i < t->laceCount; ++i)
        if (mk_writeSSize(c, mk_sizeDelta(t->laceSizes[i], t->laceSizes[i - 1])) < 0) return -1;
      return 0;
    }
    default: return 0;
  }
}

// The unknown-size marker a streamed Cluster starts with, and the 8-byte size written over it.
constexpr uint8_t kUnknownSize[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Opens a Cluster at timecode tc, with its Timecode and its entry in the Cluster SeekHead.
// A streamed Cluster's ID, unknown size and Timecode go to the file at once; its blocks are
// then assembled one at a time in a buffer that writes straight to the file.
static int mk_openCluster(mk_Writer* w, uint64_t tc) {
  const uint64_t pos = mk_rootPosition(w) - w->segmentDataPos;
  const uint32_t seekLength = w->clusterSeekHeadCtx->length;
  if (w->streamClusters) {
    if (!w->headerEnd && w->blocksWritten == 0) {
      // Before the first Cluster: the cut of last resort keeps the header alone.
      w->headerEnd = static_cast<mk_Boundary*>(std::calloc(1, sizeof(mk_Boundary)));
      if (w->headerEnd) w->headerEnd->end = mk_rootPosition(w);
    }
    const uint32_t rootLength = w->root->length;
    mk_Context* c = mk_createContext(w, nullptr, 0);
    if (!c) return -1;
    const uint64_t sizePos = mk_rootPosition(w) + 4;
    if (mk_writeID(w->root, MK_ID_CLUSTER) < 0 ||
        mk_appendContextData(w->root, kUnknownSize, sizeof kUnknownSize) < 0 ||
        mk_writeUInt(w->root, MK_ID_CLUSTERTIMECODE, tc) < 0 ||
        mk_writeSeek(w, w->clusterSeekHeadCtx, MK_ID_CLUSTER, pos) < 0 || FlushRoot(w) < 0) {
      w->root->length = rootLength;  // nothing of this Cluster stays behind
      w->clusterSeekHeadCtx->length = seekLength;
      mk_discardContext(c);
      return -1;
    }
    w->clusterCtx = c;
    w->clusterSizePos = sizePos;
    w->clusterDataStart = sizePos + 8;
    w->clusterBytes = w->position - w->clusterDataStart;
  } else {
    mk_Context* c = mk_createContext(w, w->root, MK_ID_CLUSTER);
    if (!c) return -1;
    if (mk_writeUInt(c, MK_ID_CLUSTERTIMECODE, tc) < 0 ||
        mk_writeSeek(w, w->clusterSeekHeadCtx, MK_ID_CLUSTER, pos) < 0) {
      w->clusterSeekHeadCtx->length = seekLength;
      mk_discardContext(c);
      return -1;
    }
    w->clusterCtx = c;
  }
  w->clusterPos = pos;
  w->clusterTimecode = tc;
  return 0;
}

static int mk_addCuePoint(mk_Writer* w, uint64_t tc, uint8_t track) {
  mk_Context* point = mk_createContext(w, w->cuesCtx, MK_ID_CUEPOINT);
  if (!point) return -1;
  mk_Context* pos = mk_createContext(w, point, MK_ID_CUETRACKPOSITIONS);
  if (!pos) {
    mk_discardContext(point);
    return -1;
  }
  if (mk_writeUInt(point, MK_ID_CUETIME, tc) < 0 || mk_writeUInt(pos, MK_ID_CUETRACK, track) < 0 ||
      mk_writeUInt(pos, MK_ID_CUECLUSTERPOSITION, w->clusterPos) < 0 ||
      mk_closeContext(pos, nullptr) < 0) {
    mk_discardContext(pos);
    mk_discardContext(point);
    return -1;
  }
  if (mk_closeContext(point, nullptr) < 0) {
    mk_discardContext(point);
    return -1;
  }
  return 0;
}

// The end of the content written so far, in ns: the end of the track that ends last, that is
// the end of its last block (its start plus its duration or one default duration) or the end
// its caller gave (the last audio sample's), whichever is later.
static double mk_contentEndNs(const mk_Writer* w) {
  double endNs = 0;
  for (unsigned i = 0; i < w->trackCount; ++i) {
    const mk_Track* t = w->tracks[i];
    if (!t) continue;
    double end = static_cast<double>(t->maxTimestamp) + static_cast<double>(t->defaultDuration);
    if (static_cast<double>(t->mediaEnd) > end) end = static_cast<double>(t->mediaEnd);
    if (end > endNs) endNs = end;
  }
  return endNs;
}

// Remembers where the file stands after a block (streamed Clusters).
static void mk_recordBoundary(mk_Writer* w) {
  if (!w->boundaries) {
    w->boundaries = static_cast<mk_Boundary*>(std::calloc(MK_BOUNDARY_RING, sizeof(mk_Boundary)));
    if (!w->boundaries) return;  // no cut back then: the failure leaves the file unfinished
  }
  mk_Boundary& b = w->boundaries[w->boundaryNext];
  b.end = w->position;
  b.clusterSizePos = w->clusterSizePos;
  b.clusterDataStart = w->clusterDataStart;
  b.clusterPos = w->clusterPos;
  b.clusterTimecode = w->clusterTimecode;
  b.cuesLength = w->cuesCtx->length;
  b.seekLength = w->clusterSeekHeadCtx->length;
  b.blocks = w->blocksWritten;
  b.endNs = mk_contentEndNs(w);
  w->boundaryNext = (w->boundaryNext + 1) % MK_BOUNDARY_RING;
  if (w->boundaryCount < MK_BOUNDARY_RING) ++w->boundaryCount;
}

// Writes the open streamed Cluster's size over its unknown-size marker and returns to the end.
static int mk_patchClusterSize(mk_Writer* w) {
  const uint64_t end = w->position;
  const uint64_t size = end - w->clusterDataStart;
  uint8_t bytes[8] = {0x01};
  for (int i = 1; i < 8; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * (7 - i)));
  if (SeekAndCount(w, w->clusterSizePos) < 0) return -1;
  int r = mk_appendContextData(w->root, bytes, 8) < 0 || FlushRoot(w) < 0 ? -1 : 0;
  if (SeekAndCount(w, end) < 0) r = -1;
  return r;
}

// Stores size as an EBML coded size at p and returns its length (1 to 8).
static unsigned mk_putSize(uint8_t* p, uint64_t size) {
  unsigned n = mk_ebmlSizeSize(size);
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(size >> (8 * (n - 1 - i)));
  if (n == 8) p[0] = 0;
  p[0] |= static_cast<uint8_t>(0x80u >> (n - 1));
  return n;
}

int mk_flushFrame(mk_Writer* w, mk_Track* t) {
  if (!w || !t) return -1;
  if (!t->inFrame) return 0;
  int result = 0;
  const uint64_t tc = t->frameTimestamp / w->timescale;
  int64_t delta = static_cast<int64_t>(tc - w->clusterTimecode);
  const uint64_t blockDuration = t->frameDuration / w->timescale;

  const uint64_t dataLength = t->frameData ? t->frameData->length : 0;
  uint64_t laceLength = 0;
  if (t->lacing == MK_LACING_XIPH)
    laceLength = mk_xiphLength(t->laceSizes, t->laceCount);
  else if (t->lacing == MK_LACING_FIXED)
    laceLength = 1;
  else if (t->lacing == MK_LACING_EBML)
    laceLength = mk_ebmlLaceLength(t);

  // The block's timecode is tc in whichever Cluster it lands.
  const uint64_t blockLength = 4 + laceLength + dataLength;
  const int64_t reference = static_cast<int64_t>(t->lastBlockTimecode - tc);
  uint64_t groupLength = 1 + mk_ebmlSizeSize(blockLength) + blockLength;
  if (!t->keyframe) groupLength += 2 + mk_ebmlSIntSize(reference);
  if (blockDuration) groupLength += 2 + mk_ebmlUIntSize(blockDuration);
  const uint64_t groupTotal = 1 + mk_ebmlSizeSize(groupLength) + groupLength;
  if (groupTotal + kClusterTimecodeSpan > w->clusterLimit) return -1;  // fits no Cluster

  // A failed Cluster write leaves its bytes queued in the root; the frame still goes on.
  if (t->type == MK_TRACK_VIDEO && t->keyframe && delta > kKeyframeClusterDelta &&
      mk_closeCluster(w) < 0)
    result = -1;
  if ((delta > static_cast<int64_t>(kMaxFrameDelta) ||
       delta < -static_cast<int64_t>(kMaxFrameDelta)) &&
      mk_closeCluster(w) < 0)
    result = -1;
  if (w->streamClusters && w->writeFailed) {
    // The output took no more: the frame is dropped, not held (memory would grow with
    // every frame), and mk_close finishes the file with what was written.
    if (t->frameData) t->frameData->length = 0;
    t->inFrame = 0;
    t->laceCount = 0;
    w->lostFrame = 1;
    return -1;
  }
  const uint64_t clusterLength = w->streamClusters ? w->clusterBytes
                                 : w->clusterCtx   ? w->clusterCtx->length
                                                   : 0;
  if (w->clusterCtx && clusterLength + groupTotal > w->clusterLimit && mk_closeCluster(w) < 0)
    result = -1;
  if (!w->clusterCtx) {
    if (mk_openCluster(w, tc) < 0) return -1;
    delta = 0;
  }

  mk_Context* c = w->clusterCtx;
  const uint32_t blockStart = c->length;
  // BlockGroup and Block headers, track number, relative timecode and flags in one append.
  uint8_t head[24];
  unsigned n = 0;
  head[n++] = static_cast<uint8_t>(MK_ID_BLOCKGROUP);
  n += mk_putSize(head + n, groupLength);
  head[n++] = static_cast<uint8_t>(MK_ID_BLOCK);
  n += mk_putSize(head + n, blockLength);
  head[n++] = static_cast<uint8_t>(0x80 | t->number);
  head[n++] = static_cast<uint8_t>(static_cast<uint16_t>(delta) >> 8);
  head[n++] = static_cast<uint8_t>(delta);
  head[n++] = static_cast<uint8_t>(t->lacing * 2);

  if (mk_appendContextData(c, head, n) < 0 || mk_writeLaceHeader(c, t) < 0 ||
      (dataLength && mk_appendContextData(c, t->frameData->data, dataLength) < 0) ||
      (!t->keyframe && mk_writeSInt(c, MK_ID_REFERENCEBLOCK, reference) < 0) ||
      (blockDuration && mk_writeUInt(c, MK_ID_BLOCKDURATION, blockDuration) < 0)) {
    c->length = blockStart;  // no half BlockGroup stays in the Cluster
    return -1;
  }
  if (w->streamClusters) {
    const uint64_t written = c->length;
    if (mk_flushContextData(c) < 0) {
      // Reported by the flush; the block is dropped with the output (see above).
      c->length = 0;
      if (t->frameData) t->frameData->length = 0;
      t->inFrame = 0;
      t->laceCount = 0;
      w->lostFrame = 1;
      return -1;
    }
    w->clusterBytes += written;
    ++w->blocksWritten;
  }
  if (t->frameData) t->frameData->length = 0;

  t->inFrame = 0;
  t->laceCount = 0;  // the sizes belong to this frame only; the buffer is kept for reuse
  t->lastBlockTimecode = w->clusterTimecode + delta;
  if (t->keyframe && t->type == MK_TRACK_VIDEO && mk_addCuePoint(w, tc, t->number) < 0) result = -1;
  if (w->streamClusters) mk_recordBoundary(w);
  return result;
}

int mk_closeCluster(mk_Writer* w) {
  if (!w) return -1;
  if (!w->clusterCtx) return 0;
  if (w->streamClusters) {
    // Its blocks are in the file; a seekable output gets the size over the unknown one.
    mk_discardContext(w->clusterCtx);
    w->clusterCtx = nullptr;
    return w->seekable && !w->writeFailed ? mk_patchClusterSize(w) : 0;
  }
  if (mk_closeContext(w->clusterCtx, nullptr) < 0) return -1;
  w->clusterCtx = nullptr;
  return FlushRoot(w);
}

int mk_setStreamClusters(mk_Writer* w, int on) {
  if (!w || w->clusterCtx || w->blocksWritten) return -1;
  w->streamClusters = on ? 1 : 0;
  return 0;
}

uint64_t mk_blocksWritten(const mk_Writer* w) { return w ? w->blocksWritten : 0; }

// After a failed write (streamed Clusters, seekable output): cuts the file back to the latest
// block end from which the Cues, the Cluster SeekHead and the other closing elements fit in
// the bytes the file had reached, drops the pending frames, and lets the writer write again,
// so that mk_close finishes a whole file there. False when no such point is known.
static bool mk_cutBack(mk_Writer* w) {
  struct stat st;
  if (fstat(fileno(w->file), &st) != 0) return false;
  uint64_t room = static_cast<uint64_t>(st.st_size);
  if (w->endPosition > room) room = w->endPosition;
  uint64_t extra = 64;  // the two elements' IDs and sizes, with margin
  if (w->tagsCtx) extra += w->tagsCtx->length + 16;
  if (w->attachmentsCtx) extra += w->attachmentsCtx->length + 16;
  if (w->chaptersCtx) extra += mk_chaptersSize(w) + 16;
  const mk_Boundary* chosen = nullptr;
  for (uint32_t k = 0; k < w->boundaryCount && !chosen; ++k) {
    const mk_Boundary& b =
        w->boundaries[(w->boundaryNext + MK_BOUNDARY_RING - 1 - k) % MK_BOUNDARY_RING];
    if (b.end + b.cuesLength + b.seekLength + extra <= room) chosen = &b;
  }
  if (!chosen && w->headerEnd && w->headerEnd->end + extra <= room) chosen = w->headerEnd;
  if (!chosen) return false;
  const mk_Boundary b = *chosen;
  if (ftruncate(fileno(w->file), static_cast<off_t>(b.end)) != 0) return false;
  if (mk_seekFile(w, b.end) < 0) return false;
  w->position = w->endPosition = b.end;
  w->root->length = 0;
  w->cuesCtx->length = b.cuesLength;
  w->clusterSeekHeadCtx->length = b.seekLength;
  if (w->clusterCtx) mk_discardContext(w->clusterCtx);
  w->clusterCtx = nullptr;
  if (b.clusterSizePos) {
    // The Cluster the cut falls in is open again, so that its size is written for the cut.
    w->clusterCtx = mk_createContext(w, nullptr, 0);
    if (!w->clusterCtx) return false;
    w->clusterSizePos = b.clusterSizePos;
    w->clusterDataStart = b.clusterDataStart;
    w->clusterPos = b.clusterPos;
    w->clusterTimecode = b.clusterTimecode;
  }
  for (unsigned i = 0; i < w->trackCount; ++i) {
    mk_Track* t = w->tracks[i];
    if (!t) continue;
    t->inFrame = 0;
    t->laceCount = 0;
    if (t->frameData) t->frameData->length = 0;
  }
  w->cutBlocks = w->blocksWritten - b.blocks;
  w->blocksWritten = b.blocks;
  w->cutEndNs = b.endNs;
  w->cutBack = 1;
  w->writeFailed = 0;
  return true;
}

int mk_close(mk_Writer* w) { return mk_closeReporting(w, nullptr); }

int mk_closeCounting(mk_Writer* w, uint64_t* blocksCut) {
  mk_CloseReport report;
  const int r = mk_closeReporting(w, &report);
  if (blocksCut) *blocksCut = report.blocksCut;
  return r;
}

int mk_closeReporting(mk_Writer* w, mk_CloseReport* report) {
  mk_CloseReport unused;
  mk_CloseReport& rep = report ? *report : unused;
  rep = mk_CloseReport();
  if (!w) return -1;
  int result = 0;
  auto step = [&result](int r) {
    if (r < 0) result = -1;
  };
  const bool patch = w->seekable != 0;
  const bool failedBefore = w->writeFailed != 0;
  rep.outputFailed = failedBefore ? 1 : 0;
  const bool cut = failedBefore && w->streamClusters && patch && w->wroteHeader && mk_cutBack(w);
  if (cut) rep.blocksCut = w->cutBlocks;

  // The file lasts until the end of the track that ends last; after a cut, until the end of
  // what stayed.
  const double endNs = w->cutBack ? w->cutEndNs : mk_contentEndNs(w);
  unsigned char digest[16];
  md5_finish(&w->segmentHash, digest);

  for (unsigned i = w->trackCount; i-- > 0;) {
    mk_Track* t = w->tracks[i];
    w->tracks[i] = nullptr;
    if (!t) continue;
    step(mk_flushFrame(w, t));
    std::free(t->laceSizes);
    std::free(t);
  }
  step(mk_closeCluster(w));

  w->seekPositions[MK_SEEK_CUES] = mk_rootPosition(w) - w->segmentDataPos;
  step(mk_closeContext(w->cuesCtx, nullptr));
  w->cuesCtx = nullptr;
  step(FlushRoot(w));

  w->seekPositions[MK_SEEK_SEEKHEAD] = mk_rootPosition(w) - w->segmentDataPos;
  step(mk_closeContext(w->clusterSeekHeadCtx, nullptr));
  w->clusterSeekHeadCtx = nullptr;
  step(FlushRoot(w));

  if (w->attachmentsCtx) {
    w->seekPositions[MK_SEEK_ATTACHMENTS] = mk_rootPosition(w) - w->segmentDataPos;
    step(mk_writeAttachments(w));
    step(FlushRoot(w));
  }
  if (w->tagsCtx) {
    w->seekPositions[MK_SEEK_TAGS] = mk_rootPosition(w) - w->segmentDataPos;
    step(mk_writeTags(w));
    step(FlushRoot(w));
  }
  const bool frontLayout = w->seekHeadAtFront && patch && w->wroteHeader;
  if (w->chaptersCtx) {
    // The Chapters go into their reserved area when they fit it together with a filling Void
    // (at least 2 bytes) or fill it exactly; otherwise they follow the Tags at the end.
    uint64_t size = mk_chaptersSize(w);
    const uint64_t span = MK_FRONT_CHAPTERS_SPAN;
    if (frontLayout && (size + 2 <= span || size == span)) {
      step(FlushRoot(w));
      uint64_t areaStart = w->segmentDataPos + MK_FRONT_SEEKHEAD_SPAN;
      if (SeekAndCount(w, areaStart) == 0) {
        w->seekPositions[MK_SEEK_CHAPTERS] = mk_rootPosition(w) - w->segmentDataPos;
        step(mk_writeChapters(w));
        step(FlushRoot(w));
        uint64_t used = mk_rootPosition(w) - areaStart;
        if (used < span) step(mk_writeVoidSpan(w->root, span - used));
        step(FlushRoot(w));
      } else {
        step(-1);
      }
    } else {
      w->seekPositions[MK_SEEK_CHAPTERS] = mk_rootPosition(w) - w->segmentDataPos;
      step(mk_writeChapters(w));
      step(FlushRoot(w));
    }
  }

  if (w->wroteHeader) {
    if (frontLayout) {
      // The full SeekHead (at most 7 entries of 21 bytes, 153 bytes) always fits its 259.
      if (SeekAndCount(w, w->segmentDataPos) == 0) {
        step(mk_writeSeekHead(w, nullptr));
        step(FlushRoot(w));
        uint64_t used = mk_rootPosition(w) - w->segmentDataPos;
        if (used < MK_FRONT_SEEKHEAD_SPAN)
          step(mk_writeVoidSpan(w->root, MK_FRONT_SEEKHEAD_SPAN - used));
        step(FlushRoot(w));
      } else {
        step(-1);
      }
    } else {
      // The full SeekHead goes to the end; the front (when it can be reached) points to it.
      uint64_t fullAt = 0;
      step(mk_writeSeekHead(w, &fullAt));
      step(FlushRoot(w));
      if (patch && !w->seekHeadAtFront) {
        if (SeekAndCount(w, w->segmentDataPos) == 0) {
          step(WriteSeekHeadPointer(w, fullAt - w->segmentDataPos));
          step(FlushRoot(w));
        } else {
          step(-1);
        }
      }
    }
    if (patch) {
      double duration = endNs / static_cast<double>(w->timescale);
      if (SeekAndCount(w, w->durationPos) == 0) {
        step(mk_writeFloatRaw(w->root, static_cast<float>(duration)));
        step(FlushRoot(w));
      } else {
        step(-1);
      }
      uint64_t segmentSize = w->endPosition - w->segmentDataPos;
      uint8_t sizeBytes[8] = {0x01};
      for (int i = 1; i < 8; ++i) sizeBytes[i] = static_cast<uint8_t>(segmentSize >> (8 * (7 - i)));
      if (SeekAndCount(w, w->segmentDataPos - 8) == 0) {
        step(mk_appendContextData(w->root, sizeBytes, 8));
        step(FlushRoot(w));
      } else {
        step(-1);
      }
      if (SeekAndCount(w, w->segmentUidPos) == 0) {
        step(mk_writeBin(w->root, MK_ID_SEGMENTUID, digest, 16));
        step(FlushRoot(w));
      } else {
        step(-1);
      }
    }
  }

  if (w->root) {
    step(mk_closeContext(w->root, nullptr));
    w->root = nullptr;
  }
  if (w->writeFailed && patch) {
    // A failed write may have left bytes past the last good one.
    if (ftruncate(fileno(w->file), static_cast<off_t>(w->endPosition)) != 0) step(-1);
  }
  if (std::fflush(w->file) != 0) mk_noteOutputError(w);
  if (std::fclose(w->file) != 0) mk_noteOutputError(w);
  w->file = nullptr;
  rep.outputFailed = w->writeFailed || failedBefore ? 1 : 0;
  // After the cut the closing elements were written again; the file is whole when they all went.
  rep.finishedAtCut = cut && !w->writeFailed && result == 0 ? 1 : 0;
  rep.blocksKept = w->blocksWritten;
  rep.endNs = endNs;
  if (failedBefore) w->writeFailed = 1;
  if (w->writeFailed || w->lostFrame) result = -1;
  mk_freeWriter(w);
  return result;
}
