// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

// Streaming MD5 state; the pads are used only by the HMAC functions.
struct md5_context {
  uint32_t total[2];         // bytes processed, low and high word
  uint32_t state[4];         // chaining variables A, B, C, D
  unsigned char buffer[64];  // partial input block
  unsigned char ipad[64];    // HMAC inner pad (key XOR 0x36)
  unsigned char opad[64];    // HMAC outer pad (key XOR 0x5C)
};

// Resets ctx to the initial MD5 state.
void md5_starts(md5_context* ctx);
// Feeds length bytes of input into ctx.
void md5_update(md5_context* ctx, const unsigned char* input, size_t length);
// Pads, finishes and stores the 16-byte digest; ctx must be restarted before reuse.
void md5_finish(md5_context* ctx, unsigned char output[16]);
// One-shot digest of length bytes.
void md5(const unsigned char* input, size_t length, unsigned char output[16]);
// Runs the block function over count consecutive 64-byte blocks (any alignment) into state:
// the unrolled form md5_update uses, and the plain one it is tested against.
void md5_blocks(uint32_t state[4], const unsigned char* blocks, size_t count);
void md5_blocks_reference(uint32_t state[4], const unsigned char* blocks, size_t count);
// Digest of a whole file; 0 on success, -1 when it cannot be opened or read.
int md5_file(const char* path, unsigned char output[16]);

// Starts an HMAC-MD5 with the key (keys over 64 bytes are hashed first).
void md5_hmac_starts(md5_context* ctx, const unsigned char* key, size_t keyLength);
// Feeds message bytes into the HMAC.
void md5_hmac_update(md5_context* ctx, const unsigned char* input, size_t length);
// Stores the 16-byte HMAC-MD5; ctx must be restarted before reuse.
void md5_hmac_finish(md5_context* ctx, unsigned char output[16]);
// One-shot HMAC-MD5.
void md5_hmac(const unsigned char* key, size_t keyLength, const unsigned char* input, size_t length,
              unsigned char output[16]);
