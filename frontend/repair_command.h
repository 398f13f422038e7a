// The --repair command line: `tarnwick --repair FILE [-o OUT]`.
#pragma once

#include "frontend/exit_status.h"

// When the command line asks for --repair, repairs the file and returns the exit status
// (1 with a message for a command line it cannot take); nothing otherwise.
ExitStatus RunRepairIfAsked(int argc, char** argv);
