// The file the encoder process writes: the output itself, or a temporary file
// beside it that takes the output's place once the recording is finished, so
// that a run that fails leaves an earlier file as it was.
#pragma once

#include <string>

struct OutputFile {
  int fd = -1;            // open for writing
  std::string name;       // the name the user gave
  std::string target;     // where the finished file goes (links followed)
  std::string temp;       // the temporary file; empty when the output is written directly
  bool replaces = false;  // a file was at `target` before
};

// How the recording in an OutputFile ended.
enum class OutputEnd {
  kFinished,  // complete: it takes the output's place
  kDiscard,   // nothing worth keeping (no frame): the temporary file is removed
  kFailed,    // incomplete: the temporary file is kept and named
};

// Opens the output. With `via_temp`, a regular file or a name not yet taken
// gets a temporary file "<target>.XXXXXX.part" beside it; devices, pipes,
// /dev/ and /proc/ paths, and outputs whose folder takes no new file are
// opened directly (created or truncated). False after a message naming the file.
bool OpenOutputFile(const std::string& name, bool via_temp, OutputFile* out);

// Closes the output as `how` says: a finished temporary file is synced and
// renamed into place. Returns false when the output did not get a complete
// recording (kFailed, or the rename failed), after a message.
bool CloseOutputFile(OutputFile* out, OutputEnd how);

// Whether writers opened from now on (and their encoder processes) use a
// temporary file; on unless turned off.
void SetOutputViaTemporaryFile(bool on);
bool OutputViaTemporaryFile();
