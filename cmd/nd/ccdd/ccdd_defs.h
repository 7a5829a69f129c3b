/* CCD file engine: constants and records (umbrella header). */
#ifndef CCDD_DEFS_H
#define CCDD_DEFS_H

#include "ccd_codes.h"
#include "ccdd_db.h"      /* the open-database record */
#include "ccdd_format.h"  /* the CCD file's text: rows, formats */
#include "ccdd_limits.h"  /* the limits of its pieces */
#include "ccdd_support.h" /* allocation, reporting, time, text utilities */

#endif
