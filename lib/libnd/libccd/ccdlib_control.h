/* CCD client library: the settings of a daemon handle that ccd_control
 * changes. */
#ifndef CCDLIB_CONTROL_H
#define CCDLIB_CONTROL_H

#define CCD_CTL_FLAG 1     /* request flag: 0 or 1 */
#define CCD_CTL_TIMEOUT 2  /* seconds per call: at least 5 */
#define CCD_CTL_RETRY 3    /* tries per call: not 0; -1 (all bits) no limit */
#define CCD_CTL_WILDCHAR 4 /* wildcard: low 8 bits; not newline, 11 or ':' */
#define CCD_CTL_WAIT 5     /* 1: wait out reconfigurations (answer 54) */

#endif
