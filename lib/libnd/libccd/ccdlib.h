/* CCD client library: the public interface for programs. */
#ifndef CCDLIB_H
#define CCDLIB_H

#include "ccd_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCD_NCODES 85 /* result codes 0 .. CCD_NCODES - 1 */

/* Copies the message text of code, with a terminating zero, into buf. On entry
 * *len is the number of characters buf takes besides that zero; on success it
 * receives the text's length. Returns CCD_R_SUCCEED; CCD_R_UNDEFCODE when code
 * is outside 0 .. 84 and CCD_R_BUFSMALL when the text is longer than *len
 * (buf and *len untouched on both); CCD_R_BADSTRING when buf or len is NULL.
 * Safe to call from any thread. */
int ccd_perror(int code, char *buf, unsigned int *len);

#ifdef __cplusplus
}
#endif

#endif
