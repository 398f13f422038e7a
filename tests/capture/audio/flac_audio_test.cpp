// FLAC coding of audio blocks, checked by decoding the track with libFLAC's
// decoder: every CRC, every frame's sample number and every sample.
#include "capture/audio/flac_audio.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The decoded track.
struct Decoded {
  std::vector<uint8_t> pcm;             // re-packed as the PCM track stores it
  std::vector<uint64_t> frame_starts;   // sample number in each frame header
  std::vector<uint32_t> frame_lengths;  // samples in each frame
  unsigned errors = 0;                  // lost sync, bad header, CRC mismatch...
  uint32_t rate = 0, bits = 0, chans = 0;
  uint32_t min_block = 0, max_block = 0;
};

// One instance serves the four callbacks as their client pointer. ReadCb moves pos through bytes,
// and the other three write their findings into out, so bytes and out must both outlive the
// decoder.
struct DecodeInput {
  const std::vector<uint8_t>* bytes;
  size_t pos;
  Decoded* out;
};

// On entry *n is the room in the decoder's buffer, and on return it is the number of bytes
// supplied. The end of the stream is reported on the call after the last byte went out.
FLAC__StreamDecoderReadStatus ReadCb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* n,
                                     void* client) {
  auto* in = static_cast<DecodeInput*>(client);
  const size_t left = in->bytes->size() - in->pos;
  if (left == 0) {
    *n = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  if (*n > left) *n = left;
  std::memcpy(buffer, in->bytes->data() + in->pos, *n);
  in->pos += *n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Runs once for each decoded frame. The decoder hands over one int32 array per channel, and the
// loops interleave them again so that the result can be compared byte for byte with the encoder's
// input.
FLAC__StreamDecoderWriteStatus WriteCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* client) {
  Decoded* d = static_cast<DecodeInput*>(client)->out;
  const FLAC__FrameHeader& h = frame->header;
  EXPECT_EQ(h.number_type, FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER);
  d->frame_starts.push_back(h.number.sample_number);
  d->frame_lengths.push_back(h.blocksize);
  const unsigned bytes = h.bits_per_sample / 8;
  for (unsigned i = 0; i < h.blocksize; ++i) {
    for (unsigned c = 0; c < h.channels; ++c) {
      int32_t v = buffer[c][i];
      // FLAC holds signed samples while 8-bit PCM is unsigned, so -128 goes back to 0 and 127 to
      // 255. This undoes the bias before the byte is stored.
      if (bytes == 1) v += 128;
      // Low byte first. A 24-bit -2 is 0xFFFFFFFE as uint32_t and gives FE FF FF.
      for (unsigned b = 0; b < bytes; ++b) d->pcm.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void MetadataCb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
  Decoded* d = static_cast<DecodeInput*>(client)->out;
  // Without a STREAMINFO block the five fields below keep their zeros, which then fail the test's
  // comparisons.
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  d->rate = m->data.stream_info.sample_rate;
  d->bits = m->data.stream_info.bits_per_sample;
  d->chans = m->data.stream_info.channels;
  d->min_block = m->data.stream_info.min_blocksize;
  d->max_block = m->data.stream_info.max_blocksize;
}

// An error does not stop the decoder: it looks for the next frame and carries on. Decoding can
// therefore reach the end and still have lost data, which is why the tests check this count.
void ErrorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  ++static_cast<DecodeInput*>(client)->out->errors;
}

// Decodes CodecPrivate followed by the blocks, as a demuxer hands them on.
Decoded Decode(const std::vector<uint8_t>& codec_private,
               const std::vector<std::vector<uint8_t>>& blocks) {
  // The decoder has to meet the stream header before any frame, so CodecPrivate goes first.
  std::vector<uint8_t> stream = codec_private;
  for (const auto& b : blocks) stream.insert(stream.end(), b.begin(), b.end());
  Decoded d;
  DecodeInput in{&stream, 0, &d};
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  // The four null callbacks are seek, tell, length and end-of-file. libFLAC can do without them
  // when the stream is read once from front to back.
  EXPECT_EQ(FLAC__stream_decoder_init_stream(dec, ReadCb, nullptr, nullptr, nullptr, nullptr,
                                             WriteCb, MetadataCb, ErrorCb, &in),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(dec));
  FLAC__stream_decoder_finish(dec);
  FLAC__stream_decoder_delete(dec);
  return d;
}

// Game-like sound: square waves with gaps and bursts of noise, in every byte of the sample.
std::vector<uint8_t> Signal(uint32_t frames, uint32_t bits, uint32_t chans, unsigned seed) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  const unsigned bytes = bits / 8;
  std::vector<uint8_t> pcm(size_t(frames) * chans * bytes);
  size_t k = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < chans; ++c) {
      uint64_t v;
      // The kind of sound changes every 1000 sample frames and repeats after 3000. A block of up
      // to 1000 holds only square wave, and noise first appears at frame 2000.
      const uint32_t phase = (i / 1000) % 3;
      if (phase == 0) {
        // Channel 0 flips every 20 samples and channel 1 every 27, so the channels are not copies
        // of each other. At 16 bits the two levels become 0x3FFF and 0xC000, or 16383 and -16384.
        v = ((i / (20 + 7 * c)) & 1) ? 0x3FFFFFFFull : 0xC0000000ull;  // square wave
      } else if (phase == 1) {
        v = 0;  // a gap
      } else {
        v = rng();  // noise, full scale
      }
      // The shift needs bits from 1 to 32, as a shift by 32 would be undefined. For 8 bits
      // 0xC0000000 becomes 0xC0.
      const uint32_t sample = uint32_t(v) >> (32 - bits);  // the top bits, as a signed value
      for (unsigned b = 0; b < bytes; ++b) pcm[k++] = uint8_t(sample >> (8 * b));
      // Flipping the top bit of the byte just written turns signed into unsigned: 0xC0 becomes
      // 0x40, and the gap's 0 becomes 0x80, the middle level.
      if (bytes == 1) pcm[k - 1] ^= 0x80;  // 8-bit samples are unsigned
    }
  }
  return pcm;
}

struct Case {
  uint32_t rate, bits, chans;
  std::vector<uint32_t> blocks;  // sample frames per block
};

// Each format is checked twice. First every frame is decoded alone, to tie the sizes and samples
// lists to the real frames, then all blocks are decoded as one track and compared with the input.
TEST(FlacAudio, BlocksDecodeExactlyWithTheirSampleNumbers) {
  const Case cases[] = {
      {11025, 16, 1, {441, 441, 441}},
      {44100, 16, 2, {735, 734, 736, 735}},
      {8000, 8, 1, {160, 161, 3000}},
      {48000, 24, 6, {800, 801, 799}},
      {96000, 32, 2, {1600, 96000}},                    // a block of one second: several frames
      {22050, 16, 8, {1, 15, 16, 17, 4608, 4609, 10}},  // the smallest and the split sizes
      {1048575, 16, 1, {17476, 5}},                     // the largest rate FLAC can name
      {7, 24, 3, {1, 2, 3}},                            // an odd, tiny rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + ", " + std::to_string(c.bits) + "-bit, " +
                 std::to_string(c.chans) + " channels");
    FlacAudio flac;
    std::string error;
    ASSERT_TRUE(flac.Open(c.rate, c.bits, c.chans, &error)) << error;
    std::vector<uint8_t> all;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint64_t> block_starts;
    // Sample frames handed to the encoder so far, which is the number the next block starts at.
    // With blocks of 735, 734 and 736 the third starts at 1469.
    uint64_t pos = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      std::vector<uint8_t> pcm = Signal(c.blocks[i], c.bits, c.chans, unsigned(i));
      all.insert(all.end(), pcm.begin(), pcm.end());
      FlacAudio::Frames out;
      ASSERT_TRUE(flac.EncodeBlock(pcm.data(), c.blocks[i], pos, &out, &error)) << error;
      ASSERT_EQ(out.sizes.size(), out.samples.size());
      ASSERT_FALSE(out.sizes.empty());
      // at is a byte offset into out.bytes and in_block a sample offset into the block. They
      // advance together, by the matching entries of sizes and samples.
      size_t at = 0;
      uint64_t in_block = 0;
      for (size_t f = 0; f < out.sizes.size(); ++f) {
        // A frame of a variable-blocksize stream, which numbers its samples.
        ASSERT_LT(at + 2, out.bytes.size());
        EXPECT_EQ(out.bytes[at], 0xFF);
        // The first 15 bits are the sync code and a reserved zero. The last bit of 0xF9 marks
        // variable block size, where 0xF8 would mean a header that counts frames instead of
        // samples.
        EXPECT_EQ(out.bytes[at + 1], 0xF9);
        // Each frame decodes alone (as a laced frame is handed on).
        Decoded one = Decode(
            flac.CodecPrivate(),
            {std::vector<uint8_t>(out.bytes.begin() + at, out.bytes.begin() + at + out.sizes[f])});
        EXPECT_EQ(one.errors, 0u);
        ASSERT_EQ(one.frame_starts.size(), 1u);
        // The number counts from the start of the track, not of the block, so a later frame of a
        // split block includes the samples before it.
        EXPECT_EQ(one.frame_starts[0], pos + in_block);
        EXPECT_EQ(one.frame_lengths[0], out.samples[f]);
        EXPECT_LE(out.samples[f], FlacAudio::kMaxFrameSamples);
        at += out.sizes[f];
        in_block += out.samples[f];
      }
      // Together with the next check this shows that the lists account for the whole output: no
      // stray bytes after the last frame and no samples left out.
      EXPECT_EQ(at, out.bytes.size());
      EXPECT_EQ(in_block, c.blocks[i]);
      blocks.push_back(out.bytes);
      block_starts.push_back(pos);
      pos += c.blocks[i];
    }
    Decoded d = Decode(flac.CodecPrivate(), blocks);
    EXPECT_EQ(d.errors, 0u);
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_EQ(d.chans, c.chans);
    EXPECT_LT(d.min_block, d.max_block);  // declared as a variable-blocksize stream
    // Comparing to a bool keeps a mismatch from printing both buffers, which run to hundreds of
    // kilobytes for the 96000 Hz case.
    EXPECT_TRUE(d.pcm == all) << "decoded " << d.pcm.size() << " bytes of " << all.size();
    // Frames follow each other without gap, and every block begins a frame.
    uint64_t next = 0;
    for (size_t i = 0; i < d.frame_starts.size(); ++i) {
      EXPECT_EQ(d.frame_starts[i], next);
      EXPECT_LE(d.frame_lengths[i], d.max_block);
      next += d.frame_lengths[i];
    }
    // A player can seek to a block only if a frame begins there, so no frame may span two blocks.
    for (uint64_t start : block_starts) {
      EXPECT_NE(std::find(d.frame_starts.begin(), d.frame_starts.end(), start),
                d.frame_starts.end())
          << "no frame starts at block sample " << start;
    }
  }
}

TEST(FlacAudio, EveryBlockDecodesOnItsOwnAfterTheCodecPrivate) {
  // A demuxer may start at any block (seeking, a file cut short): each one
  // must be complete in itself.
  FlacAudio flac;
  std::string error;
  ASSERT_TRUE(flac.Open(44100, 16, 2, &error)) << error;
  std::vector<uint8_t> pcm = Signal(3000, 16, 2, 7);
  FlacAudio::Frames a, b;
  ASSERT_TRUE(flac.EncodeBlock(pcm.data(), 1000, 0, &a, &error));
  // A sample frame is 4 bytes here (two channels of 16 bits), so byte 4000 is sample 1000, the
  // start number passed along.
  ASSERT_TRUE(flac.EncodeBlock(pcm.data() + 4000, 2000, 1000, &b, &error));
  Decoded d = Decode(flac.CodecPrivate(), {b.bytes});
  EXPECT_EQ(d.errors, 0u);
  EXPECT_TRUE(d.pcm == std::vector<uint8_t>(pcm.begin() + 4000, pcm.end()));
  ASSERT_FALSE(d.frame_starts.empty());
  // The decoder was never given the first block, so 1000 can only come from the frame's own
  // header.
  EXPECT_EQ(d.frame_starts[0], 1000u);
}

TEST(FlacAudio, SilenceAndToneShrink) {
  FlacAudio flac;
  std::string error;
  ASSERT_TRUE(flac.Open(44100, 16, 2, &error)) << error;
  std::vector<uint8_t> silence(735 * 4, 0);
  FlacAudio::Frames out;
  ASSERT_TRUE(flac.EncodeBlock(silence.data(), 735, 0, &out, &error));
  // The silence is 735 * 4 = 2940 bytes, so the coded block has to stay below 147.
  EXPECT_LT(out.bytes.size(), silence.size() / 20);
}

TEST(FlacAudio, SquareWavesAreCutIntoPowerOfTwoFramesAndToneIsNot) {
  // 735 samples (44100 Hz at 60 fps) allow one Rice partition per frame;
  // square waves code far smaller in frames of 512, 128 and 64 samples and the rest.
  FlacAudio flac;
  std::string error;
  ASSERT_TRUE(flac.Open(44100, 16, 1, &error)) << error;
  std::vector<uint8_t> square(735 * 2), tone(735 * 2);
  for (int i = 0; i < 735; ++i) {
    // The level flips every 67 samples, which gives eleven stretches in 735 samples, the last one
    // cut short.
    const int16_t q = (i / 67) % 2 ? 7000 : -7000;
    const int16_t t = int16_t(12000 * std::sin(i * 0.0627));
    square[2 * i] = uint8_t(q), square[2 * i + 1] = uint8_t(uint16_t(q) >> 8);
    tone[2 * i] = uint8_t(t), tone[2 * i + 1] = uint8_t(uint16_t(t) >> 8);
  }
  FlacAudio::Frames out;
  ASSERT_TRUE(flac.EncodeBlock(square.data(), 735, 0, &out, &error)) << error;
  // A Rice partition count is a power of two that must divide the frame's length. 735 is odd and
  // allows one, while 512, 128 and 64 divide freely. The remaining 31 stay together as one frame.
  EXPECT_EQ(out.samples, (std::vector<uint32_t>{512, 128, 64, 31}));
  EXPECT_LT(out.bytes.size(), square.size() / 4);
  // The same out is passed again, so the expected single entry of 735 also shows that EncodeBlock
  // replaces old contents and does not append.
  ASSERT_TRUE(flac.EncodeBlock(tone.data(), 735, 735, &out, &error)) << error;
  EXPECT_EQ(out.samples, (std::vector<uint32_t>{735}));
}

TEST(FlacAudio, FormatsFlacCannotStoreAreNamed) {
  // The last rows sit just past a limit: 9 channels where 8 fit, and 1048576 Hz where the 20-bit
  // rate field ends at 1048575.
  struct Refused {
    uint32_t rate, bits, chans;
    const char* words;
  } refused[] = {
      {44100, 12, 2, "not 12-bit"},
      {44100, 0, 2, "not 0-bit"},
      {44100, 40, 2, "not 40-bit"},
      {44100, 16, 0, "not 0"},
      {44100, 16, 9, "1 to 8 channels"},
      {0, 16, 2, "not 0"},
      {1048576, 16, 2, "1 to 1048575 samples per second"},
  };
  for (const Refused& r : refused) {
    const std::string why = FlacUnsupportedReason(r.rate, r.bits, r.chans);
    EXPECT_NE(why.find(r.words), std::string::npos) << why;
    FlacAudio flac;
    std::string error;
    EXPECT_FALSE(flac.Open(r.rate, r.bits, r.chans, &error));
    // Open must give the very text of FlacUnsupportedReason, so a caller that asks beforehand sees
    // the same message.
    EXPECT_EQ(error, why);
  }
  for (uint32_t bits : {8u, 16u, 24u, 32u}) EXPECT_EQ(FlacUnsupportedReason(1, bits, 8), "");
}

TEST(FlacAudio, SampleNumbersPastThirtySixBitsAreRefused) {
  FlacAudio flac;
  std::string error;
  ASSERT_TRUE(flac.Open(44100, 16, 1, &error));
  std::vector<uint8_t> pcm(200, 1);
  FlacAudio::Frames out;
  // The block's 100 samples end on number 2^36 - 1, the highest that the header's 36-bit number
  // can hold.
  const uint64_t last = (uint64_t(1) << 36) - 100;
  ASSERT_TRUE(flac.EncodeBlock(pcm.data(), 100, last, &out, &error)) << error;
  Decoded d = Decode(flac.CodecPrivate(), {out.bytes});
  EXPECT_EQ(d.errors, 0u);
  ASSERT_EQ(d.frame_starts.size(), 1u);
  EXPECT_EQ(d.frame_starts[0], last);
  // This block would start at 2^36 exactly, the first number that does not fit.
  EXPECT_FALSE(flac.EncodeBlock(pcm.data(), 100, last + 100, &out, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
  // out still held the frames of the accepted block, so a refusal has to clear it and not leave
  // old frames to be written again.
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_TRUE(out.sizes.empty());
}

TEST(FlacAudio, RenumberingKeepsTheFrameValidAtEveryNumberLength) {
  FlacAudio flac;
  std::string error;
  ASSERT_TRUE(flac.Open(8000, 16, 1, &error));
  // The same 64 samples are coded at each start number, so only the number's length and the
  // checksums that cover it can change between rounds.
  std::vector<uint8_t> pcm = Signal(64, 16, 1, 3);  // one frame
  // Sample numbers at each boundary of the coded number's length.
  for (uint64_t start :
       {0ull, 0x7Full, 0x80ull, 0x7FFull, 0x800ull, 0xFFFFull, 0x10000ull, 0x1FFFFFull, 0x200000ull,
        0x3FFFFFFull, 0x4000000ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFFull - 100}) {
    FlacAudio::Frames out;
    ASSERT_TRUE(flac.EncodeBlock(pcm.data(), 64, start, &out, &error)) << error;
    Decoded d = Decode(flac.CodecPrivate(), {out.bytes});
    // The coded number takes 1 to 7 bytes, like UTF-8: 0x7F fits in one and 0x80 needs two. A
    // longer number moves all that follows it, and a stale header or frame CRC would be counted
    // here.
    EXPECT_EQ(d.errors, 0u) << start;
    ASSERT_EQ(d.frame_starts.size(), 1u) << start;
    EXPECT_EQ(d.frame_starts[0], start);
    EXPECT_TRUE(d.pcm == pcm) << start;
  }
  std::vector<uint8_t> out;
  // A sync code needs 0xF8 or 0xF9 as its second byte. 0xF0 lacks a bit of it, so the input is
  // refused and out stays empty.
  const uint8_t not_a_frame[16] = {0xFF, 0xF0};
  EXPECT_FALSE(RenumberFlacFrame(not_a_frame, sizeof not_a_frame, 0, &out));
  EXPECT_TRUE(out.empty());
}

TEST(FlacAudio, CodecChoice) {
  // The choice and the environment belong to the whole process, so both are cleared before the
  // default is checked.
  ResetAudioCodecChoice();
  unsetenv("TARNWICK_AUDIO");
  EXPECT_EQ(ChosenAudioCodec(), AudioCodec::kPcm);
  // No reset stands between the setenv calls, so a value read from the environment must not be
  // kept from one call to the next.
  setenv("TARNWICK_AUDIO", "flac", 1);
  EXPECT_EQ(ChosenAudioCodec(), AudioCodec::kFlac);
  setenv("TARNWICK_AUDIO", "pcm", 1);
  EXPECT_EQ(ChosenAudioCodec(), AudioCodec::kPcm);
  setenv("TARNWICK_AUDIO", "mp3", 1);
  testing::internal::CaptureStderr();
  // An unknown name falls back to PCM, and the message quotes the setting so the user can see what
  // was ignored.
  EXPECT_EQ(ChosenAudioCodec(), AudioCodec::kPcm);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("TARNWICK_AUDIO=mp3"), std::string::npos);
  // The command line's choice wins over the environment.
  setenv("TARNWICK_AUDIO", "flac", 1);
  SetAudioCodec(AudioCodec::kPcm);
  EXPECT_EQ(ChosenAudioCodec(), AudioCodec::kPcm);
  // Puts the shared state back, so tests that run later in this process do not inherit the choice.
  ResetAudioCodecChoice();
  unsetenv("TARNWICK_AUDIO");
  // Starting from kPcm makes the kFlac below proof that the parser wrote its result.
  AudioCodec c = AudioCodec::kPcm;
  EXPECT_TRUE(ParseAudioCodec("flac", &c));
  EXPECT_EQ(c, AudioCodec::kFlac);
  // Names are matched with their case.
  EXPECT_FALSE(ParseAudioCodec("FLAC", &c));
  EXPECT_FALSE(ParseAudioCodec("", &c));
}

}  // namespace
