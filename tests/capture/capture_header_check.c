/* A C host that includes only the public header and links libtarnwick.so. */
#include <stdio.h>
#include <string.h>
#include <tarnwick/capture.h>

int main(void) {
  KivVideoSetVideoCmd("MKV:never-opened.mkv");
  if (strcmp(KivVideoGetVideoCmd(), "MKV:never-opened.mkv") != 0) return 1;
  /* Logging is off: nothing is created and the frame stays ours. */
  LoggingEnabled = 0;
  static unsigned char frame[4];
  KivVideoLoggingVideoPtr(frame, 1, 1, 419430400u, 16);
  KivVideoFlush();
  puts(KivVideoGetVideoCmd());
  return 0;
}
