// EBML primitives: growable element buffers ("write contexts") pooled by the
// writer, and the byte encodings of IDs, sizes and values.
// All int results are 0 on success and -1 on failure.
#pragma once

#include <cstdint>

struct mk_Writer;

// One open or pooled element buffer. Closing it appends ID, size and payload
// to the parent, or writes the payload to the file when there is no parent.
struct mk_Context {
  mk_Context* next;       // next context in the owner's live list or free stack
  mk_Context** prevNext;  // address of the link that points here (live list only)
  mk_Context* parent;     // where the element lands on close; null = the file
  mk_Writer* owner;       // writer the context belongs to
  uint32_t id;            // element ID written on close; 0 = none
  uint8_t* data;          // payload bytes, owned
  uint32_t length;        // bytes in use
  uint32_t capacity;      // bytes allocated
};

// Takes a pooled context (or allocates one), sets parent and ID, links it live; null on allocation
// failure.
mk_Context* mk_createContext(mk_Writer* w, mk_Context* parent, uint32_t id);
// Appends size bytes to ctx's payload, doubling the buffer as needed; the buffer is unchanged on
// failure.
int mk_appendContextData(mk_Context* ctx, const void* bytes, uint64_t size);
// Writes ID and the 8-byte unknown-size marker into the parent at once; afterwards the context
// writes no header.
int mk_flushContextID(mk_Context* ctx);
// Moves the payload to the parent, or writes it to the file (advancing position) when there is no
// parent.
int mk_flushContextData(mk_Context* ctx);
// Writes ID and size into the parent, adds the payload's offset in the parent to *payloadOffset,
// flushes, pools the context.
int mk_closeContext(mk_Context* ctx, uint64_t* payloadOffset);
// Drops a live context without writing anything: empties it and returns it to the pool.
void mk_discardContext(mk_Context* ctx);
// Frees every pooled and every live context of the writer; root and both lists end up empty.
void mk_destroyContexts(mk_Writer* w);

// Appends the ID bytes alone (1 to 4 bytes, leading zero bytes dropped).
int mk_writeID(mk_Context* ctx, uint32_t id);
// Appends an EBML coded size in the shortest form that is not the reserved all-ones value.
int mk_writeSize(mk_Context* ctx, uint64_t size);
// Appends size in exactly width bytes (1 to 8); -1 when it does not fit.
int mk_writeSizeWidth(mk_Context* ctx, uint64_t size, unsigned width);
// Appends a signed value in the biased form of EBML lacing; -1 when it needs more than 7 bytes.
int mk_writeSSize(mk_Context* ctx, int64_t value);
// Appends a string element (no terminator stored).
int mk_writeStr(mk_Context* ctx, uint32_t id, const char* text);
// Appends a binary element of size bytes.
int mk_writeBin(mk_Context* ctx, uint32_t id, const void* bytes, uint32_t size);
// Appends an unsigned integer element in the fewest bytes (at least one).
int mk_writeUInt(mk_Context* ctx, uint32_t id, uint64_t value);
// Appends an unsigned integer element padded with leading zeros to at least width bytes.
int mk_writeUIntWidth(mk_Context* ctx, uint32_t id, uint64_t value, unsigned width);
// Appends a signed integer element in the fewest two's-complement bytes.
int mk_writeSInt(mk_Context* ctx, uint32_t id, int64_t value);
// Appends a 4-byte float element.
int mk_writeFloat(mk_Context* ctx, uint32_t id, float value);
// Appends the 4 big-endian bytes of a single-precision value, without ID or size.
int mk_writeFloatRaw(mk_Context* ctx, float value);
// Appends a Void element with a payload of size zero bytes.
int mk_writeVoid(mk_Context* ctx, uint64_t size);
// Appends a Void element that occupies exactly total bytes (total >= 2), widening its size field
// when needed.
int mk_writeVoidSpan(mk_Context* ctx, uint64_t total);

// Bytes mk_writeSize uses for size (1 to 8).
unsigned mk_ebmlSizeSize(uint64_t size);
// Payload bytes mk_writeUInt uses for value (1 to 8).
unsigned mk_ebmlUIntSize(uint64_t value);
// Payload bytes mk_writeSInt uses for value (1 to 8).
unsigned mk_ebmlSIntSize(int64_t value);

// Seeks the output to an absolute offset, sets position and raises endPosition; position is
// unchanged on failure.
int mk_seekFile(mk_Writer* w, uint64_t offset);
