/* CCD file engine: share. */
#ifndef CCDD_SHARE_H
#define CCDD_SHARE_H

#endif
