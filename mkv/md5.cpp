// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
#include "mkv/md5.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// Bytes are widened before the shift because an unsigned char would promote to int, where a top
// byte of 0x80 or more shifted by 24 reaches the sign bit. Bytes 01 02 03 04 give 0x04030201.
inline uint32_t Load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes the low byte first whatever the machine's byte order, so the digest and the bit count
// come out the same everywhere.
inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// s must stay within 1 to 31: with 0 the right shift would be by 32 bits, which is undefined for a
// 32-bit value. The shifts used here run from 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// T[i] = floor(2^32 * |sin(i + 1)|), the additive constant of step i.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The input word at index k of a block: a plain load where the machine is little-endian
// (memcpy, so any alignment will do), else assembled byte by byte.
inline uint32_t Word(const unsigned char* block, int k) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t w;
    std::memcpy(&w, block + 4 * k, 4);
    return w;
  } else {
    return Load32(block + 4 * k);
  }
}

}  // namespace

// The four rounds as RFC 1321 writes them, one loop per round, with the functions in their
// plain forms: the reference the tests hold the unrolled form against.
void md5_blocks_reference(uint32_t state[4], const unsigned char* blocks, size_t count) {
  // The row is the round and the column is i & 3, as the four shifts of a round repeat. Step 17
  // takes S[1][1] = 9.
  static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  for (; count > 0; --count, blocks += 64) {
    uint32_t X[16];
    for (int i = 0; i < 16; ++i) X[i] = Load32(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// F is evaluated first, while b, c and d still hold the values from before the step. t saves the
// old d, which becomes the new a once the other roles have moved along.
#define TW_MD5_STEP(F, k, i, s)            \
  do {                                     \
    uint32_t f = (F);                      \
    uint32_t t = d;                        \
    d = c;                                 \
    c = b;                                 \
    b = b + Rotl(a + f + X[k] + kT[i], s); \
    a = t;                                 \
  } while (0)
    for (int i = 0; i < 16; ++i) TW_MD5_STEP((b & c) | (~b & d), i, i, S[0][i & 3]);
    // From here on each round visits the 16 words in its own order. Step 16 reads word (5 * 16 +
    // 1) & 15 = 1 and step 17 reads word 6, the same indexes that the unrolled form spells out.
    for (int i = 16; i < 32; ++i) TW_MD5_STEP((b & d) | (c & ~d), (5 * i + 1) & 15, i, S[1][i & 3]);
    for (int i = 32; i < 48; ++i) TW_MD5_STEP(b ^ c ^ d, (3 * i + 5) & 15, i, S[2][i & 3]);
    for (int i = 48; i < 64; ++i) TW_MD5_STEP(c ^ (b | ~d), (7 * i) & 15, i, S[3][i & 3]);
#undef TW_MD5_STEP
    // The block's result is added to the state it started from, not stored over it, and the sum is
    // the starting state for the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// Every step written out, so that each rotation is by a constant and the roles of a, b, c, d
// move by renaming instead of by copies. F takes the form with one operation fewer,
// (b & c) | (~b & d) = d ^ (b & (c ^ d)), and G is added as two terms (below): 1.5 times the
// plain loop's speed at -O2, 1.1 times at -O3 (which unrolls the loops itself), here.
void md5_blocks(uint32_t state[4], const unsigned char* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    // The step macros use p by name through Word, so it has to stay at the start of the current
    // block for all 64 steps.
    const unsigned char* p = blocks;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#define TW_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define TW_H(x, y, z) ((x) ^ (y) ^ (z))
#define TW_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define TW_STEP(R, a, b, c, d, k, i, s)               \
  do {                                                \
    (a) += R(b, c, d) + Word(p, k) + kT[i];           \
    (a) = (((a) << (s)) | ((a) >> (32 - (s)))) + (b); \
  } while (0)
// G's two terms share no bit, so their OR is their sum, and the term without b is added
// while b is still being computed.
#define TW_GSTEP(a, b, c, d, k, i, s)                 \
  do {                                                \
    (a) += (~(d) & (c)) + Word(p, k) + kT[i];         \
    (a) += (d) & (b);                                 \
    (a) = (((a) << (s)) | ((a) >> (32 - (s)))) + (b); \
  } while (0)
    // The first of the four names is the one a step overwrites, and the names shift by one place
    // each step. After four steps they are back in order, so after 64 steps a to d again match
    // state[0] to state[3].
    TW_STEP(TW_F, a, b, c, d, 0, 0, 7);
    TW_STEP(TW_F, d, a, b, c, 1, 1, 12);
    TW_STEP(TW_F, c, d, a, b, 2, 2, 17);
    TW_STEP(TW_F, b, c, d, a, 3, 3, 22);
    TW_STEP(TW_F, a, b, c, d, 4, 4, 7);
    TW_STEP(TW_F, d, a, b, c, 5, 5, 12);
    TW_STEP(TW_F, c, d, a, b, 6, 6, 17);
    TW_STEP(TW_F, b, c, d, a, 7, 7, 22);
    TW_STEP(TW_F, a, b, c, d, 8, 8, 7);
    TW_STEP(TW_F, d, a, b, c, 9, 9, 12);
    TW_STEP(TW_F, c, d, a, b, 10, 10, 17);
    TW_STEP(TW_F, b, c, d, a, 11, 11, 22);
    TW_STEP(TW_F, a, b, c, d, 12, 12, 7);
    TW_STEP(TW_F, d, a, b, c, 13, 13, 12);
    TW_STEP(TW_F, c, d, a, b, 14, 14, 17);
    TW_STEP(TW_F, b, c, d, a, 15, 15, 22);

    // In this round the word index grows by 5 modulo 16: 1, 6, 11, 0 and so on.
    TW_GSTEP(a, b, c, d, 1, 16, 5);
    TW_GSTEP(d, a, b, c, 6, 17, 9);
    TW_GSTEP(c, d, a, b, 11, 18, 14);
    TW_GSTEP(b, c, d, a, 0, 19, 20);
    TW_GSTEP(a, b, c, d, 5, 20, 5);
    TW_GSTEP(d, a, b, c, 10, 21, 9);
    TW_GSTEP(c, d, a, b, 15, 22, 14);
    TW_GSTEP(b, c, d, a, 4, 23, 20);
    TW_GSTEP(a, b, c, d, 9, 24, 5);
    TW_GSTEP(d, a, b, c, 14, 25, 9);
    TW_GSTEP(c, d, a, b, 3, 26, 14);
    TW_GSTEP(b, c, d, a, 8, 27, 20);
    TW_GSTEP(a, b, c, d, 13, 28, 5);
    TW_GSTEP(d, a, b, c, 2, 29, 9);
    TW_GSTEP(c, d, a, b, 7, 30, 14);
    TW_GSTEP(b, c, d, a, 12, 31, 20);

    // Here the word index grows by 3 modulo 16, starting at 5.
    TW_STEP(TW_H, a, b, c, d, 5, 32, 4);
    TW_STEP(TW_H, d, a, b, c, 8, 33, 11);
    TW_STEP(TW_H, c, d, a, b, 11, 34, 16);
    TW_STEP(TW_H, b, c, d, a, 14, 35, 23);
    TW_STEP(TW_H, a, b, c, d, 1, 36, 4);
    TW_STEP(TW_H, d, a, b, c, 4, 37, 11);
    TW_STEP(TW_H, c, d, a, b, 7, 38, 16);
    TW_STEP(TW_H, b, c, d, a, 10, 39, 23);
    TW_STEP(TW_H, a, b, c, d, 13, 40, 4);
    TW_STEP(TW_H, d, a, b, c, 0, 41, 11);
    TW_STEP(TW_H, c, d, a, b, 3, 42, 16);
    TW_STEP(TW_H, b, c, d, a, 6, 43, 23);
    TW_STEP(TW_H, a, b, c, d, 9, 44, 4);
    TW_STEP(TW_H, d, a, b, c, 12, 45, 11);
    TW_STEP(TW_H, c, d, a, b, 15, 46, 16);
    TW_STEP(TW_H, b, c, d, a, 2, 47, 23);

    // Here the word index grows by 7 modulo 16, starting at 0.
    TW_STEP(TW_I, a, b, c, d, 0, 48, 6);
    TW_STEP(TW_I, d, a, b, c, 7, 49, 10);
    TW_STEP(TW_I, c, d, a, b, 14, 50, 15);
    TW_STEP(TW_I, b, c, d, a, 5, 51, 21);
    TW_STEP(TW_I, a, b, c, d, 12, 52, 6);
    TW_STEP(TW_I, d, a, b, c, 3, 53, 10);
    TW_STEP(TW_I, c, d, a, b, 10, 54, 15);
    TW_STEP(TW_I, b, c, d, a, 1, 55, 21);
    TW_STEP(TW_I, a, b, c, d, 8, 56, 6);
    TW_STEP(TW_I, d, a, b, c, 15, 57, 10);
    TW_STEP(TW_I, c, d, a, b, 6, 58, 15);
    TW_STEP(TW_I, b, c, d, a, 13, 59, 21);
    TW_STEP(TW_I, a, b, c, d, 4, 60, 6);
    TW_STEP(TW_I, d, a, b, c, 11, 61, 10);
    TW_STEP(TW_I, c, d, a, b, 2, 62, 15);
    TW_STEP(TW_I, b, c, d, a, 9, 63, 21);
#undef TW_STEP
#undef TW_I
#undef TW_H
#undef TW_F
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// Must run before the first update. The buffer needs no clearing, because total says how many of
// its bytes count, and that is now none.
void md5_starts(md5_context* ctx) {
  ctx->total[0] = ctx->total[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_update(md5_context* ctx, const unsigned char* input, size_t length) {
  // With no bytes to add, input is never touched, so it may be null here.
  if (length == 0) return;
  // The number of bytes waiting in the buffer is not stored separately: it is the low six bits of
  // the byte count, and must be read before the count is raised.
  size_t fill = ctx->total[0] & 63;
  // Joining the halves lets a carry reach the upper word: 0xffffffff plus 1 gives total[0] = 0 and
  // total[1] = 1.
  uint64_t total = (static_cast<uint64_t>(ctx->total[1]) << 32 | ctx->total[0]) + length;
  ctx->total[0] = static_cast<uint32_t>(total);
  ctx->total[1] = static_cast<uint32_t>(total >> 32);
  if (fill) {
    size_t take = 64 - fill;
    // The test is strict, so a block that becomes exactly full is hashed at once and at most 63
    // bytes wait between calls. With 60 waiting and 10 new bytes, 4 complete the block and 6 are
    // left over.
    if (length < take) {
      std::memcpy(ctx->buffer + fill, input, length);
      return;
    }
    std::memcpy(ctx->buffer + fill, input, take);
    md5_blocks(ctx->state, ctx->buffer, 1);
    input += take;
    length -= take;
  }
  // Whole blocks straight from the input, without a copy.
  const size_t whole = length / 64;
  md5_blocks(ctx->state, input, whole);
  input += 64 * whole;
  length -= 64 * whole;
  if (length) std::memcpy(ctx->buffer, input, length);
}

void md5_finish(md5_context* ctx, unsigned char output[16]) {
  // The length has to be taken before padding, because md5_update counts the padding bytes too.
  // The product wraps modulo 2^64, as MD5 specifies.
  uint64_t bits = (static_cast<uint64_t>(ctx->total[1]) << 32 | ctx->total[0]) * 8;
  unsigned char lengthBytes[8];
  Store32(lengthBytes, static_cast<uint32_t>(bits));
  Store32(lengthBytes + 4, static_cast<uint32_t>(bits >> 32));
  // Pad with 0x80 then zeros up to 56 mod 64, then the 64-bit bit count.
  static const unsigned char padding[64] = {0x80};
  size_t used = ctx->total[0] & 63;
  // Padding is 1 to 64 bytes, so the 64-byte array suffices. With 55 bytes used it is 1; with 56
  // the length no longer fits in this block, so it is 64 and runs into the next.
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  md5_update(ctx, padding, padLength);
  // These 8 bytes complete the last block, so md5_update hashes it before the state is read out.
  md5_update(ctx, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) Store32(output + 4 * i, ctx->state[i]);
}

void md5(const unsigned char* input, size_t length, unsigned char output[16]) {
  md5_context ctx;
  md5_starts(&ctx);
  md5_update(&ctx, input, length);
  md5_finish(&ctx, output);
}

// Returns -1 when the file cannot be opened or a read fails, leaving output unwritten in both
// cases.
int md5_file(const char* path, unsigned char output[16]) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  md5_context ctx;
  md5_starts(&ctx);
  // The size is 1024 whole blocks, so full reads are hashed straight from buf without passing
  // through the context's buffer.
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) md5_update(&ctx, buf, n);
  // fread returns 0 both at the end and on an error, and the stream can no longer be asked once it
  // is closed.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return -1;
  md5_finish(&ctx, output);
  return 0;
}

void md5_hmac_starts(md5_context* ctx, const unsigned char* key, size_t keyLength) {
  // Declared outside the if because key may point to it until the loop below is done.
  unsigned char digest[16];
  // A key of exactly 64 bytes is used as it is; only a longer one is replaced by its 16-byte
  // digest.
  if (keyLength > 64) {
    md5(key, keyLength, digest);
    key = digest;
    keyLength = 16;
  }
  // Filling all 64 bytes first has the effect of extending a short key with zeros, since bytes
  // past its end keep the plain pad value.
  std::memset(ctx->ipad, 0x36, 64);
  std::memset(ctx->opad, 0x5C, 64);
  for (size_t i = 0; i < keyLength; ++i) {
    ctx->ipad[i] ^= key[i];
    ctx->opad[i] ^= key[i];
  }
  // md5_starts leaves ipad and opad alone, so opad survives in the context until md5_hmac_finish
  // needs it.
  md5_starts(ctx);
  md5_update(ctx, ctx->ipad, 64);
}

void md5_hmac_update(md5_context* ctx, const unsigned char* input, size_t length) {
  md5_update(ctx, input, length);
}

void md5_hmac_finish(md5_context* ctx, unsigned char output[16]) {
  unsigned char inner[16];
  // The inner digest must be copied out before md5_starts resets the state for the outer hash,
  // which covers opad followed by that digest. Another message then needs md5_hmac_starts again.
  md5_finish(ctx, inner);
  md5_starts(ctx);
  md5_update(ctx, ctx->opad, 64);
  md5_update(ctx, inner, 16);
  md5_finish(ctx, output);
}

void md5_hmac(const unsigned char* key, size_t keyLength, const unsigned char* input, size_t length,
              unsigned char output[16]) {
  md5_context ctx;
  md5_hmac_starts(&ctx, key, keyLength);
  md5_hmac_update(&ctx, input, length);
  md5_hmac_finish(&ctx, output);
}
