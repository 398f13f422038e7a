// MD5 against the RFC 1321 test suite, HMAC-MD5 against RFC 2202.
#include "mkv/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

// Checks the MD5 and HMAC-MD5 code at three levels: whole digests against published values,
// streamed input against one-shot or hand-padded input, and the fast block function against the
// plain one. HexDigest turns 16 raw bytes into 32 lowercase digits, high half first, so results
// can be compared with the tables and read in a failure. A streamed digest takes md5_starts, any
// number of md5_update calls, then md5_finish; the HMAC calls follow the same order with the key
// given at the start. Random generators have fixed seeds, so a failing trial repeats.
std::string HexDigest(const unsigned char d[16]) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct DigestCase {
  std::string input;
  const char* digest;
};

// Shared by the one-shot and the streaming test. The million-byte entry is why failure messages
// print only the first 40 characters of an input.
const DigestCase kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5, Rfc1321Suite) {
  for (const auto& c : kRfc1321) {
    unsigned char d[16];
    md5(U(c.input), c.input.size(), d);
    EXPECT_EQ(HexDigest(d), c.digest) << c.input.substr(0, 40);
  }
}

TEST(Md5, StreamingInRandomPiecesMatchesOneShot) {
  std::mt19937 rng(1234);
  for (const auto& c : kRfc1321) {
    md5_context ctx;
    md5_starts(&ctx);
    size_t at = 0;
    while (at < c.input.size()) {
      // Pieces run from 0 to 129 bytes, so some are empty, some stay inside a 64-byte block and
      // some span more than one. An empty piece leaves the position alone and the loop draws
      // again; the empty input goes from start to finish with no update at all.
      size_t n = std::min<size_t>(c.input.size() - at, rng() % 130);
      md5_update(&ctx, U(c.input) + at, n);
      at += n;
    }
    unsigned char d[16];
    md5_finish(&ctx, d);
    EXPECT_EQ(HexDigest(d), c.digest) << c.input.substr(0, 40);
  }
}

// Padding adds one byte and an 8-byte length: 55 + 9 = 64 still fits one block, while 56 needs a
// second. The same step comes again at 119 + 9 = 128 and 120.
TEST(Md5, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and the 64-byte block, against a byte-wise feed.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    std::string s(len, 'x');
    // Varying letters make a byte taken from the wrong place change the digest, which a run of
    // equal bytes would hide.
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
    unsigned char whole[16], bytewise[16];
    md5(U(s), len, whole);
    md5_context ctx;
    md5_starts(&ctx);
    for (size_t i = 0; i < len; ++i) md5_update(&ctx, U(s) + i, 1);
    md5_finish(&ctx, bytewise);
    EXPECT_EQ(HexDigest(whole), HexDigest(bytewise)) << len;
  }
  unsigned char d[16];
  // A known digest is needed as well, since the two feeds above could agree on the same wrong
  // answer. At 64 bytes the padding fills a block of its own.
  std::string s64(64, 'a');
  md5(U(s64), 64, d);
  EXPECT_EQ(HexDigest(d), "014842d480b571495a4a0363793f7367");
}

// The unrolled block function against the plain one, from random states over runs of blocks
// at every alignment.
TEST(Md5, UnrolledBlocksMatchReference) {
  std::mt19937 rng(31);
  // Room for the largest run, 9 blocks, at the largest offset, 7: 576 + 7 = 583 of the 584 bytes.
  std::vector<unsigned char> data(64 * 9 + 8);
  for (int trial = 0; trial < 200; ++trial) {
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    uint32_t fast[4], plain[4];
    // Both functions update the state in place, so each needs its own copy of the same starting
    // words.
    for (int i = 0; i < 4; ++i) fast[i] = plain[i] = static_cast<uint32_t>(rng());
    const size_t misalign = static_cast<size_t>(trial % 8);
    const size_t count = 1 + rng() % 9;
    md5_blocks(fast, data.data() + misalign, count);
    md5_blocks_reference(plain, data.data() + misalign, count);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fast[i], plain[i]) << trial << " word " << i;
  }
  uint32_t untouched[4] = {1, 2, 3, 4};
  // A count of zero must read no block and leave the state as it was; the words still add up to
  // 10.
  md5_blocks(untouched, data.data(), 0);
  EXPECT_EQ(untouched[0] + untouched[1] + untouched[2] + untouched[3], 10u);
}

// md5_update fed in random pieces (so that whole blocks are taken from the input at any
// alignment and partial ones through the context) against the plain block function over the
// padded message built here.
TEST(Md5, StreamedPiecesMatchPlainBlocks) {
  std::mt19937 rng(1321);
  for (int trial = 0; trial < 300; ++trial) {
    // The first 150 trials take the lengths 0 to 149 in turn, which covers every remainder of a
    // 64-byte block; the rest are random, up to 4999.
    const size_t len = trial < 150 ? static_cast<size_t>(trial) : rng() % 5000;
    std::vector<unsigned char> msg(len);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    md5_context ctx;
    md5_starts(&ctx);
    for (size_t at = 0; at < len;) {
      const size_t n = std::min<size_t>(len - at, rng() % 300);
      md5_update(&ctx, msg.data() + at, n);
      at += n;
    }
    unsigned char streamed[16];
    md5_finish(&ctx, streamed);

    std::vector<unsigned char> padded = msg;
    // The marker byte is added even when the length is already 56 modulo 64. A 3-byte message gets
    // it and 52 zeros to reach 56; a 56-byte one runs on to 120 and ends as two blocks.
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    // The length is counted in bits and stored lowest byte first: 3 bytes give 24, written as 0x18
    // and seven zeros.
    const uint64_t bits = uint64_t{len} * 8;
    for (int i = 0; i < 8; ++i) padded.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    // The standard MD5 starting state, set here because the block function only advances a state
    // it is given.
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_blocks_reference(state, padded.data(), padded.size() / 64);
    unsigned char plain[16];
    // The digest is the four state words, each lowest byte first: a word 0x67452301 would give 01
    // 23 45 67.
    for (int i = 0; i < 16; ++i)
      plain[i] = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
    ASSERT_EQ(HexDigest(streamed), HexDigest(plain)) << "length " << len;
  }
}

TEST(Md5, File) {
  const twtest::ScratchDir scratch("md5");
  const std::string& dir = scratch.path();
  std::string path = dir + "/f";
  // Same text as an entry of the suite above, so the expected digest is already known.
  std::string text = "message digest";
  ASSERT_TRUE(twtest::WriteFile(path, text.data(), text.size()));
  unsigned char d[16];
  ASSERT_EQ(md5_file(path.c_str(), d), 0);
  EXPECT_EQ(HexDigest(d), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(md5_file((dir + "/missing").c_str(), d), -1);
  EXPECT_EQ(md5_file(dir.c_str(), d), -1);  // a folder cannot be read
}

TEST(HmacMd5, Rfc2202Cases) {
  // The 80-byte keys are longer than a 64-byte block, so HMAC replaces them by their MD5 digest;
  // shorter keys are padded with zeros.
  struct Case {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13"
                   "\x14\x15\x16"
                   "\x17\x18\x19"),
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    unsigned char d[16];
    md5_hmac(U(c.key), c.key.size(), U(c.data), c.data.size(), d);
    EXPECT_EQ(HexDigest(d), c.mac) << c.data;
    // The streaming form in two pieces gives the same.
    md5_context ctx;
    md5_hmac_starts(&ctx, U(c.key), c.key.size());
    md5_hmac_update(&ctx, U(c.data), c.data.size() / 2);
    // The second length is what remains, not another half, so an odd size loses no byte: 73 bytes
    // go in as 36 and 37.
    md5_hmac_update(&ctx, U(c.data) + c.data.size() / 2, c.data.size() - c.data.size() / 2);
    md5_hmac_finish(&ctx, d);
    EXPECT_EQ(HexDigest(d), c.mac) << c.data;
  }
}

}  // namespace
