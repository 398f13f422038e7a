// Helpers for the Matroska writer tests: byte strings, a throw-away writer whose root
// collects bytes, and a minimal EBML element reader for checking file layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mkv/matroska.h"

namespace mkvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (char ch : text) {
    int d = (ch >= '0' && ch <= '9')   ? ch - '0'
            : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                       : -1;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
inline std::string ToHex(const std::string& b, size_t at, size_t n) {
  return ToHex(reinterpret_cast<const uint8_t*>(b.data()) + at, n);
}

inline Bytes ContextBytes(const mk_Context* c) { return Bytes(c->data, c->data + c->length); }

// A zero-filled writer without a file, for driving context functions directly.
struct BareWriter {
  mk_Writer w{};
  ~BareWriter() { mk_destroyContexts(&w); }
};

// One element of an EBML file.
struct Element {
  uint64_t offset = 0;  // of the ID
  uint32_t id = 0;
  uint64_t size = 0;    // payload size; UINT64_MAX for unknown
  uint64_t header = 0;  // ID + size bytes
  uint64_t end() const { return offset + header + size; }
  uint64_t data() const { return offset + header; }
};

// Reads the element at offset; false when the bytes are not a well-formed header.
inline bool ReadElement(const std::string& f, uint64_t offset, Element* e) {
  auto byte = [&](uint64_t i) { return static_cast<uint8_t>(f[i]); };
  if (offset >= f.size()) return false;
  uint8_t first = byte(offset);
  unsigned idLength = first & 0x80 ? 1 : first & 0x40 ? 2 : first & 0x20 ? 3 : first & 0x10 ? 4 : 0;
  if (!idLength || offset + idLength >= f.size()) return false;
  e->offset = offset;
  e->id = 0;
  for (unsigned i = 0; i < idLength; ++i) e->id = e->id << 8 | byte(offset + i);
  uint64_t at = offset + idLength;
  uint8_t s0 = byte(at);
  unsigned n = 1;
  while (n <= 8 && !(s0 & (0x80 >> (n - 1)))) ++n;
  if (n > 8 || at + n > f.size()) return false;
  uint64_t v = s0 & (0xFF >> n);
  bool allOnes = v == (0xFFu >> n);
  for (unsigned i = 1; i < n; ++i) {
    v = v << 8 | byte(at + i);
    allOnes = allOnes && byte(at + i) == 0xFF;
  }
  e->size = allOnes ? UINT64_MAX : v;
  e->header = idLength + n;
  return true;
}

// The children of the payload range [begin, end).
inline std::vector<Element> Children(const std::string& f, uint64_t begin, uint64_t end) {
  std::vector<Element> out;
  uint64_t at = begin;
  while (at < end) {
    Element e;
    if (!ReadElement(f, at, &e) || e.size == UINT64_MAX || e.end() > end) {
      ADD_FAILURE() << "malformed element at " << at;
      break;
    }
    out.push_back(e);
    at = e.end();
  }
  return out;
}

inline const Element* Find(const std::vector<Element>& list, uint32_t id) {
  for (const auto& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

inline uint64_t UIntAt(const std::string& f, const Element& e) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < e.size; ++i) v = v << 8 | static_cast<uint8_t>(f[e.data() + i]);
  return v;
}

inline std::string StrAt(const std::string& f, const Element& e) {
  return f.substr(e.data(), e.size);
}

}  // namespace mkvtest
