// zlib's deflate as the codec's engines.
#pragma once

#include <memory>

#include "codec/deflate_engine.h"

namespace zmbv_deflate {

// Pieces deflated by zlib at `level` (memory level 9, the filtered strategy) with `search`;
// null when zlib cannot be set up.
std::unique_ptr<PieceEngine> MakeZlibPieceEngine(int level, const ZlibSearch& search = {});
// One continuing zlib stream at `level` (memory level 9, the filtered strategy) with
// `search`; null when zlib cannot be set up.
std::unique_ptr<StreamEngine> MakeZlibStreamEngine(int level, const ZlibSearch& search = {});

}  // namespace zmbv_deflate
