/* CCD file engine: synclist. */
#ifndef CCDD_SYNCLIST_H
#define CCDD_SYNCLIST_H

#endif
