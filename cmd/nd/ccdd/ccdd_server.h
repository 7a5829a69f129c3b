/* CCD file engine: the entries the CCD daemon and static access call
 * (umbrella header). */
#ifndef CCDD_SERVER_H
#define CCDD_SERVER_H

#include "ccdd_daemon_query.h" /* the daemon's query entry */
#include "ccdd_defs.h"
#include "ccdd_lock.h"     /* the update lock */
#include "ccdd_open.h"     /* open, close, flush, reconfiguration */
#include "ccdd_query.h"    /* row reader and queries */
#include "ccdd_share.h"    /* shared CCD sync directory */
#include "ccdd_synclist.h" /* the sync list */
#include "ccdd_update.h"   /* row and format updates, restore */
#include "ccdd_version.h"  /* reading and recovering a whole version */

#endif
