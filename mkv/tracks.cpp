// Track creation and TrackEntry elements.
#include "mkv/tracks.h"

#include <cstdlib>

#include "mkv/matroska.h"

namespace {

// A block stores the track number as a one-byte EBML coded number.
constexpr unsigned kMaxTracks = 126;

int WriteVideo(mk_Context* entry, const mk_TrackSetup* s) {
  mk_Writer* w = entry->owner;
  mk_Context* v = mk_createContext(w, entry, 0xE0);
  if (!v) return -1;
  const auto& video = s->video;
  bool crop = video.pixelCrop[0] || video.pixelCrop[1] || video.pixelCrop[2] || video.pixelCrop[3];
  bool ok = true;
  if (crop) {
    ok = mk_writeUInt(v, 0x54AA, video.pixelCrop[0]) == 0 && mk_writeUInt(v, 0x54BB, video.pixelCrop[1]) == 0 &&
         mk_writeUInt(v, 0x54CC, video.pixelCrop[2]) == 0 && mk_writeUInt(v, 0x54DD, video.pixelCrop[3]) == 0;
  }
  ok = ok && mk_writeUInt(v, 0xB0, video.pixelWidth) == 0 && mk_writeUInt(v, 0xBA, video.pixelHeight) == 0 &&
       mk_writeUInt(v, 0x54B0, video.displayWidth) == 0 && mk_writeUInt(v, 0x54BA, video.displayHeight) == 0 &&
       (!video.displayUnit || mk_writeUInt(v, 0x54B2, video.displayUnit) == 0) &&
       (!video.aspectRatioType || mk_writeUInt(v, 0x54B3, video.aspectRatioType) == 0) &&
       mk_closeContext(v, nullptr) == 0;
  if (!ok) {
    mk_discardContext(v);
    return -1;
  }
  return 0;
}

int WriteAudio(mk_Context* entry, const mk_TrackSetup* s) {
  mk_Writer* w = entry->owner;
  mk_Context* a = mk_createContext(w, entry, 0xE1);
  if (!a) return -1;
  const auto& audio = s->audio;
  bool ok = mk_writeFloat(a, 0xB5, audio.samplingFrequency) == 0 && mk_writeUInt(a, 0x9F, audio.channels) == 0 &&
            (!audio.bitDepth || mk_writeUInt(a, 0x6264, audio.bitDepth) == 0) && mk_closeContext(a, nullptr) == 0;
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
  mk_Track* t = static_cast<mk_Track*>(std::calloc(1, sizeof(mk_Track)));
  if (!t) return nullptr;
  if (w->trackCount + 1 > w->trackCapacity) {
    unsigned capacity = w->trackCapacity + 4u;
    void* grown = std::realloc(w->tracks, capacity * sizeof(mk_Track*));
    if (!grown) {
      std::free(t);
      return nullptr;
    }
    w->tracks = static_cast<mk_Track**>(grown);
    w->trackCapacity = static_cast<uint8_t>(capacity);
  }
  // From here the track belongs to the writer, which frees it at close.
  w->tracks[w->trackCount++] = t;
  t->number = w->trackCount;

  if (!w->tracksCtx) {
    w->tracksCtx = mk_createContext(w, w->root, MK_ID_TRACKS);
    if (!w->tracksCtx) return nullptr;
  }
  mk_Context* e = mk_createContext(w, w->tracksCtx, 0xAE);
  if (!e) return nullptr;

  uint64_t uid = s->trackUID ? s->trackUID : mk_randomUID(w);
  t->type = s->trackType;
  bool ok = mk_writeUInt(e, 0xD7, t->number) == 0 && mk_writeUInt(e, 0x73C5, uid) == 0 &&
            mk_writeUInt(e, 0x83, static_cast<uint32_t>(s->trackType)) == 0 &&
            mk_writeUInt(e, 0x9C, s->flagLacing) == 0 && mk_writeStr(e, 0x86, s->codecID) == 0;
  if (ok && s->codecPrivate && s->codecPrivateSize)
    ok = mk_writeBin(e, 0x63A2, s->codecPrivate, s->codecPrivateSize) == 0;
  if (ok && s->defaultDuration) {
    ok = mk_writeUInt(e, 0x23E383, s->defaultDuration) == 0;
    t->defaultDuration = s->defaultDuration;
  }
  if (ok && s->language) ok = mk_writeStr(e, 0x22B59C, s->language) == 0;
  if (ok && s->flagEnabled != 1) ok = mk_writeUInt(e, 0xB9, s->flagEnabled) == 0;
  if (ok) ok = mk_writeUInt(e, 0x88, s->flagDefault) == 0;
  if (ok && s->flagForced) ok = mk_writeUInt(e, 0x55AA, s->flagForced) == 0;
  if (ok && s->minCache) ok = mk_writeUInt(e, 0x6DE7, s->minCache) == 0;
  if (ok && s->maxCache) ok = mk_writeUInt(e, 0x6DF8, s->maxCache) == 0;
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
