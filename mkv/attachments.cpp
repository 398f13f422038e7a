// Attached files.
#include "mkv/attachments.h"

#include "mkv/matroska.h"

// Attached files gather in one parent element that the first call opens and later calls reuse.
// Each file is built in its own child context and reaches the parent only when complete.
// mk_writeAttachments then moves the whole into the root's buffer, which its caller must flush.
int mk_createAttachment(mk_Writer* w, const char* name, const char* description,
                        const char* mimeType, const void* bytes, uint32_t size) {
  if (!w || !bytes || size == 0 || !name || !mimeType) return -1;
  if (!w->attachmentsCtx) {
    w->attachmentsCtx = mk_createContext(w, w->root, MK_ID_ATTACHMENTS);
    if (!w->attachmentsCtx) return -1;
  }
  mk_Context* file = mk_createContext(w, w->attachmentsCtx, MK_ID_ATTACHEDFILE);
  if (!file) return -1;
  bool ok = mk_writeStr(file, MK_ID_FILENAME, name) == 0 &&
            (!description || !*description ||
             mk_writeStr(file, MK_ID_FILEDESCRIPTION, description) == 0) &&
            mk_writeStr(file, MK_ID_FILEMIMETYPE, mimeType) == 0 &&
            mk_writeUInt(file, MK_ID_FILEUID, mk_randomUID(w)) == 0 &&
            mk_writeBin(file, MK_ID_FILEDATA, bytes, size) == 0 &&
            mk_closeContext(file, nullptr) == 0;
  if (!ok) {
    // A failed close leaves the context live, so this one discard is right whichever step failed.
    mk_discardContext(file);
    return -1;
  }
  return 0;
}

int mk_writeAttachments(mk_Writer* w) {
  if (!w || !w->attachmentsCtx) return -1;
  if (mk_closeContext(w->attachmentsCtx, nullptr) < 0) return -1;
  w->attachmentsCtx = nullptr;
  return 0;
}
