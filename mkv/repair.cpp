// Finishing an unclosed Matroska file: read what is whole, write it out finished.
#include "mkv/repair.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/md5.h"

namespace {

// Maps the input read-only, walks its elements up to the first one that is not whole, and writes a
// new file from what was kept. mk_repair drives it: ReadInput fills an Input with offsets into the
// mapping, while ReadBlock feeds frame data to the MD5 state and reports where each block ends in
// time. The output is then written front to back through Out, which counts the bytes so that index
// positions can be taken relative to the Segment. Sizes, SegmentUID, Duration and the front
// SeekHead are known only afterwards and are patched in place, so the output descriptor must be
// seekable.
constexpr uint32_t kSimpleBlock = MK_ID_SIMPLEBLOCK;
constexpr uint32_t kDocType = 0x4282;
// Nanoseconds per timecode unit, used until Info states another non-zero value: one unit is then 1
// ms.
constexpr uint64_t kDefaultTimescale = 1000000;

// An element header: its ID, where its payload starts and how long it is.
struct Head {
  uint32_t id = 0;
  uint64_t start = 0;  // offset of the ID
  uint64_t data = 0;   // offset of the payload
  uint64_t size = 0;   // payload bytes (meaningless when unknown)
  bool unknown = false;
  // ReadHead does not compare this with its limit, so callers check it before touching the
  // payload. A coded size has at most 56 bits, so adding it to a file offset does not wrap.
  uint64_t End() const { return data + size; }
};

// Reads the element header at `off`, which must lie before `end`; false when the bytes
// there are no EBML header (an invalid length marker) or run past `end`.
bool ReadHead(const uint8_t* d, uint64_t off, uint64_t end, Head* h) {
  if (off >= end) return false;
  const uint8_t b = d[off];
  // The leading zero bits of the first byte give the ID length, up to 4 bytes; the marker bit
  // stays part of the ID. 0x1A starts a 4-byte ID, 0x42 a 2-byte one.
  unsigned idLen = b >= 0x80 ? 1 : b >= 0x40 ? 2 : b >= 0x20 ? 3 : b >= 0x10 ? 4 : 0;
  // `>=` rather than `>`, because at least one size byte must follow the ID before d[s] is read.
  if (idLen == 0 || off + idLen >= end) return false;
  uint32_t id = 0;
  for (unsigned i = 0; i < idLen; ++i) id = id << 8 | d[off + i];
  const uint64_t s = off + idLen;
  const uint8_t first = d[s];
  // A zero byte has no marker bit, and the loop below would then never find one.
  if (first == 0) return false;
  unsigned len = 1;
  while (!(first & (0x80u >> (len - 1)))) ++len;
  if (s + len > end) return false;
  // Unlike in the ID, the marker bit is removed here: 0x84 gives 4, and 0x40 0x02 gives 2.
  uint64_t v = first & (0xFFu >> len);
  // A size whose value bits are all ones means "unknown": 0xFF alone, or 0x01 followed by seven
  // 0xFF. With eight bytes the first one holds no value bits, so this starts true and the later
  // bytes decide.
  bool ones = v == (0xFFu >> len);
  for (unsigned i = 1; i < len; ++i) {
    v = v << 8 | d[s + i];
    ones = ones && d[s + i] == 0xFF;
  }
  h->id = id;
  h->start = off;
  h->data = s + len;
  h->size = v;
  h->unknown = ones;
  return true;
}

// Big-endian. An empty payload gives 0, and of one longer than 8 bytes just the first 8 count.
uint64_t ReadUInt(const uint8_t* p, uint64_t n) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < n && i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Assembles the big-endian bits as an integer, then copies them into the float type, so the result
// does not depend on the host's byte order. A payload of another length gives 0.
double ReadFloat(const uint8_t* p, uint64_t n) {
  if (n == 4) {
    uint32_t bits = uint32_t(ReadUInt(p, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  if (n == 8) {
    uint64_t bits = ReadUInt(p, 8);
    double f;
    std::memcpy(&f, &bits, 8);
    return f;
  }
  return 0;
}

// Reads an EBML coded number (a track number in a block); 0 bytes when it is not one.
unsigned ReadVint(const uint8_t* p, uint64_t avail, uint64_t* value) {
  if (avail == 0 || p[0] == 0) return 0;
  unsigned len = 1;
  while (!(p[0] & (0x80u >> (len - 1)))) ++len;
  // The length comes from the data itself, so it is held against the bytes left before they are
  // read.
  if (len > avail) return 0;
  uint64_t v = p[0] & (0xFFu >> len);
  for (unsigned i = 1; i < len; ++i) v = v << 8 | p[i];
  *value = v;
  return len;
}

// The top-level elements of a Segment: one of these ends a Cluster of unknown size.
bool TopLevel(uint32_t id) {
  switch (id) {
    case MK_ID_CLUSTER:
    case MK_ID_CUES:
    case MK_ID_SEEKHEAD:
    case MK_ID_INFO:
    case MK_ID_TRACKS:
    case MK_ID_TAGS:
    case MK_ID_ATTACHMENTS:
    case MK_ID_CHAPTERS:
    case MK_ID_SEGMENT:
    case MK_ID_EBML: return true;
    default: return false;
  }
}

// What the repair needs of a TrackEntry: the type selects the blocks that get cue points, and the
// rest serves to work out how long a block lasts when it does not say so itself.
struct Track {
  uint64_t number = 0;
  uint64_t type = 0;
  uint64_t defaultDuration = 0;  // ns
  bool pcm = false;
  double rate = 0;
  uint64_t channels = 1;
  uint64_t bitDepth = 0;
};

// One block kept: where its element lies and what the index needs of it.
struct Block {
  uint64_t start, end;  // the BlockGroup or SimpleBlock element
  uint64_t track;
  int64_t timecode;  // absolute, in timecode units
  bool key;
};

// Only the Timecode element and the blocks are remembered; other children of the Cluster are not
// copied to the output.
struct Cluster {
  uint64_t timecodeStart = 0, timecodeEnd = 0;  // its Timecode element
  uint64_t timecode = 0;
  std::vector<Block> blocks;
};

// A Void inside Info that the SegmentUID or the Duration can be written over.
struct Gap {
  // The span counts the Void's own header too, since the whole element is replaced.
  uint64_t start, span;
  bool used = false;
};

// Everything ReadInput learns. Offsets point into the mapping `d`, so they are of use only until
// mk_repair unmaps it.
struct Input {
  const uint8_t* d = nullptr;
  uint64_t size = 0;
  uint64_t timescale = kDefaultTimescale;
  std::vector<Track> tracks;
  bool haveTracks = false;
  uint64_t segmentIdEnd = 0;  // just after the Segment's ID
  uint64_t segmentData = 0;   // the Segment's payload in the input
  uint64_t frontEnd = 0;      // end of the elements before the first Cluster
  uint64_t infoPos = 0, tracksPos = 0, chaptersPos = 0;  // relative to segmentData; 0 = none
  bool haveInfo = false;
  uint64_t durationPos = 0, durationSize = 0;  // the Duration's payload (absolute)
  bool haveUid = false;
  std::vector<Gap> infoGaps;
  std::vector<Cluster> clusters;
  std::vector<Head> trailing;  // whole Tags, Attachments, Chapters after the Clusters
  // Bytes from here to the end of the file are reported as cut.
  uint64_t goodEnd = 0;        // end of the last whole element read
  bool hadCues = false;
};

// The pointer leads into in.tracks and holds only while that vector is not changed. The first
// entry wins when a number occurs twice.
const Track* FindTrack(const Input& in, uint64_t number) {
  for (const Track& t : in.tracks)
    if (t.number == number) return &t;
  return nullptr;
}

// Descends three levels: Tracks, TrackEntry, Audio. A child that is broken or runs past its parent
// ends that level's loop, and the values read before it are kept.
void ParseTracks(Input* in, const Head& tracks) {
  in->haveTracks = true;
  const uint8_t* d = in->d;
  Head e;
  for (uint64_t p = tracks.data; p < tracks.End() && ReadHead(d, p, tracks.End(), &e);
       p = e.End()) {
    if (e.unknown || e.End() > tracks.End()) break;
    if (e.id != MK_ID_TRACKENTRY) continue;
    Track t;
    Head f;
    for (uint64_t q = e.data; q < e.End() && ReadHead(d, q, e.End(), &f); q = f.End()) {
      if (f.unknown || f.End() > e.End()) break;
      if (f.id == MK_ID_TRACKNUMBER) t.number = ReadUInt(d + f.data, f.size);
      if (f.id == MK_ID_TRACKTYPE) t.type = ReadUInt(d + f.data, f.size);
      if (f.id == MK_ID_DEFAULTDURATION) t.defaultDuration = ReadUInt(d + f.data, f.size);
      // The size test comes first so that memcmp stays inside the payload.
      if (f.id == MK_ID_CODECID) t.pcm = f.size >= 6 && std::memcmp(d + f.data, "A_PCM/", 6) == 0;
      if (f.id == MK_ID_AUDIO) {
        Head a;
        for (uint64_t r = f.data; r < f.End() && ReadHead(d, r, f.End(), &a); r = a.End()) {
          if (a.unknown || a.End() > f.End()) break;
          if (a.id == MK_ID_SAMPLINGFREQUENCY) t.rate = ReadFloat(d + a.data, a.size);
          if (a.id == MK_ID_CHANNELS) t.channels = ReadUInt(d + a.data, a.size);
          if (a.id == MK_ID_BITDEPTH) t.bitDepth = ReadUInt(d + a.data, a.size);
        }
      }
    }
    // Number 0 is the default, so an entry without a track number is dropped.
    if (t.number) in->tracks.push_back(t);
  }
}

void ParseInfo(Input* in, const Head& info) {
  in->haveInfo = true;
  const uint8_t* d = in->d;
  Head f;
  for (uint64_t q = info.data; q < info.End() && ReadHead(d, q, info.End(), &f); q = f.End()) {
    if (f.unknown || f.End() > info.End()) break;
    if (f.id == MK_ID_TIMECODESCALE) {
      const uint64_t v = ReadUInt(d + f.data, f.size);
      // Zero is ignored because the timescale is a divisor when the Duration is computed.
      if (v) in->timescale = v;
    }
    // Only these two widths can be patched in place as a float; with another width durationPos
    // stays 0, as if there were no Duration.
    if (f.id == MK_ID_DURATION && (f.size == 4 || f.size == 8)) {
      in->durationPos = f.data;
      in->durationSize = f.size;
    }
    if (f.id == MK_ID_SEGMENTUID) in->haveUid = true;
    if (f.id == MK_ID_VOID) in->infoGaps.push_back({f.start, f.End() - f.start});
  }
}

// The frame data of a block (after its lace header): what the SegmentUID digests.
void HashFrames(md5_context* md5, const uint8_t* p, uint64_t n, unsigned headerLen) {
  if (n <= headerLen) return;
  // The flags are the last byte of the block header, after the track number and the 2-byte
  // timecode.
  const uint8_t flags = p[headerLen - 1];
  uint64_t at = headerLen;
  const int lacing = (flags >> 1) & 3;
  if (lacing != 0) {
    if (at >= n) return;
    // This byte holds the number of frames less one. The last frame's size is implied, so exactly
    // `count` sizes follow. Fixed-size lacing (2) stores none, and nothing more is skipped for it.
    const unsigned count = p[at++];
    if (lacing == 1) {
      // Each size is a run of 0xFF bytes closed by a smaller byte. With count 2 and the bytes FF
      // 10 05, the sizes are 271 and 5, and three bytes are skipped.
      for (unsigned i = 0; i < count; ++i)
        while (at < n && p[at++] == 0xFF) {
        }
    } else if (lacing == 3) {
      uint64_t v;
      for (unsigned i = 0; i < count; ++i) {
        // Only the length of each coded number matters here; its value is not used.
        const unsigned len = ReadVint(p + at, n - at, &v);
        if (len == 0) return;
        at += len;
      }
    }
  }
  if (at < n) md5_update(md5, p + at, size_t(n - at));
}

// Reads one block element (a BlockGroup or a SimpleBlock); false when it holds no valid block.
bool ReadBlock(const Input& in, const Head& e, uint64_t clusterTimecode, Block* out, double* endNs,
               md5_context* md5) {
  const uint8_t* d = in.d;
  uint64_t blockData = 0, blockSize = 0, duration = 0;
  bool haveDuration = false, reference = false;
  if (e.id == kSimpleBlock) {
    blockData = e.data;
    blockSize = e.size;
  } else {
    Head f;
    // For a group, the loop gathers the Block, its duration and any reference in whatever order
    // they come. A group without a Block leaves blockSize at 0, which the ReadVint check below
    // turns into false.
    for (uint64_t q = e.data; q < e.End() && ReadHead(d, q, e.End(), &f); q = f.End()) {
      if (f.unknown || f.End() > e.End()) return false;
      if (f.id == MK_ID_BLOCK) {
        blockData = f.data;
        blockSize = f.size;
      }
      if (f.id == MK_ID_REFERENCEBLOCK) reference = true;
      if (f.id == MK_ID_BLOCKDURATION) {
        duration = ReadUInt(d + f.data, f.size);
        haveDuration = true;
      }
    }
  }
  uint64_t track = 0;
  const unsigned len = ReadVint(d + blockData, blockSize, &track);
  // After the track number come two timecode bytes and one of flags, which must be present before
  // b[0] to b[2] are read.
  if (len == 0 || blockSize < len + 3) return false;
  const uint8_t* b = d + blockData + len;
  // The offset from the Cluster's timecode is signed: FF F6 is -10, so in a Cluster at 1000 the
  // block lies at 990.
  const int16_t rel = int16_t(uint16_t(b[0] << 8 | b[1]));
  const uint8_t flags = b[2];
  out->start = e.start;
  out->end = e.End();
  out->track = track;
  out->timecode = int64_t(clusterTimecode) + rel;
  // A SimpleBlock carries a key flag; a block in a group counts as key when the group names no
  // reference.
  out->key = e.id == kSimpleBlock ? (flags & 0x80) != 0 : !reference;
  // Where the block ends: its own duration, else its track's frame duration, else (PCM) the
  // time its samples take.
  const Track* t = FindTrack(in, track);
  double lengthNs = double(duration) * double(in.timescale);
  if (!haveDuration && t) {
    if (t->defaultDuration) {
      // DefaultDuration is already in nanoseconds, unlike BlockDuration, which is scaled above.
      lengthNs = double(t->defaultDuration);
    } else if (t->pcm && t->rate > 0 && t->bitDepth >= 8 && t->channels) {
      // Bytes of one sample across the channels; the conditions above keep it from being zero.
      // Stereo at 16 bits gives 4, so 1920 bytes are 480 samples, or 10 ms at 48000 Hz.
      const uint64_t frameBytes = t->channels * (t->bitDepth / 8);
      lengthNs = double((blockSize - len - 3) / frameBytes) / t->rate * 1e9;
    }
  }
  double startNs = double(out->timecode) * double(in.timescale);
  // Needs a frame at least one timecode unit long; with shorter ones several frames could share a
  // timecode, and the next whole number would not single one out. A block that states its own
  // duration keeps its timecode as the start.
  if (!haveDuration && t && t->defaultDuration >= in.timescale && out->timecode >= 0) {
    // A frame of a constant-rate track starts at a whole number of frame durations, which
    // its timecode only cuts to the timescale: that number is the next one at or after it.
    const double dd = double(t->defaultDuration);
    // With 33333333 ns frames and a 1 ms timescale, frame 2 has timecode 66: 66000000 / 33333333
    // is about 1.98, rounded up to 2, giving 66666666 ns. The small subtraction keeps a quotient
    // that is whole but for rounding error from going up to the next frame.
    startNs = std::ceil(startNs / dd - 1e-9) * dd;
  }
  *endNs = startNs + lengthNs;
  // Done last, after the checks that can return false, so the digest covers just the blocks that
  // are kept, in file order.
  HashFrames(md5, d + blockData, blockSize, len + 3);
  return true;
}

// Walks the Segment: the front elements, every Cluster with its whole blocks, and what is
// whole after them. Stops at the first bytes that are no whole element: the torn tail.
bool ReadInput(Input* in, std::string* error, md5_context* md5, double* contentEnd) {
  const uint8_t* d = in->d;
  Head h;
  if (!ReadHead(d, 0, in->size, &h) || h.id != MK_ID_EBML || h.unknown || h.End() > in->size) {
    *error = "not a Matroska file (no EBML header)";
    return false;
  }
  bool matroska = false;
  Head f;
  for (uint64_t q = h.data; q < h.End() && ReadHead(d, q, h.End(), &f); q = f.End()) {
    if (f.id == kDocType && f.End() <= h.End())
      matroska = (f.size == 8 && std::memcmp(d + f.data, "matroska", 8) == 0) ||
                 (f.size == 4 && std::memcmp(d + f.data, "webm", 4) == 0);
  }
  if (!matroska) {
    *error = "not a Matroska file (its DocType is another)";
    return false;
  }
  Head seg;
  if (!ReadHead(d, h.End(), in->size, &seg) || seg.id != MK_ID_SEGMENT) {
    *error = "no Segment after the EBML header";
    return false;
  }
  // The Segment's ID is 4 bytes long. mk_repair copies up to this point and writes a size of its
  // own, so the input's size field is left behind.
  in->segmentIdEnd = seg.start + 4;
  in->segmentData = seg.data;
  // A size that is unknown or reaches past the end of the file is replaced by the file's end.
  const uint64_t segEnd = seg.unknown || seg.End() > in->size ? in->size : seg.End();
  bool sawCluster = false;
  uint64_t pos = seg.data;
  in->goodEnd = pos;
  in->frontEnd = pos;
  *contentEnd = 0;
  while (pos < segEnd) {
    if (!ReadHead(d, pos, segEnd, &h)) break;
    if (h.id == MK_ID_CLUSTER) {
      sawCluster = true;
      // False for an unknown size and for a Cluster cut off by the end; the walk then goes on from
      // the last child read instead of from the stated end.
      const bool sized = !h.unknown && h.End() <= segEnd;
      const uint64_t cend = h.unknown ? segEnd : std::min(h.End(), segEnd);
      Cluster c;
      bool haveTimecode = false, torn = false;
      uint64_t p = h.data;
      Head e;
      while (p < cend) {
        if (!ReadHead(d, p, cend, &e)) {
          torn = true;
          break;
        }
        // An unknown-size Cluster has no stated end, so the first ID that belongs to the Segment
        // closes it. `p` still points at that element, and the outer loop reads it next.
        if (h.unknown && TopLevel(e.id)) break;  // the next element of the Segment
        if (e.unknown || e.End() > cend) {
          torn = true;
          break;
        }
        // Blocks are accepted only once this has been seen, since their absolute time depends on
        // it. It also ensures that a Cluster with blocks has a Timecode element to copy.
        if (e.id == MK_ID_CLUSTERTIMECODE) {
          c.timecode = ReadUInt(d + e.data, e.size);
          c.timecodeStart = e.start;
          c.timecodeEnd = e.End();
          haveTimecode = true;
        } else if ((e.id == MK_ID_BLOCKGROUP || e.id == kSimpleBlock) && haveTimecode) {
          Block b;
          double end = 0;
          if (ReadBlock(*in, e, c.timecode, &b, &end, md5)) {
            c.blocks.push_back(b);
            // A maximum rather than the last value, because tracks are interleaved and a later
            // block can end earlier.
            if (end > *contentEnd) *contentEnd = end;
          }
        }
        p = e.End();
        // Advances child by child, so a Cluster torn in its last block still keeps the whole ones
        // before it.
        in->goodEnd = p;
      }
      // A Cluster without a kept block is left out, so nothing in the output index points at an
      // empty one.
      if (!c.blocks.empty()) in->clusters.push_back(std::move(c));
      // Leaves the outer loop with goodEnd at the last whole child; nothing after a tear is read.
      if (torn) break;
      pos = sized && !torn ? h.End() : p;
      in->goodEnd = pos;
      continue;
    }
    if (h.unknown || h.End() > segEnd) break;
    if (!sawCluster) {
      // Positions in the index count from the Segment's payload. The front is copied unchanged to
      // the start of the new payload, so these offsets hold in the output too.
      const uint64_t rel = h.start - in->segmentData;
      if (h.id == MK_ID_INFO) {
        in->infoPos = rel;
        ParseInfo(in, h);
      } else if (h.id == MK_ID_TRACKS) {
        in->tracksPos = rel;
        ParseTracks(in, h);
      } else if (h.id == MK_ID_CHAPTERS) {
        in->chaptersPos = rel;
      }
      in->frontEnd = h.End();
    } else if (h.id == MK_ID_TAGS || h.id == MK_ID_ATTACHMENTS || h.id == MK_ID_CHAPTERS) {
      // Kept as headers and copied after the new index, where their positions change. Old Cues are
      // not kept, as they are built anew.
      in->trailing.push_back(h);
    } else if (h.id == MK_ID_CUES) {
      in->hadCues = true;
    }
    pos = h.End();
    in->goodEnd = pos;
  }
  if (!in->haveTracks || in->tracks.empty()) {
    *error = "no Tracks before the first Cluster";
    return false;
  }
  if (in->clusters.empty()) {
    *error = "no whole block in the file";
    return false;
  }
  return true;
}

// Sequential output with patches written in place afterwards.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  bool Put(const void* p, uint64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      // One call is capped at 1 GiB and may write less than asked, so the loop continues from what
      // was taken. An interrupted call is retried; a result of 0 counts as failure, which avoids
      // spinning.
      const ssize_t w = write(fd_, b, n > (1u << 30) ? (1u << 30) : size_t(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      b += w;
      n -= uint64_t(w);
      pos_ += uint64_t(w);
    }
    return true;
  }
  bool Put(const std::vector<uint8_t>& v) { return Put(v.data(), v.size()); }
  bool PutAt(uint64_t at, const std::vector<uint8_t>& v) {
    uint64_t done = 0;
    while (done < v.size()) {
      const ssize_t w = pwrite(fd_, v.data() + done, v.size() - done, off_t(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += uint64_t(w);
    }
    return true;
  }
  uint64_t pos() const { return pos_; }

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// Drops leading zero bytes but keeps inner ones, since the ID already contains its length marker:
// 0x4282 becomes 42 82.
void PutId(std::vector<uint8_t>* v, uint32_t id) {
  bool started = false;
  for (int i = 3; i >= 0; --i) {
    const uint8_t b = uint8_t(id >> (8 * i));
    if (b || started || i == 0) {
      v->push_back(b);
      started = true;
    }
  }
}

void PutSize(std::vector<uint8_t>* v, uint64_t size) {
  const unsigned n = mk_ebmlSizeSize(size);
  for (unsigned i = 0; i < n; ++i) {
    uint8_t b = uint8_t(size >> (8 * (n - 1 - i)));
    // Sets the length marker in the first byte: 300 (0x12C) in two bytes becomes 41 2C. At eight
    // bytes the first byte is the marker alone, with no room for value bits.
    if (i == 0) b = uint8_t((n == 8 ? 0 : b) | (0x80u >> (n - 1)));
    v->push_back(b);
  }
}

// Always eight bytes, whatever the value, so a size can be written early and replaced later
// without moving what follows. Values must fit in 56 bits.
void PutSize8(std::vector<uint8_t>* v, uint64_t size) {
  v->push_back(0x01);
  for (int i = 6; i >= 0; --i) v->push_back(uint8_t(size >> (8 * i)));
}

void PutUInt(std::vector<uint8_t>* v, uint32_t id, uint64_t value) {
  PutId(v, id);
  const unsigned n = mk_ebmlUIntSize(value);
  PutSize(v, n);
  for (unsigned i = 0; i < n; ++i) v->push_back(uint8_t(value >> (8 * (n - 1 - i))));
}

void PutElement(std::vector<uint8_t>* v, uint32_t id, const std::vector<uint8_t>& payload) {
  PutId(v, id);
  PutSize(v, payload.size());
  v->insert(v->end(), payload.begin(), payload.end());
}

// A Void covering exactly `span` bytes (span >= 2).
void PutVoid(std::vector<uint8_t>* v, uint64_t span) {
  // Tries wider size fields until the payload fits, because widening the field also shrinks the
  // payload. For span 130, one byte would leave 128, too much for 7 bits; two bytes leave 127,
  // written as 40 7F, and 1 + 2 + 127 is 130 again.
  for (unsigned width = 1; width <= 8; ++width) {
    if (span < 1 + width) return;
    const uint64_t payload = span - 1 - width;
    if (mk_ebmlSizeSize(payload) > width) continue;
    v->push_back(uint8_t(MK_ID_VOID));
    for (unsigned i = 0; i < width; ++i) {
      uint8_t b = uint8_t(payload >> (8 * (width - 1 - i)));
      if (i == 0) b = uint8_t((width == 8 ? 0 : b) | (0x80u >> (width - 1)));
      v->push_back(b);
    }
    v->insert(v->end(), payload, 0);
    return;
  }
}

// A Void inside Info of the span the element needs (exact, or with room for a filling Void).
Gap* TakeGap(std::vector<Gap>& gaps, uint64_t need) {
  for (Gap& g : gaps)
    if (!g.used && (g.span == need || g.span >= need + 2)) {
      g.used = true;
      return &g;
    }
  return nullptr;
}

int Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return -1;
}

}  // namespace

// Strips a "." with six characters and ".part" from the end: "a.mkv.Ab12Cd.part" gives "a.mkv",
// with any directory kept. The six characters are not checked. The result is empty when the form
// does not match or no file name would be left, as for "dir/.Ab12Cd.part".
std::string mk_partTarget(const std::string& path) {
  const std::string tail = ".part";
  if (path.size() < tail.size() + 8 || path.compare(path.size() - 5, 5, tail) != 0) return "";
  const size_t dot = path.size() - tail.size() - 7;  // ".XXXXXX" before ".part"
  if (path[dot] != '.') return "";
  const std::string target = path.substr(0, dot);
  const size_t slash = target.rfind('/');
  if (target.empty() || slash == target.size() - 1) return "";
  return target;
}

// Returns 0, or -1 with the reason in `error`, which may be null. The report is reset first. outFd
// is left open for the caller, and after a failed write it may hold a partial file.
int mk_repair(const char* path, int outFd, mk_RepairReport* report, std::string* error) {
  *report = mk_RepairReport();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(error, "not a regular file");
  }
  Input in;
  in.size = uint64_t(st.st_size);
  // An empty file cannot be mapped, so it is sent down the failure path with its own message. The
  // mapping outlives the descriptor, which is closed right after.
  void* map = in.size ? mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return Fail(error, in.size ? std::strerror(errno) : "empty file");
  in.d = static_cast<const uint8_t*>(map);
  md5_context md5;
  md5_starts(&md5);
  double contentEnd = 0;  // ns
  std::string why;
  if (!ReadInput(&in, &why, &md5, &contentEnd)) {
    munmap(map, in.size);
    return Fail(error, why);
  }
  Head seg;
  // Reads the Segment header once more, as Input does not record whether its size was unknown.
  ReadHead(in.d, in.segmentIdEnd - 4, in.size, &seg);
  report->unknownSizes += seg.unknown ? 1 : 0;
  // Finished means a sized Segment, Cues after the Clusters and a Duration above zero. It is only
  // reported; the file is still written out.
  report->alreadyFinished = !seg.unknown && in.hadCues && in.durationPos != 0 &&
                            ReadFloat(in.d + in.durationPos, in.durationSize) > 0;
  report->cutBytes = in.size - in.goodEnd;

  Out out(outFd);
  // Each later write is chained on this flag, so the first failure stops the writes that follow
  // it.
  bool ok = true;
  // The EBML header and the Segment's ID as they were, then a size written at the end.
  std::vector<uint8_t> v;
  ok = ok && out.Put(in.d, in.segmentIdEnd);
  v.clear();
  // All value bits set, the "unknown" size, stands here until the real one is patched in at the
  // end.
  PutSize8(&v, 0xFFFFFFFFFFFFFFull);
  ok = ok && out.Put(v);
  const uint64_t segData = out.pos();
  // Everything before the first Cluster keeps its place relative to the Segment.
  ok = ok && out.Put(in.d + in.segmentData, in.frontEnd - in.segmentData);

  std::vector<uint8_t> cues, seeks;
  for (const Cluster& c : in.clusters) {
    // Taken before the Cluster's header is written, because both the cue points and the Seek entry
    // must point at its ID.
    const uint64_t clusterPos = out.pos() - segData;
    // Summed from just the pieces copied below, so the stated size matches even where other
    // children or a torn tail were dropped.
    uint64_t payload = c.timecodeEnd - c.timecodeStart;
    for (const Block& b : c.blocks) payload += b.end - b.start;
    v.clear();
    PutId(&v, MK_ID_CLUSTER);
    PutSize8(&v, payload);
    ok = ok && out.Put(v) && out.Put(in.d + c.timecodeStart, c.timecodeEnd - c.timecodeStart);
    for (const Block& b : c.blocks) {
      ok = ok && out.Put(in.d + b.start, b.end - b.start);
      ++report->blocks;
      const Track* t = FindTrack(in, b.track);
      const bool video = t && t->type == 1;
      if (video) ++report->videoFrames;
      // Only key frames of video tracks (type 1) get a cue point, since decoding can start there.
      if (video && b.key) {
        ++report->keyFrames;
        std::vector<uint8_t> positions, point;
        PutUInt(&positions, MK_ID_CUETRACK, b.track);
        PutUInt(&positions, MK_ID_CUECLUSTERPOSITION, clusterPos);
        // The field is unsigned, so a block before time zero is indexed at 0.
        PutUInt(&point, MK_ID_CUETIME, uint64_t(b.timecode < 0 ? 0 : b.timecode));
        PutElement(&point, MK_ID_CUETRACKPOSITIONS, positions);
        PutElement(&cues, MK_ID_CUEPOINT, point);
      }
    }
    std::vector<uint8_t> seek;
    v.clear();
    PutId(&v, MK_ID_CLUSTER);
    PutId(&seek, MK_ID_SEEKID);
    // The payload of a SeekID is the target's ID as bytes; `v` holds just those here, so its
    // length is the size.
    PutSize(&seek, v.size());
    seek.insert(seek.end(), v.begin(), v.end());
    PutUInt(&seek, MK_ID_SEEKPOSITION, clusterPos);
    PutElement(&seeks, MK_ID_SEEK, seek);
    ++report->clusters;
  }
  // Without video key frames the Cues element is still written, with an empty payload.
  const uint64_t cuesPos = out.pos() - segData;
  v.clear();
  PutElement(&v, MK_ID_CUES, cues);
  ok = ok && out.Put(v);
  const uint64_t clusterSeekPos = out.pos() - segData;
  v.clear();
  PutElement(&v, MK_ID_SEEKHEAD, seeks);
  ok = ok && out.Put(v);
  uint64_t tagsPos = 0, attachmentsPos = 0, chaptersPos = in.chaptersPos;
  // When an ID occurs more than once, the position of the last copy is indexed; Chapters found
  // here take the place of those at the front.
  for (const Head& h : in.trailing) {
    const uint64_t rel = out.pos() - segData;
    if (h.id == MK_ID_TAGS) tagsPos = rel;
    if (h.id == MK_ID_ATTACHMENTS) attachmentsPos = rel;
    if (h.id == MK_ID_CHAPTERS) chaptersPos = rel;
    ok = ok && out.Put(in.d + h.start, h.End() - h.start);
  }
  const uint64_t segEnd = out.pos();

  // The index at the front, over the reserved Void or the SeekHead found there.
  Head front;
  // Only the first element of the Segment is considered. What replaces it must fill its span
  // exactly, or the elements after it could no longer be found.
  if (ok && ReadHead(in.d, in.segmentData, in.frontEnd, &front) &&
      (front.id == MK_ID_VOID || front.id == MK_ID_SEEKHEAD) && !front.unknown) {
    const uint64_t span = front.End() - front.start;
    std::vector<uint8_t> entries;
    auto entry = [&](uint32_t id, uint64_t position) {
      // Zero can stand for "none" because offset 0 is taken by the Void or SeekHead being
      // replaced, so none of the listed elements lies there.
      if (!position) return;
      std::vector<uint8_t> idBytes, seek;
      PutId(&idBytes, id);
      PutId(&seek, MK_ID_SEEKID);
      PutSize(&seek, idBytes.size());
      seek.insert(seek.end(), idBytes.begin(), idBytes.end());
      PutUInt(&seek, MK_ID_SEEKPOSITION, position);
      PutElement(&entries, MK_ID_SEEK, seek);
    };
    // The Clusters are reached indirectly: this entry leads to the second SeekHead behind the
    // Cues, which keeps the front index small enough for its reserved space.
    entry(MK_ID_SEEKHEAD, clusterSeekPos);
    entry(MK_ID_INFO, in.infoPos);
    entry(MK_ID_TRACKS, in.tracksPos);
    entry(MK_ID_CUES, cuesPos);
    entry(MK_ID_ATTACHMENTS, attachmentsPos);
    entry(MK_ID_CHAPTERS, chaptersPos);
    entry(MK_ID_TAGS, tagsPos);
    v.clear();
    PutElement(&v, MK_ID_SEEKHEAD, entries);
    // An index that does not fit, or would leave a single byte over, is not written, and the old
    // element stays as it was copied.
    if (v.size() == span || v.size() + 2 <= span) {
      if (v.size() < span) PutVoid(&v, span - v.size());
      ok = ok && out.PutAt(segData, v);
    }
  }
  // In timecode units, as Info states it.
  const double end = contentEnd < 0 ? 0 : contentEnd / double(in.timescale);
  report->durationSeconds = contentEnd < 0 ? 0 : contentEnd / 1e9;
  // Holds only for offsets before the first Cluster, the part copied without changes. The shift
  // comes from the Segment's size field, which is eight bytes here and may be shorter in the
  // input.
  const auto toOut = [&](uint64_t inputOffset) { return inputOffset - in.segmentData + segData; };
  // The SegmentUID: the digest of every frame kept, where the writer left room for it.
  unsigned char digest[16];
  md5_finish(&md5, digest);
  if (ok && in.haveInfo && !in.haveUid) {
    // 19 is a 2-byte ID, one size byte and the 16 bytes of the digest.
    if (Gap* g = TakeGap(in.infoGaps, 19)) {
      v.clear();
      PutId(&v, MK_ID_SEGMENTUID);
      PutSize(&v, 16);
      v.insert(v.end(), digest, digest + 16);
      if (g->span > 19) PutVoid(&v, g->span - 19);
      ok = ok && out.PutAt(toOut(g->start), v);
    }
  }
  // The Duration: over the one there, or in the Void a writer on a pipe left for it.
  if (ok && in.durationPos) {
    v.clear();
    // Keeps the width found in the input, so the payload is overwritten exactly and its header
    // stays valid.
    if (in.durationSize == 4) {
      const float f = float(end);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 3; i >= 0; --i) v.push_back(uint8_t(bits >> (8 * i)));
    } else {
      const double f = end;
      uint64_t bits;
      std::memcpy(&bits, &f, 8);
      for (int i = 7; i >= 0; --i) v.push_back(uint8_t(bits >> (8 * i)));
    }
    ok = ok && out.PutAt(toOut(in.durationPos), v);
  } else if (ok && in.haveInfo) {
    // 7 is a 2-byte ID, one size byte and a 4-byte float.
    if (Gap* g = TakeGap(in.infoGaps, 7)) {
      const float f = float(end);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      v.clear();
      PutId(&v, MK_ID_DURATION);
      PutSize(&v, 4);
      for (int i = 3; i >= 0; --i) v.push_back(uint8_t(bits >> (8 * i)));
      if (g->span > 7) PutVoid(&v, g->span - 7);
      ok = ok && out.PutAt(toOut(g->start), v);
    }
  }
  v.clear();
  PutSize8(&v, segEnd - segData);
  // The size field is the eight bytes just before the payload, written earlier as unknown.
  ok = ok && out.PutAt(segData - 8, v);
  munmap(map, in.size);
  if (!ok)
    return Fail(error, std::string("cannot write the repaired file: ") + std::strerror(errno));
  return 0;
}
