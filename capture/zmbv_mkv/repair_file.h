// `tarnwick --repair FILE [-o OUT]`: makes a whole file of a recording that was never
// finished (a killed encoder, a power cut), written beside its target and renamed into place.
#pragma once

#include <string>

// Repairs `in` into `out`. An empty `out` means the name a ".XXXXXX.part" file stands for
// (refused when a file is there already: an earlier recording the failed one left alone),
// or `in` itself for any other name. Prints what was kept or why it failed; returns the
// exit status (0, or 1 after a message).
int RepairRecording(const std::string& in, const std::string& out);
