// Writer interface and process-wide state of the capture piece.
#pragma once

#include <cstdint>
#include <string>

// Abstract writer: one output file (or one external encoder run).
class AVI {
 public:
  // Closes the output; derived writers do all their closing work here.
  virtual ~AVI();
  // One block of nsamples interleaved sample frames; takes over `data` (free()).
  virtual void AudioPtr(uint32_t rate, uint32_t bits, uint32_t chans, unsigned char* data,
                        uint32_t nsamples) = 0;
  // One frame in the layout of INPUT_BPP; takes over `data` (free()).
  virtual void VideoPtr(uint32_t width, uint32_t height, uint32_t fps_fixed,
                        unsigned char* data) = 0;
  // A place for the next frame (width x height in layout `bpp`) inside the writer's own
  // memory, for a caller that builds or reads the frame there itself and then hands it on
  // with VideoReserved, or gives it back with DropReserved. Null when the writer takes frames
  // only through VideoPtr (the default). One place is held at a time.
  virtual unsigned char* ReserveVideo(uint32_t width, uint32_t height, uint32_t bpp) {
    (void)width;
    (void)height;
    (void)bpp;
    return nullptr;
  }
  // The frame at `frame`, the place ReserveVideo gave, in the layout of INPUT_BPP.
  virtual void VideoReserved(uint32_t width, uint32_t height, uint32_t fps_fixed,
                             unsigned char* frame) {
    (void)width;
    (void)height;
    (void)fps_fixed;
    (void)frame;
  }
  // The place ReserveVideo gave is not used; nothing is sent.
  virtual void DropReserved(unsigned char* frame) { (void)frame; }
  // Sends the frame at byte `offset` of the video input file the writer was opened with,
  // in the layout of INPUT_BPP, without reading it: the writer's far side takes it from the
  // file. False (nothing sent) when the writer takes no frames so (the default).
  virtual bool VideoFromFile(uint32_t width, uint32_t height, uint32_t fps_fixed, uint64_t offset) {
    (void)width;
    (void)height;
    (void)fps_fixed;
    (void)offset;
    return false;
  }
  // True when VideoFromFile may take a frame of width x height in layout `bpp`.
  virtual bool TakesFileFrames(uint32_t width, uint32_t height, uint32_t bpp) const {
    (void)width;
    (void)height;
    (void)bpp;
    return false;
  }
  // Placeholders kept for interface compatibility; nothing overrides or calls them.
  virtual void SaveState(const std::string&) {}
  virtual void LoadState(const std::string&) {}
};

// Video command: "MKV:<file>" selects ZMBV_MKV, anything else NormalAVI.
extern std::string VIDEO_CMD;
// Audio FIFO name used by NormalAVI; made absolute at start-up.
extern std::string AUDIO_FN;
// bpp code of the frame being logged; the writers read it.
extern uint32_t INPUT_BPP;
// Image-format tag of INPUT_BPP (nullptr for an unknown code).
extern const char* USE_IMGFMT;
// The file the current ZMBV_MKV writer writes (chosen from VIDEO_CMD when it is created).
extern std::string MKV_OUTPUT_PATH;
// Number of writers closed so far.
extern uint32_t videonumber;
// Set by the quit message in the encoder process; NormalAVI sets it on write errors.
extern bool Terminate;

// The image-format tag of a bpp code, or nullptr when the code is not accepted.
const char* ImageFormatTag(uint32_t bpp);
