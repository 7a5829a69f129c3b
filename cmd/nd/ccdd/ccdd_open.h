/* CCD file engine: open. */
#ifndef CCDD_OPEN_H
#define CCDD_OPEN_H

#endif
