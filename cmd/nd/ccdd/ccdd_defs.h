/* CCD file engine: constants and records (umbrella header). */
#ifndef CCDD_DEFS_H
#define CCDD_DEFS_H

#include "ccd_codes.h"
#include "ccdd_consistency.h" /* the consistency record */
#include "ccdd_db.h"          /* the open-database record */
#include "ccdd_format.h"      /* the CCD file's text: rows, formats, limits */
#include "ccdd_stream.h"      /* buffered streams and file helpers */
#include "ccdd_support.h"     /* allocation, reporting, time, text utilities */

#endif
