// ISA-L's igzip, at its level 1, as the codec's engines (effort 0's deflate,
// made for speed).
#pragma once

#include <memory>

#include "codec/deflate_engine.h"

namespace zmbv_deflate {

// Pieces deflated by igzip, each raw one primed with its dictionary
// (isal_deflate_set_dict), a stream start as the zlib header, its first byte stored and the rest
// primed with it; null when this build has no ISA-L or memory ran out.
std::unique_ptr<PieceEngine> MakeIsalPieceEngine();
// One continuing igzip stream, started like a piece that starts one; null when this build has no
// ISA-L or memory ran out.
std::unique_ptr<StreamEngine> MakeIsalStreamEngine();

}  // namespace zmbv_deflate
