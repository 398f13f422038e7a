// ZMBV_Codec: the block-motion compressor and the decompressor of ZMBV video
// frames (8, 15, 16, 24 and 32-bit pixels, zlib-compressed payload), the one
// interface the rest of the tree uses; its state lies in rooms of their own
// (ZmbvFrames the format and buffers, ZmbvDecoder the decompressor).
#pragma once

#include <tarnwick/zmbv.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/deflate_engine.h"
#include "codec/zmbv_block_size.h"
#include "codec/zmbv_decoder.h"
#include "codec/zmbv_frames.h"
#include "codec/zmbv_layout.h"
#include "codec/zmbv_search.h"
#include "codec/zmbv_settings.h"
#include "codec/zmbv_trial.h"

class ZMBV_Codec {
 public:
  // Empty codec: no buffers, no vectors, no stream open.
  ZMBV_Codec();
  // Releases the buffers, the block table and the vector table and ends the stream.
  ~ZMBV_Codec();
  ZMBV_Codec(const ZMBV_Codec&) = delete;
  ZMBV_Codec& operator=(const ZMBV_Codec&) = delete;

  // Format for a bpp number: 1, 2, 4, 8, 15, 16, 24, 32 -> 1..8; anything else -> zmbv_fmt_none.
  static zmbv_format_t BPPFormat(int bpp);
  // Output buffer size needed per frame of that size and format; -1 for formats other than 4..8
  // (or when the size does not fit an int).
  static int NeededSize(int width, int height, zmbv_format_t format);
  // True when frames of width x height (1 or more each) can be compressed and
  // decompressed in every format: each buffer for them fits in an int. The
  // front end refuses geometry beyond it with this same test.
  static bool SizeSupported(int64_t width, int64_t height);
  // Bytes per pixel of a format: 1, 2, 3 or 4; 0 for zmbv_fmt_none and numbers that are no format.
  static int FormatPixelSize(int format);

  // Block scale for the next frame from the last frame's block counts at scale s (units
  // bw_base x bh_base); 0 when the scale stays.
  static int NextBlockScale(int copied, int offset, int raw, int s, int bw_base, int bh_base) {
    return ZmbvBlockSize::NextScale(copied, offset, raw, s, bw_base, bh_base);
  }

  // Effort levels of the compressor: how hard the motion search and deflate work.
  static constexpr int kFastEffort = ZmbvSettings::kFastEffort;
  static constexpr int kDefaultEffort = ZmbvSettings::kDefaultEffort;
  static constexpr int kThoroughEffort = ZmbvSettings::kThoroughEffort;
  // Sets the effort for the next SetupCompress on (0 fast, 1 default, 2 thorough);
  // false, changing nothing, for other values.
  bool SetEffort(int effort);
  // Effort set for compressing.
  int Effort() const { return settings.effort; }
  // Runs fn(0) .. fn(n - 1), possibly on several threads, and returns when all are done.
  using ParallelFor = zmbv_layout::ParallelFor;
  // Lets the effort 1 motion search run its rows of blocks through `run` (null: in line);
  // the frames are the same either way.
  void SetParallelFor(ParallelFor run) { settings.parallel_for = std::move(run); }
  // Turns effort 2's block-size trial off (blocks of one size) or on (the default: each key
  // interval takes the size that the frames before it would have compressed best with);
  // takes effect at the next key frame.
  void SetBlockTrial(bool on) { thorough.trial_on = on; }
  // When a block-size change of efforts 0 and 1 takes effect: at once, making the frame a key
  // frame (the default), or only at a frame that is a key frame anyway (asked for, or a new
  // format), so that no delta frame becomes a key frame. The key frame then takes the size
  // the same rule walks to, step after step, from the counts of the last frame since the last
  // key frame that asked for smaller blocks, or else of the last that asked for larger ones.
  // At effort 1 the first blocks are then 8 x 8 units (scale 1) instead of 12 x 12 units.
  // Takes effect at the next SetupCompress.
  using BlockSizeTiming = ZmbvSettings::BlockSizeTiming;
  void SetBlockSizeTiming(BlockSizeTiming timing) { settings.block_size_timing = timing; }
  // Effort 0's search gives up on a block that its neighbours' vectors and the nearest
  // candidates leave matching nothing (the default), or tries all its candidates (false).
  void SetFastGiveUp(bool on) { settings.fast_give_up = on; }
  // Effort 1 deflates with zlib's level 9 on shorter match chains, or a faster coder where a
  // key interval's trial finds it clearly smaller (the default: zmbv_deflate::PickEffort1Coder),
  // or with level 9's own search throughout (true): the bytes effort 1 always wrote, a few per
  // cent smaller at about three times the deflate time. FrameDeflate follows it for the pieces.
  // Takes effect at the next SetupCompress.
  void SetFullDeflate(bool on) { settings.full_deflate = on; }
  bool FullDeflate() const { return settings.full_deflate; }
  // The deflate settings of the frame last built, for `threads` threads: the effort's engine
  // for the pixel size, at effort 1 the coder the key interval's trial chose
  // (zmbv_deflate::PickEffort1Coder on its first delta frame of some size; the searched one
  // before it). The frame's pieces are deflated with these.
  zmbv_deflate::DeflateSettings FrameDeflate(int threads) const;

  // Whether the compressor prints its line per frame and its set-up line on standard error
  // (it does unless told otherwise).
  void SetVerbose(bool on) { settings.verbose = on; }
  bool Verbose() const { return settings.verbose; }

  // Opens the deflate stream of the effort set for frames of width x height; false, changing
  // nothing, when the size is not supported (SizeSupported) or the deflate engine fails.
  bool SetupCompress(int width, int height);
  // Begins a frame into `out` (flags bit 0 asks for a key frame; pal is 256 x 4 bytes or null);
  // false, with no frame in progress, when buffers cannot be set up, the codec is not set up
  // for compressing, bw_base/bh_base lie outside 1..255 or out_size < NeededSize.
  bool PrepareCompressFrame(int flags, zmbv_format_t format, const unsigned char* pal,
                            unsigned char* out, int out_size, int bw_base, int bh_base);
  // Copies the next `count` rows (width * pixel_size bytes each) into the current frame.
  void CompressLines(int count, const unsigned char* const* lines);
  // Same, with rows given as untyped addresses.
  void CompressLines(int count, const void* const* lines);
  // Encodes the current frame into the output buffer and returns the frame's size in bytes.
  int FinishCompressFrame();

  // What the per-frame line on standard error says about a frame.
  struct FrameReport {
    int pixel_size, block_width, block_height;
    bool key;
    int raw, copied, offset;  // block counts
    int payload_bytes;        // before deflating
  };
  // The current frame built but not deflated, for deflating elsewhere (in pieces).
  struct FramePayload {
    const unsigned char* head;  // flags byte (and key frame header), stored as they are
    int head_size;
    const unsigned char* data;  // payload to deflate; valid until the next frame begins
    int size;
    bool key;  // the payload starts a new zlib stream
    FrameReport report;
  };
  // Builds the current frame's payload instead of FinishCompressFrame, for deflating in pieces
  // of `piece_bytes`; a delta frame whose payload stored in pieces would not fit the output
  // buffer becomes a key frame. False when no frame is in progress.
  bool FinishPayload(FramePayload* payload, size_t piece_bytes);
  // What the last FinishCompressFrame or FinishPayload built (zero before the first frame).
  const FrameReport& LastReport() const { return last_report; }
  // Prints the line FinishCompressFrame prints for a frame of `size` bytes.
  static void PrintFrameLine(const FrameReport& report, int size);

  // Opens the inflate stream for frames of width x height; false, changing nothing, when the
  // size is not supported (SizeSupported) or zlib fails.
  bool SetupDecompress(int width, int height);
  // Decodes one frame into the picture; false when refused, leaving picture and palette as they
  // were (a refused key frame of a new format or block size has already cleared the buffers).
  bool DecompressFrame(const unsigned char* frame, int size);
  // Writes the picture as bottom-up 24-bit rows padded to 4 bytes; returns the end address.
  intptr_t Output_UpsideDown_24(unsigned char* out);
  // Releases the block table and the three buffers.
  void FreeBuffers();

  // Read-only views for callers and tests.
  // Current format (zmbv_fmt_none while no buffers are set up).
  zmbv_format_t Format() const { return frames.format; }
  // Bytes per pixel of the current format.
  int PixelSize() const { return frames.pixel_size; }
  // Current block width in pixels.
  int BlockWidth() const { return frames.block_width; }
  // Current block height in pixels.
  int BlockHeight() const { return frames.block_height; }
  // Current block scale (multiplier of the caller's block-size units).
  int BlockScale() const { return block_size.scale; }
  // Blocks of the last finished frame stored without XOR data (any vector).
  int CopiedBlocks() const { return copied_blocks; }
  // Blocks of the last finished frame stored moved, with XOR data.
  int OffsetBlocks() const { return offset_blocks; }
  // Blocks of the last finished frame stored unmoved, with XOR data.
  int RawBlocks() const { return raw_blocks; }
  // Blocks of the last finished frame whose XOR data was taken against an area of one colour
  // (effort 2; counted among the moved or unmoved blocks as well).
  int FlatBlocks() const { return flat_blocks; }
  // Number of blocks in the grid.
  int BlockCount() const { return frames.block_count; }
  // The block grid, BlockCount() records in grid order (null while no buffers are set up).
  const CodecBlock* Blocks() const { return frames.blocks; }
  // Candidate motion vectors in search order.
  const std::vector<CodecVector>& VectorTable() const { return search.vector_table; }
  // The 256 x 4-byte palette.
  const unsigned char* Palette() const { return frames.palette; }
  // Row `row` of the current picture (the frame being compressed or the last decoded);
  // null while no buffers are set up or for a row outside the picture.
  const unsigned char* PictureRow(int row) const { return frames.PictureRow(row); }

 private:
  // (Re)builds buffers and block grid for a format and block size (ZmbvFrames::Setup), then
  // the state kept per grid (NewGrid); false, with no buffers, when refused.
  bool SetupBuffers(zmbv_format_t format, int block_width, int block_height);
  // The compressor's state kept per grid, for the grid just set up: the vectors the blocks
  // took, the candidate tables.
  void NewGrid();
  // Starts a new deflate stream (key frames), on effort 1's searched coder until the trial.
  void RestartDeflate();
  // Effort 1, while the key interval's trial is due, for the frame just built: a key frame's
  // payload starts the trial's window; a delta frame large enough to tell (TryCoders explains)
  // has the trial and switches the stream's coder, a smaller one goes into the window.
  void TryCoders();
  // Writes the key frame header and the palette into the frame, restarts deflate.
  void BeginKeyFrame();
  // Appends the picture of new_frame to the payload.
  void AppendPicture();
  // Deflates the payload into the output buffer; false when it did not fit.
  bool DeflatePayload();
  // Builds the payload of the current frame (picture or block data); returns the key flag.
  bool BuildPayload();
  // Turns the current frame into a key frame (the delta frame did not fit).
  void RedoAsKeyFrame();
  // The report of the frame just built.
  FrameReport CurrentReport() const;
  // Ends the deflate or inflate stream if one is open.
  void EndStream();
  // Ends the stream and forgets the format; sets the picture size for a new setup.
  void ResetStream(int w, int h);

  int32_t rows_done = 0;
  int32_t out_capacity = 0;
  int32_t out_used = 0;
  unsigned char* out_buf = nullptr;
  // The format, frame buffers, payload buffer, grid and palette, either direction's.
  ZmbvFrames frames;
  int32_t copied_blocks = 0;
  int32_t offset_blocks = 0;
  int32_t raw_blocks = 0;
  int32_t flat_blocks = 0;

  // The open stream: the deflate engine of the effort (set up with the stream, so a later
  // SetEffort cannot switch engines inside one) while compressing; the decompressor, with
  // its inflater, while decompressing (it decodes into `frames`).
  std::unique_ptr<zmbv_deflate::StreamEngine> deflate_stream;
  ZmbvDecoder decoder;
  // Bytes the last DeflatePayload wrote.
  int32_t deflated = 0;
  FrameReport last_report{};
  // Effort 2's window, block-size trial and flat references.
  ZmbvThorough thorough;
  // The motion searches' tables and the vectors the blocks took.
  ZmbvSearch search;
  // Effort, reports, thread runner, block-size timing, effort 0's give-up.
  ZmbvSettings settings;
  // The pixel size and effort-1 coder the deflate engine in hand was chosen for.
  int deflate_pixel_size = 4;
  zmbv_deflate::Effort1Coder deflate_coder{};
  // Effort 1's trial of the coders is still to come in this key interval, and the stream's
  // last bytes before the frame it will be on.
  bool coder_trial_due = false;
  zmbv_deflate::StreamWindow trial_window;
  // The block scale and what the frames since the last key frame asked of it.
  ZmbvBlockSize block_size;
};
