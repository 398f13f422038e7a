// Simple chapters in one edition.
#include "mkv/chapters.h"

#include "mkv/matroska.h"

// Collects chapters in two nested contexts that stay open across calls; each finished atom is
// appended to the edition. Writing closes the edition first, because closing copies its payload
// into Chapters. mk_chaptersSize predicts the result while both are open, so it must be called
// before mk_writeChapters.
static int mk_initChapters(mk_Writer* w) {
  if (w->chaptersCtx) return 0;
  mk_Context* chapters = mk_createContext(w, w->root, MK_ID_CHAPTERS);
  if (!chapters) return -1;
  mk_Context* edition = mk_createContext(w, chapters, MK_ID_EDITIONENTRY);
  if (!edition || mk_writeUInt(edition, MK_ID_EDITIONUID, mk_randomUID(w)) < 0 ||
      mk_writeUInt(edition, MK_ID_EDITIONFLAGDEFAULT, 1) < 0 ||
      mk_writeUInt(edition, MK_ID_EDITIONFLAGORDERED, 0) < 0) {
    mk_discardContext(edition);
    mk_discardContext(chapters);
    return -1;
  }
  // Stored only once both contexts are complete, so after a failure the next call starts afresh.
  w->chaptersCtx = chapters;
  w->editionCtx = edition;
  return 0;
}

int mk_createChapterSimple(mk_Writer* w, uint64_t start, uint64_t end, const char* name) {
  if (!w || mk_initChapters(w) < 0) return -1;
  mk_Context* atom = mk_createContext(w, w->editionCtx, MK_ID_CHAPTERATOM);
  if (!atom) return -1;
  bool ok = mk_writeUInt(atom, MK_ID_CHAPTERUID, mk_randomUID(w)) == 0 &&
            mk_writeUInt(atom, MK_ID_CHAPTERTIMESTART, start) == 0 &&
            (end == start || mk_writeUInt(atom, MK_ID_CHAPTERTIMEEND, end) == 0);
  if (ok && name) {
    mk_Context* display = mk_createContext(w, atom, MK_ID_CHAPTERDISPLAY);
    ok = display && mk_writeStr(display, MK_ID_CHAPSTRING, name) == 0 &&
         mk_closeContext(display, nullptr) == 0;
    if (!ok) mk_discardContext(display);
  }
  if (!ok || mk_closeContext(atom, nullptr) < 0) {
    mk_discardContext(atom);
    return -1;
  }
  return 0;
}

uint64_t mk_chaptersSize(const mk_Writer* w) {
  if (!w || !w->chaptersCtx || !w->editionCtx) return 0;
  // The 2 here and the 4 below are ID lengths. An edition of 200 bytes takes 2 + 2 + 200 = 204;
  // with nothing else in Chapters the total is 4 + 2 + 204 = 210.
  uint64_t edition = 2 + mk_ebmlSizeSize(w->editionCtx->length) + w->editionCtx->length;
  uint64_t payload = w->chaptersCtx->length + edition;
  return 4 + mk_ebmlSizeSize(payload) + payload;
}

int mk_writeChapters(mk_Writer* w) {
  if (!w || !w->chaptersCtx) return -1;
  if (mk_closeContext(w->editionCtx, nullptr) < 0) return -1;
  w->editionCtx = nullptr;
  if (mk_closeContext(w->chaptersCtx, nullptr) < 0) return -1;
  w->chaptersCtx = nullptr;
  return 0;
}
