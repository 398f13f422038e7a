/* C side of the plain-function test. */
#ifndef TW_TESTS_ZMBV_API_C_H
#define TW_TESTS_ZMBV_API_C_H

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses `frames` moving 32-bit pictures of w x h with the plain functions,
 * decodes each and checks the 24-bit output; copies the first frame's 7 header
 * bytes to first_header. 0 on success, else the number of the failing step. */
int zmbv_c_roundtrip(int w, int h, int frames, unsigned char* first_header);

#ifdef __cplusplus
}
#endif

#endif
