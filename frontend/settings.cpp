// The run settings of the encoder program and their start values.
#include "frontend/settings.h"

#include "pixel/rgbtorgb.h"

std::string VideoInputFileName = "/dev/stdin";
std::string AudioInputFileName = "/dev/null";
std::string OutputFileName = "/dev/stdout";
uint32_t ORIGWIDTH = 0, ORIGHEIGHT = 0;
uint32_t IN_BPP = 16;
uint32_t WIDTH = 0, HEIGHT = 0;
uint32_t OUT_BPP = 0;
bool SwapRedBlue = true;
uint32_t RATE = 11025;
uint32_t CHANNELS = 1;
uint32_t BITS = 16;
uint64_t FPSHI = 0, FPSLO = 0;
uint64_t FPSNEWHI = 0, FPSNEWLO = 0;
uint32_t fps_fixed = 0;
std::string EncodingRecipe;
std::string StatsFileName;
uint64_t MaxOutputFrames = 0;
bool NoOverwrite = false;
bool AudioInputGiven = false;
bool AudioInVideoInput = false;
std::string VideoInputFormat;
std::string AudioInputFormat;

void ResetRunSettings() {
  VideoInputFileName = "/dev/stdin";
  AudioInputFileName = "/dev/null";
  OutputFileName = "/dev/stdout";
  ORIGWIDTH = ORIGHEIGHT = 0;
  IN_BPP = 16;
  WIDTH = HEIGHT = 0;
  OUT_BPP = 0;
  SwapRedBlue = true;
  RATE = 11025;
  CHANNELS = 1;
  BITS = 16;
  FPSHI = FPSLO = FPSNEWHI = FPSNEWLO = 0;
  fps_fixed = 0;
  EncodingRecipe.clear();
  StatsFileName.clear();
  MaxOutputFrames = 0;
  NoOverwrite = false;
  AudioInputGiven = false;
  AudioInVideoInput = false;
  VideoInputFormat.clear();
  AudioInputFormat.clear();
}

uint32_t FrameBytes(uint32_t bpp, uint32_t w, uint32_t h) {
  // I420 and YUY2 frames of an odd width or height carry the chroma of the
  // rounded-up size, as every program that writes them lays them out.
  if (bpp == 12) return uint32_t(I420FrameBytes(w * h, w));
  if (bpp == 17) return uint32_t(YUY2FrameBytes(w * h, w));
  const uint64_t factor = (bpp == 15 || bpp == 17) ? 120 : uint64_t(bpp) * 60 / 8;
  // 64-bit product: the 32-bit one would wrap for large frames before the division.
  return uint32_t(factor * w * h / 60);
}
