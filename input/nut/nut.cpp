// NUT streams.
#include "input/nut/nut.h"

#include <cstring>

namespace {

constexpr char kFileId[] = "nut/multimedia container";  // and its terminating zero byte
// The array length includes the terminating zero, so 24 characters give 25 bytes; the comparison
// and the skip in Next must both count that zero.
constexpr size_t kFileIdBytes = sizeof kFileId;

// Startcodes: two letters and 48 fixed bits.
constexpr uint64_t Startcode(char a, char b, uint64_t low) {
  // The letters take the top two bytes, so 'N' (0x4E) is the first byte of the packet when Next
  // assembles the eight bytes high byte first. Casting through uint8_t keeps a negative char from
  // spreading its sign over the upper bits.
  return uint64_t(uint8_t(a)) << 56 | uint64_t(uint8_t(b)) << 48 | low;
}
constexpr uint64_t kMainStartcode = Startcode('N', 'M', 0x7A561F5F04ADull);
constexpr uint64_t kStreamStartcode = Startcode('N', 'S', 0x11405BF2F9DBull);
constexpr uint64_t kSyncpointStartcode = Startcode('N', 'K', 0xE4ADEECA4569ull);
constexpr uint64_t kInfoStartcode = Startcode('N', 'I', 0xAB68B596BA78ull);

// Frame flags.
constexpr uint64_t kFlagKey = 1, kFlagEor = 2, kFlagCodedPts = 8, kFlagStreamId = 16,
                   kFlagSizeMsb = 32, kFlagChecksum = 64, kFlagReserved = 128, kFlagSmData = 256,
                   kFlagHeaderIdx = 1024, kFlagMatchTime = 2048, kFlagCoded = 4096,
                   kFlagInvalid = 8192;

// Sizes beyond these are taken for damage: no header is that large, and no frame we can store.
constexpr uint64_t kMaxPacket = 64u << 20;
constexpr uint64_t kMaxFrame = 1u << 31;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The NUT field types over a span of bytes. Running past the end sets `short_`; a number too
// large for 64 bits sets `bad_`. Reads after either return zeros.
class Fields {
 public:
  // The bytes are borrowed, so the span must outlive this object. The two failure flags are never
  // cleared, which lets callers read a run of fields and test ok() once at the end.
  Fields(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // Seven bits per byte, highest group first, with the top bit set on every byte but the last:
  // 0x81 0x00 gives 1 << 7 | 0 = 128.
  uint64_t V() {
    uint64_t value = 0;
    for (;;) {
      if (pos_ >= n_) {
        short_ = true;
        return 0;
      }
      const uint8_t b = p_[pos_++];
      // Another shift by 7 would push set bits out of the 64-bit value, so this has to be tested
      // before the shift.
      if (value >> 57) {
        bad_ = true;
        return 0;
      }
      value = value << 7 | (b & 0x7F);
      if (!(b & 0x80)) return value;
    }
  }
  // Signed numbers are interleaved in unsigned ones: stored 0, 1, 2, 3, 4 mean 0, 1, -1, 2, -2.
  // For a stored 2, u is 3, which is odd, so the result is -(3 >> 1) = -1.
  int64_t S() {
    const uint64_t t = V();
    // Adding 1 to this value would wrap to 0, so it is refused first.
    if (t == UINT64_MAX) {
      bad_ = true;
      return 0;
    }
    const uint64_t u = t + 1;
    return (u & 1) ? -int64_t(u >> 1) : int64_t(u >> 1);
  }
  // A binary field: a length and that many bytes (no more than `limit`).
  std::string Vb(size_t limit) {
    const uint64_t len = V();
    if (len > limit) bad_ = true;
    // Comparing with the bytes left, rather than adding len to pos_, cannot overflow; pos_ never
    // exceeds n_. The copy below runs only after both checks pass.
    if (ok() && len > n_ - pos_) short_ = true;
    if (!ok()) return {};
    std::string s(reinterpret_cast<const char*>(p_ + pos_), size_t(len));
    pos_ += size_t(len);
    return s;
  }
  uint32_t U32() {
    if (n_ - pos_ < 4) {
      short_ = true;
      pos_ = n_;
      return 0;
    }
    pos_ += 4;
    return Be32(p_ + pos_ - 4);
  }
  bool ok() const { return !short_ && !bad_; }
  bool is_short() const { return short_; }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool short_ = false, bad_ = false;
};

uint32_t crc_table[256];
bool crc_ready = false;

void MakeCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    // The polynomial is applied from the top bit down, which matches the left shifts and the
    // top-byte lookup in NutCrc32.
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    crc_table[i] = c;
  }
  crc_ready = true;
}

// A timestamp from one time base into another, rounded down.
int64_t ConvertTs(int64_t ts, std::pair<uint64_t, uint64_t> from,
                  std::pair<uint64_t, uint64_t> to) {
  // ReadMainHeader keeps both parts of a time base below 2^31, so a 64-bit timestamp times two of
  // them fits in 128 bits. Example: 3 in units of 1/25 becomes 3 * 1 * 1000 / (25 * 1) = 120 in
  // units of 1/1000.
  const __int128 num = __int128(ts) * from.first * to.second;
  const __int128 den = __int128(from.second) * to.first;
  __int128 q = num / den;
  // Division truncates toward zero, so an inexact negative quotient has to go one lower to be
  // rounded down.
  if (num % den != 0 && num < 0) --q;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return int64_t(q);
}

}  // namespace

// Makes a fourcc printable for messages: a byte outside printable ASCII becomes its decimal value
// in brackets, so "ZMB" followed by byte 1 gives "ZMB[1]".
std::string NutFourccName(const std::string& fourcc) {
  std::string out;
  for (unsigned char c : fourcc) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      out += '[';
      out += std::to_string(c);
      out += ']';
    }
  }
  return out;
}

// Passing an earlier result as crc continues a checksum over further bytes. There is no final
// inversion, so the result compares directly with the big-endian word stored in the stream.
uint32_t NutCrc32(const uint8_t* data, size_t size, uint32_t crc) {
  if (!crc_ready) MakeCrcTable();
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ crc_table[(crc >> 24) ^ data[i]];
  return crc;
}

bool LooksLikeNut(const uint8_t* data, size_t size) {
  return size >= kFileIdBytes && std::memcmp(data, kFileId, kFileIdBytes) == 0;
}

// Fail for the bool-returning header readers, so that they can record the error and return false
// in one statement.
bool NutReader::Refuse(uint64_t at, std::string what) {
  Fail(at, std::move(what));
  return false;
}

NutStatus NutReader::Fail(uint64_t at, std::string what) {
  // Only the first failure is kept; a later one cannot replace its message or offset.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(what);
    error_offset_ = at;
  }
  return NutStatus::kError;
}

// Parses from the start of `data`, consuming whole packets until one frame, the end, a shortage of
// bytes or an error stops it. The caller must drop `*used` bytes and present the rest again,
// followed by new data. The returned frame points into `data` and into this reader's elision
// headers, so it is valid only as long as both stay in place.
NutStatus NutReader::Next(const uint8_t* data, size_t size, bool at_end, size_t* used,
                          NutFrame* frame) {
  *used = 0;
  // Failure is permanent: later calls consume nothing and report the error again.
  if (failed_) return NutStatus::kError;
  const uint64_t base = offset_;
  size_t pos = 0;
  // Every return goes through one of these, so that `offset_` and `*used` agree.
  auto done = [&](NutStatus s) {
    *used = pos;
    offset_ = base + pos;
    return s;
  };
  // pos still stands at the start of the unfinished element, so with more input that element is
  // parsed again from its first byte. At the end of the stream the same shortage is an error.
  auto more = [&](const char* inside) {
    if (at_end) return done(Fail(base + pos, std::string("the stream ends inside ") + inside));
    return done(NutStatus::kNeedMore);
  };
  if (!id_read_) {
    if (size < kFileIdBytes) {
      // With too few bytes for the whole id, a prefix that already differs is refused at once
      // instead of waiting for more.
      if (!at_end && (size == 0 || std::memcmp(data, kFileId, size) == 0))
        return done(NutStatus::kNeedMore);
      return done(Fail(0, "not a NUT stream (no file id)"));
    }
    if (!LooksLikeNut(data, size)) return done(Fail(0, "not a NUT stream (no file id)"));
    id_read_ = true;
    pos = kFileIdBytes;
  }
  for (;;) {
    if (pos == size) {
      // Here the input stops exactly between two elements, the only place where a stream may end
      // cleanly, and only once a main header was read.
      if (!at_end) return done(NutStatus::kNeedMore);
      if (!have_main_) return done(Fail(base + pos, "no main header"));
      return done(NutStatus::kEnd);
    }
    const uint8_t* p = data + pos;
    const size_t avail = size - pos;
    const uint64_t at = base + pos;
    // One byte is enough to tell packets from frames, because ReadMainHeader never assigns frame
    // code 'N'.
    if (p[0] == 'N') {
      // A packet: startcode, forward pointer, [header checksum], body, checksum.
      if (avail < 8) return more("a packet header");
      uint64_t startcode = 0;
      for (int i = 0; i < 8; ++i) startcode = startcode << 8 | p[i];
      Fields f(p + 8, avail - 8);
      const uint64_t forward = f.V();
      if (f.is_short()) return more("a packet header");
      if (!f.ok()) return done(Fail(at + 8, "a forward pointer too large"));
      size_t header = 8 + f.pos();
      // Larger packets carry a checksum over startcode and forward pointer, so a damaged length is
      // caught before the caller is made to buffer that many bytes.
      if (forward > 4096) {
        if (avail < header + 4) return more("a packet header");
        if (NutCrc32(p, header) != Be32(p + header))
          return done(Fail(at + header, "packet header checksum mismatch"));
        header += 4;
      }
      // The forward pointer counts the body and its 4-byte checksum, so less than 4 would make
      // body_size below wrap around.
      if (forward < 4 || forward > kMaxPacket)
        return done(Fail(at + 8, "a packet of " + std::to_string(forward) + " bytes"));
      if (avail < header + forward) return more("a packet");
      const uint8_t* body = p + header;
      const size_t body_size = size_t(forward) - 4;
      if (NutCrc32(body, body_size) != Be32(body + body_size))
        return done(Fail(at + header + body_size, "packet checksum mismatch"));
      // The reader that returned false has already recorded the reason through Refuse, so no Fail
      // is needed here.
      if (!ReadPacket(startcode, body, body_size, at)) return done(NutStatus::kError);
      pos += header + size_t(forward);
      continue;
    }
    // A frame.
    if (!synced_) return done(Fail(at, "a frame before the first syncpoint"));
    const FrameCode& code = codes_[p[0]];
    uint64_t flags = code.flags;
    if (flags & kFlagInvalid) return done(Fail(at, "invalid frame code " + std::to_string(p[0])));
    Fields f(p + 1, avail - 1);
    // The coded value flips bits of the table's flags: with the key bit set in the table, a coded
    // 1 clears it. This must come before every test below, since those flags decide which fields
    // follow and the fields have to be read in this order.
    if (flags & kFlagCoded) flags ^= f.V();
    const uint64_t stream = (flags & kFlagStreamId) ? f.V() : code.stream;
    uint64_t coded_pts = 0;
    if (flags & kFlagCodedPts) coded_pts = f.V();
    uint64_t frame_size = code.size_lsb;
    if (flags & kFlagSizeMsb) {
      // The product is formed in 128 bits so that it cannot wrap to a small size. With size_mul 4,
      // size_lsb 3 and a coded 10 the frame has 43 bytes; anything over the limit becomes
      // kMaxFrame + 1, which the size check below refuses.
      const unsigned __int128 s = (unsigned __int128)f.V() * code.size_mul + code.size_lsb;
      frame_size = s > kMaxFrame ? kMaxFrame + 1 : uint64_t(s);
    }
    // The value is not used, but it must be read to reach the fields after it.
    if (flags & kFlagMatchTime) f.S();
    const uint64_t header_idx = (flags & kFlagHeaderIdx) ? f.V() : code.header_idx;
    const uint64_t reserved = (flags & kFlagReserved) ? f.V() : code.reserved;
    // The count comes from the stream and may be huge; testing ok() ends the loop when the bytes
    // run out.
    for (uint64_t i = 0; i < reserved && f.ok(); ++i) f.V();
    // A shortage is tested before any value is judged, because fields read past the end come back
    // as zeros and would be blamed wrongly.
    if (f.is_short()) return more("a frame header");
    if (!f.ok()) return done(Fail(at, "a frame header field too large"));
    size_t header = 1 + f.pos();
    if (flags & kFlagChecksum) {
      if (avail < header + 4) return more("a frame header");
      if (NutCrc32(p, header) != Be32(p + header))
        return done(Fail(at + header, "frame header checksum mismatch"));
      header += 4;
    }
    if (stream >= streams_.size())
      return done(
          Fail(at, "a frame of stream " + std::to_string(stream) + ", which is not declared"));
    if (flags & kFlagSmData) return done(Fail(at, "a frame with side data (not read)"));
    if (header_idx >= elision_.size())
      return done(Fail(at, "elision header " + std::to_string(header_idx) + " is not declared"));
    const std::string& elided = elision_[size_t(header_idx)];
    if (frame_size > kMaxFrame || frame_size < elided.size())
      return done(Fail(at, "a frame of " + std::to_string(frame_size) + " bytes"));
    // The frame size includes the elided prefix, which is not in the stream: 1000 bytes with a
    // 3-byte elision header leave 997 stored.
    const size_t stored = size_t(frame_size) - elided.size();
    int64_t pts;
    const uint64_t shift = streams_[size_t(stream)].msb_pts_shift;
    const int64_t last = last_pts_[size_t(stream)];
    if (!(flags & kFlagCodedPts)) {
      // Added as unsigned numbers, because signed overflow on damaged input would be undefined.
      pts = int64_t(uint64_t(last) + uint64_t(code.pts_delta));
    } else if (coded_pts >= (uint64_t(1) << shift)) {
      // Values from 1 << shift upward carry the full timestamp, offset by that amount. With shift
      // 3, a coded 108 means 100.
      pts = int64_t(coded_pts - (uint64_t(1) << shift));
    } else {
      // Only the low bits are coded; the result is the one matching value in a window of 1 <<
      // shift around the last timestamp. With shift 3 and last 100, mask is 7 and delta 97, so a
      // coded 5 gives ((5 - 97) & 7) + 97 = 101.
      const uint64_t mask = (uint64_t(1) << shift) - 1;
      const uint64_t delta = uint64_t(last) - mask / 2;
      pts = int64_t(((coded_pts - delta) & mask) + delta);
    }
    if (avail < header + stored) {
      if (at_end)
        return done(Fail(at, "the stream ends inside a frame (" + std::to_string(avail - header) +
                                 " of " + std::to_string(stored) + " bytes)"));
      return done(NutStatus::kNeedMore);
    }
    // Stored only once the whole frame is present. Updating it earlier would make a retry after
    // kNeedMore predict from the wrong timestamp.
    last_pts_[size_t(stream)] = pts;
    frame->offset = at;
    frame->stream = stream;
    frame->pts = pts;
    frame->key = flags & kFlagKey;
    frame->prefix = reinterpret_cast<const uint8_t*>(elided.data());
    frame->prefix_size = elided.size();
    frame->data = p + header;
    // An end-of-relevance frame is passed on with no data, while pos still moves past its stored
    // bytes.
    frame->size = (flags & kFlagEor) ? 0 : stored;
    pos += header + stored;
    return done(NutStatus::kFrame);
  }
}

bool NutReader::ReadPacket(uint64_t startcode, const uint8_t* body, size_t size, uint64_t at) {
  switch (startcode) {
    case kMainStartcode: return ReadMainHeader(body, size, at);
    case kStreamStartcode: return ReadStreamHeader(body, size, at);
    case kSyncpointStartcode: return ReadSyncpoint(body, size, at);
    // Info is optional, so a malformed info body does not stop the stream.
    case kInfoStartcode: ReadInfo(body, size); return true;
    default: return true;  // the index and packets of later versions: nothing we need
  }
}

bool NutReader::ReadMainHeader(const uint8_t* body, size_t size, uint64_t at) {
  const std::string bytes(reinterpret_cast<const char*>(body), size);
  // The main header may be repeated, but only byte for byte, since the tables built from the first
  // one stay in use.
  if (have_main_) {
    if (bytes != main_body_) return Refuse(at, "the main header changes mid-stream");
    return true;
  }
  Fields f(body, size);
  const uint64_t version = f.V();
  // The ok() guard leaves truncated headers to the check near the end, instead of reporting a
  // version of 0 that was never stored.
  if (f.ok() && (version < 2 || version > 4))
    return Refuse(at, "NUT version " + std::to_string(version) + " (2 to 4 are read)");
  if (version > 3) f.V();  // minor version
  stream_count_ = f.V();
  f.V();  // max_distance
  const uint64_t time_base_count = f.V();
  if (f.ok() && (stream_count_ > 256 || time_base_count == 0 || time_base_count > 1024))
    return Refuse(at, "a main header with " + std::to_string(stream_count_) + " streams and " +
                          std::to_string(time_base_count) + " time bases");
  for (uint64_t i = 0; i < time_base_count && f.ok(); ++i) {
    const uint64_t num = f.V(), den = f.V();
    if (f.ok() && (num == 0 || den == 0 || num >= (1ull << 31) || den >= (1ull << 31)))
      return Refuse(at, "a time base of " + std::to_string(num) + "/" + std::to_string(den));
    time_bases_.emplace_back(num, den);
  }
  // These values carry over from one table entry to the next when an entry has too few fields to
  // set them; size, reserved count and code count start afresh in each entry.
  int64_t tmp_pts = 0, tmp_match = 1 - (int64_t(1) << 62);
  uint64_t tmp_mul = 1, tmp_stream = 0, tmp_head_idx = 0;
  for (int i = 0; i < 256 && f.ok();) {
    const uint64_t tmp_flag = f.V();
    const uint64_t fields = f.V();
    if (fields > 0) tmp_pts = f.S();
    if (fields > 1) tmp_mul = f.V();
    if (fields > 2) tmp_stream = f.V();
    const uint64_t tmp_size = fields > 3 ? f.V() : 0;
    const uint64_t tmp_res = fields > 4 ? f.V() : 0;
    uint64_t count;
    if (fields > 5) {
      count = f.V();
    } else {
      // Without an explicit count, an entry covers one code for each remaining size remainder:
      // multiplier 4 and size 1 give 3 codes, with size_lsb 1, 2 and 3. A size above the
      // multiplier would wrap, so it becomes 0 and is refused below.
      count = tmp_mul - tmp_size;
      if (tmp_size > tmp_mul) count = 0;
    }
    if (fields > 6) tmp_match = f.S();
    if (fields > 7) tmp_head_idx = f.V();
    if (fields > 64) return Refuse(at, "a frame code with too many fields");
    for (uint64_t j = 8; j < fields; ++j) f.V();
    if (!f.ok()) break;
    // A count of 0 would fill no code and leave i where it is. The bounds on multiplier and size
    // also keep the sums with j small.
    if (count == 0 || tmp_mul > (1ull << 31) || tmp_size > (1ull << 31))
      return Refuse(at, "a bad frame code table");
    (void)tmp_match;
    for (uint64_t j = 0; j < count && i < 256; ++j, ++i) {
      if (i == 'N') {
        codes_[i] = FrameCode{};
        codes_[i].flags = kFlagInvalid;
        // Code 'N' (78) takes a table slot but uses up none of the entry's count. The step back
        // cancels the loop's ++j, also when j is 0, as unsigned wrap-around is well defined.
        --j;
        continue;
      }
      FrameCode& c = codes_[i];
      c.flags = tmp_flag;
      c.stream = tmp_stream;
      c.size_mul = tmp_mul;
      c.size_lsb = tmp_size + j;
      c.pts_delta = tmp_pts;
      c.reserved = tmp_res;
      c.header_idx = tmp_head_idx;
    }
  }
  const uint64_t header_count_minus1 = f.V();
  if (f.ok() && header_count_minus1 > 255) return Refuse(at, "too many elision headers");
  // Index 0 is always the empty header, so a frame code that names no other elides nothing.
  elision_.assign(1, std::string());
  for (uint64_t i = 0; i < header_count_minus1 && f.ok(); ++i) elision_.push_back(f.Vb(255));
  if (!f.ok()) return Refuse(at, "a main header that ends early");
  for (int i = 0; i < 256; ++i) {
    if (codes_[i].header_idx >= elision_.size() && !(codes_[i].flags & kFlagInvalid))
      codes_[i].flags = kFlagInvalid;  // not usable; a frame with it is reported as damage
  }
  have_main_ = true;
  main_body_ = bytes;
  return true;
}

bool NutReader::ReadStreamHeader(const uint8_t* body, size_t size, uint64_t at) {
  if (!have_main_) return Refuse(at, "a stream header before the main header");
  Fields f(body, size);
  const uint64_t id = f.V();
  if (!f.ok() || id >= stream_count_)
    return Refuse(at, "a stream header for stream " + std::to_string(id) + " of " +
                          std::to_string(stream_count_));
  const std::string bytes(reinterpret_cast<const char*>(body), size);
  if (id < streams_.size()) {
    if (bytes != stream_bodies_[size_t(id)])
      return Refuse(at, "stream " + std::to_string(id) +
                            "'s header changes mid-stream (a new size or layout)");
    return true;
  }
  // Headers must come in the order 0, 1, 2 and so on, because a stream's id is its index in the
  // vectors filled below.
  if (id != streams_.size())
    return Refuse(at, "stream header " + std::to_string(id) + " out of order");
  NutStream s;
  s.stream_class = f.V();
  s.fourcc = f.Vb(64);
  const uint64_t tb = f.V();
  s.msb_pts_shift = f.V();
  f.V();  // max_pts_distance
  f.V();  // decode_delay
  const uint64_t stream_flags = f.V();
  f.Vb(size);  // codec-specific data
  if (s.stream_class == 0) {
    s.width = f.V();
    s.height = f.V();
    f.V();  // sample aspect
    f.V();
    f.V();  // colour space type
  } else if (s.stream_class == 1) {
    s.sample_rate_num = f.V();
    s.sample_rate_den = f.V();
    s.channels = f.V();
  }
  if (!f.ok()) return Refuse(at, "a stream header that ends early");
  // Next computes 1 << msb_pts_shift in 64 bits, so the shift is bounded here, once, before the
  // stream is accepted.
  if (tb >= time_bases_.size() || s.msb_pts_shift >= 62)
    return Refuse(at, "a stream header with time base " + std::to_string(tb) + " and a " +
                          std::to_string(s.msb_pts_shift) + "-bit timestamp shift");
  s.time_base_num = time_bases_[size_t(tb)].first;
  s.time_base_den = time_bases_[size_t(tb)].second;
  s.fixed_fps = stream_flags & 1;
  // These four vectors are parallel, indexed by stream id, and must grow together.
  streams_.push_back(s);
  stream_bodies_.push_back(bytes);
  stream_tb_.push_back(tb);
  last_pts_.push_back(0);
  return true;
}

bool NutReader::ReadSyncpoint(const uint8_t* body, size_t size, uint64_t at) {
  // Every stream must be known by now, since a syncpoint sets the timestamp base of all of them
  // and allows frames to follow.
  if (!have_main_ || streams_.size() != stream_count_)
    return Refuse(at, "a syncpoint before every stream header");
  Fields f(body, size);
  const uint64_t t = f.V();
  f.V();  // back_ptr_div16
  if (!f.ok()) return Refuse(at, "a syncpoint that ends early");
  // One number holds both time base and timestamp: with 3 time bases, 302 means time base 302 % 3
  // = 2 and timestamp 302 / 3 = 100. The main header guarantees at least one time base, so there
  // is no division by zero.
  const auto from = time_bases_[size_t(t % time_bases_.size())];
  const uint64_t v = t / time_bases_.size();
  const int64_t pts = v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
  for (size_t s = 0; s < streams_.size(); ++s)
    last_pts_[s] = ConvertTs(pts, from, time_bases_[size_t(stream_tb_[s])]);
  synced_ = true;
  return true;
}

void NutReader::ReadInfo(const uint8_t* body, size_t size) {
  Fields f(body, size);
  const uint64_t stream_plus1 = f.V();
  f.S();  // chapter id
  f.V();  // chapter start
  f.V();  // chapter length
  const uint64_t count = f.V();
  for (uint64_t i = 0; i < count && f.ok(); ++i) {
    // Each item is a name, then a number that either is the value or, when negative, tells which
    // kind of value follows. Unwanted values must still be read in full, or the next name would
    // start at the wrong byte.
    const std::string name = f.Vb(size);
    const int64_t value = f.S();
    std::string text;
    if (value == -1) {
      text = f.Vb(size);
    } else if (value == -2) {
      // This kind stores a type name before its text; the name is skipped.
      f.Vb(size);
      text = f.Vb(size);
    } else if (value == -3) {  // NOLINT(bugprone-branch-clone): a number, below -4 a fraction
      f.S();
    } else if (value == -4) {
      f.V();
    } else if (value < -4) {
      f.S();
    }
    // The stream number is stored plus one, so 1 means stream 0, and 0 names no single stream and
    // is ignored. The stream's header must have come earlier for the rate to be kept.
    if (f.ok() && name == "r_frame_rate" && stream_plus1 >= 1 && stream_plus1 <= streams_.size())
      streams_[size_t(stream_plus1 - 1)].frame_rate_info = text;
  }
}
