/* CCD file engine: consistency. */
#ifndef CCDD_CONSISTENCY_H
#define CCDD_CONSISTENCY_H

#endif
