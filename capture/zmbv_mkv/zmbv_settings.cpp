// The quantization policy's start values: everything may be stored paletted,
// quantizing to the regular palette with positional dithering.
#include "capture/zmbv_mkv/zmbv_settings.h"

bool ZMBV_ALLOWED_TO_SAVE_PALETTED_WITHOUT_CHANGES = true;
bool ZMBV_NEVER_QUANTIZE = false;
bool ZMBV_QUANTIZE_CUSTOM_PALETTE = false;
bool ZMBV_QUANTIZE_ADVANCED_DITHERING = true;
