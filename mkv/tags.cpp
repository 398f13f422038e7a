// Simple tags.
#include "mkv/tags.h"

#include "mkv/matroska.h"

// Builds one Tags element holding a single Tag, into which every simple tag goes. The first tag
// added opens both contexts through mk_initTags, later ones reuse them, and mk_writeTags closes
// them from the inside out.
int mk_initTags(mk_Writer* w) {
  if (!w) return -1;
  if (w->tagsCtx) return 0;
  mk_Context* tags = mk_createContext(w, w->root, MK_ID_TAGS);
  if (!tags) return -1;
  mk_Context* tag = mk_createContext(w, tags, MK_ID_TAG);
  mk_Context* targets = tag ? mk_createContext(w, tag, MK_ID_TARGETS) : nullptr;
  if (!targets || mk_writeUInt(targets, MK_ID_TARGETTYPEVALUE, 50) < 0 ||
      mk_closeContext(targets, nullptr) < 0) {
    mk_discardContext(targets);
    mk_discardContext(tag);
    mk_discardContext(tags);
    return -1;
  }
  // The writer gets the contexts only once all steps succeeded, so a failed call leaves tagsCtx
  // null and a later one starts afresh.
  w->tagsCtx = tags;
  w->tagCtx = tag;
  return 0;
}

// One SimpleTag; value is a string when size is negative, else size bytes of TagBinary.
static int mk_addSimpleTag(mk_Writer* w, const char* name, const void* value, int64_t size) {
  if (!w || !name || !value || mk_initTags(w) < 0) return -1;
  mk_Context* c = mk_createContext(w, w->tagCtx, MK_ID_SIMPLETAG);
  if (!c) return -1;
  bool ok = mk_writeStr(c, MK_ID_TAGNAME, name) == 0 &&
            (size < 0 ? mk_writeStr(c, MK_ID_TAGSTRING, static_cast<const char*>(value)) == 0
                      : mk_writeBin(c, MK_ID_TAGBINARY, value, static_cast<uint32_t>(size)) == 0) &&
            mk_closeContext(c, nullptr) == 0;
  if (!ok) {
    mk_discardContext(c);
    return -1;
  }
  return 0;
}

int mk_createTagSimple(mk_Writer* w, const char* name, const char* value) {
  return mk_addSimpleTag(w, name, value, -1);
}

int mk_createTagSimpleBin(mk_Writer* w, const char* name, const void* bytes, uint32_t size) {
  static const uint8_t none = 0;
  // A null pointer with size 0 becomes an empty binary value by pointing at a dummy byte; with a
  // non-zero size it stays null and is rejected.
  return mk_addSimpleTag(w, name, bytes ? bytes : (size ? nullptr : &none), size);
}

int mk_writeTags(mk_Writer* w) {
  // Without any tag added there is nothing to close, and the result is -1.
  if (!w || !w->tagsCtx) return -1;
  if (mk_closeContext(w->tagCtx, nullptr) < 0) return -1;
  w->tagCtx = nullptr;
  if (mk_closeContext(w->tagsCtx, nullptr) < 0) return -1;
  w->tagsCtx = nullptr;
  return 0;
}
