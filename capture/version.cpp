// The library's version, for host programs that check what they run against.
#include <tarnwick/tarnwick_api.h>

extern "C" TARNWICK_API const char* tarnwick_version(void) { return TARNWICK_VERSION_STRING; }
