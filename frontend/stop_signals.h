// Stopping a recording by a signal (Ctrl-C, a hang-up, kill): the producer
// stops reading, the writer finishes the file, and the program then ends with
// the signal's status.
#pragma once

#include <poll.h>

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT (each one not ignored at start)
// with a handler that only records the signal; reads are interrupted, not restarted.
void InstallStopHandlers();

// The signal that asked the run to stop, or 0.
int StopSignal();

// Takes a stop signal that arrived while the writer was finishing (it waits
// with the stop signals blocked) as the one that stopped the run, if none did.
void CollectPendingStop();

// Records `sig` as if its handler had run (0 clears it); for tests.
void SetStopSignalForTesting(int sig);

// Ends the process as `sig` would have: the default action is restored and the
// signal raised again, so the parent sees the run ended by it (128 + sig).
// SIGQUIT, whose default action writes a core dump of a run that ended in
// order, ends with status 128 + SIGQUIT instead.
[[noreturn]] void EndAsSignal(int sig);

// The signal's name without "SIG": "INT", "TERM", "HUP", "QUIT"; "signal N" for others.
const char* StopSignalName(int sig);

// Waits until one of `fds` is ready (poll events in `revents`) or `timeout_ms` passes (-1:
// no limit), with the stop signals let through only while waiting, so none can slip in between
// a look at the flag and a wait that then blocks. Returns the number of ready entries (0 after
// the timeout), or -1 when a stop signal came first or is pending. Without InstallStopHandlers
// it only polls.
int WaitForInputs(struct pollfd* fds, unsigned count, int timeout_ms);

// Lets a stop signal that is pending (blocked since it came) reach its handler, so that
// StopSignal() reports it. The pump calls it between reads of inputs that are always ready
// (a regular file), where WaitForInputs returns at once without delivering it. True when the
// run is to stop.
bool TakePendingStop();
