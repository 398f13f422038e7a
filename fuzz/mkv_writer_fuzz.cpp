// Drives the Matroska writer with a call script taken from the input, then checks the
// finished file: EBML header and a Segment whose size is the rest of the file, every element
// well-formed down to the Segment's children, the reserved front areas ending where Info
// begins, and every SeekHead entry landing on an element with its ID. With the UID
// generator seeded the same, running the same script twice must give the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mkv/matroska.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Element {
  uint64_t offset, id, size, header;
  uint64_t end() const { return offset + header + size; }
};

bool Read(const std::string& f, uint64_t at, Element* e) {
  if (at >= f.size()) return false;
  auto b = [&](uint64_t i) { return static_cast<uint8_t>(f[i]); };
  unsigned idLen = 1;
  while (idLen <= 4 && !(b(at) & (0x80 >> (idLen - 1)))) ++idLen;
  if (idLen > 4 || at + idLen >= f.size()) return false;
  e->offset = at;
  e->id = 0;
  for (unsigned i = 0; i < idLen; ++i) e->id = e->id << 8 | b(at + i);
  uint64_t s = at + idLen;
  unsigned n = 1;
  while (n <= 8 && !(b(s) & (0x80 >> (n - 1)))) ++n;
  if (n > 8 || s + n > f.size()) return false;
  uint64_t v = b(s) & (0xFF >> n);
  for (unsigned i = 1; i < n; ++i) v = v << 8 | b(s + i);
  e->size = v;
  e->header = idLen + n;
  return e->end() <= f.size();
}

std::vector<Element> Walk(const std::string& f, uint64_t begin, uint64_t end) {
  std::vector<Element> out;
  for (uint64_t at = begin; at < end;) {
    Element e;
    Check(Read(f, at, &e) && e.end() <= end);
    out.push_back(e);
    at = e.end();
  }
  return out;
}

uint64_t UInt(const std::string& f, const Element& e) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < e.size; ++i)
    v = v << 8 | static_cast<uint8_t>(f[e.offset + e.header + i]);
  return v;
}

void CheckSeekHead(const std::string& f, uint64_t segData, const Element& head) {
  for (const Element& seek : Walk(f, head.offset + head.header, head.end())) {
    auto kids = Walk(f, seek.offset + seek.header, seek.end());
    Check(kids.size() == 2);
    Element target;
    Check(Read(f, segData + UInt(f, kids[1]), &target));
    Check(target.id == UInt(f, kids[0]));
  }
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the script; returns false when the writer could not be made. *limitOut receives the
// largest Cluster payload the writer was allowed.
bool RunScript(const uint8_t* data, size_t size, const std::string& path, bool* headerOut,
               bool* frontOut, uint64_t* limitOut) {
  Input in{data, size};
  const uint8_t mode = in.Byte();
  const bool front = mode & 1;
  mk_Writer* w = mk_createWriter(path.c_str(), 1000000, front);
  if (!w) return false;
  w->randomState = 1;  // repeatable UIDs
  // Bit 1: Clusters far smaller than 4 GiB, so that they end by size. Frames stay small
  // enough for an empty Cluster with the largest lace header (1033 bytes) and block fields.
  const bool small = mode & 2;
  if (small) w->clusterLimit = 2048 + in.Byte() * 64u;
  *limitOut = w->clusterLimit;
  const uint32_t maxFrame = small ? static_cast<uint32_t>(w->clusterLimit - 1100) : UINT32_MAX;
  std::vector<mk_Track*> tracks;
  std::vector<uint8_t> payload(70000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131);
  uint64_t now = 0;
  bool header = false;
  while (in.n) {
    uint8_t op = in.Byte();
    switch (op % 9) {
      case 0: {
        if (header || tracks.size() >= 8) break;
        mk_TrackSetup s{};
        uint8_t kind = in.Byte();
        s.trackType = kind % 3 == 0   ? MK_TRACK_VIDEO
                      : kind % 3 == 1 ? MK_TRACK_AUDIO
                                      : MK_TRACK_SUBTITLE;
        s.flagEnabled = kind >> 7;
        s.flagDefault = 1;
        s.codecID = s.trackType == MK_TRACK_VIDEO ? "V_MS/VFW/FOURCC" : "A_PCM/INT/LIT";
        s.defaultDuration = static_cast<uint64_t>(in.Byte()) * 1000000;
        s.video.pixelWidth = in.Byte();
        if (mk_Track* t = mk_createTrack(w, &s)) tracks.push_back(t);
        break;
      }
      case 1:
        if (!header && !tracks.empty()) {
          Check(mk_writeHeader(w, "fuzz") == 0);
          header = true;
        }
        break;
      case 2:
      case 3: {
        if (!header) break;
        mk_Track* t = tracks[in.Byte() % tracks.size()];
        int16_t step = static_cast<int16_t>(in.Word());
        now = static_cast<uint64_t>(static_cast<int64_t>(now) +
                                    step * 100000ll);  // may wrap: unsigned times
        uint32_t bytes = op & 0x10 ? in.Word() : in.Byte();
        if (bytes > maxFrame) bytes = maxFrame;
        Check(mk_startFrame(w, t) == 0);
        Check(mk_addFrameData(w, t, payload.data(), bytes) == 0);
        Check(mk_setFrameFlags(w, t, now, op & 0x20, op & 0x40 ? in.Byte() * 1000000ull : 0) == 0);
        if (op & 0x80) {
          uint64_t sizes[4];
          uint8_t count = in.Byte() % 5;
          for (unsigned i = 0; i < count; ++i) sizes[i] = in.Word();
          Check(mk_setFrameLacing(w, t, in.Byte() % 4, count, sizes) == 0);
        }
        if (op % 9 == 2)
          Check(mk_flushFrame(w, t) == 0);  // else pending until the next start or close
        break;
      }
      case 4: Check(mk_closeCluster(w) == 0); break;
      case 5: {
        std::string name(in.Byte(), 't');
        Check(mk_createTagSimple(w, name.c_str(), "value") == 0);
        break;
      }
      case 6: {
        uint64_t start = in.Word() * 1000000ull;
        std::string name(in.Byte() % 200, 'c');
        Check(mk_createChapterSimple(w, start, start + in.Byte(),
                                     in.Byte() & 1 ? nullptr : name.c_str()) == 0);
        break;
      }
      case 7: {
        uint32_t bytes = 1 + in.Word();
        Check(mk_createAttachment(w, "a", in.Byte() & 1 ? "d" : nullptr, "x/y", payload.data(),
                                  bytes) == 0);
        break;
      }
      case 8: {
        // A burst of chapters, to push the list past the space reserved at the front.
        unsigned count = in.Byte();
        for (unsigned i = 0; i < count; ++i) Check(mk_createChapterSimple(w, i, i, "burst") == 0);
        break;
      }
    }
  }
  Check(mk_close(w) == 0);
  *headerOut = header;
  *frontOut = front;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  int fd = memfd_create("mkv_writer_fuzz", 0);
  if (fd < 0) return 0;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  bool header = false, front = false;
  uint64_t limit = 0;
  if (!RunScript(data, size, path, &header, &front, &limit)) {
    close(fd);
    return 0;
  }
  std::string f = ReadAll(fd);
  if (header) {
    Element ebml, segment;
    Check(Read(f, 0, &ebml) && ebml.id == MK_ID_EBML);
    Check(Read(f, ebml.end(), &segment) && segment.id == MK_ID_SEGMENT);
    const uint64_t segData = segment.offset + segment.header;
    Check(segment.end() == f.size());
    auto top = Walk(f, segData, f.size());
    Check(!top.empty() && top[0].id == MK_ID_SEEKHEAD);
    size_t info = 0;
    while (info < top.size() && top[info].id != MK_ID_INFO) ++info;
    Check(info < top.size());
    Check(top[info].offset == segData + (front ? MK_FRONT_SEEKHEAD_SPAN + MK_FRONT_CHAPTERS_SPAN
                                               : MK_POINTER_SEEKHEAD_SPAN));
    for (const Element& e : top) {
      if (e.id == MK_ID_SEEKHEAD) CheckSeekHead(f, segData, e);
      if (e.id == MK_ID_CLUSTER) Check(e.size <= limit);
    }
  }
  // The same script gives the same bytes.
  int fd2 = memfd_create("mkv_writer_fuzz2", 0);
  if (fd2 >= 0) {
    bool h2, f2;
    uint64_t l2;
    if (RunScript(data, size, "/proc/self/fd/" + std::to_string(fd2), &h2, &f2, &l2))
      Check(ReadAll(fd2) == f);
    close(fd2);
  }
  close(fd);
  return 0;
}
