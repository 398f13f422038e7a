// EBML write contexts and element encodings.
#include "mkv/ebml.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "mkv/matroska.h"

// Builds EBML elements in growable memory buffers and moves the finished bytes up a tree of
// contexts until the root writes them to the file. A child is closed before its parent, because a
// payload's size is known only then and the header goes in front of it. The element writers all
// end in mk_appendContextData, which checks the size limit and grows the buffer. Contexts sit on
// one of two lists of their writer, live or free, and a freed one keeps its buffer for the next
// element. File position and high-water mark live in the writer and change on a root flush or a
// seek.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

// A pooled context still has its old data and capacity, so only the other fields are reset; a new
// one starts zeroed, which makes the first realloc act as malloc.
mk_Context* mk_createContext(mk_Writer* w, mk_Context* parent, uint32_t id) {
  mk_Context* c = w->freeContexts;
  if (c) {
    w->freeContexts = c->next;
  } else {
    c = static_cast<mk_Context*>(std::calloc(1, sizeof(mk_Context)));
    if (!c) return nullptr;
  }
  c->parent = parent;
  c->owner = w;
  c->id = id;
  c->length = 0;
  c->next = w->liveContexts;
  c->prevNext = &w->liveContexts;
  if (c->next) c->next->prevNext = &c->next;
  w->liveContexts = c;
  return c;
}

int mk_appendContextData(mk_Context* c, const void* bytes, uint64_t size) {
  uint64_t need = static_cast<uint64_t>(c->length) + size;
  if (need > UINT32_MAX) return -1;  // lengths are 32-bit
  if (need > c->capacity) {
    // Doubling keeps repeated small appends cheap: capacity 16 with 100 bytes needed goes 32, 64,
    // 128.
    uint64_t cap = c->capacity ? 2ull * c->capacity : 16;
    while (cap < need) cap *= 2;
    // Above 2^31 bytes the doubling reaches 2^32, which capacity cannot hold; the clamped value
    // still covers need, checked above.
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    void* grown = std::realloc(c->data, cap);
    if (!grown) return -1;
    c->data = static_cast<uint8_t*>(grown);
    c->capacity = static_cast<uint32_t>(cap);
  }
  if (size) std::memcpy(c->data + c->length, bytes, size);
  c->length = static_cast<uint32_t>(need);
  return 0;
}

// Clearing the ID makes a second call do nothing and lets mk_closeContext skip the header.
// mk_writeHeader opens the Segment this way and closes it at once, so that whatever the root
// receives next is Segment content.
int mk_flushContextID(mk_Context* c) {
  static const uint8_t unknownSize[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (c->id == 0) return 0;
  if (!c->parent) return -1;
  if (mk_writeID(c->parent, c->id) < 0) return -1;
  if (mk_appendContextData(c->parent, unknownSize, sizeof unknownSize) < 0) return -1;
  c->id = 0;
  return 0;
}

// On failure length is left alone, so the bytes stay queued and a later flush tries them again.
int mk_flushContextData(mk_Context* c) {
  if (c->length == 0) return 0;
  if (c->parent) {
    if (mk_appendContextData(c->parent, c->data, c->length) < 0) return -1;
  } else {
    mk_Writer* w = c->owner;
    if (std::fwrite(c->data, 1, c->length, w->file) != c->length) {
      mk_noteOutputError(w);
      // A partial write moved the stream; go back so that a retry lands where the bytes belong.
      if (w->seekable) fseeko(w->file, static_cast<off_t>(w->position), SEEK_SET);
      return -1;
    }
    w->position += c->length;
    if (w->position > w->endPosition) w->endPosition = w->position;
  }
  c->length = 0;
  return 0;
}

// prevNext points at the list head or at the previous context's next, so unlinking needs no search
// and no special case for the first entry.
static void mk_unlinkLive(mk_Context* c) {
  if (c->prevNext) *c->prevNext = c->next;
  if (c->next) c->next->prevNext = c->prevNext;
  c->prevNext = nullptr;
}

static void mk_pushFree(mk_Context* c) {
  mk_Writer* w = c->owner;
  c->length = 0;
  c->parent = nullptr;
  c->next = w->freeContexts;
  w->freeContexts = c;
}

// On failure the context stays live, and the caller must discard it or leave it to
// mk_destroyContexts.
int mk_closeContext(mk_Context* c, uint64_t* payloadOffset) {
  if (c->id != 0) {
    if (!c->parent) return -1;
    if (mk_writeID(c->parent, c->id) < 0 || mk_writeSize(c->parent, c->length) < 0) return -1;
  }
  // The header is in and the payload is not, so the parent's length is where the payload will
  // start. It is added to the caller's value, which must therefore be initialised, and it counts
  // from the start of the parent's buffer, not of the file.
  if (c->parent && payloadOffset) *payloadOffset += c->parent->length;
  if (mk_flushContextData(c) < 0) return -1;
  mk_unlinkLive(c);
  mk_pushFree(c);
  return 0;
}

void mk_discardContext(mk_Context* c) {
  if (!c) return;
  mk_unlinkLive(c);
  mk_pushFree(c);
}

static void mk_freeList(mk_Context* c) {
  while (c) {
    mk_Context* next = c->next;
    std::free(c->data);
    std::free(c);
    c = next;
  }
}

// Parent links are not followed: the root and all open children are on the live list themselves,
// so each context is freed once.
void mk_destroyContexts(mk_Writer* w) {
  mk_freeList(w->freeContexts);
  mk_freeList(w->liveContexts);
  w->freeContexts = nullptr;
  w->liveContexts = nullptr;
  w->root = nullptr;
}

int mk_writeID(mk_Context* c, uint32_t id) {
  uint8_t b[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                  static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  unsigned skip = b[0] ? 0 : b[1] ? 1 : b[2] ? 2 : 3;
  return mk_appendContextData(c, b + skip, 4 - skip);
}

// 126 takes one byte, but 127 takes two, since its one-byte form would be the reserved 0xFF.
unsigned mk_ebmlSizeSize(uint64_t size) {
  unsigned n = 1;
  // Largest value of length n is 2^(7n) - 2; the all-ones value means "unknown".
  while (n < 8 && size > (1ull << (7 * n)) - 2) ++n;
  return n;
}

// Writes v in exactly n bytes with the length-n marker bit (v must fit).
static int mk_writeCoded(mk_Context* c, uint64_t v, unsigned n) {
  uint8_t b[8] = {};  // zeroed: g++ cannot see that n is 1 to 8
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  if (n == 8) b[0] = 0;  // the 8-byte form carries the low 7 bytes
  // The marker's place tells a reader the length: 500 in two bytes is 01 F4, and with 0x40 set it
  // becomes 41 F4.
  b[0] |= static_cast<uint8_t>(0x80u >> (n - 1));
  return mk_appendContextData(c, b, n);
}

// The 8-byte form holds 56 bits, and its all-ones value means "unknown".
constexpr uint64_t kMaxCodedSize = (1ull << 56) - 2;

int mk_writeSize(mk_Context* c, uint64_t size) {
  if (size > kMaxCodedSize) return -1;
  return mk_writeCoded(c, size, mk_ebmlSizeSize(size));
}

int mk_writeSizeWidth(mk_Context* c, uint64_t size, unsigned width) {
  if (width < 1 || width > 8 || size > kMaxCodedSize || mk_ebmlSizeSize(size) > width) return -1;
  return mk_writeCoded(c, size, width);
}

int mk_writeSSize(mk_Context* c, int64_t value) {
  // Negating as unsigned keeps the most negative value defined; the next check then rejects it, so
  // that doubling mag cannot overflow.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (mag > (UINT64_MAX >> 1)) return -1;
  unsigned n = mk_ebmlSizeSize(2 * mag);
  if (n > 7) return -1;
  // The bias maps the range around zero onto unsigned codes. For one byte it is 63: -1 is stored
  // as 62 (byte BE) and 63 as 126 (FE), while 64 moves to two bytes and so avoids FF.
  uint64_t bias = (1ull << (7 * n - 1)) - 1;
  return mk_writeCoded(c, static_cast<uint64_t>(value) + bias, n);
}

// A null text gives an element with an empty payload, not an error.
int mk_writeStr(mk_Context* c, uint32_t id, const char* text) {
  size_t len = text ? std::strlen(text) : 0;
  if (mk_writeID(c, id) < 0 || mk_writeSize(c, len) < 0) return -1;
  return mk_appendContextData(c, text, len);
}

int mk_writeBin(mk_Context* c, uint32_t id, const void* bytes, uint32_t size) {
  // Checked before the header is appended, so a null pointer leaves the context untouched.
  if (size && !bytes) return -1;
  if (mk_writeID(c, id) < 0 || mk_writeSize(c, size) < 0) return -1;
  return mk_appendContextData(c, bytes, size);
}

// Zero still takes one byte, and stopping at 8 keeps the shift below 64 bits.
unsigned mk_ebmlUIntSize(uint64_t value) {
  unsigned n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// 127 and -128 fit one byte; 128 and -129 need two, because the top bit would otherwise read as
// the wrong sign.
unsigned mk_ebmlSIntSize(int64_t value) {
  // Bytes needed so that the top bit of the first kept byte is the sign.
  unsigned n = 1;
  while (n < 8) {
    int64_t lo = -(static_cast<int64_t>(1) << (8 * n - 1));
    int64_t hi = (static_cast<int64_t>(1) << (8 * n - 1)) - 1;
    if (value >= lo && value <= hi) break;
    ++n;
  }
  return n;
}

// Keeps the low n bytes of v, so n must come from the matching size function; for a negative value
// the dropped bytes are only sign copies, and -2 becomes the single byte FE.
static int mk_writeBigEndian(mk_Context* c, uint32_t id, uint64_t v, unsigned n) {
  uint8_t b[8];
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  if (mk_writeID(c, id) < 0 || mk_writeSize(c, n) < 0) return -1;
  return mk_appendContextData(c, b, n);
}

int mk_writeUInt(mk_Context* c, uint32_t id, uint64_t value) {
  return mk_writeBigEndian(c, id, value, mk_ebmlUIntSize(value));
}

// The width is a minimum: 5 at width 4 is stored as 00 00 00 05, while a value needing five bytes
// still gets five. WriteSeekHeadPointer relies on this for its fixed length.
int mk_writeUIntWidth(mk_Context* c, uint32_t id, uint64_t value, unsigned width) {
  unsigned n = mk_ebmlUIntSize(value);
  if (width > 8) width = 8;
  return mk_writeBigEndian(c, id, value, n > width ? n : width);
}

int mk_writeSInt(mk_Context* c, uint32_t id, int64_t value) {
  return mk_writeBigEndian(c, id, static_cast<uint64_t>(value), mk_ebmlSIntSize(value));
}

// Kept apart from mk_writeFloat so that mk_closeReporting can overwrite just the four Duration
// bytes in the file. 1.0 is stored as 3F 80 00 00.
int mk_writeFloatRaw(mk_Context* c, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  uint8_t b[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                  static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  return mk_appendContextData(c, b, 4);
}

int mk_writeFloat(mk_Context* c, uint32_t id, float value) {
  if (mk_writeID(c, id) < 0 || mk_writeSize(c, 4) < 0) return -1;
  return mk_writeFloatRaw(c, value);
}

// Appends count zero bytes without a large temporary buffer.
static int mk_appendZeros(mk_Context* c, uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count) {
    uint64_t n = count < sizeof zeros ? count : sizeof zeros;
    if (mk_appendContextData(c, zeros, n) < 0) return -1;
    count -= n;
  }
  return 0;
}

// Here size counts the payload alone, so 17 occupies 19 bytes with the ID and size;
// mk_writeVoidSpan takes the whole length instead.
int mk_writeVoid(mk_Context* c, uint64_t size) {
  if (mk_writeID(c, MK_ID_VOID) < 0 || mk_writeSize(c, size) < 0) return -1;
  return mk_appendZeros(c, size);
}

int mk_writeVoidSpan(mk_Context* c, uint64_t total) {
  if (total < 2) return -1;
  // The shortest size field that leaves a payload it can hold; a wider field than the
  // payload needs is valid EBML and closes the 1-byte gaps a minimal size would leave.
  for (unsigned width = 1; width <= 8; ++width) {
    if (total < 1 + width) return -1;
    uint64_t payload = total - 1 - width;
    // A total of 128 fits width 1 with 126 zeros. For 129, width 1 would leave 127, which it
    // cannot code, so width 2 is taken with 126 zeros.
    if (mk_ebmlSizeSize(payload) <= width) {
      if (mk_writeID(c, MK_ID_VOID) < 0 || mk_writeSizeWidth(c, payload, width) < 0) return -1;
      return mk_appendZeros(c, payload);
    }
  }
  return -1;
}

// Does not flush the root: bytes still queued there would land at the new offset, so callers flush
// first.
int mk_seekFile(mk_Writer* w, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (fseeko(w->file, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
  w->position = offset;
  // Seeking back leaves endPosition alone, so the Segment size worked out at close still counts to
  // the furthest point reached.
  if (offset > w->endPosition) w->endPosition = offset;
  return 0;
}
