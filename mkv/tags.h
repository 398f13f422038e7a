// Simple tags: one Tag (TargetTypeValue 50) holding SimpleTags in call order.
#pragma once

#include <cstdint>

struct mk_Writer;

// Creates Tags, its Tag and Targets on first use; 0 when they exist already.
int mk_initTags(mk_Writer* w);
// Adds a SimpleTag with TagName name and TagString value.
int mk_createTagSimple(mk_Writer* w, const char* name, const char* value);
// Adds a SimpleTag with TagName name and TagBinary of size bytes.
int mk_createTagSimpleBin(mk_Writer* w, const char* name, const void* bytes, uint32_t size);
// Closes the Tag and Tags into the root (called once by mk_close); -1 when no tag was made.
int mk_writeTags(mk_Writer* w);
