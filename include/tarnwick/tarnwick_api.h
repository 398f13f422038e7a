/* Shared by the public tarnwick headers: the export marker and the version of the interface.
 * Included by <tarnwick/capture.h> and <tarnwick/zmbv.h>; compiles on its own, from C and C++. */
#ifndef TARNWICK_TARNWICK_API_H
#define TARNWICK_TARNWICK_API_H

#ifndef TARNWICK_API
#define TARNWICK_API __attribute__((visibility("default")))
#endif

/* The version these headers describe. The build reads it from here, so it is the one place the
 * version is written. */
#define TARNWICK_VERSION_MAJOR 0
#define TARNWICK_VERSION_MINOR 2
#define TARNWICK_VERSION_PATCH 0
#define TARNWICK_VERSION_STRING "0.2.0"
/* One number for comparisons in #if: 0.2.0 is 200, 1.0.0 is 10000. */
#define TARNWICK_VERSION \
  (TARNWICK_VERSION_MAJOR * 10000 + TARNWICK_VERSION_MINOR * 100 + TARNWICK_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program runs with, as "MAJOR.MINOR.PATCH" (static storage,
 * never null). It can be newer than TARNWICK_VERSION_STRING of the headers the program was
 * built with; the same major number means the same interface. Safe from any thread. */
TARNWICK_API const char* tarnwick_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_TARNWICK_API_H */
