// zlib's deflate as the codec's engines.
#pragma once

#include <memory>

#include "codec/deflate_engine.h"

namespace zmbv_deflate {

// Pieces deflated by zlib at `level` (memory level 9, the filtered strategy or with
// `filtered` false the default one) with `search`; null when zlib cannot be set up.
std::unique_ptr<PieceEngine> MakeZlibPieceEngine(int level, const ZlibSearch& search = {},
                                                 bool filtered = true);
// One continuing zlib stream at `level` (memory level 9, the filtered strategy or with
// `filtered` false the default one) with `search`; null when zlib cannot be set up.
std::unique_ptr<StreamEngine> MakeZlibStreamEngine(int level, const ZlibSearch& search = {},
                                                   bool filtered = true);

}  // namespace zmbv_deflate
