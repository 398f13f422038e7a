// Simple chapters, all in one EditionEntry.
#pragma once

#include <cstdint>

struct mk_Writer;

// Adds a ChapterAtom from start to end (ns, written unchanged); end is omitted when equal to
// start, the ChapterDisplay when name is null.
int mk_createChapterSimple(mk_Writer* w, uint64_t start, uint64_t end, const char* name);
// Bytes the Chapters element will take in the file once written (0 when there are none).
uint64_t mk_chaptersSize(const mk_Writer* w);
// Closes the EditionEntry and Chapters into the root (called once by mk_close); -1 when none.
int mk_writeChapters(mk_Writer* w);
