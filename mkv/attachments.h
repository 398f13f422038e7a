// Attached files, all in one Attachments element.
#pragma once

#include <cstdint>

struct mk_Writer;

// Adds an AttachedFile; description may be null or empty (then omitted); -1 without bytes.
int mk_createAttachment(mk_Writer* w, const char* name, const char* description,
                        const char* mimeType, const void* bytes, uint32_t size);
// Closes Attachments into the root (called once by mk_close); -1 when none was made.
int mk_writeAttachments(mk_Writer* w);
