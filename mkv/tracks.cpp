// Track creation and TrackEntry elements.
#include "mkv/tracks.h"

#include <cstdlib>

#include "mkv/matroska.h"

namespace {

// A block stores the track number as a one-byte EBML coded number.
constexpr unsigned kMaxTracks = 126;

// Builds the Video element as a child of entry and closes it there. The writes are chained with
// &&, so the first failure skips the rest; v is then discarded and -1 tells mk_createTrack to drop
// the whole entry.
int WriteVideo(mk_Context* entry, const mk_TrackSetup* s) {
  mk_Writer* w = entry->owner;
  mk_Context* v = mk_createContext(w, entry, MK_ID_VIDEO);
  if (!v) return -1;
  const auto& video = s->video;
  bool crop = video.pixelCrop[0] || video.pixelCrop[1] || video.pixelCrop[2] || video.pixelCrop[3];
  bool ok = true;
  if (crop) {
    ok = mk_writeUInt(v, MK_ID_PIXELCROPBOTTOM, video.pixelCrop[0]) == 0 &&
         mk_writeUInt(v, MK_ID_PIXELCROPTOP, video.pixelCrop[1]) == 0 &&
         mk_writeUInt(v, MK_ID_PIXELCROPLEFT, video.pixelCrop[2]) == 0 &&
         mk_writeUInt(v, MK_ID_PIXELCROPRIGHT, video.pixelCrop[3]) == 0;
  }
  // Starting from ok carries a failed crop write forward, and closing comes last so that v is
  // closed only after every write succeeded. A displayUnit or aspectRatioType of 0 counts as
  // success without writing anything.
  ok = ok && mk_writeUInt(v, MK_ID_PIXELWIDTH, video.pixelWidth) == 0 &&
       mk_writeUInt(v, MK_ID_PIXELHEIGHT, video.pixelHeight) == 0 &&
       mk_writeUInt(v, MK_ID_DISPLAYWIDTH, video.displayWidth) == 0 &&
       mk_writeUInt(v, MK_ID_DISPLAYHEIGHT, video.displayHeight) == 0 &&
       (!video.displayUnit || mk_writeUInt(v, MK_ID_DISPLAYUNIT, video.displayUnit) == 0) &&
       (!video.aspectRatioType ||
        mk_writeUInt(v, MK_ID_ASPECTRATIOTYPE, video.aspectRatioType) == 0) &&
       mk_closeContext(v, nullptr) == 0;
  if (!ok) {
    mk_discardContext(v);
    return -1;
  }
  return 0;
}

// Works like WriteVideo for the Audio element: a bitDepth of 0 is skipped, and a failure discards
// a and returns -1.
int WriteAudio(mk_Context* entry, const mk_TrackSetup* s) {
  mk_Writer* w = entry->owner;
  mk_Context* a = mk_createContext(w, entry, MK_ID_AUDIO);
  if (!a) return -1;
  const auto& audio = s->audio;
  bool ok = mk_writeFloat(a, MK_ID_SAMPLINGFREQUENCY, audio.samplingFrequency) == 0 &&
            mk_writeUInt(a, MK_ID_CHANNELS, audio.channels) == 0 &&
            (!audio.bitDepth || mk_writeUInt(a, MK_ID_BITDEPTH, audio.bitDepth) == 0) &&
            mk_closeContext(a, nullptr) == 0;
  if (!ok) {
    mk_discardContext(a);
    return -1;
  }
  return 0;
}

}  // namespace

mk_Track* mk_createTrack(mk_Writer* w, const mk_TrackSetup* s) {
  // Tracks go into the Tracks element that the header writes; later ones would be lost.
  if (!w || !s || !s->codecID || w->builtHeader || w->trackCount >= kMaxTracks) return nullptr;
  // Zeroed memory means the track starts with no pending frame, null frameData and laceSizes, and
  // zero times; only number, type and defaultDuration are set below.
  mk_Track* t = static_cast<mk_Track*>(std::calloc(1, sizeof(mk_Track)));
  if (!t) return nullptr;
  // Grows four slots at a time: counting from 0, the steps 4, 8, ... reach 128 for the 126 allowed
  // tracks, which still fits the uint8_t cast.
  if (w->trackCount + 1 > w->trackCapacity) {
    unsigned capacity = w->trackCapacity + 4u;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers to tracks.
    void* grown = std::realloc(w->tracks, capacity * sizeof(mk_Track*));
    // A failed realloc leaves the old array valid and still held by w, so only t, not yet in the
    // array, is freed.
    if (!grown) {
      std::free(t);
      return nullptr;
    }
    w->tracks = static_cast<mk_Track**>(grown);
    w->trackCapacity = static_cast<uint8_t>(capacity);
  }
  // From here the track belongs to the writer, which frees it at close.
  w->tracks[w->trackCount++] = t;
  // Read after the increment, so the first track gets number 1 and the last possible one 126.
  t->number = w->trackCount;

  // The first track creates the Tracks element; later calls add their entries to the same one, so
  // it is left open here.
  if (!w->tracksCtx) {
    w->tracksCtx = mk_createContext(w, w->root, MK_ID_TRACKS);
    if (!w->tracksCtx) return nullptr;
  }
  mk_Context* e = mk_createContext(w, w->tracksCtx, MK_ID_TRACKENTRY);
  if (!e) return nullptr;

  uint64_t uid = s->trackUID ? s->trackUID : mk_randomUID(w);
  t->type = s->trackType;
  bool ok = mk_writeUInt(e, MK_ID_TRACKNUMBER, t->number) == 0 &&
            mk_writeUInt(e, MK_ID_TRACKUID, uid) == 0 &&
            mk_writeUInt(e, MK_ID_TRACKTYPE, static_cast<uint32_t>(s->trackType)) == 0 &&
            mk_writeUInt(e, MK_ID_FLAGLACING, s->flagLacing) == 0 &&
            mk_writeStr(e, MK_ID_CODECID, s->codecID) == 0;
  if (ok && s->codecPrivate && s->codecPrivateSize)
    ok = mk_writeBin(e, MK_ID_CODECPRIVATE, s->codecPrivate, s->codecPrivateSize) == 0;
  if (ok && s->defaultDuration) {
    ok = mk_writeUInt(e, MK_ID_DEFAULTDURATION, s->defaultDuration) == 0;
    t->defaultDuration = s->defaultDuration;
  }
  if (ok && s->language) ok = mk_writeStr(e, MK_ID_LANGUAGE, s->language) == 0;
  // Matroska readers assume 1 when FlagEnabled is absent, so a setup left at zero must write its 0
  // explicitly.
  if (ok && s->flagEnabled != 1) ok = mk_writeUInt(e, MK_ID_FLAGENABLED, s->flagEnabled) == 0;
  if (ok) ok = mk_writeUInt(e, MK_ID_FLAGDEFAULT, s->flagDefault) == 0;
  if (ok && s->flagForced) ok = mk_writeUInt(e, MK_ID_FLAGFORCED, s->flagForced) == 0;
  if (ok && s->minCache) ok = mk_writeUInt(e, MK_ID_MINCACHE, s->minCache) == 0;
  if (ok && s->maxCache) ok = mk_writeUInt(e, MK_ID_MAXCACHE, s->maxCache) == 0;
  // Subtitles need no element of their own. An unknown type is caught only here, after its number
  // was written into e, so clearing ok makes the code below drop the entry.
  if (ok) {
    switch (s->trackType) {
      case MK_TRACK_VIDEO: ok = WriteVideo(e, s) == 0; break;
      case MK_TRACK_AUDIO: ok = WriteAudio(e, s) == 0; break;
      case MK_TRACK_SUBTITLE: break;
      default: ok = false; break;
    }
  }
  if (!ok || mk_closeContext(e, nullptr) < 0) {
    mk_discardContext(e);  // the counted track stays with the writer, without a TrackEntry
    return nullptr;
  }
  return t;
}
