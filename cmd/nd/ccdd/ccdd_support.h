/* CCD file engine: support. */
#ifndef CCDD_SUPPORT_H
#define CCDD_SUPPORT_H

#endif
