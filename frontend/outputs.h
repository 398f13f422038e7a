// The checks of the outputs a run would create, made before any is created.
#pragma once

#include <string>

#include "frontend/exit_status.h"
#include "frontend/pump.h"

// True when the open input `in` and the file named `name` are the same regular file after
// links.
bool SameFileAsInput(FILE* in, const std::string& name);

// True when the two names reach the same file after links, whether it exists or not.
bool SameFileName(const std::string& a, const std::string& b);

// Refuses, with a message and status 1, a run whose outputs can be seen to be wrong by their
// names alone, before any input is opened: an output or --stats file that cannot be written (a
// missing folder, a path through a file, a folder in the file's place, no permission), Matroska
// onto a terminal, a --stats file that is the output, an existing file under -n. Nothing is
// created here.
ExitStatus CheckOutputNames();

// Refuses, with a message and status 1, a run whose output or --stats file is one of its open
// inputs (after links; an audio input only when audio is read). Nothing is created here.
ExitStatus CheckOutputsAgainstInputs(const PumpInputs& in);
