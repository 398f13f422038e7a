/* A C host that includes only the public header and links libtarnwick.so. */
#include <stdio.h>
#include <string.h>
#include <tarnwick/capture.h>
#include <tarnwick/recorder.h>

int main(void) {
  KivVideoSetVideoCmd("MKV:never-opened.mkv");
  if (strcmp(KivVideoGetVideoCmd(), "MKV:never-opened.mkv") != 0) return 1;
  /* Logging is off: nothing is created and the frame stays ours. */
  LoggingEnabled = 0;
  static unsigned char frame[4];
  KivVideoLoggingVideoPtr(frame, 1, 1, 419430400u, 16);
  KivVideoFlush();
  /* The recorder's header compiles beside it; options without a size are refused. */
  tw_recorder_options o;
  memset(&o, 0, sizeof o);
  char err[128];
  if (tw_recorder_open(&o, err, sizeof err) != NULL || err[0] == 0) return 1;
  tw_recorder_options_init(&o);
  if (o.size != sizeof o || o.fd != -1 || o.lossless != 1) return 1;
  puts(KivVideoGetVideoCmd());
  return 0;
}
