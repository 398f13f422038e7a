// The checks of the outputs a run would create, made before any is created.
#pragma once

#include <string>

#include "frontend/exit_status.h"
#include "frontend/pump.h"

// True when the open input `in` and the file named `name` are the same regular file after
// links; also when `name` does not exist yet but names the path `in` was opened by.
bool SameFileAsInput(FILE* in, const std::string& name);

// True when the two names reach the same file after links, whether it exists or not.
bool SameFileName(const std::string& a, const std::string& b);

// Refuses, with a message and status 1, a run whose outputs (the Matroska file, the --stats
// file) would overwrite one of its inputs or each other, would replace an existing file under
// -n, or would write Matroska onto a terminal. Nothing is created here.
ExitStatus CheckOutputs(const PumpInputs& in);
